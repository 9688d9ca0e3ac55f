#pragma once
// The engine's bookkeeping of peer sessions, kept per peer device: the registered session
// and the id of the last one, the dial lock, whether a redial task runs and its nudge,
// the address distrusted after a refusal, the highest certificate generation seen, and
// whether album messages are owed. Every method takes its own short lock and never
// waits, except lock_dial.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-core/engine/address_book.hpp"
#include "kivo-core/engine/session/session.hpp"
#include "kivo-core/util/locked.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-proto/keys.hpp"

namespace kivo::engine {

namespace session {
// Close reasons of sessions that lose their place.
inline constexpr std::string_view kDuplicate = "duplicate connection";
inline constexpr std::string_view kReplaced = "replaced";
inline constexpr std::string_view kReplacedAfterRestart = "replaced after restart";
inline constexpr std::string_view kShutdown = "shutdown";
}  // namespace session

class SessionRegistry {
 public:
  // ---- registered sessions ----
  // The peer's registered session while it is open.
  std::shared_ptr<Session> live(const DeviceKey& peer) const;
  // The live session, or none and the id of the peer's last registered session (0 for
  // none), read at once so that no registration falls between the two.
  std::pair<std::shared_ptr<Session>, std::uint64_t> live_or_last_id(const DeviceKey& peer) const;
  // Every registered session, in peer order.
  std::vector<std::shared_ptr<Session>> all() const;

  // The outcome of offering a session that passed the hello.
  struct Installed {
    // The open session that stays registered when `fresh` lost against it; none when
    // `fresh` is registered now.
    std::shared_ptr<Session> kept;
    // The session `fresh` took the place of (open or not), released by the caller.
    std::shared_ptr<Session> displaced;
    // Why an open displaced session is closed: "replaced after restart", "replaced" or
    // "duplicate connection"; empty when nothing open was displaced.
    std::string_view close_reason;
  };
  // Registers `fresh` unless an open session of the peer wins against it: a new instance
  // or a "replaces" naming the old session displaces it; otherwise the connection dialled
  // by the device with the lower TransportKey (this device's is `own`) stays. A winner's
  // id becomes the peer's last id.
  Installed install(std::shared_ptr<Session> fresh, const TransportKey& own);
  // Unregisters the session when it is still the peer's; whether it was.
  bool remove(const std::shared_ptr<Session>& s);

  // ---- dialling ----
  // A dial and its hello with the peer run one at a time.
  boost::asio::awaitable<async::Mutex::Guard> lock_dial(const DeviceKey& peer);
  // Marks the peer's redial task as running; false when one already runs.
  bool begin_redial(const DeviceKey& peer);
  void end_redial(const DeviceKey& peer);
  bool redialling(const DeviceKey& peer) const;
  // The peer's nudge (a newer address or a retry-now for it), created on first use.
  std::shared_ptr<async::Notify> nudge(const DeviceKey& peer);
  // The address at which an endpoint refused us without proving to be the contact:
  // dialling it again waits until the peer's address changes.
  void distrust(const DeviceKey& peer, const PeerAddr& addr);
  // Whether `addr` is the peer's distrusted address; a different address forgets the
  // distrust.
  bool distrusted(const DeviceKey& peer, const PeerAddr& addr);
  bool trusts_every_address() const;

  // ---- what the peers proved and are owed ----
  // The highest certificate generation seen from the peer in this run.
  std::optional<std::uint32_t> generation(const DeviceKey& peer) const;
  // Keeps the larger of the known and this generation.
  void note_generation(const DeviceKey& peer, std::uint32_t generation);
  void owe_albums(const DeviceKey& peer);
  bool owes_albums(const DeviceKey& peer) const;
  // Clears the debt; whether there was one.
  bool settle_albums(const DeviceKey& peer);
  bool owes_any_albums() const;

 private:
  struct Registered {
    std::map<DeviceKey, std::shared_ptr<Session>> sessions;
    std::map<DeviceKey, std::uint64_t> last_ids;
  };
  async::Locked<Registered> registered_;
  async::KeyedMutex<DeviceKey> dial_locks_;
  async::Locked<std::set<DeviceKey>> redialling_;
  async::Locked<std::map<DeviceKey, std::shared_ptr<async::Notify>>> nudges_;
  async::Locked<std::map<DeviceKey, PeerAddr>> distrusted_;
  async::Locked<std::map<DeviceKey, std::uint32_t>> generations_;
  async::Locked<std::set<DeviceKey>> album_owed_;
};

}  // namespace kivo::engine
