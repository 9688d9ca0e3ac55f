#pragma once
// What the engine tells the application about its transfers: TransferEvents, fanned out
// to every subscriber (the application's pump, history, reports, the UI), and the
// TransferState that state events carry.
//
// Each subscriber has a bounded queue of its own and the engine never waits for one: a
// subscriber that falls so far behind that its queue is full is told Resync (the events
// before it are lost) and then gets every newer event; it reads the transfers' current
// state again (a snapshot) and goes on from the events. Events come in one order for all
// subscribers; the stream ends once the engine has shut down.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kivo-core/net/path.hpp"
#include "kivo-core/util/broadcast.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/keys.hpp"
#include "kivo-proto/peer/values.hpp"

namespace kivo::engine {

using peer::DeferReason;
using peer::ErrorCode;

// How a transfer's data travels.
enum class Route : std::uint8_t { Direct = 0, Relayed = 1, Held = 2 };

// The route of a connection's selected path; none when it cannot be told.
std::optional<Route> route_of(std::optional<net::PathKind> kind);

enum class StateKind : std::uint8_t {
  Sending = 0,
  Receiving = 1,
  Paused = 2,
  Held = 3,
  Delivered = 4,
  Saved = 5,
  Failed = 6,
  Expired = 7,
  Cancelled = 8,
};

// Why a transfer is paused (the sub byte of a Paused state).
enum class PauseReason : std::uint8_t {
  Offline = 0,   // no session with the peer
  User = 1,      // paused on this device
  Deferred = 2,  // the receiving user put the offer off; code: the DeferReason
  Peer = 3,      // waits on a condition with an ErrorCode in code
};

// A kind byte, a sub byte, a code byte and a u64, as the table of kinds gives them.
struct TransferState {
  StateKind kind = StateKind::Sending;
  std::uint8_t sub = 0;
  std::uint8_t code = 0;
  std::uint64_t value = 0;

  static TransferState sending() { return {StateKind::Sending}; }
  static TransferState receiving() { return {StateKind::Receiving}; }
  static TransferState paused_offline() { return paused(PauseReason::Offline, 0); }
  static TransferState paused_user() { return paused(PauseReason::User, 0); }
  static TransferState paused_deferred(DeferReason r) {
    return paused(PauseReason::Deferred, static_cast<std::uint8_t>(r));
  }
  static TransferState paused_peer(ErrorCode c) { return paused(PauseReason::Peer, static_cast<std::uint8_t>(c)); }
  // expires_at: the earliest expiry of the held copies, Unix seconds.
  static TransferState held(std::uint64_t expires_at) { return {StateKind::Held, 0, 0, expires_at}; }
  static TransferState delivered() { return {StateKind::Delivered}; }
  static TransferState saved() { return {StateKind::Saved}; }
  static TransferState failed(ErrorCode c) { return {StateKind::Failed, static_cast<std::uint8_t>(c)}; }
  static TransferState expired() { return {StateKind::Expired}; }
  static TransferState cancelled(bool by_peer) { return {StateKind::Cancelled, static_cast<std::uint8_t>(by_peer)}; }

  PauseReason pause_reason() const { return static_cast<PauseReason>(sub); }
  // The ErrorCode of a Failed state (sub) or of a Paused state for reason Peer (code).
  std::optional<ErrorCode> error_code() const;

  // Whether a task that last emitted `other` must emit this state: kinds differ, or for
  // Paused the reasons (and for Deferred and Peer the codes), for Held the expiry, for
  // Failed and Cancelled the sub bytes.
  bool same_as(const TransferState& other) const;

  bool operator==(const TransferState&) const = default;
  std::string debug() const;

 private:
  static TransferState paused(PauseReason r, std::uint8_t code) {
    return {StateKind::Paused, static_cast<std::uint8_t>(r), code};
  }
};

// One file of a transfer as the application shows it.
struct FileSummary {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FileSummary&) const = default;
};

struct TransferEvent {
  struct Added {
    TransferId id;
    std::vector<FileSummary> files;
    std::optional<std::string> note;
    bool incoming = false;
    DeviceKey peer;
    std::optional<AlbumId> album;
    bool operator==(const Added&) const = default;
  };
  struct State {
    TransferId id;
    TransferState state;
    // Why a transfer paused by a local failure waits, in the system's words: the folder or
    // file concerned and the cause ("/home/me/Downloads: Read-only file system").
    std::optional<std::string> reason = std::nullopt;
    bool operator==(const State&) const = default;
  };
  struct Progress {
    TransferId id;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const Progress&) const = default;
  };
  struct FileDone {
    TransferId id;
    std::uint32_t file = 0;
    std::optional<std::string> path;  // where the receiving side saved it
    bool operator==(const FileDone&) const = default;
  };
  struct FileFailed {
    TransferId id;
    std::uint32_t file = 0;
    ErrorCode code = ErrorCode::Unknown;
    bool operator==(const FileFailed&) const = default;
  };
  struct Route {
    TransferId id;
    engine::Route route = engine::Route::Direct;
    bool operator==(const Route&) const = default;
  };
  struct Compression {
    TransferId id;
    std::uint64_t raw = 0;   // leaf bytes
    std::uint64_t wire = 0;  // bytes that crossed the lanes for them
    bool operator==(const Compression&) const = default;
  };
  struct HeldProgress {
    TransferId id;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const HeldProgress&) const = default;
  };

  std::variant<Added, State, Progress, FileDone, FileFailed, Route, Compression, HeldProgress> value;

  const TransferId& id() const;
  bool operator==(const TransferEvent&) const = default;
};

// A subscriber of the engine's events: recv() gives a TransferEvent or async::Resync,
// none once the engine has shut down.
using EventSubscriber = async::Subscriber<TransferEvent>;
using EventDelivery = async::Delivery<TransferEvent>;
// The default queue of a subscriber: room for a finisher batch of every file of the
// largest offer with its progress and states.
inline constexpr std::size_t kEventQueue = 16384;

}  // namespace kivo::engine
