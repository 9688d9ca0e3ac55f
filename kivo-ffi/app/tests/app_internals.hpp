#pragma once
// The App's private parts for tests that drive or inspect them directly: the engine slot
// and `control` for starting and stopping the engine by hand, the model, the secret
// store's key callbacks, the accept policy and the history writer.

#include <memory>
#include <optional>

#include "kivo-ffi/app/app.hpp"

namespace kivo::app::test {

struct AppInternals {
  static ModelCell& model(App& a) { return a.model_; }
  static async::Mutex& control(App& a) { return a.control_; }
  static async::RwLock<std::optional<engine::Engine>>& engine(App& a) { return a.engine_; }
  static const std::shared_ptr<CallbackSlot>& slot(const App& a) { return a.slot_; }
  static const KivoConfig& config(const App& a) { return a.config_; }
  static const std::shared_ptr<AppAcceptPolicy>& policy(const App& a) { return a.policy_; }
  static HistoryWriter& history(App& a) { return *a.history_; }
  static bool key_invalidated(const App& a) { return a.key_invalidated_.load(); }
  static async::WatchReceiver<bool> watch_shutdown(const App& a) { return a.shutdown_.subscribe(); }
  static const MonoClock& mono_clock(const App& a) { return a.mono_clock; }
};

}  // namespace kivo::app::test
