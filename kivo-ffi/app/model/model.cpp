/*
 * Keeps the application's picture of transfers, contacts, albums, link and identity, and records
 * in the outbox what the UI has yet to hear. Engine events pass through apply, which updates an
 * entry and marks it; methods that change a transfer's history record return copies of it to the
 * caller. Details that arrive before their transfer, such as source paths, wait in pending maps
 * until the Added event takes them. An entry marked live belongs to the running engine; the others
 * are history. There is no locking here, so the caller must hold the lock around the model.
 */
#include "kivo-ffi/app/model/model.hpp"

#include <algorithm>
#include <limits>

#include "kivo-ffi/app/types/units.hpp"

namespace kivo::app {

namespace {

std::int64_t sat_mul_1000(std::uint64_t n) { return ms_from_secs(n); }

bool is_final(engine::StateKind k) {
  using K = engine::StateKind;
  return k == K::Delivered || k == K::Saved || k == K::Failed || k == K::Expired || k == K::Cancelled;
}

// Saturates instead of wrapping: a wrapped sum would look small, and apply would take the data as
// complete too early.
std::uint64_t total_size(const HistoryRecord& r) {
  std::uint64_t sum = 0;
  for (const auto& f : r.files) sum = (sum > std::numeric_limits<std::uint64_t>::max() - f.size)
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : sum + f.size;
  return sum;
}

template <class T>
void push_once(std::vector<T>& list, const T& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

bool contact_notice(const Notice& n) {
  return std::holds_alternative<ContactOnline>(n) || std::holds_alternative<ContactOffline>(n);
}

// Gives a name for online and offline notices and null for the rest; notice uses it to tell which
// queued notices a new one replaces.
const std::string* contact_name(const Notice& n) {
  if (const auto* on = std::get_if<ContactOnline>(&n)) return &on->username;
  if (const auto* off = std::get_if<ContactOffline>(&n)) return &off->username;
  return nullptr;
}

ContactStatusKind status_kind(link::ContactStatus::Kind k) {
  switch (k) {
    case link::ContactStatus::Kind::Connected:
      return ContactStatusKind::Connected;
    case link::ContactStatus::Kind::KeyChanged:
      return ContactStatusKind::KeyChanged;
    case link::ContactStatus::Kind::Removed:
      return ContactStatusKind::Removed;
  }
  return ContactStatusKind::Removed;
}

}  // namespace

// ---- Outbox ----

void Outbox::mark(const TransferId& id) {
  // The set answers whether an id is queued and the vector keeps the order, so the two must change
  // together.
  if (changed_set.insert(id).second) changed.push_back(id);
}

void Outbox::reset() {
  // The send times outlive a reset; without them a transfer updated just before it could be sent
  // again inside the spacing.
  auto kept = std::move(last_sent);
  *this = Outbox{};
  last_sent = std::move(kept);
}

bool Outbox::empty() const {
  // last_sent is left out because it holds timing, not something waiting to be sent.
  return changed.empty() && removed.empty() && changed_albums.empty() && removed_albums.empty() && notices.empty() &&
         !contacts_changed && !link_changed && !identity_changed && !resync;
}

// ---- Speed ----

void Speed::sample(Instant now, std::uint64_t done) {
  // The first sample only sets the baseline, since a rate needs two points.
  if (!last) {
    last = first = restart = Sample{now, done};
    return;
  }
  const auto elapsed = now - last->at;
  // Returning without moving last lets close samples add up: with one every 100 ms, the third
  // after the baseline spans 300 ms and gives a rate.
  if (elapsed < std::chrono::milliseconds(250)) return;
  const double secs = std::chrono::duration<double>(elapsed).count();
  // A count that went backwards counts as no movement; the unsigned subtraction would otherwise
  // wrap to a huge number.
  const double moved = done > last->done ? static_cast<double>(done - last->done) : 0.0;
  double r = moved / secs;
  // Smooths the rate: at 1000 bytes/s so far, 1000 bytes in 0.5 s measure 2000, and the new rate
  // is 0.3 * 2000 + 0.7 * 1000 = 1300.
  if (rate) r = 0.3 * r + 0.7 * *rate;
  rate = r;
  last = Sample{now, done};
}

// ---- free functions ----

std::uint32_t held_hours(std::int64_t expiry_secs, std::int64_t now_secs) {
  // The difference of two i64 always fits a u64.
  const std::uint64_t remaining =
      expiry_secs > now_secs ? static_cast<std::uint64_t>(expiry_secs) - static_cast<std::uint64_t>(now_secs) : 0;
  const std::uint64_t capped = std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(kMaxI64));
  // Adding half an hour before the division rounds to the nearest hour: 5400 s left gives 7200 /
  // 3600 = 2, 5399 s gives 1, and less than 1800 s gives 0. The check keeps the sum within the i64
  // range.
  const std::uint64_t padded = capped > static_cast<std::uint64_t>(kMaxI64) - 1800 ? static_cast<std::uint64_t>(kMaxI64)
                                                                                  : capped + 1800;
  // Not capped at a day: a hold may last longer, and the hours must agree with its deadline.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(padded / 3600, std::numeric_limits<std::uint32_t>::max()));
}

std::int64_t now_ms(const WallClock& clock) { return clock.unix_millis(); }

std::int64_t now_ms() { return now_ms(*system_wall_clock()); }

IdentityStatus identity_status(const std::optional<Username>& username, bool invalidated,
                               std::optional<AccountStatusKind> account) {
  IdentityStatus s;
  // An invalidated key wins over a known username, and the status then carries no name. A
  // registered user whose account state is not known yet is shown as Unknown.
  if (invalidated) {
    s.kind = IdentityKind::KeyInvalidated;
  } else if (!username) {
    s.kind = IdentityKind::Unregistered;
  } else {
    s.kind = IdentityKind::Registered;
    s.username = username->text();
    s.account = account.value_or(AccountStatusKind::Unknown);
  }
  return s;
}

// ---- Model ----

Model::Model(IdentityStatus identity, std::shared_ptr<const WallClock> wall)
    : wall_(std::move(wall)), identity_(std::move(identity)) {}

// Replaces an entry that has the same id and marks nothing in the outbox, so loaded history
// reaches the UI through the snapshot and not as events.
void Model::load_history(const std::vector<HistoryRecord>& records) {
  for (const auto& r : records) {
    Entry e;
    e.record = r;
    e.updated = r.finished_at.value_or(r.created_at);
    entries_.insert_or_assign(r.id, std::move(e));
  }
}

Model::Records Model::apply(const engine::TransferEvent& event, Instant now, std::int64_t now_ms) {
  if (const auto* a = std::get_if<engine::TransferEvent::Added>(&event.value)) return apply_added(*a, now_ms);

  const auto it = entries_.find(event.id());
  // Apart from Added, an event for an unknown or no longer live transfer is dropped without a
  // trace in the outbox.
  if (it == entries_.end() || !it->second.live) return {};
  Entry& e = it->second;
  e.updated = now_ms;
  // Marked before the event is looked at, so even one that changes nothing, such as a repeated
  // route, queues an update.
  outbox_.mark(event.id());

  using TE = engine::TransferEvent;
  return std::visit(
      [&]<class V>(const V& v) -> Records {
        if constexpr (std::is_same_v<V, TE::State>) {
          e.reason = v.reason;
          return apply_state(e, v.state, now_ms);
        } else if constexpr (std::is_same_v<V, TE::Progress>) {
          // The count changes in memory but no record is returned, so it goes out with the next
          // event that returns one.
          e.record.done_bytes = v.done;
          e.speed.sample(now, v.done);
          if (e.started) {
            // Compared with the count at the start, not with zero: a transfer that starts with 500
            // bytes done gets its first-byte time only once the count passes 500.
            if (!e.first_byte && v.done > e.started->second) e.first_byte = now_ms;
            // Without a file list there is no total to compare with, so the data counts as done
            // along with the first byte.
            if (e.first_byte && !e.data_done && (e.record.files.empty() || v.done >= total_size(e.record))) {
              e.data_done = now_ms;
            }
          }
          return {};
        } else if constexpr (std::is_same_v<V, TE::FileDone>) {
          // An index outside the file list changes no file, but the record is still returned.
          if (v.file < e.record.files.size()) {
            auto& f = e.record.files[v.file];
            f.outcome = history::FileOutcome::done();
            if (v.path) f.saved_path = std::filesystem::path(*v.path);
          }
          return {e.record};
        } else if constexpr (std::is_same_v<V, TE::FileFailed>) {
          if (v.file < e.record.files.size()) e.record.files[v.file].outcome = history::FileOutcome::failed(v.code);
          return {e.record};
        } else if constexpr (std::is_same_v<V, TE::Route>) {
          if (e.route == v.route) return {};
          // Only a switch from one known route to another moves the restart point, so the first
          // route reported keeps the one set by the first sample.
          if (e.route && e.speed.last) e.speed.restart = e.speed.last;
          e.route = v.route;
          e.route_changed = now_ms;
          return {};
        } else if constexpr (std::is_same_v<V, TE::Compression>) {
          e.compression = std::pair{v.raw, v.wire};
          return {};
        } else if constexpr (std::is_same_v<V, TE::HeldProgress>) {
          e.via_server = std::pair{v.done, v.total};
          return {};
        } else {
          return {};
        }
      },
      event.value);
}

Model::Records Model::apply_state(Entry& e, const engine::TransferState& s, std::int64_t now_ms) {
  using K = engine::StateKind;
  e.state = s;
  if (s.kind == K::Held) {
    // While held, the state's value is used as the expiry in seconds. It is kept in milliseconds,
    // and the hours are worked out from a copy clamped to the i64 range.
    e.held_expiry = sat_mul_1000(s.value);
    const auto secs = s.value > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(s.value);
    e.held_hours = held_hours(secs, now_ms / 1000);
    e.speed.reset();
    return {};
  }
  // Any state other than Held clears the deadline, so an old one cannot linger in the entry.
  e.held_expiry.reset();
  e.held_hours.reset();
  if (s.kind == K::Sending || s.kind == K::Receiving) {
    // Set once: a transfer that pauses and resumes keeps its first start time and byte count.
    if (!e.started) e.started = std::pair{now_ms, e.record.done_bytes};
    return {};
  }
  e.speed.reset();
  if (s.kind == K::Delivered || s.kind == K::Saved) {
    // The last progress event may not have reached the total, so completion supplies the missing
    // time. If no byte was seen moving, both times stay unset.
    if (e.first_byte && !e.data_done) e.data_done = now_ms;
    if ((e.first_byte || e.data_done) && !e.confirmed) e.confirmed = now_ms;
  }
  if (!is_final(s.kind)) return {};

  // Read before the outcome is overwritten. A second final state then finds the record no longer
  // active and queues no second set of reports.
  const bool was_active = e.record.outcome.kind == history::HistoryOutcome::Kind::Active;
  switch (s.kind) {
    case K::Delivered:
    case K::Saved: {
      e.record.outcome =
          s.kind == K::Delivered ? history::HistoryOutcome::delivered() : history::HistoryOutcome::saved();
      std::uint64_t done = 0;
      for (auto& f : e.record.files) {
        // Files without a result yet are completed along with the transfer, while failed ones stay
        // failed and do not count: 100 bytes done, 50 failed and 200 pending give done_bytes 300.
        if (f.outcome.kind == history::FileOutcome::Kind::Pending) f.outcome = history::FileOutcome::done();
        if (f.outcome.kind == history::FileOutcome::Kind::Done) {
          done = done > std::numeric_limits<std::uint64_t>::max() - f.size ? std::numeric_limits<std::uint64_t>::max()
                                                                            : done + f.size;
        }
      }
      e.record.done_bytes = done;
      break;
    }
    case K::Failed:
      e.record.outcome = history::HistoryOutcome::failed(s.error_code().value_or(peer::ErrorCode::Unknown));
      break;
    case K::Expired:
      e.record.outcome = history::HistoryOutcome::expired();
      break;
    default:
      e.record.outcome = history::HistoryOutcome::cancelled(s.sub != 0);
      break;
  }
  e.record.finished_at = now_ms;
  if (was_active) {
    // Built after the outcomes and the finish time are set, as the entry makes its reports from
    // its own fields.
    auto reports = e.file_reports(s.kind, now_ms);
    reports_.insert(reports_.end(), std::make_move_iterator(reports.begin()), std::make_move_iterator(reports.end()));
  }
  return {e.record};
}

Model::Records Model::apply_added(const engine::TransferEvent::Added& a, std::int64_t now_ms) {
  std::optional<Username> name;
  if (const auto u = usernames_.find(a.peer); u != usernames_.end()) {
    if (auto parsed = Username::parse(u->second)) name = std::move(*parsed);
  }
  std::optional<std::vector<std::filesystem::path>> sources;
  if (auto s = pending_sources_.find(a.id); s != pending_sources_.end()) {
    // Paths that set_sources left before the entry existed are used once and then forgotten.
    sources = std::move(s->second);
    pending_sources_.erase(s);
  }

  // An id known from history or an earlier engine run reuses its entry, so created_at and with it
  // the place in views stay the same.
  auto [it, created] = entries_.try_emplace(a.id);
  Entry& e = it->second;
  if (created) {
    e.record.id = a.id;
    e.record.created_at = now_ms;
    e.updated = now_ms;
  }
  e.live = true;
  e.record.direction = a.incoming ? history::HistoryDirection::Incoming : history::HistoryDirection::Outgoing;
  e.record.peer = a.peer;
  // A peer whose name is not known now keeps the name already in the record; the album below is
  // treated the same way.
  if (name) e.record.peer_username = std::move(name);
  e.record.note = a.note;
  if (a.album) e.record.album = a.album;
  if (pending_album_only_.erase(a.id) > 0) e.record.album_only = true;

  std::vector<history::HistoryFile> files;
  files.reserve(a.files.size());
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    history::HistoryFile f;
    f.name = a.files[i].name;
    f.size = a.files[i].size;
    // Old and new files are matched by position and size, not by name. If file 0 had 100 bytes and
    // still has, its outcome and saved path carry over; at 120 bytes it starts afresh.
    const bool kept = i < e.record.files.size() && e.record.files[i].size == f.size;
    if (kept) {
      f.outcome = e.record.files[i].outcome;
      f.saved_path = e.record.files[i].saved_path;
    }
    // Newly given paths win; a file beyond the end of that list falls back to its earlier path if
    // it was matched.
    if (sources && i < sources->size()) {
      f.source_path = (*sources)[i];
    } else if (kept) {
      f.source_path = e.record.files[i].source_path;
    }
    files.push_back(std::move(f));
  }
  // Replaced only after the loop, which still reads the old list.
  e.record.files = std::move(files);
  // Back to active even if the record had finished before, so its next final state queues reports
  // again.
  e.record.outcome = history::HistoryOutcome::active();
  e.record.finished_at.reset();
  e.updated = now_ms;
  outbox_.mark(a.id);
  return {e.record};
}

Model::Records Model::engine_started(const std::vector<engine::TransferEvent>& events, Instant now,
                                     std::int64_t now_ms) {
  Records out;
  // The events must come first: they make the transfers the engine still has live. The loop below
  // then closes every record that is active but not live as interrupted.
  for (const auto& ev : events) {
    auto r = apply(ev, now, now_ms);
    out.insert(out.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
  }
  for (auto& [id, e] : entries_) {
    if (e.live || e.record.outcome.kind != history::HistoryOutcome::Kind::Active) continue;
    e.record.outcome = history::HistoryOutcome::interrupted();
    e.record.finished_at = now_ms;
    e.updated = now_ms;
    outbox_.mark(id);
    out.push_back(e.record);
  }
  return out;
}

void Model::engine_stopped() {
  for (auto& [id, e] : entries_) {
    if (!e.live) continue;
    // The outcome is left alone: an active record stays active until engine_started either revives
    // it or marks it interrupted.
    e.live = false;
    e.state.reset();
    e.speed.reset();
    outbox_.mark(id);
  }
}

void Model::set_engine(bool running, std::optional<KivoError> error) {
  LinkStatus next = link_;
  next.engine_running = running;
  next.engine_error = std::move(error);
  // A stopped engine has no relay state to show. The change goes through set_link, so an identical
  // status queues no event.
  if (!running) {
    next.relay_detail.reset();
    next.relay = RelayStateKind::Unknown;
  }
  set_link(std::move(next));
}

void Model::link_reset() { set_link(LinkStatus{}); }

void Model::set_link(LinkStatus link) {
  if (link == link_) return;
  link_ = std::move(link);
  outbox_.link_changed = true;
}

void Model::set_identity(IdentityStatus identity) {
  if (identity == identity_) return;
  identity_ = std::move(identity);
  outbox_.identity_changed = true;
}

void Model::set_metered(bool metered) {
  if (metered == metered_) return;
  metered_ = metered;
  // The outbox has no flag for metered, so a change queues an update for every entry, finished
  // ones included.
  for (const auto& [id, e] : entries_) outbox_.mark(id);
}

ContactView contact_view(const link::ContactInfo& c) {
  return ContactView{c.username.text(), c.online, c.mine, status_kind(c.status.kind), ms_from_secs(c.since)};
}

Model::Records Model::set_contacts(const std::vector<link::ContactInfo>& contacts,
                                   const std::vector<api::WaitingAdd>& waiting) {
  ContactList list;
  list.contacts.reserve(contacts.size());
  for (const auto& c : contacts) {
    list.contacts.push_back(contact_view(c));
    // Names are added or replaced here but not removed, so a contact that leaves the list can
    // still be named in its transfers.
    usernames_.insert_or_assign(c.device_key, c.username.text());
  }
  for (const auto& w : waiting) list.waiting.push_back(WaitingView{w.username.text(), ms_from_secs(w.since)});
  if (!(list == contacts_)) {
    contacts_ = std::move(list);
    outbox_.contacts_changed = true;
  }

  Records out;
  for (auto& [id, e] : entries_) {
    // Fills only missing names; a name already in a record is kept even if the contact now has
    // another.
    if (e.record.peer_username) continue;
    const auto u = usernames_.find(e.record.peer);
    if (u == usernames_.end()) continue;
    auto parsed = Username::parse(u->second);
    if (!parsed) continue;
    e.record.peer_username = std::move(*parsed);
    outbox_.mark(id);
    out.push_back(e.record);
  }
  return out;
}

// Takes the complete list: an album that is absent from it counts as removed. The comparison needs
// the old map, so the new one moves in last.
void Model::set_albums(const std::vector<albums::Album>& list) {
  std::map<AlbumId, AlbumView> next;
  for (const auto& a : list) {
    AlbumView v;
    v.id = id_text(a.id);
    v.name = a.name;
    v.owner = a.owner.text();
    v.members.reserve(a.members.size());
    for (const auto& m : a.members) v.members.push_back(m.text());
    v.pinned = a.pinned;
    v.created_ms = ms_from_secs(a.created_at);
    next.insert_or_assign(a.id, std::move(v));
  }
  for (const auto& [id, v] : next) {
    const auto old = albums_.find(id);
    if (old == albums_.end() || !(old->second == v)) push_once(outbox_.changed_albums, id);
  }
  for (const auto& [id, v] : albums_) {
    if (!next.contains(id)) push_once(outbox_.removed_albums, id);
  }
  albums_ = std::move(next);
}

void Model::notice(Notice n) {
  auto& q = outbox_.notices;
  if (const auto* name = contact_name(n)) {
    // Only the latest presence of a contact stays queued: online followed by offline for one name
    // leaves just offline, at the end of the queue. Other notices are skipped when an equal one is
    // waiting.
    std::erase_if(q, [&](const Notice& old) {
      const auto* o = contact_name(old);
      return o != nullptr && *o == *name;
    });
  } else if (std::find(q.begin(), q.end(), n) != q.end()) {
    return;
  }
  // At the limit, the oldest online or offline notice gives way. If there is none, the whole queue
  // is cleared and a resync is requested in its place; the new notice is added in both cases.
  if (q.size() >= kMaxNotices) {
    const auto oldest = std::find_if(q.begin(), q.end(), contact_notice);
    if (oldest != q.end()) {
      q.erase(oldest);
    } else {
      q.clear();
      outbox_.resync = true;
    }
  }
  q.push_back(std::move(n));
}

void Model::refresh_held(std::int64_t now_secs) {
  for (auto& [id, e] : entries_) {
    if (!e.live || !e.state || e.state->kind != engine::StateKind::Held || !e.held_expiry) continue;
    const auto hours = held_hours(*e.held_expiry / 1000, now_secs);
    // Marks only when the rounded hour changes, so frequent calls do not flood the UI with
    // updates.
    if (e.held_hours == hours) continue;
    e.held_hours = hours;
    outbox_.mark(id);
  }
}

Model::Records Model::set_sources(const TransferId& id, std::vector<std::filesystem::path> paths) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) {
    pending_sources_.insert_or_assign(id, std::move(paths));
    return {};
  }
  auto& files = it->second.record.files;
  // Paths go to files by position: surplus paths are ignored, and files beyond the list keep what
  // they had.
  for (std::size_t i = 0; i < files.size() && i < paths.size(); ++i) files[i].source_path = std::move(paths[i]);
  return {it->second.record};
}

Model::Records Model::mark_album_only(const TransferId& id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) {
    // Remembered until apply_added meets the id, as with early source paths.
    pending_album_only_.insert(id);
    return {};
  }
  it->second.record.album_only = true;
  outbox_.mark(id);
  return {it->second.record};
}

std::vector<TransferId> Model::waiting_for_wifi() const {
  std::vector<TransferId> out;
  for (const auto& [id, e] : entries_) {
    if (!e.live || e.record.direction != history::HistoryDirection::Incoming || !e.state) continue;
    const auto& s = *e.state;
    if (s.kind == engine::StateKind::Paused && s.pause_reason() == engine::PauseReason::Deferred &&
        s.code == static_cast<std::uint8_t>(peer::DeferReason::WaitingForWifi)) {
      out.push_back(id);
    }
  }
  // Sorted by id, so the result does not depend on the order of the map.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<DeviceKey> Model::peer_of(const TransferId& id) const {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.record.peer;
}

std::optional<AlbumId> Model::album_of(const TransferId& id) const {
  // An unknown transfer and one without an album both give an empty result.
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.record.album;
}

const Entry* Model::entry(const TransferId& id) const {
  const auto it = entries_.find(id);
  // The pointer refers into entries_, so use it under the model lock and before the entry is
  // removed.
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<TransferView> Model::views() const {
  std::vector<const Entry*> order;
  order.reserve(entries_.size());
  for (const auto& [id, e] : entries_) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    // Oldest first, with the id breaking ties so that transfers created in the same millisecond
    // keep a fixed order.
    if (a->record.created_at != b->record.created_at) return a->record.created_at < b->record.created_at;
    return a->record.id < b->record.id;
  });
  std::vector<TransferView> out;
  out.reserve(order.size());
  for (const auto* e : order) out.push_back(view_of(*e));
  return out;
}

std::vector<AlbumView> Model::album_views() const {
  std::vector<AlbumView> out;
  out.reserve(albums_.size());
  for (const auto& [id, v] : albums_) out.push_back(v);
  std::sort(out.begin(), out.end(), [](const AlbumView& a, const AlbumView& b) { return a.id < b.id; });
  return out;
}

const AlbumView* Model::album(const AlbumId& id) const {
  const auto it = albums_.find(id);
  return it == albums_.end() ? nullptr : &it->second;
}

std::vector<TransferId> Model::remove(const std::vector<TransferId>& ids) {
  std::vector<TransferId> gone;
  for (const auto& id : ids) {
    // Unknown and repeated ids are skipped: for a, a, b with only a present, the result is just a.
    // An id still queued as changed needs no cleaning up, since build_events skips ids without an
    // entry.
    if (entries_.erase(id) == 0) continue;
    gone.push_back(id);
    push_once(outbox_.removed, id);
  }
  return gone;
}

std::int64_t Model::next_seq() {
  // The counter stops at its maximum instead of wrapping, and the returned value is capped at the
  // i64 limit, so numbers never go backwards.
  if (seq_ < std::numeric_limits<std::uint64_t>::max()) ++seq_;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(seq_, static_cast<std::uint64_t>(kMaxI64)));
}

// Hands the reports over and leaves the list empty, so each one is taken once.
std::vector<api::TransferReportRequest> Model::take_reports() { return std::exchange(reports_, {}); }

std::optional<std::string> Model::peer_name(const Entry& e) const {
  // The name stored in the record comes before the one learned from contacts.
  if (e.record.peer_username) return e.record.peer_username->text();
  if (const auto u = usernames_.find(e.record.peer); u != usernames_.end()) return u->second;
  return std::nullopt;
}

}  // namespace kivo::app
