/*
 * Sets up the receiving end of a held transfer so that pull workers can run against it, then
 * compares what they wrote with the source bytes. The constructor wires the receiving device's
 * hold service, hold runtime and engine; `start` parks the files as a second device and fills the
 * shared pull state and the sources. `start_pull` and `worker` read what `start` filled, so it has
 * to end first. `stop` shuts the engine down, and the destructor runs it if that has not happened
 * yet.
 */
#include "testing/held_pull_rig.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "kivo-core/files/part.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "testing/engine_defaults.hpp"
#include "testing/engine_fakes.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_device.hpp"

namespace kivo::testing {

using boost::asio::awaitable;

namespace {

// 2^18 = 262144 bytes, the leaf size `held_send` writes into each file entry; the reserved sets
// and the byte ranges compared below are right only while the two agree.
constexpr std::uint8_t kRigLeafLog2 = 18;

// Marks each completed file saved under its reserved name, as the finisher would after
// moving it.
awaitable<void> stand_in_finisher(std::shared_ptr<engine::receive::Shared> shared, async::Receiver<std::uint32_t> rx) {
  for (;;) {
    auto file = co_await rx.recv();
    if (!file) co_return;
    const std::vector<std::uint32_t> one{*file};
    (void)shared->files_moved(one, {shared->files.at(*file).name}, {true});
    shared->finished(one);
    // Woken last, so that a waiter looking at the state again finds the file already finished.
    shared->work.notify_waiters();
  }
}

}  // namespace

HeldPullRig::HeldPullRig(async::Runtime& runtime_, std::vector<HeldFile> held) : rt(runtime_), files(std::move(held)) {
  id.bytes.fill(9);
  service = server->device(me.device_key());
  service->set_hold_secret(me.hold_secret());

  auto [r, in] = hold::Runtime::make(service, engine::HoldLimits{});
  runtime = std::move(r);
  inbox.emplace(std::move(in));

  auto contacts = std::make_shared<FakeContacts>();
  auto config = test_config(me.identity());
  config.device.save_dir = dir.path();
  config.seams.contacts = contacts;
  config.seams.addresses = contacts;
  auto node = net::Node::bind(loopback_settings(13, AllowList::everyone()));
  // A throw here leaves the rig unbuilt, so the destructor does not run and `stop` never meets a
  // null `inner`.
  if (!node) throw std::runtime_error("held pull rig: " + node.error().text());
  auto [i, ev] = engine::Inner::create(engine::Inner::Parts{
      .executors = engine::Executors::of(rt),
      .config = std::move(config),
      .node = *node,
      .instance = 1,
      .hold = runtime,
  });
  inner = std::move(i);
  events_.emplace(std::move(ev));
}

HeldPullRig::~HeldPullRig() {
  if (!stopped_) (void)run_on(rt, stop());
}

awaitable<void> HeldPullRig::start() {
  auto senders = server->device(sender.device_key());
  HeldSender anna(sender.identity(), *senders);
  auto headers = held_send(id, files, 1700000000);
  // Both lists go in as copies, because `park` moves out of its parameters and `headers` and
  // `files` are read again below.
  auto done = co_await anna.park(me.cert(), headers, files);
  if (!done) throw std::runtime_error("held pull rig: " + done.error().text());
  parked = std::move(*done);

  std::vector<std::string> names;
  store::IncomingState state;
  for (std::size_t f = 0; f < files.size(); ++f) {
    entries.push_back(headers[f].file);
    names.push_back("held-" + std::to_string(f) + ".bin");
    if (auto r = files::create_part(dir.path(), names.back(), files[f].bytes.size()); !r) {
      throw std::runtime_error(r.error().text());
    }
    store::IncomingFileState fs;
    // A 600000-byte file has 3 leaves, so leaves 0 to 2 are all reserved. The layout is used
    // unchecked since `held_send` has already thrown for a size that has none.
    fs.reserved = IndexSet::full(LeafLayout::make(files[f].bytes.size(), kRigLeafLog2)->leaf_count());
    state.files.push_back(std::move(fs));
  }
  engine::receive::ShareInput in{id, dir.path(), &entries, &names, &state, &inner->config};
  auto built = engine::receive::share(in);
  if (!built) throw std::runtime_error(built.error().text());
  shared = built->shared;
  inner->spawn(stand_in_finisher(shared, std::move(built->finisher)));

  auto& store = *inner->config.seams.store;
  auto map = std::make_shared<engine::hold_recv::Sources>();
  for (std::uint32_t f = 0; f < files.size(); ++f) {
    // 262144 bytes make one leaf and skip this; 262145 make two, and the pull then gets the
    // manifest as read back from the store.
    if (shared->files[f].layout.leaf_count() >= 2) {
      if (auto r = store.save_manifest(id, f, headers[f].manifest.data); !r) throw std::runtime_error(r.error().text());
      auto m = store.manifest(id, f);
      if (!m || !*m) throw std::runtime_error("held pull rig: no manifest");
      shared->files[f].set_manifest(std::move(*m));
    }
    map->emplace(f, std::make_shared<const engine::hold_recv::Source>(*parked[f].key, parked[f].hold));
  }
  sources = std::move(map);
}

void HeldPullRig::start_pull(std::uint64_t lanes, std::uint64_t leaves) { shared->start_pull(lanes, leaves, 1); }

awaitable<engine::TransferResult<std::uint64_t>> HeldPullRig::worker(std::uint64_t lane) {
  return engine::hold_recv::worker(inner, runtime, shared, sources, sample, lane);
}

bool HeldPullRig::verified_leaves_match() const {
  const auto sched = shared->snapshot();
  for (std::size_t f = 0; f < files.size(); ++f) {
    std::ifstream in(files::part_path(dir.path(), shared->files[f].name), std::ios::binary);
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto& want = files[f].bytes;
    if (got.size() != want.size()) return false;
    // Ranges are half-open and only they are compared: for 600000 bytes, leaves [1, 3) cover
    // 262144 up to min(786432, 600000) = 600000. With nothing verified the file passes on its
    // length alone.
    for (const auto& [a, b] : sched.files[f].verified.ranges()) {
      const auto from = static_cast<std::ptrdiff_t>(a << kRigLeafLog2);
      const auto to = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(b << kRigLeafLog2, want.size()));
      if (!std::equal(want.begin() + from, want.begin() + to, got.begin() + from)) return false;
    }
  }
  return true;
}

std::vector<std::uint64_t> HeldPullRig::verified_counts() const {
  std::vector<std::uint64_t> out;
  const auto sched = shared->snapshot();
  for (const auto& f : sched.files) {
    std::uint64_t n = 0;
    for (const auto& [a, b] : f.verified.ranges()) n += b - a;
    out.push_back(n);
  }
  return out;
}

awaitable<bool> HeldPullRig::stop() {
  if (stopped_) co_return true;
  // Set before the first suspension, so a second call returns true at once, even if the first is
  // still draining or ran out of time.
  stopped_ = true;
  inner->shutdown.set(true);
  co_await inner->node.close();
  co_return co_await inner->active->wait_drained(std::chrono::seconds(10));
}

}  // namespace kivo::testing
