#pragma once
// A receive's pull state fed from held copies on the in-memory hold server, for tests and
// benchmarks of the held download worker: a sender's files parked for this device, part
// files in a temporary folder, the pull's shared state with every manifest loaded and
// every leaf reserved (so that no persister is needed), a stand-in finisher that marks
// each completed file saved, the workers' sources and their sample.
//
//   HeldPullRig rig(rt, files);
//   run(rig.start());
//   rig.start_pull(2);
//   auto ended = run(rig.worker(0));

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/hold/hold_recv.hpp"
#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/receive/pull/sched.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/held_sender.hpp"
#include "testing/hold_store.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_device.hpp"

namespace kivo::testing {

class HeldPullRig {
 public:
  HeldPullRig(async::Runtime& rt, std::vector<HeldFile> files);
  ~HeldPullRig();
  HeldPullRig(const HeldPullRig&) = delete;
  HeldPullRig& operator=(const HeldPullRig&) = delete;

  // Parks the files, creates the part files and builds the shared state and the sources.
  boost::asio::awaitable<void> start();
  // Starts pulling with this plan: `lanes` workers, batches of `leaves`.
  void start_pull(std::uint64_t lanes, std::uint64_t leaves = 16);
  // One worker with this lane number, run to its end.
  boost::asio::awaitable<engine::TransferResult<std::uint64_t>> worker(std::uint64_t lane);
  // Whether every part file holds the parked bytes at each verified leaf.
  bool verified_leaves_match() const;
  // The leaves verified of each file.
  std::vector<std::uint64_t> verified_counts() const;
  boost::asio::awaitable<bool> stop();

  async::Runtime& rt;
  TempDir dir;
  TransferId id;
  std::vector<HeldFile> files;
  TestDevice me = TestDevice::make(1);
  TestDevice sender = TestDevice::make(2);
  std::shared_ptr<HoldServer> server = HoldServer::make();
  std::shared_ptr<HoldStore> service;  // the receiver's
  std::vector<ParkedFile> parked;
  std::shared_ptr<hold::Runtime> runtime;
  std::optional<hold::Inbox> inbox;
  std::shared_ptr<engine::Inner> inner;
  std::vector<peer::FileEntry> entries;
  std::shared_ptr<engine::receive::Shared> shared;
  std::shared_ptr<const engine::hold_recv::Sources> sources;
  std::shared_ptr<engine::hold_recv::SharedSample> sample = std::make_shared<engine::hold_recv::SharedSample>();

 private:
  std::optional<engine::EventSubscriber> events_;
  bool stopped_ = false;
};

}  // namespace kivo::testing
