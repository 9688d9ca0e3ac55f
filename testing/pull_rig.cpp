#include "testing/pull_rig.hpp"

#include <fstream>
#include <iterator>

#include "kivo-core/files/part.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "testing/engine_defaults.hpp"
#include "testing/engine_fakes.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/quic_streams.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_device.hpp"

namespace kivo::testing {

using boost::asio::awaitable;

namespace {

// Both ends get the same transport tuning, so a test's tuning shapes sender and receiver alike. A
// failure throws, since a rig without its node cannot run.
net::Node bind_node(std::uint8_t key, const engine::Tuning& tuning) {
  auto settings = loopback_settings(key, AllowList::everyone());
  auto transport = tuning.transport.quic_config();
  if (!transport) throw std::runtime_error(transport.error().text());
  settings.transport = *transport;
  auto node = net::Node::bind(std::move(settings));
  if (!node) throw std::runtime_error("pull rig: " + node.error().text());
  return *node;
}

// Marks each completed file saved under its reserved name, as the finisher would after
// moving it, and wakes the pull.
awaitable<void> stand_in_finisher(std::shared_ptr<engine::receive::Shared> shared, async::Receiver<std::uint32_t> rx) {
  // Ends when the channel gives no more file numbers.
  for (;;) {
    auto file = co_await rx.recv();
    if (!file) co_return;
    const std::vector<std::uint32_t> one{*file};
    (void)shared->files_moved(one, {shared->files.at(*file).name}, {true});
    // The file is marked moved and finished before the notification, so whoever wakes finds both
    // already done.
    shared->finished(one);
    shared->persist_wanted.notify_one();
  }
}

}  // namespace

// The control receiver needs a value before any session exists, so it starts on a throwaway
// channel; start() replaces it with the session's own.
PullRig::PullRig(async::Runtime& runtime, std::vector<ServedFile> files, PullRigOptions options)
    : rt(runtime), control(async::bounded_channel<peer::ControlMessage>(1).second) {
  id.bytes.fill(7);
  // The entries must be made before the files are moved into the server on the next line. File 0
  // becomes "file-0.bin", and later indexes follow suit.
  for (std::size_t i = 0; i < files.size(); ++i) entries.push_back(files[i].entry("file-" + std::to_string(i) + ".bin"));
  server = std::make_shared<LaneServer>(id, std::move(files));

  auto device = TestDevice::make(1);
  auto contacts = std::make_shared<FakeContacts>();
  auto config = test_config(device.identity());
  config.device.save_dir = dir.path();
  config.seams.contacts = contacts;
  config.seams.addresses = contacts;
  config.tuning = options.tuning;
  if (options.store) config.seams.store = options.store;
  config.limits.persist_bytes = options.persist_bytes;
  config.limits.receive_bytes = options.reserve_bytes;
  config.limits.receive_interval = options.persist_interval;
  auto node = bind_node(11, options.tuning);
  sender_node = bind_node(12, options.tuning);
  auto [i, ev] = engine::Inner::create(engine::Inner::Parts{
      .executors = engine::Executors::of(rt),
      .config = std::move(config),
      .node = node,
      .instance = 1,
      .hold = nullptr,
  });
  inner = std::move(i);
  events.emplace(std::move(ev));
  // The receiving half of the command queue is kept behind a shared pointer so that the hooks made
  // by context() can hold it too.
  auto [handle, rx] = engine::IncomingTransfer::make(id, device.device_key());
  incoming = std::move(handle);
  commands = std::make_shared<async::Receiver<engine::InMsg>>(std::move(rx));
}

// The runtime is held by reference and stop() runs on it here, so it must outlive the rig.
PullRig::~PullRig() {
  if (!stopped_) (void)run_on(rt, stop());
}

std::vector<std::string> PullRig::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

awaitable<void> PullRig::start(std::optional<store::IncomingState> state) {
  // The first end belongs to the receiver and is what the pull uses; the second is handed to the
  // scripted server.
  auto [a, b] = co_await connect(inner->node, *sender_node, target_of(*sender_node));
  conn = a;
  async::spawn(rt.executor(), server->serve(b));

  auto [queue, rx] = async::bounded_channel<peer::ControlMessage>(1024);
  control = std::move(rx);
  session = std::make_shared<engine::Session>(engine::Session::Params{
      .conn = conn,
      .queue = std::move(queue),
      .instance = 2,
      .id = 1,
      .replaces = 0,
      .route = std::nullopt,
      .albums = false,
      .peer = incoming->peer,
      .accepted = false,
  });
  incoming->session.set(session);

  store::IncomingRecord record;
  record.offer.transfer_id = id;
  record.offer.files = entries;
  record.save_dir = dir.path();
  record.names = names();
  if (auto r = inner->config.seams.store->save_incoming(id, record); !r) throw std::runtime_error(r.error().text());
  for (const auto& e : entries) {
    if (auto r = files::create_part(dir.path(), e.name, e.size); !r) throw std::runtime_error(r.error().text());
  }
  const auto n = names();
  // The input only points at the entries, names and state. They are members, locals or the
  // by-value parameter, so they live in this coroutine's frame or the rig while share() runs.
  engine::receive::ShareInput in{id, dir.path(), &entries, &n, state ? &*state : nullptr, &inner->config};
  auto built = engine::receive::share(in);
  if (!built) throw std::runtime_error(built.error().text());
  shared = built->shared;
  inner->spawn(stand_in_finisher(shared, std::move(built->finisher)));
}

engine::receive::PullContext PullRig::context() {
  engine::receive::PullContext ctx;
  ctx.engine = inner;
  ctx.incoming = incoming;
  ctx.shared = shared;
  ctx.conn = conn;
  auto cmds = commands;
  ctx.hooks.next_command = [cmds]() -> awaitable<std::optional<engine::InMsg>> { return cmds->recv(); };
  auto* self = this;
  // The hook holds a bare pointer to the rig, so the rig must outlive the pull. `on_command` is
  // looked up for each command and may therefore be set or changed after the context was made.
  ctx.hooks.handle = [self](engine::InMsg m) -> awaitable<std::optional<engine::receive::PullOutcome>> {
    std::optional<engine::receive::PullOutcome> r;
    if (self->on_command) r = self->on_command(m);
    co_return r;
  };
  return ctx;
}

bool PullRig::parts_match() const {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::ifstream in(files::part_path(dir.path(), entries[i].name), std::ios::binary);
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (got != server->files()[i].data) return false;
  }
  return true;
}

awaitable<bool> PullRig::stop() {
  if (stopped_) co_return true;
  stopped_ = true;
  // Shutdown is raised before the connection closes, so a task woken by the close can already see
  // it.
  inner->shutdown.set(true);
  // The connection is still empty when start() never ran.
  if (conn) conn.close(0, "done");
  co_await sender_node->close();
  co_await inner->node.close();
  co_return co_await inner->active->wait_drained(std::chrono::seconds(10));
}

}  // namespace kivo::testing
