#pragma once
// A receiving engine's shared state wired to a scripted sender (lane_server) over
// loopback QUIC, for tests and benchmarks of the pull: part files in a temporary folder,
// the pull's shared state, a session whose control queue the test reads, and a stand-in
// finisher that marks each completed file saved.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/receive/pull/lanes.hpp"
#include "kivo-core/engine/receive/pull/sched.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/lane_server.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::testing {

struct PullRigOptions {
  engine::Tuning tuning;
  std::shared_ptr<store::TransferStore> store;  // a memory store when unset
  std::uint64_t persist_bytes = 32u << 20;
  std::uint64_t reserve_bytes = 32u << 20;
  std::chrono::milliseconds persist_interval{1000};
};

class PullRig {
 public:
  PullRig(async::Runtime& rt, std::vector<ServedFile> files, PullRigOptions options = {});
  ~PullRig();
  PullRig(const PullRig&) = delete;
  PullRig& operator=(const PullRig&) = delete;

  // Connects to the scripted sender and starts serving it; stores the transfer's record,
  // creates the part files and builds the shared state (from `state` when given).
  boost::asio::awaitable<void> start(std::optional<store::IncomingState> state = std::nullopt);
  // The context the pull runs with; commands come from `commands` and end the pull as
  // `on_command` says (none: keep pulling).
  engine::receive::PullContext context();
  std::function<std::optional<engine::receive::PullOutcome>(const engine::InMsg&)> on_command;

  // Whether every part file holds exactly the served bytes.
  bool parts_match() const;
  std::vector<std::string> names() const;
  boost::asio::awaitable<bool> stop();

  async::Runtime& rt;
  TempDir dir;
  TransferId id;
  std::shared_ptr<engine::Inner> inner;
  std::optional<engine::EventSubscriber> events;
  std::shared_ptr<LaneServer> server;
  std::optional<net::Node> sender_node;
  net::Conn conn;  // the receiver's end
  std::shared_ptr<engine::IncomingTransfer> incoming;
  std::shared_ptr<async::Receiver<engine::InMsg>> commands;
  std::shared_ptr<engine::Session> session;
  async::Receiver<peer::ControlMessage> control;  // what the session would write
  std::shared_ptr<engine::receive::Shared> shared;
  std::vector<peer::FileEntry> entries;

 private:
  bool stopped_ = false;
};

}  // namespace kivo::testing
