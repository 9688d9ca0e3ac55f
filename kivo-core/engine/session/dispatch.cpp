#include "kivo-core/engine/session/dispatch.hpp"

#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/receive/entry.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/engine/session/want.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-proto/chunking.hpp"
#include "kivo-proto/peer/limits.hpp"

namespace kivo::engine::session {

namespace {

using peer::ErrorCode;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Posts the command to the send of the id when its receiver is `from`; whether it was taken.
bool to_outgoing(const Inner& engine, const DeviceKey& from, const TransferId& id, OutMsg m) {
  return engine.post_outgoing(id, std::move(m), &from);
}

bool to_incoming(const Inner& engine, const DeviceKey& from, const TransferId& id, InMsg m) {
  return engine.post_incoming(id, std::move(m), &from);
}

OfferVerdict decline(ErrorCode code) {
  OfferVerdict v;
  v.kind = OfferVerdict::Kind::Decline;
  v.code = code;
  return v;
}

// The first failing file's code, if any: a leaf size other than 256 KiB, a file larger
// than a leaf layout allows, or sizes whose sum overflows. The sum otherwise.
std::pair<std::optional<ErrorCode>, std::uint64_t> check_files(const std::vector<peer::FileEntry>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (f.leaf_log2 != peer::kOfferLeafLog2) return {ErrorCode::Unsupported, 0};
    if (!LeafLayout::make(f.size, peer::kOfferLeafLog2)) return {ErrorCode::TooLarge, 0};
    if (f.size > UINT64_MAX - total) return {ErrorCode::TooLarge, 0};
    total += f.size;
  }
  return {std::nullopt, total};
}

void intake(const std::shared_ptr<Inner>& engine, const std::shared_ptr<Session>& s, peer::Offer offer) {
  const TransferId id = offer.transfer_id;
  auto v = judge_offer(*engine, s->peer, std::move(offer));
  switch (v.kind) {
    case OfferVerdict::Kind::Decline: s->send(peer::Decline{id, v.code}); return;
    case OfferVerdict::Kind::Answer: s->send(std::move(*v.answer)); return;
    case OfferVerdict::Kind::Reoffer: (void)to_incoming(*engine, s->peer, id, InMsg{InMsg::Reoffer{}}); return;
    case OfferVerdict::Kind::Admit: break;
  }

  auto [transfer, commands] = IncomingTransfer::make(id, s->peer);
  if (auto existing = engine->add_incoming_if_new(transfer)) {
    if (existing->peer == s->peer) {
      existing->send(InMsg{InMsg::Reoffer{}});
    } else {
      s->send(peer::Decline{id, ErrorCode::BadMessage});
    }
    return;
  }
  engine->emit(receive::added_event(id, s->peer, v.offer));
  // Held copies of this send already collected from its sender go to the new receive.
  if (engine->hold) {
    for (auto& a : engine->hold->take_pending(id, s->peer)) {
      transfer->send(InMsg{InMsg::HoldAttach{std::make_shared<const hold::HoldAttach>(std::move(a))}});
    }
  }
  store::IncomingRecord record{
      .offer = std::move(v.offer),
      .peer = s->peer,
      .save_dir = engine->config.device.save_dir,
      .names = {},
      .deferred = std::nullopt,
  };
  receive::start_offer(engine, std::move(transfer), std::move(commands), std::move(record), s, v.waits, v.reason);
}

void album(const std::shared_ptr<Inner>& engine, const Session& s, AlbumMessage m) {
  const auto& hooks = engine->config.seams.albums;
  if (!hooks) return;
  deliver_album(engine, hooks->on_message(s.peer, m));
}

}  // namespace

OfferVerdict judge_offer(const Inner& engine, const DeviceKey& from, peer::Offer offer) {
  const auto& config = engine.config;
  if (offer.album && !(config.seams.albums && config.seams.albums->accepts_tag(from, *offer.album))) offer.album.reset();
  const TransferId& id = offer.transfer_id;

  if (engine.outgoing(id)) return decline(ErrorCode::BadMessage);
  if (auto t = engine.incoming(id)) {
    if (t->peer != from) return decline(ErrorCode::BadMessage);
    OfferVerdict v;
    v.kind = OfferVerdict::Kind::Reoffer;
    return v;
  }
  if (auto tomb = engine.tombstone(id)) {
    if (tomb->peer != from) return decline(ErrorCode::BadMessage);
    OfferVerdict v;
    v.kind = OfferVerdict::Kind::Answer;
    v.answer = peer::ControlMessage(peer::Cancel{id, tomb->cancel.reason, tomb->cancel.code});
    return v;
  }
  // A transfer whose every file was saved here (from its held copies) is delivered.
  if (engine.hold && engine.hold->ended(id) == true) {
    std::vector<std::uint32_t> files(offer.files.size());
    for (std::uint32_t i = 0; i < files.size(); ++i) files[i] = i;
    OfferVerdict v;
    v.kind = OfferVerdict::Kind::Answer;
    v.answer = peer::ControlMessage(peer::Delivered{id, std::move(files)});
    return v;
  }

  if (offer.files.empty() || offer.files.size() > peer::kMaxOfferFiles) return decline(ErrorCode::BadMessage);
  const auto [failed, total] = check_files(offer.files);
  if (failed) return decline(*failed);

  const auto decision = config.seams.accept->decide(from, offer);
  OfferVerdict v;
  v.kind = OfferVerdict::Kind::Admit;
  switch (decision.kind) {
    case AcceptDecision::Kind::DeclineNow: return decline(decision.code);
    case AcceptDecision::Kind::AskUser:
      v.waits = true;
      v.reason = decision.reason;
      break;
    case AcceptDecision::Kind::AcceptNow: {
      const auto& dir = config.device.save_dir;
      const auto space = config.test.free_space ? config.test.free_space(dir) : files::available_space(dir);
      const std::uint64_t free = space.value_or(0);
      if (free < total) {
        v.waits = true;
        v.reason = peer::DeferReason::LowStorage;
      }
      break;
    }
  }
  v.offer = std::move(offer);
  return v;
}

void dispatch(const std::shared_ptr<Inner>& engine, const std::shared_ptr<Session>& s, peer::ControlMessage message) {
  const DeviceKey& from = s->peer;
  const Inner& e = *engine;
  std::visit(
      Overloaded{
          [&](peer::Hello&) { s->send_error(std::nullopt, ErrorCode::BadMessage, "unexpected hello"); },
          [&](peer::Offer& m) { intake(engine, s, std::move(m)); },
          [&](peer::Accept& m) { (void)to_outgoing(e, from, m.transfer_id, OutMsg{OutMsg::Accepted{}}); },
          [&](peer::Defer& m) { (void)to_outgoing(e, from, m.transfer_id, OutMsg{OutMsg::Deferred{m.reason}}); },
          [&](peer::Decline& m) { (void)to_outgoing(e, from, m.transfer_id, OutMsg{OutMsg::Declined{m.code}}); },
          [&](peer::Resume& m) {
            if (to_outgoing(e, from, m.transfer_id, OutMsg{OutMsg::PeerResume{std::move(m.files)}})) return;
            const auto tomb = e.tombstone(m.transfer_id);
            const bool ours = tomb && tomb->peer == from;
            s->send(peer::ResumeAck{m.transfer_id, ours ? ErrorCode::Cancelled : ErrorCode::UnknownTransfer, {}});
          },
          [&](peer::ResumeAck& m) {
            (void)to_incoming(e, from, m.transfer_id, InMsg{InMsg::ResumeAck{m.error, std::move(m.unavailable)}});
          },
          [&](peer::Progress& m) {
            (void)to_outgoing(e, from, m.transfer_id, OutMsg{OutMsg::PeerProgress{std::move(m.files)}});
          },
          [&](peer::Delivered& m) {
            if (to_outgoing(e, from, m.transfer_id, OutMsg{OutMsg::Delivered{m.files}})) return;
            s->send(peer::DeliveredAck{m.transfer_id, std::move(m.files)});
          },
          [&](peer::DeliveredAck& m) {
            (void)to_incoming(e, from, m.transfer_id, InMsg{InMsg::DeliveredAck{std::move(m.files)}});
          },
          [&](peer::Cancel& m) {
            const command::PeerCancel c{m.reason, m.code};
            if (to_outgoing(e, from, m.transfer_id, OutMsg{c})) return;
            if (to_incoming(e, from, m.transfer_id, InMsg{c})) return;
            s->send(peer::CancelAck{m.transfer_id});
          },
          [&](peer::CancelAck& m) { engine->on_cancel_ack(m.transfer_id, from); },
          [&](peer::PeerError& m) {
            if (!m.transfer_id) return;
            const command::PeerError pe{m.code};
            if (to_outgoing(e, from, *m.transfer_id, OutMsg{pe})) return;
            (void)to_incoming(e, from, *m.transfer_id, InMsg{pe});
          },
          [&](peer::AlbumSync& m) { album(engine, *s, AlbumMessage{std::move(m)}); },
          [&](peer::AlbumLeave& m) { album(engine, *s, AlbumMessage{m}); },
      },
      static_cast<peer::ControlVariant&>(message));
}

void deliver_album(const std::shared_ptr<Inner>& engine, const AlbumDelivery& messages) {
  for (const auto& [peer, m] : messages) {
    if (auto s = live(*engine, peer)) {
      if (s->albums) s->send(m.to_control());
      continue;
    }
    engine->sessions.owe_albums(peer);
    want_session(engine, peer);
  }
}

}  // namespace kivo::engine::session
