#pragma once
// LinkHold: the engine's HoldService over the server link. Each server operation is one
// call of the account server's hold API under "/v1/holds" through the link's
// authenticated call (session, one new login, the account check); every failure becomes
// a HoldError (from_api, from_link). The three immediate answers come from the link's
// contact directory and key store. LinkHold keeps no state of its own: it holds the
// link's Shared, which it keeps alive.

#include <memory>
#include <string>

#include "kivo-core/engine/hold/hold_service.hpp"
#include "kivo-core/link/errors.hpp"

namespace kivo::link {

class Shared;
class ServerLink;

// How a client error reads as a hold error; the first matching rule wins: no answer, an
// unreadable answer, a slow-down, a server fault (code "internal" or status 500 and up) and
// a refused session are Unreachable; then forbidden, not found, conflict, quota and
// expiry by their codes; every other code is Refused.
engine::HoldError from_api(const ApiCallError& e);
// A link error: its client error through from_api, every other one Unreachable with its text.
engine::HoldError from_link(const LinkError& e);

class LinkHold final : public engine::HoldService {
 public:
  explicit LinkHold(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // "LinkHold(<server URL>)".
  std::string debug() const override;

  engine::PeerPresence peer_presence(const DeviceKey& device) const override;
  std::optional<DeviceCert> peer_cert(const DeviceKey& device) const override;
  std::optional<HoldSecret> hold_secret() const override;

  boost::asio::awaitable<engine::HoldResult<api::HoldStatus>> create(api::CreateHoldRequest request) override;
  boost::asio::awaitable<engine::HoldResult<api::HoldStatus>> status(HoldId hold) override;
  boost::asio::awaitable<engine::HoldResult<void>> put_header(HoldId hold, engine::SharedBytes bytes) override;
  boost::asio::awaitable<engine::HoldResult<void>> put_segment(HoldId hold, std::uint64_t index,
                                                               engine::SharedBytes bytes) override;
  boost::asio::awaitable<engine::HoldResult<api::HoldStatus>> complete(HoldId hold) override;
  boost::asio::awaitable<engine::HoldResult<void>> cancel(HoldId hold) override;
  boost::asio::awaitable<engine::HoldResult<std::vector<api::HoldStatus>>> list(engine::HoldRole role) override;
  boost::asio::awaitable<engine::HoldResult<std::vector<std::uint8_t>>> get_header(HoldId hold,
                                                                                  std::uint64_t limit) override;
  boost::asio::awaitable<engine::HoldResult<std::unique_ptr<engine::HoldBody>>> get_segment(
      HoldId hold, std::uint64_t index, std::uint64_t start, std::uint64_t end) override;
  boost::asio::awaitable<engine::HoldResult<void>> delivered(HoldId hold, engine::SharedBytes receipt) override;

 private:
  std::shared_ptr<Shared> shared_;
};

// The link's HoldService for the engine configuration.
std::shared_ptr<engine::HoldService> link_hold(const ServerLink& link);

}  // namespace kivo::link
