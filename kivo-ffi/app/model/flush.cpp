/*
 * Drains the model's outbox into numbered events and posts them to the UI's sink, or copies the
 * whole state for a snapshot. An outbox entry mostly says only what changed; the content is read
 * from the model when the events are built, so several changes to one item collapse into its
 * latest state. Sequence numbers are taken while building, so events must be posted in the order
 * they were built. Updates held back by the spacing stay in the outbox, and the returned instant
 * says when to flush again.
 */
#include "kivo-ffi/app/model/flush.hpp"

#include <limits>
#include <utility>

namespace kivo::app {

namespace {

AppEvent event_of(Model& m, AppEventKind kind) {
  AppEvent e;
  e.kind = kind;
  e.seq = m.next_seq();
  return e;
}

// The identity is read from the model at the flush, so the event shows the state of that moment
// and not of the moment the notice was queued.
AppEvent notice_event(Model& m, const Notice& n) {
  return std::visit(
      [&]<class N>(const N& v) {
        if constexpr (std::is_same_v<N, ContactOnline>) {
          auto e = event_of(m, AppEventKind::ContactOnline);
          e.username = v.username;
          return e;
        } else if constexpr (std::is_same_v<N, ContactOffline>) {
          auto e = event_of(m, AppEventKind::ContactOffline);
          e.username = v.username;
          return e;
        } else if constexpr (std::is_same_v<N, KeyChanged>) {
          auto e = event_of(m, AppEventKind::KeyChanged);
          e.username = v.username;
          return e;
        } else if constexpr (std::is_same_v<N, IdentityInvalidated>) {
          auto e = event_of(m, AppEventKind::IdentityInvalidated);
          e.identity = m.identity();
          return e;
        } else if constexpr (std::is_same_v<N, GuestWaiting>) {
          auto e = event_of(m, AppEventKind::GuestWaiting);
          e.guest_offer = v.offer;
          return e;
        } else if constexpr (std::is_same_v<N, GuestGone>) {
          auto e = event_of(m, AppEventKind::GuestGone);
          e.batch_id = v.batch_id;
          return e;
        } else {
          return event_of(m, AppEventKind::GuestEnded);
        }
      },
      n);
}

}  // namespace

std::vector<AppEvent> build_events(Model& m, Instant now, std::optional<Instant>& due) {
  auto& box = m.outbox();
  std::vector<AppEvent> out;
  out.reserve(box.changed.size() + box.removed.size() + box.changed_albums.size() + box.removed_albums.size() +
              box.notices.size() + 4);

  // Each flag or list is emptied as it is read, so a change is not sent again by the next flush.
  if (std::exchange(box.resync, false)) out.push_back(event_of(m, AppEventKind::Resync));
  if (std::exchange(box.identity_changed, false)) {
    auto e = event_of(m, AppEventKind::IdentityChanged);
    e.identity = m.identity();
    out.push_back(std::move(e));
  }
  if (std::exchange(box.link_changed, false)) {
    auto e = event_of(m, AppEventKind::LinkChanged);
    e.link = m.link();
    out.push_back(std::move(e));
  }
  if (std::exchange(box.contacts_changed, false)) {
    auto e = event_of(m, AppEventKind::ContactsChanged);
    e.contacts = m.contacts();
    out.push_back(std::move(e));
  }
  for (const auto& id : std::exchange(box.changed_albums, {})) {
    const auto* album = m.album(id);
    // The album may have left the model since it was marked; there is then no view to send.
    if (album == nullptr) continue;
    auto e = event_of(m, AppEventKind::AlbumUpdated);
    e.album = *album;
    out.push_back(std::move(e));
  }
  for (const auto& id : std::exchange(box.removed_albums, {})) {
    auto e = event_of(m, AppEventKind::AlbumRemoved);
    e.album_id = id_text(id);
    out.push_back(std::move(e));
  }
  for (const auto& id : std::exchange(box.removed, {})) {
    auto e = event_of(m, AppEventKind::TransferRemoved);
    e.transfer_id = id_text(id);
    out.push_back(std::move(e));
  }

  // Held-back ids stay in the list (in order) and in the set; the others leave both.
  std::vector<TransferId> held;
  for (const auto& id : box.changed) {
    // With a last send at 1000 ms, a flush at 1040 ms holds the id back and makes 1100 ms due; a
    // flush at 1100 ms sends it.
    if (const auto sent = box.last_sent.find(id); sent != box.last_sent.end() && sent->second + kUpdateSpacing > now) {
      held.push_back(id);
      const auto at = sent->second + kUpdateSpacing;
      if (!due || at < *due) due = at;
      continue;
    }
    // The id must leave the set here, or Outbox::mark would take it as still queued and the
    // transfer's later changes would not be sent.
    box.changed_set.erase(id);
    const auto* entry = m.entry(id);
    if (entry == nullptr) continue;
    // Built in place: an AppEvent is large.
    auto& e = out.emplace_back();
    e.kind = AppEventKind::TransferUpdated;
    e.seq = m.next_seq();
    e.transfer.emplace(m.view_of(*entry));
    box.last_sent.insert_or_assign(id, now);
  }
  box.changed.swap(held);
  // Entries older than the spacing can no longer hold anything back, so dropping them keeps the
  // map down to recent sends.
  std::erase_if(box.last_sent, [&](const auto& kv) { return kv.second + kUpdateSpacing <= now; });

  // Notices come last, after the state events of the same flush.
  for (const auto& n : std::exchange(box.notices, {})) out.push_back(notice_event(m, n));
  return out;
}

std::optional<Instant> flush_events(SinkSlot& sink_slot, ModelCell& model, const MonoClock& clock) {
  // The sink stays locked through building and posting, so two flushes cannot mix their sequence
  // numbers on the stream. The model is locked only while the events are built, not while they are
  // posted.
  return sink_slot.with([&](std::shared_ptr<EventSink>& sink) -> std::optional<Instant> {
    if (!sink) {
      model.with([](Model& m) { m.outbox().reset(); });
      return std::nullopt;
    }
    std::optional<Instant> due;
    auto events = model.with([&](Model& m) { return build_events(m, clock.now(), due); });
    for (const auto& e : events) {
      if (sink->post(e)) continue;
      sink.reset();
      // Building has already emptied most of the outbox; this clears the held-back updates and
      // whatever was marked while the events were being posted.
      model.with([](Model& m) { m.outbox().reset(); });
      return std::nullopt;
    }
    return due;
  });
}

AppSnapshot snapshot_of(const ModelCell& model) {
  // Everything is copied under one model lock, so the state already includes what events numbered
  // up to seq reported.
  return model.with([](const Model& m) {
    AppSnapshot s;
    s.seq = static_cast<std::int64_t>(
        std::min<std::uint64_t>(m.seq(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    s.identity = m.identity();
    s.link = m.link();
    s.contacts = m.contacts();
    s.transfers = m.views();
    s.albums = m.album_views();
    s.metered = m.metered();
    return s;
  });
}

void subscribe(SinkSlot& sink_slot, ModelCell& model, std::shared_ptr<EventSink> next) {
  auto old = sink_slot.with([&](std::shared_ptr<EventSink>& sink) { return std::exchange(sink, std::move(next)); });
  old.reset();  // ends the earlier stream, outside the lock
  model.with([](Model& m) { m.outbox().reset(); });
}

}  // namespace kivo::app
