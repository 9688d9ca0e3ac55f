#pragma once
// What registration and recovery share in the App: the core's form of the UI's device
// description, the answer for a claim of a username that failed, and the steps of a
// claim up to the link's answer.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kivo-core/device/descriptor.hpp"
#include "kivo-core/link/errors.hpp"
#include "kivo-core/link/link.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-ffi/app/app.hpp"
#include "kivo-ffi/app/types/account.hpp"
#include "kivo-ffi/app/types/error.hpp"
#include "kivo-proto/username.hpp"

namespace kivo::app {

kivo::DeviceDescriptor core_descriptor(const DeviceDescriptor& d);

// A claim the link accepted: `control`, held for the caller to read its answer, and the
// link it went through.
struct Claimed {
  async::Mutex::Guard control;
  link::ServerLink link;
};

// The link's call that claims a username for this device.
template <class Answer>
using ClaimCall = boost::asio::awaitable<link::LinkResult<Answer>> (link::ServerLink::*)(std::string,
                                                                                      kivo::DeviceDescriptor) const;

// The steps a registration and a recovery share: the shut-down check and the username's
// form (invalidUsername), both before `control` is waited for; then under `control` the
// check again (a shutdown that went first leaves no link to claim with), the link for
// registration and `call` on it, whose failure App::claim_failed answers with `again`.
template <class Answer>
boost::asio::awaitable<AppResult<Claimed>> App::claim(std::string username, DeviceDescriptor device,
                                                      ClaimCall<Answer> call, std::string_view again) {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  if (auto name = Username::parse(username); !name) {
    co_return std::unexpected(KivoError::make(KivoErrorCode::InvalidUsername, std::string(to_text(name.error()))));
  }
  auto guard = co_await control_.lock();
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  auto l = co_await link_for_registration();
  if (!l) co_return std::unexpected(std::move(l.error()));
  auto done = co_await std::invoke(call, *l, std::move(username), core_descriptor(device));
  if (!done) {
    auto failed = co_await claim_failed(std::move(done.error()), again);
    co_return std::unexpected(std::move(failed));
  }
  co_return Claimed{std::move(guard), std::move(*l)};
}

}  // namespace kivo::app
