/*
 * Answers the application's reads by copying out of the view model under its lock, so that no
 * pointer into the model leaves a lambda. Id texts are parsed before the model is consulted, and a
 * failure becomes a KivoError. Operations that change the model do so under the lock and pass the
 * resulting records or removals to the history writer once it is released. Album reads reload from
 * the service first, then take the view from the model.
 */
#include "kivo-ffi/app/queries.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/types/units.hpp"
#include "kivo-proto/utf8.hpp"

namespace kivo::app {
namespace {

// Subtraction that stops at the ends of the range. Overflow needs operands of opposite sign, so
// the sign of b tells the direction: subtracting a negative b can only go past the top.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMaxI64 : kMinI64;
  return out;
}
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMaxI64 : kMinI64;
  return out;
}

// Blocks a size needs, a partial last block counting as one.
std::int64_t blocks_of(std::uint64_t size) { return clamp_i64(size / kBlockBytes + (size % kBlockBytes != 0 ? 1 : 0)); }

// The span from `from` to `to`, never below 0, when both are known.
std::optional<std::int64_t> span(std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
  // A step that has not happened yet leaves the figure empty. A clock set back between the two
  // times gives 0, not a negative span.
  if (!from || !to) return std::nullopt;
  return std::max<std::int64_t>(0, sat_sub(*to, *from));
}

bool moving(const TransferView& v) { return v.status.phase == Phase::Sending || v.status.phase == Phase::Receiving; }

// Estimates the remaining time from the sampled rate, or nothing when the samples are too few to
// trust. Needs a moving transfer, a rate and both ends of the sample window.
std::optional<std::int64_t> seconds_left(const Entry& e, const TransferView& v) {
  using std::chrono::duration;
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  if (!moving(v)) return std::nullopt;
  const Speed& s = e.speed;
  if (!s.rate || !s.first || !s.last) return std::nullopt;
  // Compared before subtracting because the counts are unsigned: a last sample below the first
  // would otherwise wrap to a huge amount.
  const std::uint64_t moved = s.last->done > s.first->done ? s.last->done - s.first->done : 0;
  // duration_cast drops the fraction, so a window of 4.9 s counts as 4 and is refused.
  if (moved < kMinMovedBytes || duration_cast<seconds>(s.last->at - s.first->at).count() < kMinWindowSecs)
    return std::nullopt;

  double rate = *s.rate;
  // After a restart the older rate may no longer hold, so it is averaged with the rate since the
  // restart: 4 MB/s before and 4 MB moved in the 2 s since give 2 + 1 = 3 MB/s. The minimum age
  // also keeps the divisor above zero.
  if (s.restart && duration_cast<seconds>(s.last->at - s.restart->at).count() >= kMinRestartSecs) {
    const double secs = duration<double>(s.last->at - s.restart->at).count();
    const double since = s.last->done > s.restart->done ? static_cast<double>(s.last->done - s.restart->done) : 0.0;
    rate = rate / 2 + since / secs / 2;
  }

  std::uint64_t total = 0;
  // ~total is the room left below the largest value, so a size beyond it pins the sum at the
  // maximum instead of wrapping.
  for (const auto& f : e.record.files) total = f.size > ~total ? ~std::uint64_t{0} : total + f.size;
  // Must come before the subtraction below, which would wrap if more bytes were done than the
  // files add up to. It also gives 0 whatever the rate is.
  if (total <= e.record.done_bytes) return 0;
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  const double left = std::ceil(static_cast<double>(total - e.record.done_bytes) / rate);
  // Written as a negated test so that a NaN is refused too. The limit also keeps the cast to an
  // integer within range.
  if (!(left <= static_cast<double>(kMaxSecondsLeft))) return std::nullopt;
  return static_cast<std::int64_t>(left);
}

}  // namespace

std::expected<TransferId, KivoError> parse_id(std::string_view text) {
  auto id = TransferId::from_base64(trim_white_space(text));
  if (!id) return std::unexpected(KivoError::make(KivoErrorCode::UnknownTransfer, "unknown transfer"));
  return *id;
}

std::expected<AlbumId, KivoError> parse_album(std::string_view text) {
  auto id = AlbumId::from_base64(trim_white_space(text));
  if (!id) return std::unexpected(KivoError::make(KivoErrorCode::UnknownAlbum, "unknown album"));
  return *id;
}

std::expected<std::vector<Username>, KivoError> usernames(const std::vector<std::string>& texts) {
  std::vector<Username> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto u = Username::parse(trim_white_space(t));
    // Returning here drops the names already parsed, so the caller gets either the complete list
    // or an error.
    if (!u) return std::unexpected(KivoError::make(KivoErrorCode::InvalidArgument, std::string(to_text(u.error()))));
    out.push_back(std::move(*u));
  }
  return out;
}

std::vector<TransferView> transfers(const ModelCell& model) {
  return model.with([](const Model& m) { return m.views(); });
}

ContactList contacts(const ModelCell& model) {
  return model.with([](const Model& m) { return m.contacts(); });
}

IdentityStatus identity(const ModelCell& model) {
  return model.with([](const Model& m) { return m.identity(); });
}

// Builds the figures from two sources: the entry for times, byte counts and the block total, the
// view for phase, route and each file's progress. Optional entry data that is missing leaves its
// fields at their defaults.
TransferDetails details_of(const Entry& e, TransferView view) {
  TransferDetails d;
  if (e.speed.rate && *e.speed.rate > 0 && moving(view)) d.speed = *e.speed.rate;
  d.seconds_left = seconds_left(e, view);
  d.route = view.route;
  d.route_changed_ms = e.route_changed;
  if (e.compression) {
    const auto [raw, wire] = *e.compression;
    d.raw_bytes = clamp_i64(raw);
    d.wire_bytes = clamp_i64(wire);
    // Compression can make data larger; the saving is then 0, not a wrapped difference.
    d.saved_bytes = clamp_i64(raw > wire ? raw - wire : 0);
  }
  if (e.via_server) {
    d.server_done_bytes = clamp_i64(e.via_server->first);
    d.server_total_bytes = clamp_i64(e.via_server->second);
  }
  d.held_until_ms = e.held_expiry;
  d.done_bytes = clamp_i64(e.record.done_bytes);
  for (const auto& f : view.files) {
    const std::int64_t done = std::max<std::int64_t>(0, f.done_bytes);
    const std::int64_t size = std::max<std::int64_t>(0, f.size);
    // An unfinished file counts whole blocks only, a finished one its partial last block too. With
    // blocks of 262,144 bytes, a file of 600,000 has 3: at 599,999 bytes done it shows 2, at
    // 600,000 it shows 3. An empty file counts 0 in both figures.
    const std::int64_t blocks =
        done < size ? done / static_cast<std::int64_t>(kBlockBytes) : blocks_of(static_cast<std::uint64_t>(size));
    d.parts_done = sat_add(d.parts_done, blocks);
  }
  for (const auto& f : e.record.files) d.parts_total = sat_add(d.parts_total, blocks_of(f.size));
  d.waiting_ms = span(e.started ? std::optional(e.started->first) : std::nullopt, e.first_byte);
  d.moving_ms = span(e.first_byte, e.data_done);
  d.finishing_ms = span(e.data_done, e.confirmed);
  // Moved last, because the phase, the route and the files are read from view above.
  d.view = std::move(view);
  return d;
}

std::expected<TransferDetails, KivoError> transfer_details(const ModelCell& model, std::string_view text) {
  auto id = parse_id(text);
  if (!id) return std::unexpected(std::move(id.error()));
  auto found = model.with([&](const Model& m) -> std::optional<TransferDetails> {
    // The entry belongs to the model, so the figures are built inside the lambda while the lock is
    // held; only the finished copy leaves it.
    const Entry* e = m.entry(*id);
    if (e == nullptr) return std::nullopt;
    return details_of(*e, m.view_of(*e));
  });
  if (!found) return std::unexpected(KivoError::make(KivoErrorCode::UnknownTransfer, "unknown transfer"));
  return std::move(*found);
}

std::uint32_t delete_history(ModelCell& model, HistoryWriter& history, const std::vector<std::string>& texts) {
  std::vector<TransferId> ids;
  for (const auto& t : texts)
    if (auto id = parse_id(t)) ids.push_back(*id);

  auto gone = model.with([&](Model& m) {
    std::vector<TransferId> finished;
    for (const auto& id : ids) {
      const Entry* e = m.entry(id);
      // The outcome is checked under the same lock as the removal, so a transfer cannot change
      // between the two.
      if (e == nullptr || e->record.outcome.kind == history::HistoryOutcome::Kind::Active) continue;
      // An id given twice is kept once, so it is removed and counted once.
      if (std::find(finished.begin(), finished.end(), id) == finished.end()) finished.push_back(id);
    }
    auto removed = m.remove(finished);
    // No update of a removed transfer may follow its removal, even one held back.
    Outbox& out = m.outbox();
    // Clears each removed id from all three outbox containers; changed_set and changed track the
    // same pending ids and have to stay in step.
    for (const auto& id : removed) {
      out.changed_set.erase(id);
      std::erase(out.changed, id);
      out.last_sent.erase(id);
    }
    return removed;
  });
  // Uses the ids the model really removed, not those asked for, and runs after the model lock is
  // released.
  if (!gone.empty()) history.remove(gone);
  return cap_u32(gone.size());
}

std::expected<std::shared_ptr<albums::AlbumService>, KivoError> need_albums(
    std::shared_ptr<albums::AlbumService> service) {
  if (!service) return std::unexpected(KivoError::make(KivoErrorCode::EngineNotRunning, "albums are not ready"));
  return service;
}

void refresh_albums(ModelCell& model, const albums::AlbumService* service) {
  // The list is fetched before the model lock is taken, so the service's work does not hold up
  // other users of the model.
  auto list = service != nullptr ? service->list() : std::vector<albums::Album>{};
  model.with([&](Model& m) { m.set_albums(list); });
}

std::expected<AlbumView, KivoError> album_view(ModelCell& model, const albums::AlbumService* service,
                                               const AlbumId& id) {
  refresh_albums(model, service);
  auto view = model.with([&](const Model& m) -> std::optional<AlbumView> {
    const AlbumView* v = m.album(id);
    if (v == nullptr) return std::nullopt;
    return *v;
  });
  if (!view) return std::unexpected(KivoError::make(KivoErrorCode::UnknownAlbum, "unknown album"));
  return std::move(*view);
}

std::expected<AlbumView, KivoError> set_album_pinned(ModelCell& model, albums::AlbumService& service,
                                                     std::string_view text, bool pinned) {
  auto id = parse_album(text);
  if (!id) return std::unexpected(std::move(id.error()));
  // A refusal returns before the reload, leaving the model's albums as they were.
  if (auto done = service.set_pinned(*id, pinned); !done) return std::unexpected(errors::album(done.error()));
  return album_view(model, &service, *id);
}

void refresh_contacts_model(ModelCell& model, const link::ContactsView& contacts, HistoryWriter& history) {
  auto records = model.with([&](Model& m) { return m.set_contacts(contacts.contacts, contacts.waiting); });
  if (!records.empty()) history.put(std::move(records));
}

void refresh_contacts_model(ModelCell& model, const std::optional<link::ServerLink>& link, HistoryWriter& history) {
  // Unlike refresh_albums without a service, this keeps the contacts the model already has.
  if (!link) return;
  refresh_contacts_model(model, link->contacts(), history);
}

}  // namespace kivo::app
