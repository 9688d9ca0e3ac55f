/*
 * Plays the hold server in memory and gives devices clients of it, with failures, delays and cut
 * bodies that a test scripts. HoldServer owns the holds, scripts, call log and events; a HoldStore
 * is one device's view, with presence, pins and hold secret under its own mutex. A server
 * operation opens a Flight, which records and counts the call, waits its delay, takes a scripted
 * failure if one is due, and then works on the shared holds under the server's mutex. Events are
 * collected under that mutex and posted once it is released, because post takes it again.
 */
#include "testing/hold_store.hpp"

#include <algorithm>

#include "kivo-core/util/timer.hpp"
#include "kivo-proto/chunking.hpp"

namespace kivo::testing {

using engine::HoldError;
using engine::HoldResult;
using engine::SharedBytes;

std::string_view to_text(HoldOp op) {
  // The names are picked by the enumerator's value, so their order must be that of HoldOp. Too few
  // names for kHoldOps would still compile and leave empty ones at the end.
  static constexpr std::string_view kNames[kHoldOps] = {
      "peer_presence", "peer_cert", "hold_secret", "create",     "status",     "put_header", "put_segment",
      "complete",      "cancel",    "list",        "get_header", "get_segment", "delivered"};
  return kNames[static_cast<std::size_t>(op)];
}

namespace {

// A segment range handed out in pieces, perhaps cut short.
class MemoryBody final : public engine::HoldBody {
 public:
  // start, end and stop_at are offsets into the segment, not counts from start, and end is
  // exclusive.
  MemoryBody(SharedBytes segment, std::uint64_t start, std::uint64_t end, std::vector<std::size_t> pieces,
             std::optional<std::uint64_t> stop_at, std::optional<HoldError> error)
      : segment_(std::move(segment)),
        at_(start),
        end_(end),
        pieces_(std::move(pieces)),
        stop_at_(stop_at),
        error_(std::move(error)) {
    // An empty list would make chunk divide by zero, and a list of zeros would never move it
    // forward, so both become one-byte pieces. Zeros among other sizes are kept and give empty
    // pieces: sizes 0 and 4 hand out nothing, then four bytes, and so on.
    if (pieces_.empty() || std::all_of(pieces_.begin(), pieces_.end(), [](std::size_t n) { return n == 0; })) {
      pieces_ = {1};
    }
  }

  boost::asio::awaitable<HoldResult<std::optional<SharedBytes>>> chunk() override {
    // Pieces run up to the cut or the end, whichever is nearer. With a range of 0 to 100, a cut at
    // 40 and pieces of 16, the calls give 16, 16 and 8 bytes; the next one gives the error, or
    // without one an ordinary end of body, which a reader can notice only by counting bytes. A cut
    // at or past the end never gives its error.
    const std::uint64_t limit = stop_at_ ? std::min(*stop_at_, end_) : end_;
    if (at_ >= limit) {
      if (stop_at_ && *stop_at_ < end_ && error_) co_return std::unexpected(*error_);
      co_return std::optional<SharedBytes>();
    }
    const std::size_t size = pieces_[turn_++ % pieces_.size()];
    const std::uint64_t n = std::min<std::uint64_t>(size, limit - at_);
    const auto from = segment_->begin() + static_cast<std::ptrdiff_t>(at_);
    auto piece = std::make_shared<const std::vector<std::uint8_t>>(from, from + static_cast<std::ptrdiff_t>(n));
    at_ += n;
    co_return std::optional<SharedBytes>(std::move(piece));
  }

 private:
  SharedBytes segment_;
  std::uint64_t at_;
  std::uint64_t end_;
  std::vector<std::size_t> pieces_;
  std::size_t turn_ = 0;
  std::optional<std::uint64_t> stop_at_;
  std::optional<HoldError> error_;
};

HoldId make_id(std::uint64_t n) {
  HoldId id;
  // Bytes 0 to 7 stay 0xd0 and the number goes big-endian into bytes 8 to 15, so make_id(1) ends
  // in seven zero bytes and a 1.
  id.bytes.fill(0xd0);
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

bool finished(api::HoldState s) { return s != api::HoldState::Uploading; }

}  // namespace

// ---- HoldServer ----

std::shared_ptr<HoldStore> HoldServer::device(const DeviceKey& key) {
  // The server must itself be owned by a shared_ptr, or shared_from_this throws. Two stores made
  // for one key see the same holds but have separate pins, presence and secret.
  return std::make_shared<HoldStore>(shared_from_this(), key);
}

HoldServer::Flight::Flight(HoldServer& server, HoldCall call) : server_(server), op_(call.op) {
  std::lock_guard lock(server_.mu_);
  auto& s = server_.scripts_[static_cast<std::size_t>(op_)];
  s.max_in_flight = std::max(s.max_in_flight, ++s.in_flight);
  // Calls count down to the new delay: after delay_after(op, 2, d), two calls keep the old delay
  // while the counter goes 2, 1, 0, and the third finds 0, switches and waits d itself. With a
  // count of 0 the very next call switches.
  if (s.delay_switch_in) {
    if (*s.delay_switch_in == 0) {
      s.delay = s.later;
      s.delay_switch_in.reset();
    } else {
      --*s.delay_switch_in;
    }
  }
  delay_ = s.delay;
  // Logged on entry: a call that later fails, or is still waiting, is in the log as well.
  server_.calls_.push_back(std::move(call));
}

HoldServer::Flight::~Flight() {
  // Runs however the operation ends, by result, failure or a destroyed coroutine. It takes mu_, so
  // in the operations the flight is declared before the lock on mu_, which is then released first.
  std::lock_guard lock(server_.mu_);
  --server_.scripts_[static_cast<std::size_t>(op_)].in_flight;
}

void HoldServer::fail_next(HoldOp op, HoldError error, int count) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < count; ++i) scripts_[static_cast<std::size_t>(op)].next.push_back(error);
}

void HoldServer::fail_always(HoldOp op, HoldError error) {
  std::lock_guard lock(mu_);
  scripts_[static_cast<std::size_t>(op)].always = std::move(error);
}

void HoldServer::clear_failures(HoldOp op) {
  std::lock_guard lock(mu_);
  scripts_[static_cast<std::size_t>(op)].next.clear();
  scripts_[static_cast<std::size_t>(op)].always.reset();
}

void HoldServer::delay(HoldOp op, std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  scripts_[static_cast<std::size_t>(op)].delay = d;
  // Drops a switch still pending from delay_after, which would otherwise overwrite this delay
  // later.
  scripts_[static_cast<std::size_t>(op)].delay_switch_in.reset();
}

void HoldServer::delay_after(HoldOp op, std::size_t count, std::chrono::milliseconds then) {
  std::lock_guard lock(mu_);
  scripts_[static_cast<std::size_t>(op)].delay_switch_in = count;
  scripts_[static_cast<std::size_t>(op)].later = then;
}

void HoldServer::cut_next_body(std::size_t after, std::optional<HoldError> error) {
  std::lock_guard lock(mu_);
  // One cut is kept at a time, so a second call replaces one not yet used. The count in after
  // starts at the beginning of the requested range.
  cut_ = Cut{after, std::move(error)};
}

void HoldServer::set_piece_size(std::size_t n) {
  std::lock_guard lock(mu_);
  pieces_ = {std::max<std::size_t>(n, 1)};
}

void HoldServer::set_piece_sizes(std::vector<std::size_t> sizes) {
  std::lock_guard lock(mu_);
  pieces_ = std::move(sizes);
}

void HoldServer::replace_segment(const HoldId& hold, std::uint64_t index, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  if (auto it = holds_.find(hold); it != holds_.end()) {
    // The length is not checked against the layout, so a test can plant a segment of the wrong
    // size. Bodies handed out earlier share the old bytes and are not affected.
    it->second.segments[index] = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  }
}

void HoldServer::set_now(std::int64_t seconds) {
  std::lock_guard lock(mu_);
  // Gives the times of later creates and completions. Moving it past a hold's expires_at does not
  // expire the hold; expire does that.
  now_ = seconds;
}

std::optional<HoldError> HoldServer::scripted(HoldOp op) {
  std::lock_guard lock(mu_);
  auto& s = scripts_[static_cast<std::size_t>(op)];
  // One-off failures go first, one per call, and the standing one applies once they run out: two
  // queued e1 and a standing e2 give e1, e1, e2, e2. The operations ask after their delay, so a
  // failure queued while a call waits still hits it.
  if (!s.next.empty()) {
    auto e = std::move(s.next.front());
    s.next.pop_front();
    return e;
  }
  return s.always;
}

void HoldServer::post(Events events) {
  // Must be called without mu_, which it takes itself. Events are logged even for a device with no
  // control attached. The controls are copied out and called after the lock is gone, so one that
  // calls back into the server does not find mu_ held.
  std::vector<std::pair<engine::EngineControl, api::ServerEvent>> out;
  {
    std::lock_guard lock(mu_);
    for (auto& [device, event] : events) {
      events_.emplace_back(device, event);
      if (auto it = controls_.find(device); it != controls_.end()) out.emplace_back(it->second, event);
    }
  }
  for (auto& [control, event] : out) control.hold_event(event);
}

void HoldServer::attach(const DeviceKey& device, engine::EngineControl control) {
  std::lock_guard lock(mu_);
  controls_.insert_or_assign(device, std::move(control));
}

void HoldServer::expire(const HoldId& hold) {
  Events events;
  {
    std::lock_guard lock(mu_);
    auto it = holds_.find(hold);
    if (it == holds_.end()) return;
    it->second.status.state = api::HoldState::Expired;
    // Unlike delivery, expiry is told to both ends, and again on a repeated call, since the
    // earlier state is not looked at.
    const api::ServerEvent e{api::ServerEvent::HoldExpired{hold}};
    events.emplace_back(it->second.status.sender_device_key, e);
    events.emplace_back(it->second.status.receiver_device_key, e);
  }
  post(std::move(events));
}

// edit runs with mu_ held, so it should touch the status alone and not call the server. No event
// follows the change.
void HoldServer::change(const HoldId& hold, const std::function<void(api::HoldStatus&)>& edit) {
  std::lock_guard lock(mu_);
  if (auto it = holds_.find(hold); it != holds_.end()) edit(it->second.status);
}

std::vector<HoldId> HoldServer::holds() const {
  std::lock_guard lock(mu_);
  std::vector<HoldId> out;
  for (const auto& id : order_) {
    // cancel erases from holds_ and leaves the id in order_, so ids without a hold are passed over
    // here.
    if (holds_.contains(id)) out.push_back(id);
  }
  return out;
}

std::optional<api::HoldStatus> HoldServer::status_of(const HoldId& hold) const {
  std::lock_guard lock(mu_);
  auto it = holds_.find(hold);
  if (it == holds_.end()) return std::nullopt;
  return it->second.status;
}

std::optional<std::vector<std::uint8_t>> HoldServer::header_of(const HoldId& hold) const {
  std::lock_guard lock(mu_);
  auto it = holds_.find(hold);
  if (it == holds_.end()) return std::nullopt;
  return it->second.header;
}

std::optional<std::vector<std::uint8_t>> HoldServer::segment_of(const HoldId& hold, std::uint64_t index) const {
  std::lock_guard lock(mu_);
  auto it = holds_.find(hold);
  if (it == holds_.end()) return std::nullopt;
  auto s = it->second.segments.find(index);
  if (s == it->second.segments.end()) return std::nullopt;
  return *s->second;
}

std::vector<HoldCall> HoldServer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<HoldCall> HoldServer::calls(HoldOp op) const {
  std::lock_guard lock(mu_);
  std::vector<HoldCall> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::size_t HoldServer::count(HoldOp op) const { return calls(op).size(); }

std::size_t HoldServer::in_flight(HoldOp op) const {
  std::lock_guard lock(mu_);
  return scripts_[static_cast<std::size_t>(op)].in_flight;
}

std::size_t HoldServer::max_in_flight(HoldOp op) const {
  std::lock_guard lock(mu_);
  return scripts_[static_cast<std::size_t>(op)].max_in_flight;
}

void HoldServer::reset_max_in_flight(HoldOp op) {
  std::lock_guard lock(mu_);
  auto& s = scripts_[static_cast<std::size_t>(op)];
  // Calls still running count toward the new maximum, so it starts from them and not from zero.
  s.max_in_flight = s.in_flight;
}

std::vector<std::pair<DeviceKey, api::ServerEvent>> HoldServer::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// ---- HoldStore: what this device knows ----

void HoldStore::set_presence(const DeviceKey& device, engine::PeerPresence presence) {
  std::lock_guard lock(mu_);
  presence_.insert_or_assign(device, presence);
}

void HoldStore::pin(const DeviceCert& cert) {
  std::lock_guard lock(mu_);
  pins_.insert_or_assign(cert.device_key, cert);
}

// Files the certificate under a key that need not be its own, which lets a test give peer_cert an
// answer that does not match the device asked for.
void HoldStore::pin_as(const DeviceKey& device, const DeviceCert& cert) {
  std::lock_guard lock(mu_);
  pins_.insert_or_assign(device, cert);
}

void HoldStore::unpin(const DeviceKey& device) {
  std::lock_guard lock(mu_);
  pins_.erase(device);
}

void HoldStore::set_hold_secret(std::optional<HoldSecret> secret) {
  std::lock_guard lock(mu_);
  secret_ = std::move(secret);
}

void HoldStore::attach(engine::EngineControl control) { server_->attach(device_, std::move(control)); }

std::string HoldStore::debug() const { return "HoldStore(" + device_.debug() + ")"; }

HoldCall HoldStore::call(HoldOp op) const {
  HoldCall c;
  c.op = op;
  c.caller = device_;
  return c;
}

engine::PeerPresence HoldStore::peer_presence(const DeviceKey& device) const {
  auto c = call(HoldOp::PeerPresence);
  c.device = device;
  // The flight records and counts the call, but this is no coroutine: scripted delays and failures
  // do not apply to it, nor to peer_cert and hold_secret below.
  HoldServer::Flight flight(*server_, std::move(c));
  std::lock_guard lock(mu_);
  auto it = presence_.find(device);
  return it == presence_.end() ? engine::PeerPresence::Unknown : it->second;
}

std::optional<DeviceCert> HoldStore::peer_cert(const DeviceKey& device) const {
  auto c = call(HoldOp::PeerCert);
  c.device = device;
  HoldServer::Flight flight(*server_, std::move(c));
  std::lock_guard lock(mu_);
  auto it = pins_.find(device);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

std::optional<HoldSecret> HoldStore::hold_secret() const {
  HoldServer::Flight flight(*server_, call(HoldOp::HoldSecret));
  std::lock_guard lock(mu_);
  return secret_;
}

// ---- HoldStore: the server's operations ----
//
// Each one is recorded, waits its delay, gives its scripted failure if one is due, and
// only then looks at the server's state under its lock.

#define KIVO_HOLD_BEGIN(c)                                                        \
  HoldServer::Flight flight(*server_, c);                                         \
  if (flight.delay().count() > 0) co_await async::sleep_for(flight.delay());      \
  if (auto scripted = server_->scripted((c).op)) co_return std::unexpected(*scripted)

boost::asio::awaitable<HoldResult<api::HoldStatus>> HoldStore::create(api::CreateHoldRequest request) {
  auto c = call(HoldOp::Create);
  c.request = request;
  // This may suspend, so it has to come before the lock: a mutex held across co_await could block
  // other calls on the thread or be unlocked on another one. The other operations keep the same
  // order.
  KIVO_HOLD_BEGIN(c);
  auto layout = LeafLayout::make(request.size, request.leaf_log2);
  if (!layout) co_return std::unexpected(HoldError::refused("the file's layout is not valid"));
  std::lock_guard lock(server_->mu_);
  HoldServer::Hold h;
  h.status.hold_id = make_id(server_->next_id_++);
  h.status.sender_device_key = device_;
  h.status.receiver_device_key = request.receiver_device_key;
  h.status.size = request.size;
  h.status.leaf_log2 = request.leaf_log2;
  h.status.chunk_count = layout->segment_count();
  h.status.state = api::HoldState::Uploading;
  h.status.created_at = server_->now_;
  h.header_len = request.header_len;
  server_->order_.push_back(h.status.hold_id);
  auto [it, added] = server_->holds_.emplace(h.status.hold_id, std::move(h));
  co_return it->second.status;
}

boost::asio::awaitable<HoldResult<api::HoldStatus>> HoldStore::status(HoldId hold) {
  auto c = call(HoldOp::Status);
  c.hold = hold;
  KIVO_HOLD_BEGIN(c);
  std::lock_guard lock(server_->mu_);
  auto it = server_->holds_.find(hold);
  // A device that is neither end gets the same answer as for an unknown hold. An expired hold is
  // still given, with its state in the record.
  if (it == server_->holds_.end() ||
      (it->second.status.sender_device_key != device_ && it->second.status.receiver_device_key != device_)) {
    co_return std::unexpected(HoldError::gone());
  }
  co_return it->second.status;
}

boost::asio::awaitable<HoldResult<void>> HoldStore::put_header(HoldId hold, SharedBytes bytes) {
  auto c = call(HoldOp::PutHeader);
  c.hold = hold;
  c.bytes = bytes ? bytes->size() : 0;
  KIVO_HOLD_BEGIN(c);
  std::lock_guard lock(server_->mu_);
  auto it = server_->holds_.find(hold);
  if (it == server_->holds_.end() || it->second.status.sender_device_key != device_) {
    co_return std::unexpected(HoldError::gone());
  }
  auto& h = it->second;
  // Expired is tested first, as the next test would answer conflict for it. put_segment follows
  // the same order.
  if (h.status.state == api::HoldState::Expired) co_return std::unexpected(HoldError::expired());
  if (h.status.state != api::HoldState::Uploading) {
    co_return std::unexpected(HoldError::conflict("the hold is no longer uploading"));
  }
  if (!bytes || bytes->size() != h.header_len) {
    co_return std::unexpected(HoldError::refused("the header is not of the declared length"));
  }
  h.header = *bytes;
  h.status.header_uploaded = true;
  co_return HoldResult<void>();
}

boost::asio::awaitable<HoldResult<void>> HoldStore::put_segment(HoldId hold, std::uint64_t index,
                                                                SharedBytes bytes) {
  auto c = call(HoldOp::PutSegment);
  c.hold = hold;
  c.index = index;
  c.bytes = bytes ? bytes->size() : 0;
  KIVO_HOLD_BEGIN(c);
  std::lock_guard lock(server_->mu_);
  auto it = server_->holds_.find(hold);
  if (it == server_->holds_.end() || it->second.status.sender_device_key != device_) {
    co_return std::unexpected(HoldError::gone());
  }
  auto& h = it->second;
  if (h.status.state == api::HoldState::Expired) co_return std::unexpected(HoldError::expired());
  if (h.status.state != api::HoldState::Uploading) {
    co_return std::unexpected(HoldError::conflict("the hold is no longer uploading"));
  }
  const auto layout = LeafLayout::make(h.status.size, h.status.leaf_log2);
  const auto want = layout ? layout->held_segment_len(index) : std::nullopt;
  if (!want) co_return std::unexpected(HoldError::refused("no such segment"));
  if (!bytes || bytes->size() != *want) co_return std::unexpected(HoldError::refused("the segment has the wrong length"));
  h.segments.insert_or_assign(index, bytes);
  h.status.uploaded.insert(index);
  co_return HoldResult<void>();
}

boost::asio::awaitable<HoldResult<api::HoldStatus>> HoldStore::complete(HoldId hold) {
  auto c = call(HoldOp::Complete);
  c.hold = hold;
  KIVO_HOLD_BEGIN(c);
  HoldServer::Events events;
  api::HoldStatus out;
  {
    std::lock_guard lock(server_->mu_);
    auto it = server_->holds_.find(hold);
    if (it == server_->holds_.end() || it->second.status.sender_device_key != device_) {
      co_return std::unexpected(HoldError::gone());
    }
    auto& s = it->second.status;
    if (s.state == api::HoldState::Expired) co_return std::unexpected(HoldError::expired());
    // Completing again gives the record as it stands, for a ready or delivered hold, with the same
    // times and no new event.
    if (s.state == api::HoldState::Uploading) {
      if (!s.header_uploaded || s.uploaded.count() != s.chunk_count) {
        co_return std::unexpected(HoldError::conflict("the hold is not fully uploaded"));
      }
      s.state = api::HoldState::Ready;
      s.completed_at = server_->now_;
      s.expires_at = server_->now_ + server_->lifetime.count();
      // The event copies the status, so the state and times have to be set before it is made.
      events.emplace_back(s.receiver_device_key, api::ServerEvent{api::ServerEvent::HoldReady{s}});
    }
    out = s;
  }
  server_->post(std::move(events));
  co_return out;
}

boost::asio::awaitable<HoldResult<void>> HoldStore::cancel(HoldId hold) {
  auto c = call(HoldOp::Cancel);
  c.hold = hold;
  KIVO_HOLD_BEGIN(c);
  std::lock_guard lock(server_->mu_);
  auto it = server_->holds_.find(hold);
  if (it == server_->holds_.end() || it->second.status.sender_device_key != device_) {
    co_return std::unexpected(HoldError::gone());
  }
  // Works in whatever state the hold is in and posts no event. A body already handed out keeps its
  // segment's bytes.
  server_->holds_.erase(it);
  co_return HoldResult<void>();
}

boost::asio::awaitable<HoldResult<std::vector<api::HoldStatus>>> HoldStore::list(engine::HoldRole role) {
  auto c = call(HoldOp::List);
  c.role = role;
  KIVO_HOLD_BEGIN(c);
  std::lock_guard lock(server_->mu_);
  std::vector<api::HoldStatus> out;
  for (const auto& id : server_->order_) {
    auto it = server_->holds_.find(id);
    if (it == server_->holds_.end()) continue;
    const auto& s = it->second.status;
    // A receiver sees a hold once its sender completed it.
    if (role == engine::HoldRole::Sender ? s.sender_device_key == device_
                                          : s.receiver_device_key == device_ && finished(s.state)) {
      out.push_back(s);
    }
  }
  co_return out;
}

boost::asio::awaitable<HoldResult<std::vector<std::uint8_t>>> HoldStore::get_header(HoldId hold,
                                                                                   std::uint64_t limit) {
  auto c = call(HoldOp::GetHeader);
  c.hold = hold;
  c.end = limit;
  KIVO_HOLD_BEGIN(c);
  std::lock_guard lock(server_->mu_);
  auto it = server_->holds_.find(hold);
  if (it == server_->holds_.end() ||
      (it->second.status.sender_device_key != device_ && it->second.status.receiver_device_key != device_) ||
      !it->second.header) {
    // A hold whose header was never stored also ends here, so if it has expired the answer is gone
    // and not expired.
    co_return std::unexpected(HoldError::gone());
  }
  if (it->second.status.state == api::HoldState::Expired) co_return std::unexpected(HoldError::expired());
  if (it->second.header->size() > limit) {
    co_return std::unexpected(HoldError::refused(std::string(engine::kHeaderObjectTooLarge)));
  }
  co_return *it->second.header;
}

boost::asio::awaitable<HoldResult<std::unique_ptr<engine::HoldBody>>> HoldStore::get_segment(HoldId hold,
                                                                                             std::uint64_t index,
                                                                                             std::uint64_t start,
                                                                                             std::uint64_t end) {
  auto c = call(HoldOp::GetSegment);
  c.hold = hold;
  c.index = index;
  c.start = start;
  c.end = end;
  KIVO_HOLD_BEGIN(c);
  std::lock_guard lock(server_->mu_);
  auto it = server_->holds_.find(hold);
  // Only the receiver may read segments; the sender gets gone, though it can read the header.
  if (it == server_->holds_.end() || it->second.status.receiver_device_key != device_) {
    co_return std::unexpected(HoldError::gone());
  }
  const auto& h = it->second;
  if (h.status.state == api::HoldState::Expired) co_return std::unexpected(HoldError::expired());
  if (!finished(h.status.state)) co_return std::unexpected(HoldError::conflict("the hold is still uploading"));
  auto s = h.segments.find(index);
  if (s == h.segments.end()) co_return std::unexpected(HoldError::gone());
  // The range is half-open. A start equal to end is allowed and gives a body that ends at once.
  if (start > end || end > s->second->size()) {
    co_return std::unexpected(HoldError::refused("the range is outside the segment"));
  }
  std::optional<std::uint64_t> stop_at;
  std::optional<HoldError> error;
  // The cut is taken after the checks, so a refused request does not use it up. With start 100 and
  // after 30 the body stops at offset 130; a cut at or past the range's end is used up with no
  // effect.
  if (auto cut = std::exchange(server_->cut_, std::nullopt)) {
    stop_at = start + cut->after;
    error = std::move(cut->error);
  }
  co_return std::make_unique<MemoryBody>(s->second, start, end, server_->pieces_, stop_at, std::move(error));
}

boost::asio::awaitable<HoldResult<void>> HoldStore::delivered(HoldId hold, SharedBytes receipt) {
  auto c = call(HoldOp::Delivered);
  c.hold = hold;
  c.bytes = receipt ? receipt->size() : 0;
  KIVO_HOLD_BEGIN(c);
  HoldServer::Events events;
  {
    std::lock_guard lock(server_->mu_);
    auto it = server_->holds_.find(hold);
    if (it == server_->holds_.end() || it->second.status.receiver_device_key != device_) {
      co_return std::unexpected(HoldError::gone());
    }
    auto& s = it->second.status;
    if (s.state == api::HoldState::Expired) co_return std::unexpected(HoldError::expired());
    if (s.state == api::HoldState::Uploading) co_return std::unexpected(HoldError::conflict("the hold is not ready"));
    // The first report wins: a later one succeeds but keeps the stored receipt and posts nothing.
    // A null receipt still makes the hold delivered, with no receipt in the status or the event.
    if (s.state == api::HoldState::Ready) {
      s.state = api::HoldState::Delivered;
      s.receipt = receipt ? std::optional<ByteBuf>(ByteBuf{*receipt}) : std::nullopt;
      events.emplace_back(s.sender_device_key,
                          api::ServerEvent{api::ServerEvent::HoldDelivered{hold, s.receipt}});
    }
  }
  server_->post(std::move(events));
  co_return HoldResult<void>();
}

#undef KIVO_HOLD_BEGIN

}  // namespace kivo::testing
