#pragma once
// Where every control message a live session receives after the hello goes, one at a
// time in arrival order: to its transfer's task, the offer intake, the album hooks or an
// answer from what the engine still knows. Synchronous: it never waits.

#include <cstdint>
#include <memory>
#include <optional>

#include "kivo-core/engine/album_hooks.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/session/session.hpp"
#include "kivo-proto/peer/control.hpp"

namespace kivo::engine::session {

void dispatch(const std::shared_ptr<Inner>& engine, const std::shared_ptr<Session>& s, peer::ControlMessage message);

// What the intake makes of an offer from `from`, before anything is admitted.
struct OfferVerdict {
  enum class Kind : std::uint8_t {
    Decline,  // reply decline with `code`
    Answer,   // reply `answer` (a cancel from a tombstone, or delivered for an ended receive)
    Reoffer,  // the running receive of the same peer is told
    Admit,    // a new receive of `offer`; it waits for the user under `reason` when `waits`
  };
  Kind kind = Kind::Decline;
  peer::ErrorCode code = peer::ErrorCode::BadMessage;
  std::optional<peer::ControlMessage> answer;
  peer::Offer offer;  // Admit: with its album tag as decided
  bool waits = false;
  peer::DeferReason reason = peer::DeferReason::Other;
};

// The intake's checks in order: the album tag (kept only when the album hooks accept it),
// the id as one of our sends, a running receive, a tombstone, the file count (1 to
// peer::kMaxOfferFiles), each file's leaf size (2^peer::kOfferLeafLog2) and size (its leaf layout, the sum in a u64),
// then the accept policy and the free space of the save folder.
OfferVerdict judge_offer(const Inner& engine, const DeviceKey& from, peer::Offer offer);

// Sends each album message to its peer's live session when that session takes album
// messages; a peer without a live session is marked owed and a session with it wanted.
void deliver_album(const std::shared_ptr<Inner>& engine, const AlbumDelivery& messages);

}  // namespace kivo::engine::session
