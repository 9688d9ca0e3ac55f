#pragma once
// The engine's configuration, assembled by the server link and completed by the
// application object before the engine starts; never changed afterwards, except through
// the compression switch it shares with its maker.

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
#include "kivo-core/store/memory_store.hpp"
#include "kivo-core/store/transfer_store.hpp"
#include "kivo-core/util/clock.hpp"
#include "kivo-core/util/io_error.hpp"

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

struct EngineConfig {
  explicit EngineConfig(LocalIdentity id) : identity(std::move(id)) {}

  LocalIdentity identity;
  std::filesystem::path save_dir;
  std::optional<std::string> relay_url;
  Tuning tuning;
  // The user's compression setting, shared with whoever made the configuration: a change
  // applies to the lanes opened and the leaves served from then on. Leaves are compressed
  // only while both it and tuning.compression allow it.
  std::shared_ptr<std::atomic<bool>> compression = std::make_shared<std::atomic<bool>>(true);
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
  std::shared_ptr<ContactPolicy> contacts;  // required
  std::shared_ptr<AddressBook> addresses;   // required
  std::shared_ptr<store::TransferStore> store = std::make_shared<store::MemoryStore>();
  std::shared_ptr<AcceptPolicy> accept = std::make_shared<AcceptAll>();
  std::shared_ptr<HoldService> hold_service;
  std::shared_ptr<AlbumHooks> albums;
  bool relay_only = false;
  // The queue of the event subscriber Engine::start hands out.
  std::size_t event_queue = kEventQueue;
  // The wall clock of offer times and settles.
  std::shared_ptr<const WallClock> clock = system_wall_clock();
  EngineTiming timing;
  EngineBinding binding;
  // Only tests set it: the bytes every receive together may still write, as if the disk
  // held no more (none: only the disk limits them).
  std::shared_ptr<std::atomic<std::int64_t>> receive_space_budget;
  // Only tests set it: where the engine reads the free space of the save folder (none:
  // from the volume).
  FreeSpace free_space;

  bool compresses() const { return tuning.compression && (!compression || compression->load(std::memory_order_relaxed)); }
};

}  // namespace kivo::engine
