#pragma once
// Devices that meet through a local account server, as the application runs them: each a
// registered account with its own key store, server link and engine made by Engine::start
// from the link's engine configuration (the test relay, loopback sockets), attached to the
// link and started with it. Nothing is told to the engines by hand: contacts, addresses
// and presence come from the server.
//
//   LinkedDevices net(rt);                 // account server with its model, hold routes, relay
//   auto& a = net.add("anna");             // registered; its link opened
//   auto& b = net.add("bruno");
//   net.befriend(a, b);                    // contacts on the server and pinned on both
//   net.start(a); net.start(b);            // engine from engine_config, link started, attached
//   net.wait_online(a);                    // its link online, its address (with the relay) published
//   auto id = net.send(a, b, {path});
//
// The link's engine cell holds an EngineTap over the engine's control handle, so tests see
// every engine call the link made (`calls`). Engines and links are shut down, in that
// order, when the fixture goes.
//
// A device may live in another process (a child of the test, to be killed and started
// again): `add_stored` keeps its keys in files of its folder together with what it needs
// to reach the servers, `release` lets go of its link, and the child opens it again with
// `StoredDevice(rt, folder)`.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/engine/engine.hpp"
#include "kivo-core/identity/software_signer.hpp"
#include "kivo-core/keystore/key_store.hpp"
#include "kivo-core/link/link.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/account_model.hpp"
#include "testing/account_server.hpp"
#include "testing/engine_recorder.hpp"
#include "testing/event_log.hpp"
#include "testing/hold_routes.hpp"
#include "testing/relay_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::testing {

// One device: its account, key store, link and (once started) engine.
struct LinkedDevice {
  LinkedDevice(Username n, std::filesystem::path d, std::shared_ptr<SoftwareDeviceSigner> s, KeyStore k)
      : name(std::move(n)), dir(std::move(d)), signer(std::move(s)), keys(std::move(k)) {}

  Username name;
  std::filesystem::path dir;  // "link" and "save" below it
  std::shared_ptr<SoftwareDeviceSigner> signer;
  KeyStore keys;
  DeviceCert cert;  // as registered
  std::unique_ptr<link::ServerLink> link;
  std::unique_ptr<async::Receiver<link::LinkEvent>> link_events;
  std::optional<engine::Engine> engine;
  std::shared_ptr<EngineTap> tap;                                   // the link's engine cell
  std::shared_ptr<EventLog> transfers = std::make_shared<EventLog>();  // the engine's events

  DeviceKey device_key() const { return cert.device_key; }
  std::filesystem::path save_dir() const { return dir / "save"; }
  // The engine's shared state (tests reach inside it); none before the start.
  std::shared_ptr<engine::Inner> inner() const;
  // The engine calls the link made since the start.
  std::vector<EngineCall> calls() const { return tap ? tap->calls() : std::vector<EngineCall>{}; }
  // The link's events so far, taken.
  std::vector<link::LinkEvent> drain();
};

class LinkedDevices {
 public:
  explicit LinkedDevices(async::Runtime& rt, AccountServerOptions server_options = {});
  ~LinkedDevices();
  LinkedDevices(const LinkedDevices&) = delete;
  LinkedDevices& operator=(const LinkedDevices&) = delete;

  // A registered account on a device of its own, its link opened (not started).
  LinkedDevice& add(std::string_view username);
  // The same with its keys in files of its folder ("key": the device key's PKCS#8,
  // "keys": the secret store) and the servers' addresses and certificates beside them,
  // so that StoredDevice can open it in another process.
  LinkedDevice& add_stored(std::string_view username);
  // Stops the device's engine and shuts its link down, so that another process may
  // open its folder.
  void release(LinkedDevice& d);
  // Makes the two contacts on the server; both pin each other.
  void befriend(LinkedDevice& a, LinkedDevice& b);
  // Starts the device's engine from its link's engine configuration (changed first by
  // `tune`, when set), starts the link and attaches the engine.
  void start(LinkedDevice& d);
  // Engine::shutdown of the device's engine; the link stays.
  void stop_engine(LinkedDevice& d);
  // Waits until the device's link is online and the server holds the engine's current
  // address with the relay in it.
  void wait_online(const LinkedDevice& d);
  // Whether the device's engine holds an open session with the peer.
  bool in_session(const LinkedDevice& d, const DeviceKey& peer) const;
  // Watches the device's session with the peer as it is now: the call returned waits up
  // to its limit for that session to close and gives the close's text ("connection closed
  // with code 1: not a contact"); none without a session or while it stays open.
  std::function<std::optional<std::string>(std::chrono::milliseconds)> watch_session(const LinkedDevice& d,
                                                                                     const DeviceKey& peer);
  // Sends the files from one device to the other.
  engine::EngineResult<TransferId> send(LinkedDevice& from, const LinkedDevice& to,
                                        std::vector<std::filesystem::path> paths);

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return run_on(rt_, std::move(a));
  }
  // Checks the condition every few milliseconds until it holds (the watchdog bounds it).
  void wait(std::function<bool()> condition);

  // The relay's URL as the links hand it to their engines.
  std::string relay_url() const;

  // Applied to each engine configuration before its engine starts.
  std::function<void(engine::EngineConfig&)> tune;

  AccountServer server;
  AccountModel accounts{server};
  HoldRoutes holds{server, accounts};
  RelayServer relay;

 private:
  LinkedDevice& add(std::string_view username, bool stored);

  async::Runtime& rt_;
  TempDir tmp_;
  std::vector<std::unique_ptr<LinkedDevice>> devices_;
};

// A device of LinkedDevices::add_stored opened from its folder in another process, with
// the link and engine settings LinkedDevices gives its own; the engine and the link are
// shut down when it goes.
class StoredDevice {
 public:
  StoredDevice(async::Runtime& rt, const std::filesystem::path& dir);
  ~StoredDevice();
  StoredDevice(const StoredDevice&) = delete;
  StoredDevice& operator=(const StoredDevice&) = delete;

  // As LinkedDevices::start.
  void start();
  LinkedDevice& device() { return *d_; }

  // Applied to the engine configuration before the engine starts.
  std::function<void(engine::EngineConfig&)> tune;

 private:
  async::Runtime& rt_;
  std::string relay_pem_;
  std::unique_ptr<LinkedDevice> d_;
};

}  // namespace kivo::testing
