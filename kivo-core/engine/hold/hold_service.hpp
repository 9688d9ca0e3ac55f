#pragma once
// The engine's seam to held transfers: HoldService, through which the hold code reaches
// the server's hold API and the three facts it needs of the contact directory and the
// key store; the byte stream of a ranged segment download (HoldBody); the error of every
// server operation (HoldError); the hold limits; and the runtime, which the
// held-transfer module defines.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/identity/secrets.hpp"
#include "kivo-proto/api/holds.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/identity.hpp"
#include "kivo-proto/keys.hpp"

namespace kivo::hold {
class Runtime;
struct HoldAttach;
}  // namespace kivo::hold

namespace kivo::engine {

// Bytes shared between a caller and the calls it makes: a retried or repeated request
// sends the same buffer again without copying it.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct HoldError {
  enum class Kind : std::uint8_t { Unreachable, QuotaExceeded, Expired, Gone, NotContact, Conflict, Refused };
  Kind kind = Kind::Unreachable;
  std::string detail;  // Unreachable, Conflict, Refused

  // No definite answer: the hold's state is unknown and the call may be tried later.
  static HoldError unreachable(std::string detail) { return {Kind::Unreachable, std::move(detail)}; }
  static HoldError quota_exceeded() { return {Kind::QuotaExceeded, {}}; }
  static HoldError expired() { return {Kind::Expired, {}}; }
  static HoldError gone() { return {Kind::Gone, {}}; }
  static HoldError not_contact() { return {Kind::NotContact, {}}; }
  static HoldError conflict(std::string detail) { return {Kind::Conflict, std::move(detail)}; }
  static HoldError refused(std::string detail) { return {Kind::Refused, std::move(detail)}; }

  // The error's only printed form, also in log lines.
  std::string text() const;
  std::string debug() const { return text(); }
  bool operator==(const HoldError&) const = default;
};

// The refusal of a header object longer than the caller's limit.
inline constexpr std::string_view kHeaderObjectTooLarge = "the header object is too large";

template <class T>
using HoldResult = std::expected<T, HoldError>;

// What the server link knows of a device's presence. Unknown for a device that is no
// trusted contact, and for every device before the first presence snapshot.
enum class PeerPresence : std::uint8_t { Online, Offline, Unknown };

enum class HoldRole : std::uint8_t { Sender, Receiver };
// "sender" or "receiver", as the server's list query writes them.
std::string_view to_text(HoldRole role);

// The bytes of one ranged segment download, in order; one owner at a time, which may
// move between threads. Dropping it ends the download.
class HoldBody {
 public:
  virtual ~HoldBody() = default;
  // The next piece of the range; none after its last byte.
  virtual boost::asio::awaitable<HoldResult<std::optional<SharedBytes>>> chunk() = 0;
  // The next bytes of the range straight into `into`, at most its size: how many (at
  // least one while the range has more, 0 after its last byte). Not to be mixed with
  // chunk() on one body. This one copies from chunk(), keeping the rest of a piece for
  // the next call; a body that can read into the caller's buffer does so instead.
  virtual boost::asio::awaitable<HoldResult<std::size_t>> read_into(std::span<std::uint8_t> into);

 private:
  SharedBytes rest_;
  std::size_t rest_at_ = 0;
};

// The server's hold API and what the hold code needs of the contact directory and the
// key store. Shared between tasks and threads; any number of calls may run at once.
// The first three operations answer at once (a short lock at most, never the network).
// The others are coroutines that own copies of their arguments: the caller awaits
// them, and dropping one abandons the call (what the server did before stays done).
class HoldService {
 public:
  virtual ~HoldService() = default;
  virtual std::string debug() const = 0;

  virtual PeerPresence peer_presence(const DeviceKey& device) const = 0;
  // The certificate pinned for a trusted contact with this device key; none otherwise.
  virtual std::optional<DeviceCert> peer_cert(const DeviceKey& device) const = 0;
  // This device's hold secret; none when the key store cannot give it.
  virtual std::optional<HoldSecret> hold_secret() const = 0;

  // A new hold for one file; the answer carries its hold_id.
  virtual boost::asio::awaitable<HoldResult<api::HoldStatus>> create(api::CreateHoldRequest request) = 0;
  virtual boost::asio::awaitable<HoldResult<api::HoldStatus>> status(HoldId hold) = 0;
  // Stores the header object: the signed envelope of the sealed header.
  virtual boost::asio::awaitable<HoldResult<void>> put_header(HoldId hold, SharedBytes bytes) = 0;
  // Stores segment `index` (from 0): the sealed leaves of that segment.
  virtual boost::asio::awaitable<HoldResult<void>> put_segment(HoldId hold, std::uint64_t index,
                                                               SharedBytes bytes) = 0;
  // The header and every segment are stored.
  virtual boost::asio::awaitable<HoldResult<api::HoldStatus>> complete(HoldId hold) = 0;
  // Deletes the hold on the server.
  virtual boost::asio::awaitable<HoldResult<void>> cancel(HoldId hold) = 0;
  // The holds addressed to this device (Receiver) or created by it (Sender), in the
  // server's order.
  virtual boost::asio::awaitable<HoldResult<std::vector<api::HoldStatus>>> list(HoldRole role) = 0;
  // The whole header object; Refused with kHeaderObjectTooLarge when it is longer than
  // `limit` (one exactly as long is returned).
  virtual boost::asio::awaitable<HoldResult<std::vector<std::uint8_t>>> get_header(HoldId hold,
                                                                                  std::uint64_t limit) = 0;
  // Bytes start to end (exclusive) of segment `index`; the body yields exactly those.
  virtual boost::asio::awaitable<HoldResult<std::unique_ptr<HoldBody>>> get_segment(HoldId hold, std::uint64_t index,
                                                                                    std::uint64_t start,
                                                                                    std::uint64_t end) = 0;
  // The held file arrived; the receipt this device signed.
  virtual boost::asio::awaitable<HoldResult<void>> delivered(HoldId hold, SharedBytes receipt) = 0;
};

struct HoldLimits {
  std::uint32_t upload_window_start = 3;
  std::uint32_t upload_window_max = 16;
  std::uint32_t extra_upload_jobs = 2;
  std::uint32_t download_window_start = 4;
  std::uint32_t download_window_max = 16;
  std::uint32_t download_limit = 16;
  // How long the peer is away before a send is held (tests shorten it below a second).
  std::chrono::milliseconds hold_after{std::chrono::seconds(30)};
  // The period of the hold manager's sync tick, taken as at least one second.
  std::chrono::milliseconds sync_interval{std::chrono::seconds(300)};
  bool operator==(const HoldLimits&) const = default;
};

}  // namespace kivo::engine
