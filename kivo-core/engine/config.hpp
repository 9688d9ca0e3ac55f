#pragma once
// The engine's configuration in its parts: the device (who and where), the performance
// settings and limits, the live switches shared with its maker, the seams to the other
// subsystems and the tests' seams. Assembled by the server link and completed by the
// application object (its transfer store, accept policy and album hooks) before the
// engine starts; never changed afterwards, except through the switches.

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo-core/engine/accept_policy.hpp"
#include "kivo-core/engine/address_book.hpp"
#include "kivo-core/engine/album_hooks.hpp"
#include "kivo-core/engine/contact_policy.hpp"
#include "kivo-core/engine/events.hpp"
#include "kivo-core/engine/hold/hold_service.hpp"
#include "kivo-core/engine/tuning.hpp"
#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/store/transfer_store.hpp"
#include "kivo-core/util/clock.hpp"
#include "kivo-core/util/io_error.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine {

// The engine's fixed waits. Only tests change them.
struct EngineTiming {
  // The hello exchange of a new connection, from its control stream to the answer.
  std::chrono::milliseconds hello_timeout{10000};
  // One connection attempt of a dial.
  std::chrono::milliseconds dial_attempt{20000};
  // Shutdown: for the incoming transfers' answers to the stop request, and then for the
  // running tasks to end.
  std::chrono::milliseconds stop_answers{10000};
  std::chrono::milliseconds drain{10000};
  // A receive waiting for free space: the longest wait between two looks at it.
  std::chrono::milliseconds space_poll{1000};
  bool operator==(const EngineTiming&) const = default;
};

// Where the endpoint binds its sockets and which roots the relay's certificate must chain
// to. Only tests change them (loopback sockets, a test relay).
struct EngineBinding {
  std::vector<boost::asio::ip::udp::endpoint> addrs = {
      {boost::asio::ip::udp::v4(), 0},
      {boost::asio::ip::udp::v6(), 0},
  };
  std::optional<std::string> relay_roots_pem;  // none: the system's roots
};

// The free bytes of the volume that holds a folder.
using FreeSpace = std::function<IoResult<std::uint64_t>(const std::filesystem::path&)>;
// Whether received files can land in a folder now (made again where it is gone), or why not.
using LandingCheck = std::function<IoResult<void>(const std::filesystem::path&)>;

// Who the engine runs as and where it keeps what it receives and finds its relay.
struct EngineDevice {
  explicit EngineDevice(LocalIdentity id) : identity(std::move(id)) {}

  LocalIdentity identity;
  std::filesystem::path save_dir;
  std::optional<std::string> relay_url;
  bool relay_only = false;
};

// The engine's waits and byte limits besides the performance settings (Tuning).
struct EngineLimits {
  std::chrono::milliseconds home_relay_wait{0};
  std::chrono::seconds incoming_lifetime{std::chrono::days(30)};
  std::uint64_t persist_bytes = 32u << 20;
  std::uint64_t receive_bytes = 32u << 20;
  std::chrono::milliseconds receive_interval{1000};
  std::chrono::milliseconds dial_retry_min{250};
  std::chrono::milliseconds dial_retry_max{30000};
  std::chrono::milliseconds retry_min{1000};
  std::chrono::milliseconds retry_max{30000};
  // How long after a receive settled its sender is still asked to acknowledge delivery.
  std::chrono::seconds delivered_ack_window{std::chrono::days(30)};
  HoldLimits hold_limits;
  // The queue of the event subscriber Engine::start hands out.
  std::size_t event_queue = kEventQueue;
};

// Settings that stay shared with whoever made the configuration, read while the engine runs.
struct EngineSwitches {
  // The user's compression setting: a change applies to the lanes opened and the leaves
  // served from then on. Leaves are compressed only while both it and tuning.compression
  // allow it.
  std::shared_ptr<std::atomic<bool>> compression = std::make_shared<std::atomic<bool>>(true);
};

// The other subsystems the engine runs on, none defaulted: Engine::start refuses a
// configuration without contacts, addresses, store or accept. The last two are optional:
// without a hold service nothing goes through the server's holds, without album hooks the
// engine offers no albums.
struct EngineSeams {
  std::shared_ptr<ContactPolicy> contacts;
  std::shared_ptr<AddressBook> addresses;
  std::shared_ptr<store::TransferStore> store;
  std::shared_ptr<AcceptPolicy> accept;
  std::shared_ptr<HoldService> hold_service;
  std::shared_ptr<AlbumHooks> albums;
};

// Tests' seams: only tests change them; their defaults are the real ones.
struct EngineTestSeams {
  EngineTiming timing;
  EngineBinding binding;
  // The wall clock of offer times and settles.
  std::shared_ptr<const WallClock> clock = system_wall_clock();
  // The bytes every receive together may still write, as if the disk held no more (none:
  // only the disk limits them).
  std::shared_ptr<std::atomic<std::int64_t>> receive_space_budget;
  // Where the engine reads the free space of the save folder (none: from the volume).
  FreeSpace free_space;
  // How a receive checks its save folder before it lands files there and while it waits
  // for it (none: files::landing_ready).
  LandingCheck landing_check;
  // The waits between attempts of a hold upload and of a held copy's confirmations.
  async::SleepFor hold_retry_sleep = async::sleep_for;
  // The steady clock of a send's own deadlines (the hold delay, the expiry check, the
  // offer's retry) and its sleep until one; the sleep is raced with the send's commands.
  std::shared_ptr<const MonoClock> send_clock = system_mono_clock();
  async::SleepUntil send_sleep_until = async::sleep_until;
};

struct EngineConfig {
  explicit EngineConfig(LocalIdentity id) : device(std::move(id)) {}

  EngineDevice device;
  Tuning tuning;
  EngineLimits limits;
  EngineSwitches switches;
  EngineSeams seams;
  EngineTestSeams test;

  bool compresses() const {
    return tuning.compression && (!switches.compression || switches.compression->load(std::memory_order_relaxed));
  }
};

}  // namespace kivo::engine
