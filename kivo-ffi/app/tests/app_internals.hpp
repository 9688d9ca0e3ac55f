/*
 * Forwards calls from tests to members of App that are otherwise out of reach, adding no logic of
 * its own. The accessors return references into the App or copies of its handles, while the steps
 * run the App's own function once and pass on its result or awaitable. No locking or ordering is
 * added: a test that starts or stops the engine takes the control mutex first, and one that
 * changes the key store or contacts directly calls the matching refresh step afterwards.
 */
#pragma once
// The App's private parts for tests that drive or inspect them directly: the engine slot
// and `control` for starting and stopping the engine by hand, the model, the secret
// store's key callbacks, the accept policy and the history writer; and its own steps
// (identity, registration, engine control, the pump's side) called one at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kivo-ffi/app/app.hpp"

namespace kivo::app::test {

struct AppInternals {
  // The cell is entered through `with`, which lends the Model to a callback; take values out of
  // it, as AppNetTest::view does, and not pointers.
  static ModelCell& model(App& a) { return a.model_; }
  static async::Mutex& control(App& a) { return a.control_; }
  // The optional may be empty, so check it or be sure that the engine runs before dereferencing,
  // as AppNetTest::subscribe does.
  static async::RwLock<std::optional<engine::Engine>>& engine(App& a) { return a.engine_; }
  static const std::shared_ptr<CallbackSlot>& slot(const App& a) { return a.slot_; }
  static const KivoConfig& config(const App& a) { return a.config_; }
  static const std::shared_ptr<AppAcceptPolicy>& policy(const App& a) { return a.policy_; }
  static HistoryWriter& history(App& a) { return *a.history_; }
  static bool key_invalidated(const App& a) { return a.key_invalidated_.load(); }
  // Each call makes a new receiver; drop_inputs waits on one to learn when to end.
  static async::WatchReceiver<bool> watch_shutdown(const App& a) { return a.shutdown_.subscribe(); }
  static const std::shared_ptr<const MonoClock>& mono_clock(const App& a) { return a.mono_clock; }

  // The App's own steps.
  static AppResult<> check(const App& a) { return a.check(); }
  static AppResult<link::ServerLink> need_link(const App& a) { return a.need_link(); }
  static bool is_registered(const App& a) { return a.is_registered(); }
  static bool account_allows_engine(const App& a) { return a.account_allows_engine(); }
  // May be null, for instance before the engine's first start, so callers test it. The returned
  // shared_ptr keeps the service alive while they use it.
  static std::shared_ptr<albums::AlbumService> albums(const App& a) { return a.albums(); }
  // Two layers: the outer result carries an error, and a successful one may still hold no key
  // store.
  static boost::asio::awaitable<AppResult<std::optional<KeyStore>>> open_keystore(App& a, bool create) {
    return a.open_keystore(create);
  }
  // Needed after a test finishes a registration in the key store itself, as enrol_net does.
  static void refresh_identity(App& a) { a.refresh_identity(); }
  static boost::asio::awaitable<AppResult<>> reset_identity(App& a, bool invalidated) {
    return a.reset_identity(invalidated);
  }
  static boost::asio::awaitable<AppResult<link::ServerLink>> link_for_registration(App& a) {
    return a.link_for_registration();
  }
  static boost::asio::awaitable<void> registered(App& a, link::ServerLink l) { return a.registered(std::move(l)); }
  static boost::asio::awaitable<RecoveryProgress> recovery_ended(App& a, std::string username,
                                                                 link::RecoveryOutcome outcome, link::ServerLink l) {
    return a.recovery_ended(std::move(username), std::move(outcome), std::move(l));
  }
  static auto push_token(const App& a) { return a.push_token(); }
  static boost::asio::awaitable<void> send_album_messages(App& a, engine::AlbumDelivery messages) {
    return a.send_album_messages(std::move(messages));
  }
  static boost::asio::awaitable<void> apply_account_status(App& a) { return a.apply_account_status(); }
  // Await it with the control mutex held, as locked_start does; stop_engine is used the same way
  // in locked_stop.
  static boost::asio::awaitable<AppResult<>> try_start_engine(App& a) { return a.try_start_engine(); }
  static boost::asio::awaitable<AppResult<>> start_engine(App& a) { return a.start_engine(); }
  static boost::asio::awaitable<void> stop_engine(App& a) { return a.stop_engine(); }
  static bool retry_pending(const App& a) { return a.retry_pending(); }
  static std::uint64_t retry_loops(const App& a) { return a.retry_loops(); }
  static boost::asio::awaitable<bool> engine_running(App& a) { return a.engine_running(); }
  // Call it after the link's refresh_contacts, as befriend does, to bring the new contact into the
  // model.
  static void refresh_contacts_model(App& a) { a.refresh_contacts_model(); }
  static std::optional<Instant> flush(App& a) { return a.flush(); }
  static std::shared_ptr<guest::GuestReceiver> guest_running(const App& a) { return a.guest_running(); }
  static AppResult<GuestBatchId> guest_batch(std::string_view text) { return App::guest_batch(text); }
  static bool compression(const App& a) { return a.compression(); }
};

}  // namespace kivo::app::test
