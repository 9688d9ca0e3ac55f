#pragma once
// An in-memory hold server for engine tests, and each device's HoldService on it.
// HoldServer keeps the holds (records, header objects, segments, receipts) as the real
// server would, and posts hold_ready, hold_delivered and hold_expired to the engine
// control each device attached. Calls can be made to fail (the next few, or all until
// cleared) and to wait before they answer; every call is recorded with what it was
// given, and the number of calls of one operation in flight at once is kept.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-core/engine/control.hpp"
#include "kivo-core/engine/hold/hold_service.hpp"
#include "kivo-proto/api/events.hpp"
#include "kivo-proto/api/holds.hpp"

namespace kivo::testing {

enum class HoldOp : std::uint8_t {
  PeerPresence,
  PeerCert,
  HoldSecret,
  Create,
  Status,
  PutHeader,
  PutSegment,
  Complete,
  Cancel,
  List,
  GetHeader,
  GetSegment,
  Delivered,
};
inline constexpr std::size_t kHoldOps = 13;

std::string_view to_text(HoldOp op);

// One call as the store received it.
struct HoldCall {
  HoldOp op = HoldOp::Status;
  DeviceKey caller;
  std::optional<DeviceKey> device;  // peer_presence, peer_cert
  std::optional<HoldId> hold;
  std::optional<api::CreateHoldRequest> request;
  std::optional<engine::HoldRole> role;
  std::uint64_t index = 0;  // put_segment, get_segment
  std::uint64_t start = 0;  // get_segment
  std::uint64_t end = 0;    // get_segment; get_header's limit
  std::size_t bytes = 0;    // put_header, put_segment, delivered: the length given
};

class HoldStore;

class HoldServer : public std::enable_shared_from_this<HoldServer> {
 public:
  static std::shared_ptr<HoldServer> make() { return std::shared_ptr<HoldServer>(new HoldServer()); }

  // The HoldService of one device: the server's calls are made as that device.
  std::shared_ptr<HoldStore> device(const DeviceKey& key);

  // ---- scripts ----
  // The next `count` calls of the operation fail with the error, before doing anything.
  void fail_next(HoldOp op, engine::HoldError error, int count = 1);
  // Every call of the operation fails with the error until cleared.
  void fail_always(HoldOp op, engine::HoldError error);
  void clear_failures(HoldOp op);
  // Every call of the operation waits this long (cancellably) before it answers.
  void delay(HoldOp op, std::chrono::milliseconds d);
  // The next `count` calls of the operation keep the delay they have; every later one waits
  // `then` (until the next delay() call).
  void delay_after(HoldOp op, std::size_t count, std::chrono::milliseconds then);
  // The next segment body stops after `after` bytes: with the error, or as an early end.
  void cut_next_body(std::size_t after, std::optional<engine::HoldError> error = std::nullopt);
  // The size of the pieces a segment body yields (64 KiB unless set).
  void set_piece_size(std::size_t n);
  // The sizes of the pieces a body yields, in turn (a 0 yields an empty piece).
  void set_piece_sizes(std::vector<std::size_t> sizes);
  // The stored bytes of a segment replaced (damaged or cut short), as a faulty server would.
  void replace_segment(const HoldId& hold, std::uint64_t index, std::vector<std::uint8_t> bytes);
  // The server's clock in seconds since the epoch, for the records' times.
  void set_now(std::int64_t seconds);

  // ---- the server's own changes ----
  // The hold passes its expiry: state expired, hold_expired to both devices.
  void expire(const HoldId& hold);
  // Changes the record as it stands (state, sets, times), posting nothing.
  void change(const HoldId& hold, const std::function<void(api::HoldStatus&)>& edit);

  // ---- what it holds ----
  std::vector<HoldId> holds() const;  // in creation order
  std::optional<api::HoldStatus> status_of(const HoldId& hold) const;
  std::optional<std::vector<std::uint8_t>> header_of(const HoldId& hold) const;
  std::optional<std::vector<std::uint8_t>> segment_of(const HoldId& hold, std::uint64_t index) const;

  // ---- what happened ----
  std::vector<HoldCall> calls() const;
  std::vector<HoldCall> calls(HoldOp op) const;
  std::size_t count(HoldOp op) const;
  // The calls of the operation running now, and the most that ran at the same time.
  std::size_t in_flight(HoldOp op) const;
  std::size_t max_in_flight(HoldOp op) const;
  // Starts counting the most at once again from the calls running now.
  void reset_max_in_flight(HoldOp op);
  // The events posted, each with the device it went to.
  std::vector<std::pair<DeviceKey, api::ServerEvent>> events() const;

  // How long a completed hold is kept.
  std::chrono::seconds lifetime{std::chrono::days(7)};

  // One call of a store while it runs: recorded and counted in flight from its start,
  // counted out when it ends (also when it is abandoned).
  class Flight {
   public:
    Flight(HoldServer& server, HoldCall call);
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    ~Flight();
    std::chrono::milliseconds delay() const { return delay_; }

   private:
    HoldServer& server_;
    HoldOp op_;
    std::chrono::milliseconds delay_{0};
  };

 private:
  friend class HoldStore;
  HoldServer() = default;

  struct Hold {
    api::HoldStatus status;
    std::uint32_t header_len = 0;
    std::optional<std::vector<std::uint8_t>> header;
    std::map<std::uint64_t, std::shared_ptr<const std::vector<std::uint8_t>>> segments;
  };
  struct Script {
    std::deque<engine::HoldError> next;
    std::optional<engine::HoldError> always;
    std::chrono::milliseconds delay{0};
    std::optional<std::size_t> delay_switch_in;  // calls until `delay` becomes `later`
    std::chrono::milliseconds later{0};
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;
  };
  struct Cut {
    std::size_t after = 0;
    std::optional<engine::HoldError> error;
  };
  using Events = std::vector<std::pair<DeviceKey, api::ServerEvent>>;

  // The scripted failure the call gives, if any.
  std::optional<engine::HoldError> scripted(HoldOp op);
  void post(Events events);
  void attach(const DeviceKey& device, engine::EngineControl control);

  mutable std::mutex mu_;
  std::map<HoldId, Hold> holds_;
  std::vector<HoldId> order_;
  std::uint64_t next_id_ = 1;
  std::int64_t now_ = 1700000000;
  std::vector<std::size_t> pieces_{64 * 1024};
  std::optional<Cut> cut_;
  Script scripts_[kHoldOps];
  std::vector<HoldCall> calls_;
  Events events_;
  std::map<DeviceKey, engine::EngineControl> controls_;
};

// One device's HoldService on a HoldServer. The three immediate answers come from what
// the test set: presence (Unknown unless set), pinned certificates and the hold secret.
class HoldStore final : public engine::HoldService {
 public:
  HoldStore(std::shared_ptr<HoldServer> server, const DeviceKey& device)
      : server_(std::move(server)), device_(device) {}

  HoldServer& server() { return *server_; }
  const DeviceKey& device_key() const { return device_; }

  void set_presence(const DeviceKey& device, engine::PeerPresence presence);
  void pin(const DeviceCert& cert);
  // Pins the certificate for another device key (a directory that holds a wrong one).
  void pin_as(const DeviceKey& device, const DeviceCert& cert);
  void unpin(const DeviceKey& device);
  void set_hold_secret(std::optional<HoldSecret> secret);
  // Where the server's hold events for this device go.
  void attach(engine::EngineControl control);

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
  HoldCall call(HoldOp op) const;

  std::shared_ptr<HoldServer> server_;
  DeviceKey device_;
  mutable std::mutex mu_;
  std::map<DeviceKey, engine::PeerPresence> presence_;
  std::map<DeviceKey, DeviceCert> pins_;
  std::optional<HoldSecret> secret_;
};

}  // namespace kivo::testing
