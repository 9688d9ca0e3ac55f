#pragma once
// The view model: the application's one picture of what the UI shows. Every engine
// event is folded in with Model::apply; every other source calls a setter. Each change
// is marked in the Outbox, which the event flush turns into AppEvents. Operations that
// change a transfer's lasting record return the history records to write; the model
// never touches the disk. It is used under the application's model lock and never
// waits; the instants it needs are passed in.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kivo-core/albums/album.hpp"
#include "kivo-core/engine/events.hpp"
#include "kivo-core/history/record.hpp"
#include "kivo-core/link/directory.hpp"
#include "kivo-core/util/clock.hpp"
#include "kivo-ffi/app/types/account.hpp"
#include "kivo-ffi/app/types/albums.hpp"
#include "kivo-ffi/app/types/contacts.hpp"
#include "kivo-ffi/app/types/guest.hpp"
#include "kivo-ffi/app/types/transfers.hpp"
#include "kivo-proto/api/contacts.hpp"
#include "kivo-proto/api/report.hpp"

namespace kivo::app {

using Instant = std::chrono::steady_clock::time_point;
using history::HistoryRecord;

// What the UI is told once, in queue order.
struct ContactOnline {
  std::string username;
  bool operator==(const ContactOnline&) const = default;
};
struct ContactOffline {
  std::string username;
  bool operator==(const ContactOffline&) const = default;
};
struct KeyChanged {
  std::string username;
  bool operator==(const KeyChanged&) const = default;
};
struct IdentityInvalidated {
  bool operator==(const IdentityInvalidated&) const = default;
};
struct GuestWaiting {
  GuestOfferView offer;
  bool operator==(const GuestWaiting&) const = default;
};
struct GuestGone {
  std::string batch_id;
  bool operator==(const GuestGone&) const = default;
};
struct GuestEnded {
  bool operator==(const GuestEnded&) const = default;
};
using Notice = std::variant<ContactOnline, ContactOffline, KeyChanged, IdentityInvalidated, GuestWaiting, GuestGone,
                            GuestEnded>;

inline constexpr std::size_t kMaxNotices = 64;

// The changes not yet flushed to the UI.
struct Outbox {
  std::vector<TransferId> changed;  // in the order of their first change
  std::unordered_set<TransferId> changed_set;
  std::vector<TransferId> removed;
  std::vector<AlbumId> changed_albums;
  std::vector<AlbumId> removed_albums;
  std::deque<Notice> notices;
  // When each transfer's last update was sent; kept across a reset.
  std::unordered_map<TransferId, Instant> last_sent;
  bool contacts_changed = false;
  bool link_changed = false;
  bool identity_changed = false;
  bool resync = false;

  void mark(const TransferId& id);
  // Drops every pending change and flag; the last-sent table stays.
  void reset();
  bool empty() const;
};

// The transfer rate, smoothed.
struct Speed {
  struct Sample {
    Instant at;
    std::uint64_t done = 0;
  };
  std::optional<double> rate;  // bytes per second
  std::optional<Sample> last;
  std::optional<Sample> first;
  std::optional<Sample> restart;  // the first sample after a reset or a route change

  // Samples less than 250 ms after the last one are ignored.
  void sample(Instant now, std::uint64_t done);
  void reset() { *this = Speed{}; }
};

// One transfer: its lasting record and what only the running engine knows. Times in ms
// since the epoch.
struct Entry {
  HistoryRecord record;
  bool live = false;
  std::optional<engine::TransferState> state;
  // Why a local failure keeps it paused, in the system's words, from the last state.
  std::optional<std::string> reason;
  std::optional<engine::Route> route;
  std::int64_t updated = 0;
  std::optional<std::int64_t> held_expiry;
  std::optional<std::uint32_t> held_hours;
  std::optional<std::int64_t> route_changed;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> compression;  // (raw, sent)
  std::optional<std::pair<std::uint64_t, std::uint64_t>> via_server;   // (moved, total)
  std::optional<std::pair<std::int64_t, std::uint64_t>> started;       // (ms, done bytes then)
  std::optional<std::int64_t> first_byte;
  std::optional<std::int64_t> data_done;
  std::optional<std::int64_t> confirmed;
  Speed speed;

  // The per-file reports of a transfer that reached the final state `kind` at now_ms.
  std::vector<api::TransferReportRequest> file_reports(engine::StateKind kind, std::int64_t now_ms) const;
};

// What send_again needs to make a new send of a transfer.
struct SendAgainPlan {
  std::string peer;  // username
  std::vector<std::filesystem::path> sources;
  std::vector<std::optional<std::string>> names;  // none where the source's own name is the name
  std::optional<std::string> note;
  bool operator==(const SendAgainPlan&) const = default;
};

// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view s);

// Whole hours (rounded to the nearest, at most the largest u32) from now_secs until expiry_secs.
std::uint32_t held_hours(std::int64_t expiry_secs, std::int64_t now_secs);

class Model {
 public:
  using Records = std::vector<HistoryRecord>;

  // `wall` is read only by view_of, for held hours.
  explicit Model(IdentityStatus identity, std::shared_ptr<const WallClock> wall = system_wall_clock());

  void load_history(const std::vector<HistoryRecord>& records);
  Records apply(const engine::TransferEvent& event, Instant now, std::int64_t now_ms);
  // The events of the engine's start, then every active entry it did not restore is
  // closed as interrupted.
  Records engine_started(const std::vector<engine::TransferEvent>& events, Instant now, std::int64_t now_ms);
  void engine_stopped();
  void set_engine(bool running, std::optional<KivoError> error);
  void link_reset();
  void set_metered(bool metered);
  Records set_contacts(const std::vector<link::ContactInfo>& contacts, const std::vector<api::WaitingAdd>& waiting);
  void set_albums(const std::vector<albums::Album>& albums);
  void notice(Notice n);
  void refresh_held(std::int64_t now_secs);
  Records set_sources(const TransferId& id, std::vector<std::filesystem::path> paths);
  Records mark_album_only(const TransferId& id);
  std::optional<SendAgainPlan> send_again(const TransferId& id) const;
  std::vector<TransferId> waiting_for_wifi() const;

  bool has(const TransferId& id) const { return entries_.contains(id); }
  std::optional<DeviceKey> peer_of(const TransferId& id) const;
  std::optional<AlbumId> album_of(const TransferId& id) const;
  const Entry* entry(const TransferId& id) const;

  TransferView view_of(const Entry& e) const;
  // Every entry's view, by created time and then id bytes.
  std::vector<TransferView> views() const;
  // Every album's view, by id text.
  std::vector<AlbumView> album_views() const;
  const AlbumView* album(const AlbumId& id) const;

  // Sets the link or the identity, flagging a change when it differs.
  void set_link(LinkStatus link);
  void set_identity(IdentityStatus identity);

  // Removes the entries (delete_history); returns the ids that were there.
  std::vector<TransferId> remove(const std::vector<TransferId>& ids);

  const LinkStatus& link() const { return link_; }
  const IdentityStatus& identity() const { return identity_; }
  const ContactList& contacts() const { return contacts_; }
  bool metered() const { return metered_; }
  std::size_t size() const { return entries_.size(); }

  Outbox& outbox() { return outbox_; }
  const Outbox& outbox() const { return outbox_; }
  // The event sequence counter: next_seq advances it.
  std::uint64_t seq() const { return seq_; }
  std::int64_t next_seq();
  // The reports of finished transfers, taken by the report outbox's feeder.
  std::vector<api::TransferReportRequest> take_reports();
  const std::vector<api::TransferReportRequest>& reports() const { return reports_; }

 private:
  Records apply_added(const engine::TransferEvent::Added& a, std::int64_t now_ms);
  Records apply_state(Entry& e, const engine::TransferState& s, std::int64_t now_ms);
  std::optional<std::string> peer_name(const Entry& e) const;

  std::shared_ptr<const WallClock> wall_;
  std::vector<api::TransferReportRequest> reports_;
  ContactList contacts_;
  Outbox outbox_;
  LinkStatus link_;
  IdentityStatus identity_;
  std::unordered_map<TransferId, Entry> entries_;
  std::unordered_map<TransferId, std::vector<std::filesystem::path>> pending_sources_;
  std::unordered_set<TransferId> pending_album_only_;
  std::map<AlbumId, AlbumView> albums_;
  std::unordered_map<DeviceKey, std::string> usernames_;
  std::uint64_t seq_ = 0;
  bool metered_ = false;
};

// A contact of the directory as the UI lists it.
ContactView contact_view(const link::ContactInfo& c);

// The identity as the UI sees it; the pending recovery is filled in elsewhere.
IdentityStatus identity_status(const std::optional<Username>& username, bool invalidated,
                               std::optional<AccountStatusKind> account);

// Wall clock in ms since the epoch: 0 before it, saturating.
std::int64_t now_ms();
std::int64_t now_ms(const WallClock& clock);
// Unpadded base64url.
template <class Tag, std::size_t N>
std::string id_text(const FixedBytes<Tag, N>& id) {
  return id.to_base64();
}

}  // namespace kivo::app
