// What the device tells the core: its push token gone, a network change, whether the
// network is metered, and the compression setting.

#include <utility>

#include "kivo-ffi/app/app.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/model/model.hpp"

namespace kivo::app {

boost::asio::awaitable<AppResult<>> App::clear_push_token() {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  push_token_.with([](std::optional<PushToken>& slot) { slot.reset(); });
  auto l = link();
  if (!l || !l->is_registered()) co_return AppResult<>{};
  auto cleared = co_await l->clear_push_token();
  if (!cleared) co_return std::unexpected(link_err(cleared.error()));
  co_return AppResult<>{};
}

boost::asio::awaitable<AppResult<>> App::network_changed() {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  std::optional<engine::EngineControl> control;
  {
    auto slot = co_await engine_.read();
    if (slot->has_value()) control.emplace((**slot).control());
  }
  // A stopping engine's handle reaches nothing; the endpoint takes the change in before
  // the redials' waits end.
  if (control && control->is_running()) {
    co_await control->network_change();
    control->retry_now();
  }
  if (auto l = link()) l->reconnect_events();
  co_return AppResult<>{};
}

boost::asio::awaitable<AppResult<>> App::set_metered(bool metered) {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  policy_->set_metered(metered);
  auto waiting = model_.with([&](Model& m) {
    m.set_metered(metered);
    return metered ? std::vector<TransferId>{} : m.waiting_for_wifi();
  });
  if (!waiting.empty()) {
    auto slot = co_await engine_.read();
    if (slot->has_value()) {
      // A transfer that ended meanwhile is no longer the engine's: skipped.
      for (const auto& id : waiting) (void)(**slot).accept(id);
    }
  }
  changed();
  co_return AppResult<>{};
}

boost::asio::awaitable<AppResult<>> App::set_compression(bool enabled) {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  compression_->store(enabled);
  co_return AppResult<>{};
}

}  // namespace kivo::app
