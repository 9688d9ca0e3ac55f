// How an entry reads for the UI, what a finished transfer reports to the server, and the
// plan of sending it again.

#include <algorithm>
#include <limits>

#include "kivo-core/link/reports/ids.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "kivo-ffi/app/types/units.hpp"
#include "kivo-proto/utf8.hpp"

namespace kivo::app {

// Reads any byte string and yields valid UTF-8 for the UI; here it is used on paths, whose bytes
// need not be UTF-8.
std::string lossy_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The loop has no step of its own: it moves on by c.size, so it ends only because next_utf8
  // reports at least one byte, even for an invalid sequence.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = next_utf8(s, i);
    if (c.valid) {
      out.append(s.substr(i, c.size));
    } else {
      // These three bytes are U+FFFD in UTF-8. One bad byte can become three, so the reserved size
      // is a starting point and not a limit.
      out.append("\xEF\xBF\xBD");
    }
    i += c.size;
  }
  return out;
}

namespace {

using history::FileOutcome;
using history::HistoryDirection;
using history::HistoryOutcome;

// Wide enough for the product of any two 64-bit values, so the duration and speed sums below can
// multiply before they divide. __extension__ keeps pedantic builds from warning about the
// non-standard type.
__extension__ using U128 = unsigned __int128;

constexpr std::string_view kInterruptedText = "the app stopped before this send finished";
constexpr std::string_view kUnknownText = "the send stopped for an unknown reason";


// Used both for a live failed state and for a failure read back from the record, so the same code
// reads the same way in either case.
void set_failed(TransferStatus& st, peer::ErrorCode code) {
  st.phase = Phase::Failed;
  st.error_code = std::string(errors::code_name(code));
  st.error_text = std::string(errors::code_text(code));
  st.contact_problem = code == peer::ErrorCode::BadCertificate || code == peer::ErrorCode::NotContact;
}

bool all_zero(const DeviceKey& k) {
  return std::all_of(k.bytes.begin(), k.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint64_t sum_sizes(const HistoryRecord& r) {
  std::uint64_t sum = 0;
  for (const auto& f : r.files) {
    // The room left is tested before adding, since an unsigned sum would wrap silently. With the
    // sum 10 below the maximum and a file of 20 bytes, the result is the maximum.
    sum = sum > std::numeric_limits<std::uint64_t>::max() - f.size ? std::numeric_limits<std::uint64_t>::max()
                                                                   : sum + f.size;
  }
  return sum;
}

// Control characters (below 32, and 127 to 159) removed, at most 255 characters, trimmed.
std::string report_name(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = next_utf8(name, i);
    const bool control = c.valid && (c.value < 32 || (c.value >= 127 && c.value <= 159));
    if (!control) kept.append(name.substr(i, c.size));
    i += c.size;
  }
  // The cut comes after control characters are dropped, so they use up none of the 255, and the
  // trim comes last, so white space left at the cut goes too. The result can be empty, which
  // file_reports takes as a reason to skip the file.
  return std::string(trim_white_space(first_chars(kept, 255)));
}

RouteKind route_kind(std::optional<engine::Route> r) {
  if (!r) return RouteKind::Unknown;
  switch (*r) {
    case engine::Route::Direct:
      return RouteKind::Direct;
    case engine::Route::Relayed:
      return RouteKind::Relayed;
    case engine::Route::Held:
      return RouteKind::Held;
  }
  return RouteKind::Unknown;
}

// Rounds towards minus infinity, where plain division rounds towards zero: -1 gives -1, -1000
// gives -1 and -1001 gives -2. Adding 1 before negating keeps the smallest int64 from overflowing.
std::int64_t floor_div_1000(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1; }

}  // namespace

// The status comes first, from the engine's state when the entry is live and has one, otherwise
// from the record's outcome. The order matters: files without an outcome of their own copy that
// status, and can_send_again needs both the final phase and the peer's name.
TransferView Model::view_of(const Entry& e) const {
  using K = engine::StateKind;
  const auto& r = e.record;
  const bool incoming = r.direction == HistoryDirection::Incoming;
  TransferView v;
  auto& st = v.status;
  // This default is what shows for a live entry that has no engine state yet and whose record is
  // still active.
  st.phase = incoming ? Phase::Receiving : Phase::Sending;

  if (e.live && e.state) {
    const auto& s = *e.state;
    switch (s.kind) {
      case K::Sending:
        st.phase = Phase::Sending;
        break;
      case K::Receiving:
        st.phase = Phase::Receiving;
        break;
      case K::Paused:
        st.phase = Phase::Paused;
        switch (s.pause_reason()) {
          case engine::PauseReason::Offline:
            st.pause = PauseKind::Offline;
            break;
          case engine::PauseReason::User:
            st.pause = PauseKind::User;
            break;
          case engine::PauseReason::Deferred:
            if (s.code == static_cast<std::uint8_t>(peer::DeferReason::WaitingForWifi)) {
              st.pause = PauseKind::WaitingForWifi;
              st.metered_wait = metered_ && incoming;
            } else if (s.code == static_cast<std::uint8_t>(peer::DeferReason::LowStorage)) {
              st.pause = PauseKind::LowStorage;
            } else {
              st.pause = PauseKind::Offline;
            }
            break;
          case engine::PauseReason::Peer: {
            // A missing code counts as Unknown and so ends up as an error pause, not as a pause
            // made by the peer.
            const auto code = s.error_code().value_or(peer::ErrorCode::Unknown);
            if (code == peer::ErrorCode::Paused) {
              st.pause = PauseKind::PeerPaused;
              st.by_peer = true;
            } else {
              st.pause = PauseKind::Error;
              st.error_code = std::string(errors::code_name(code));
              // The system's own words win over the general text for the code; error_code still
              // carries the code's name.
              st.error_text = e.reason.value_or(std::string(errors::code_text(code)));
            }
            break;
          }
          default:
            st.pause = PauseKind::Offline;
            break;
        }
        break;
      case K::Held:
        st.phase = Phase::Held;
        // The expiry and the clock are in milliseconds while held_hours takes seconds. Without a
        // known expiry the field stays unset.
        if (e.held_expiry) st.held_hours = held_hours(*e.held_expiry / 1000, now_ms(*wall_) / 1000);
        break;
      case K::Delivered:
        st.phase = Phase::Delivered;
        break;
      case K::Saved:
        st.phase = Phase::Saved;
        break;
      case K::Failed:
        set_failed(st, s.error_code().value_or(peer::ErrorCode::Unknown));
        break;
      case K::Expired:
        st.phase = Phase::Expired;
        break;
      case K::Cancelled:
        st.phase = Phase::Cancelled;
        st.by_peer = s.sub != 0;
        break;
    }
  } else {
    switch (r.outcome.kind) {
      case HistoryOutcome::Kind::Active:
        // An active record that the engine is not running is shown as paused and offline. A live
        // one keeps the default phase set above.
        if (!e.live) {
          st.phase = Phase::Paused;
          st.pause = PauseKind::Offline;
        }
        break;
      case HistoryOutcome::Kind::Delivered:
        st.phase = Phase::Delivered;
        break;
      case HistoryOutcome::Kind::Saved:
        st.phase = Phase::Saved;
        break;
      case HistoryOutcome::Kind::Expired:
        st.phase = Phase::Expired;
        break;
      case HistoryOutcome::Kind::Failed:
        set_failed(st, r.outcome.code);
        break;
      case HistoryOutcome::Kind::Cancelled:
        st.phase = Phase::Cancelled;
        st.by_peer = r.outcome.by_peer;
        break;
      // An interrupted transfer has no peer error code, so its name and text are given here.
      // Showing it as Failed also lets an outgoing one be sent again.
      case HistoryOutcome::Kind::Interrupted:
        st.phase = Phase::Failed;
        st.error_code = "interrupted";
        st.error_text = std::string(kInterruptedText);
        break;
      case HistoryOutcome::Kind::Unknown:
        st.phase = Phase::Failed;
        st.error_code = "unknown";
        st.error_text = std::string(kUnknownText);
        break;
    }
  }

  // Files: the done bytes not yet given to a done file are handed out in order.
  std::uint64_t done_sum = 0;
  for (const auto& f : r.files) {
    if (f.outcome.kind == FileOutcome::Kind::Done) done_sum += f.size;
  }
  // Example: files of 100 (done), 50 and 80 bytes with 170 bytes done leave 70 to share, so the
  // second file shows 50 and the third 20. If the done files add up to more than done_bytes, the
  // result is 0 instead of wrapping round.
  std::uint64_t remaining = r.done_bytes > done_sum ? r.done_bytes - done_sum : 0;
  v.files.reserve(r.files.size());
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    const auto& f = r.files[i];
    FileView fv;
    fv.index = cap_u32(i);
    fv.name = f.name;
    fv.size = clamp_i64(f.size);
    switch (f.outcome.kind) {
      case FileOutcome::Kind::Done:
        // A finished file shows its own end phase even while the rest of the transfer is still
        // running.
        fv.phase = incoming ? Phase::Saved : Phase::Delivered;
        fv.done_bytes = clamp_i64(f.size);
        break;
      case FileOutcome::Kind::Failed:
        fv.phase = Phase::Failed;
        fv.done_bytes = 0;
        fv.error_code = std::string(errors::code_name(f.outcome.code));
        fv.error_text = std::string(errors::code_text(f.outcome.code));
        break;
      default:
        fv.phase = st.phase;
        // Once the whole transfer has arrived, such files show their full size, whatever byte
        // count the record holds.
        if (st.phase == Phase::Delivered || st.phase == Phase::Saved) {
          fv.done_bytes = clamp_i64(f.size);
        } else {
          const auto part = std::min(remaining, f.size);
          fv.done_bytes = clamp_i64(part);
          remaining -= part;
          if (st.phase == Phase::Failed) {
            fv.error_code = st.error_code;
            fv.error_text = st.error_text;
          }
        }
        break;
    }
    if (fv.phase == Phase::Held) fv.held_hours = st.held_hours;
    // The lossy text is for display: where bytes were replaced, it no longer names the file on
    // disk.
    if (f.saved_path) fv.saved_path = lossy_text(f.saved_path->native());
    v.files.push_back(std::move(fv));
  }

  v.id = id_text(r.id);
  v.peer = peer_name(e);
  v.direction = incoming ? TransferDirection::Incoming : TransferDirection::Outgoing;
  v.note = r.note;
  v.route = route_kind(e.route);
  v.done_bytes = clamp_i64(r.done_bytes);
  v.total_bytes = clamp_i64(sum_sizes(r));
  v.created_ms = r.created_at;
  v.updated_ms = e.updated;
  v.finished_ms = r.finished_at;
  v.live = e.live;
  if (r.album) v.album = id_text(*r.album);
  v.album_only = r.album_only;

  const bool resendable_phase = st.phase == Phase::Expired || st.phase == Phase::Failed || st.phase == Phase::Cancelled;
  // The empty check is needed because all_of is true for an empty list. send_again relies on this
  // flag when it reads each source_path without testing it.
  v.can_send_again = !incoming && resendable_phase && v.peer.has_value() && !r.files.empty() &&
                     std::all_of(r.files.begin(), r.files.end(), [](const auto& f) { return f.source_path.has_value(); });
  v.from_guest = all_zero(r.peer);
  return v;
}

// Asks view_of instead of testing the record again, so what the UI offers and what this accepts
// follow one rule. An unknown id gives no plan.
std::optional<SendAgainPlan> Model::send_again(const TransferId& id) const {
  const auto* e = entry(id);
  if (e == nullptr) return std::nullopt;
  const auto view = view_of(*e);
  if (!view.can_send_again || !view.peer) return std::nullopt;
  SendAgainPlan plan;
  plan.peer = *view.peer;
  plan.note = e->record.note;
  for (const auto& f : e->record.files) {
    plan.sources.push_back(*f.source_path);
    // sources and names run in parallel, one entry per file. A source b.txt listed as b.txt gets
    // no name, while one listed as c.txt carries c.txt along.
    const auto own = lossy_text(f.source_path->filename().native());
    plan.names.push_back(own == f.name ? std::nullopt : std::optional<std::string>(f.name));
  }
  return plan;
}

// Makes one report per file and splits the transfer's single duration among the files by size, as
// no times are kept per file.
std::vector<api::TransferReportRequest> Entry::file_reports(engine::StateKind kind, std::int64_t now) const {
  std::vector<api::TransferReportRequest> out;
  if (all_zero(record.peer)) return out;

  // Capped at now, so a wall clock that was set back cannot put the start after the end.
  const std::int64_t start = std::min(started ? started->first : record.created_at, now);
  std::int64_t duration = 0;
  // The span in which data actually moved is preferred. If either end is missing or the span is
  // not positive, the time from start to now is used.
  if (first_byte && data_done && *data_done - *first_byte > 0) {
    duration = *data_done - *first_byte;
  } else {
    duration = std::max<std::int64_t>(now - start, 0);
  }
  const std::uint64_t total = sum_sizes(record);
  const bool outgoing = record.direction == HistoryDirection::Outgoing;
  const std::int64_t started_at = floor_div_1000(start);
  const std::int64_t finished_at = std::max(floor_div_1000(now), started_at);

  // This guess holds only while no route is known; a known route replaces it below.
  api::ReportRoute report_route = via_server ? api::ReportRoute::Held : api::ReportRoute::Direct;
  if (route) {
    report_route = *route == engine::Route::Direct    ? api::ReportRoute::Direct
                   : *route == engine::Route::Relayed ? api::ReportRoute::Relayed
                                                      : api::ReportRoute::Held;
  }

  // The cap keeps every index within 32 bits, so the cast for file_transfer_id cannot wrap and
  // give two files the same index.
  const std::size_t n = std::min<std::size_t>(record.files.size(), std::size_t{1} << 32);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = record.files[i];
    api::ReportOutcome outcome = api::ReportOutcome::Failed;
    switch (f.outcome.kind) {
      case FileOutcome::Kind::Done:
        outcome = outgoing ? api::ReportOutcome::Delivered : api::ReportOutcome::Saved;
        break;
      case FileOutcome::Kind::Failed:
        outcome = api::ReportOutcome::Failed;
        break;
      default:
        if (kind == engine::StateKind::Expired) {
          outcome = api::ReportOutcome::Expired;
        } else if (kind == engine::StateKind::Cancelled) {
          // A file with no outcome of its own is left out when the transfer was cancelled before
          // it started. Files already done or failed are still reported.
          if (!started) continue;
          outcome = api::ReportOutcome::Cancelled;
        } else {
          outcome = api::ReportOutcome::Failed;
        }
        break;
    }
    auto name = report_name(f.name);
    if (name.empty()) continue;

    api::TransferReportRequest rep;
    // The index is the file's place in the record, not in the output, so skipped files do not
    // shift the ids of later ones.
    rep.transfer_id = reports::file_transfer_id(record.id, static_cast<std::uint32_t>(i));
    rep.direction = outgoing ? api::ReportDirection::Sent : api::ReportDirection::Received;
    rep.peer = record.peer_username;
    rep.file_name = std::move(name);
    rep.size_bytes = f.size;
    rep.route = report_route;
    rep.started_at = started_at;
    rep.finished_at = finished_at;
    const auto dur = static_cast<std::uint64_t>(duration);
    // With only empty files there are no sizes to weigh by, so the time is split evenly: 900 ms
    // over three files gives 300 each. The loop runs only when there is a file, so the divisor is
    // not zero.
    if (total == 0) {
      rep.duration_ms = dur / record.files.size();
    } else {
      // Multiplying first keeps the precision: 10000 ms for a 300-byte file out of 1000 bytes
      // gives 3000 ms, rounded down.
      const U128 q = static_cast<U128>(dur) * f.size / total;
      rep.duration_ms = q > std::numeric_limits<std::uint64_t>::max() ? 0 : static_cast<std::uint64_t>(q);
    }
    const bool arrived = outcome == api::ReportOutcome::Delivered || outcome == api::ReportOutcome::Saved;
    // A speed is given only for files that arrived, and the zero test guards the division below.
    if (arrived && rep.duration_ms > 0) {
      // The factor 1000 turns bytes per millisecond into bytes per second: 300 bytes in 3000 ms
      // gives 100. A result beyond 64 bits is held at the maximum.
      const U128 avg = static_cast<U128>(f.size) * 1000 / rep.duration_ms;
      rep.avg_bytes_per_sec = avg > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                              : static_cast<std::uint64_t>(avg);
    }
    rep.outcome = outcome;
    out.push_back(std::move(rep));
  }
  return out;
}

}  // namespace kivo::app
