/*
 * Answers the hold routes out of one State kept in memory, so a test's HTTP client sees holds go
 * from uploading to ready to delivered. A handler reads the request, takes State::mu, looks the
 * hold up with find and replies with find's refusal or the result. Uploaded bytes go on to the
 * server's object store, while State keeps the records. The HoldRoutes methods let a test enter,
 * expire and inspect holds under the same mutex. Events are pushed after the mutex is released,
 * from copies taken while it was held.
 */
#include "testing/hold_routes.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "kivo-proto/chunking.hpp"

namespace kivo::testing {

namespace {
using Code = api::ApiErrorCode;
// Times are fixed, so records repeat exactly: a completed hold has completed_at 1,800,000,001 and
// expires_at 1,800,604,801, which is kLifetime's 604,800 seconds later.
constexpr std::int64_t kCreatedAt = 1'800'000'000;
constexpr std::int64_t kLifetime = 7 * 24 * 3600;

// The JSON text of one event of the account streams.
std::string ready_event(const api::HoldStatus& h) { return R"({"type":"hold_ready","hold":)" + api::write_json(h) + "}"; }
std::string delivered_event(const HoldId& id, const std::vector<std::uint8_t>& receipt) {
  return R"({"type":"hold_delivered","hold_id":")" + id.to_base64() + R"(","receipt":")" + encode_base64(receipt) +
         R"("})";
}
std::string expired_event(const HoldId& id) { return R"({"type":"hold_expired","hold_id":")" + id.to_base64() + R"("})"; }

}  // namespace

struct HoldRoutes::State {
  AccountServer* server = nullptr;
  DeviceKey device;                               // every caller, without the account model
  std::optional<AccountModel::View> accounts;     // else: the session's device, and the streams
  mutable std::mutex mu;
  struct Hold {
    api::HoldStatus status;
    std::uint32_t header_len = 0;
    std::vector<std::uint8_t> receipt;
  };
  std::map<HoldId, Hold> holds;
  std::vector<HoldId> order;
  std::uint64_t next = 1;
  std::optional<std::uint64_t> quota;

  // The device the request is made as.
  DeviceKey caller(const RecordedRequest& r) const {
    if (!accounts) return device;
    return accounts->device_of(r).value_or(DeviceKey{});
  }
  // Sends the event to the device's stream, when the routes run over the account model.
  void push(const DeviceKey& to, const std::string& json) const {
    if (accounts) accounts->push_to(to, json);
  }

  // The hold named in the path, or the answer to give instead.
  std::pair<Hold*, std::optional<Reply>> find(const Params& p, bool allow_expired) {
    // Needs mu held, and the pointer may be used only until mu is released, because it points into
    // the map. Exactly one half of the pair is set, so callers test the pointer and may then
    // dereference the refusal. An id that does not parse gets the same 404 as an unknown one.
    auto id = HoldId::from_base64(p.at("hold_id"));
    if (!id) return {nullptr, Reply::error(404, Code::NotFound, "no such hold")};
    auto it = holds.find(*id);
    if (it == holds.end()) return {nullptr, Reply::error(404, Code::NotFound, "no such hold")};
    if (!allow_expired && it->second.status.state == api::HoldState::Expired) {
      return {nullptr, Reply::error(410, Code::Expired, "the hold expired")};
    }
    return {&it->second, std::nullopt};
  }

  Reply create(const RecordedRequest& r) {
    auto req = api::read_json<api::CreateHoldRequest>(r.body);
    if (!req) return Reply::error(400, Code::BadRequest, "not a hold request");
    // put rebuilds this layout from the stored size and leaf_log2 and dereferences it unchecked,
    // so a request without a valid layout has to stop here.
    auto layout = LeafLayout::make(req->size, req->leaf_log2);
    if (!layout) return Reply::error(400, Code::BadRequest, "no valid layout");
    const DeviceKey sender = caller(r);
    std::lock_guard lk(mu);
    std::uint64_t used = 0;
    // The sum takes in the sender's holds in whatever state, expired and delivered ones too, until
    // they are removed. Landing exactly on the quota is allowed: with a quota of 100 and 60 used,
    // a create of 40 passes and one of 41 gets 403.
    for (const auto& [id, h] : holds) {
      if (h.status.sender_device_key == sender) used += h.status.size;
    }
    if (quota && used + req->size > *quota) return Reply::error(403, Code::QuotaExceeded, "over the quota");
    Hold h;
    h.status.hold_id.bytes.fill(0);
    // The counter goes big-endian into bytes 8 to 15, so ids stay distinct: for next = 258, byte
    // 14 is 1 and byte 15 is 2. Bytes 1 to 7 stay zero from the fill, and byte 0 then gets a fixed
    // value.
    for (std::size_t i = 0; i < 8; ++i) h.status.hold_id.bytes[15 - i] = static_cast<std::uint8_t>(next >> (8 * i));
    h.status.hold_id.bytes[0] = 0xa5;
    ++next;
    h.status.sender_device_key = sender;
    h.status.receiver_device_key = req->receiver_device_key;
    h.status.size = req->size;
    h.status.leaf_log2 = req->leaf_log2;
    h.status.chunk_count = layout->segment_count();
    h.status.state = api::HoldState::Uploading;
    h.status.created_at = kCreatedAt;
    h.header_len = req->header_len;
    const auto id = h.status.hold_id;
    order.push_back(id);
    holds.emplace(id, h);
    return Reply::record(201, h.status);
  }

  Reply put(RecordedRequest& r, const Params& p, std::optional<std::uint64_t> chunk) {
    std::lock_guard lk(mu);
    auto [h, refusal] = find(p, false);
    if (!h) return *refusal;
    if (h->status.state != api::HoldState::Uploading) return Reply::error(409, Code::Conflict, "not uploading");
    const auto layout = *LeafLayout::make(h->status.size, h->status.leaf_log2);
    std::uint64_t want = h->header_len;
    if (chunk) {
      auto len = layout.held_segment_len(*chunk);
      if (!len) return Reply::error(400, Code::BadRequest, "no such chunk");
      want = *len;
    }
    if (r.body.size() != want) return Reply::error(400, Code::BadRequest, "the object has the wrong length");
    const std::string object = chunk ? "chunks/" + std::to_string(*chunk) : "header";
    // The body is moved out here, so its length had to be checked before. The record is marked
    // uploaded once the bytes are stored.
    server->holds().put(p.at("hold_id"), object, std::move(r.body));
    if (chunk) {
      h->status.uploaded.insert(*chunk);
    } else {
      h->status.header_uploaded = true;
    }
    return Reply::empty(204);
  }

  Reply complete(const Params& p) {
    std::unique_lock lk(mu);
    auto [h, refusal] = find(p, false);
    if (!h) return *refusal;
    // Completing a hold that is already ready answers 200 with the record but leaves its times
    // alone and sends no second hold_ready; this flag tells the two cases apart.
    bool completed = false;
    if (h->status.state == api::HoldState::Uploading) {
      if (!h->status.header_uploaded || h->status.uploaded.count() != h->status.chunk_count) {
        return Reply::error(409, Code::Conflict, "objects are missing");
      }
      h->status.state = api::HoldState::Ready;
      h->status.completed_at = kCreatedAt + 1;
      h->status.expires_at = kCreatedAt + 1 + kLifetime;
      completed = true;
    } else if (h->status.state != api::HoldState::Ready) {
      return Reply::error(409, Code::Conflict, "not uploading");
    }
    const api::HoldStatus now = h->status;
    lk.unlock();
    if (completed) push(now.receiver_device_key, ready_event(now));
    return Reply::record(200, now);
  }

  Reply delivered(const RecordedRequest& r, const Params& p) {
    auto req = api::read_json<api::HoldDeliveredRequest>(r.body);
    if (!req) return Reply::error(400, Code::BadRequest, "not a delivery");
    std::unique_lock lk(mu);
    auto [h, refusal] = find(p, false);
    if (!h) return *refusal;
    if (h->status.state != api::HoldState::Ready && h->status.state != api::HoldState::Delivered) {
      return Reply::error(409, Code::Conflict, "not ready");
    }
    // Remembered before the state changes: a repeated report replaces the stored receipt, but the
    // sender gets hold_delivered for the first one alone.
    const bool first = h->status.state == api::HoldState::Ready;
    h->status.state = api::HoldState::Delivered;
    h->status.receipt = req->receipt;
    h->receipt = req->receipt.data;
    const HoldId id = h->status.hold_id;
    const DeviceKey sender = h->status.sender_device_key;
    lk.unlock();
    if (first) push(sender, delivered_event(id, req->receipt.data));
    return Reply::empty(204);
  }

  Reply status(const Params& p) {
    std::lock_guard lk(mu);
    auto [h, refusal] = find(p, true);
    if (!h) return *refusal;
    return Reply::record(200, h->status);
  }

  Reply remove(const Params& p) {
    std::lock_guard lk(mu);
    auto [h, refusal] = find(p, true);
    if (!h) return *refusal;
    const auto id = h->status.hold_id;
    holds.erase(id);
    // list looks its ids up with holds.at, which throws for a missing one, so the id has to leave
    // both containers.
    std::erase(order, id);
    return Reply::empty(204);
  }

  Reply list(const RecordedRequest& r) {
    const DeviceKey me = caller(r);
    const std::string target = r.target;
    const auto q = target.find("?role=");
    // Takes what follows the six characters of "?role=" up to the end of the target, so role must
    // be the sole parameter: "?role=sender&x=1" gives "sender&x=1" and a 400.
    const std::string role = q == std::string::npos ? "" : target.substr(q + 6);
    if (role != "sender" && role != "receiver") return Reply::error(400, Code::BadRequest, "no role");
    std::lock_guard lk(mu);
    api::HoldList out;
    for (const auto& id : order) {
      const auto& s = holds.at(id).status;
      if ((role == "sender" ? s.sender_device_key : s.receiver_device_key) == me) out.holds.push_back(s);
    }
    return Reply::record(200, out);
  }
};

HoldRoutes::HoldRoutes(AccountServer& server, const DeviceKey& device) : s_(std::make_shared<State>()) {
  s_->device = device;
  install(server);
}

HoldRoutes::HoldRoutes(AccountServer& server, AccountModel& accounts) : s_(std::make_shared<State>()) {
  s_->accounts = accounts.view();
  install(server);
}

void HoldRoutes::install(AccountServer& server) {
  s_->server = &server;
  // The handlers hold their own reference to the State, so it lives on in them even after the
  // HoldRoutes object is gone. State keeps the server as a plain pointer, which must stay valid
  // while requests are handled.
  auto s = s_;
  const auto session = RouteAuth::Session;
  server.route("POST", "/v1/holds", [s](RecordedRequest& r, const Params&) { return s->create(r); }, session);
  server.route("GET", "/v1/holds", [s](RecordedRequest& r, const Params&) { return s->list(r); }, session);
  server.route("GET", "/v1/holds/{hold_id}", [s](RecordedRequest&, const Params& p) { return s->status(p); },
               session);
  server.route("DELETE", "/v1/holds/{hold_id}", [s](RecordedRequest&, const Params& p) { return s->remove(p); },
               session);
  server.route("POST", "/v1/holds/{hold_id}/complete",
               [s](RecordedRequest&, const Params& p) { return s->complete(p); }, session);
  server.route("POST", "/v1/holds/{hold_id}/delivered",
               [s](RecordedRequest& r, const Params& p) { return s->delivered(r, p); }, session);
  server.route("PUT", "/v1/holds/{hold_id}/header",
               [s](RecordedRequest& r, const Params& p) { return s->put(r, p, std::nullopt); }, session);
  server.route("PUT", "/v1/holds/{hold_id}/chunks/{index}",
               [s](RecordedRequest& r, const Params& p) {
                 return s->put(r, p, std::stoull(p.at("index")));
               },
               session);
}

// The id should be a new one, since order gets another entry even when the map entry is replaced.
// No object bytes are stored and no event is sent.
void HoldRoutes::add(api::HoldStatus status, std::uint32_t header_len) {
  std::lock_guard lk(s_->mu);
  const auto id = status.hold_id;
  s_->order.push_back(id);
  s_->holds[id] = State::Hold{std::move(status), header_len, {}};
}

void HoldRoutes::expire(const HoldId& hold) {
  std::unique_lock lk(s_->mu);
  auto it = s_->holds.find(hold);
  // An unknown or already expired hold is left alone, so a second call sends no second
  // hold_expired.
  if (it == s_->holds.end() || it->second.status.state == api::HoldState::Expired) return;
  it->second.status.state = api::HoldState::Expired;
  const DeviceKey sender = it->second.status.sender_device_key;
  lk.unlock();
  s_->push(sender, expired_event(hold));
}

void HoldRoutes::set_quota(std::uint64_t bytes) {
  std::lock_guard lk(s_->mu);
  s_->quota = bytes;
}

std::optional<api::HoldStatus> HoldRoutes::status_of(const HoldId& hold) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->holds.find(hold);
  if (it == s_->holds.end()) return std::nullopt;
  return it->second.status;
}

std::optional<std::vector<std::uint8_t>> HoldRoutes::receipt_of(const HoldId& hold) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->holds.find(hold);
  // A hold that was delivered and then expired gives no receipt here either, as its state is no
  // longer Delivered.
  if (it == s_->holds.end() || it->second.status.state != api::HoldState::Delivered) return std::nullopt;
  return it->second.receipt;
}

std::vector<HoldId> HoldRoutes::holds() const {
  std::lock_guard lk(s_->mu);
  return s_->order;
}

}  // namespace kivo::testing
