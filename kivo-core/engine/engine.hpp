#pragma once
// The engine's public surface: what the application object, the server link and every
// other subsystem use of the engine. Besides this header: its control handle
// (control.hpp), events (events.hpp), configuration (config.hpp, tuning.hpp), errors
// (errors.hpp) and the seams other subsystems implement (contact_policy.hpp,
// address_book.hpp, accept_policy.hpp, hold/hold_service.hpp, album_hooks.hpp). Nothing
// else of engine/ is for use outside it (the layer check holds other targets to this
// list).
//
// Engine is the owner handle. It holds the shared state; releasing it sets the shutdown
// watch (when any task follows it), so every counted task ends at its next wait.
// Engine::start builds a running engine from its configuration; Engine::shutdown stops
// it in order.
//
// The transfer commands are synchronous and never wait for a task: they post a command
// to the outgoing transfer of the id, else to the incoming one.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-core/engine/album_hooks.hpp"
#include "kivo-core/engine/config.hpp"
#include "kivo-core/engine/control.hpp"
#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/events.hpp"
#include "kivo-core/engine/executors.hpp"
#include "kivo-core/util/channel.hpp"

namespace kivo::engine {

// "Kivo engine 0.5.0", also the app_version of every hello.
std::string_view engine_version();

struct Started;
class Inner;
class Engine;

// Inside the engine and its tests only (declared again in inner.hpp): the shared state
// of an Engine handle, and a handle that owns a shared state built by hand.
std::shared_ptr<Inner> inner_of(const Engine& engine);
Engine engine_over(std::shared_ptr<Inner> inner);

class Engine {
 public:
  // Refuses a configuration without a store (Store) or without contacts, addresses or an
  // accept policy (Net) before it makes anything. Then creates the save folder, binds the
  // endpoint (waiting up to limits.home_relay_wait for the home relay), builds the shared
  // state, restores every stored transfer in id order and starts the accept loop and the
  // address watch. Fails with SaveDir, Net (a relay URL that does not parse, a transport
  // setting out of range, a bind failure), Identity (the random source) or Store (the
  // stored transfers could not be loaded; the endpoint is closed first). The first event
  // subscriber (subscribed before any stored transfer is restored, so it misses nothing)
  // belongs to the caller.
  static boost::asio::awaitable<EngineResult<Started>> start(Executors executors, EngineConfig config);

  // Stops the engine in order: asks every receive to stop and waits for the answers (at
  // most test.timing.stop_answers), sets the shutdown flag, closes every session with 0
  // "shutdown", closes the endpoint and waits for the running tasks (at most
  // test.timing.drain), then ends every event subscriber. Never fails. Call it from a task
  // that is not the engine's own.
  static boost::asio::awaitable<void> shutdown(Engine engine);

  Engine(Engine&& o) noexcept = default;
  Engine& operator=(Engine&& o) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { release(); }

  // UnknownTransfer when the id is neither a live send nor a live receive.
  EngineResult<void> pause(const TransferId& id);
  EngineResult<void> resume(const TransferId& id);
  EngineResult<void> cancel(const TransferId& id);
  // Receives only.
  EngineResult<void> accept(const TransferId& id);

  // Starts a send of the files to the receiving device: `names` holds one optional
  // send-as name per path. Returns the new transfer's id once its task runs.
  boost::asio::awaitable<EngineResult<TransferId>> send_album(DeviceKey peer, std::vector<std::filesystem::path> paths,
                                                              std::vector<std::optional<std::string>> names,
                                                              std::optional<std::string> note,
                                                              std::optional<AlbumId> album);
  // Every send, then every receive.
  void pause_all();
  void resume_all();

  // This device's address for presence records.
  PeerAddr addr() const;
  // Ends every redial's wait at once.
  void retry_now();
  // A handle for the server link that does not keep the engine alive.
  EngineControl control() const;
  // Another subscriber of the transfer events, from now on (history, reports, the UI).
  EventSubscriber subscribe(std::size_t capacity = kEventQueue) const;
  // A sender into the event channel for transfers run outside the engine (guest
  // receive): what it sends reaches every subscriber in its order, until the end of the
  // engine's shutdown closes them (later events are dropped).
  async::Sender<TransferEvent> event_sender() const;
  // Album messages to their peers (those without a live session are owed and wanted).
  void send_album_messages(const AlbumDelivery& messages);

 private:
  friend std::shared_ptr<Inner> inner_of(const Engine& engine);
  friend Engine engine_over(std::shared_ptr<Inner> inner);
  explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  void release();

  std::shared_ptr<Inner> inner_;
};

struct Started {
  Engine engine;
  EventSubscriber events;
};

}  // namespace kivo::engine
