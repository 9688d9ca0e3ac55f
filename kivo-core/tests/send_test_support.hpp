#pragma once
// The send tests' fixture: an engine with a probe store over memory, a raw peer that dialled it and
// holds the control stream as the receiving device, files in a temporary folder, and
// waits for control messages, lane frames and transfer events.

#include <optional>
#include <string>
#include <vector>

#include "engine_test_support.hpp"
#include "kivo-core/engine/compression.hpp"
#include "kivo-core/engine/send/lane.hpp"
#include "kivo-core/engine/send/task.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "kivo-core/tree/tree.hpp"
#include "testing/probe_store.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine {

class SendTest : public EngineTest {
 protected:
  void SetUp() override {
    store = std::make_shared<testing::ProbeStore>();
    testing::EngineOptions options;
    options.store = store;
    engine.emplace(rt, TestDevice::make(1), options);
    raw.emplace(TestDevice::make(2));
    engine->know(raw->device(), raw->addr());
    engine->accept_peers();
  }
  void TearDown() override {
    control.reset();
    EXPECT_TRUE(run(engine->stop()));
    run(raw->close());
  }

  DeviceKey receiver() const { return raw->device().device_key(); }

  // The raw peer dials the engine; its control stream is kept.
  void connect() {
    auto r = run(raw->handshake(engine->addr(), raw->hello()));
    ASSERT_TRUE(r && std::holds_alternative<peer::Hello>(r->answer));
    control.emplace(std::move(r->stream));
  }

  TransferId send(std::vector<std::filesystem::path> paths) {
    std::vector<std::optional<std::string>> names(paths.size());
    auto r = run(engine->engine().send_album(receiver(), std::move(paths), std::move(names), std::nullopt,
                                             std::nullopt));
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
  }

  // The next control message the engine sent, which must be a T.
  template <class T>
  T next() {
    auto m = run(control->next_message());
    if (!m) throw std::runtime_error("control stream ended");
    const auto* t = std::get_if<T>(&*m);
    if (!t) throw std::runtime_error("unexpected message " + std::string(peer::type_name(*m)));
    return *t;
  }

  // The next event of type T for which pred holds; other events are skipped.
  template <class T, class P>
  T event(P pred) {
    auto wait = [&]() -> awaitable<T> {
      for (;;) {
        auto e = co_await testing::next_event(engine->events());
        if (!e) throw std::runtime_error("event channel closed");
        if (const auto* t = std::get_if<T>(&e->value); t && pred(*t)) co_return *t;
      }
    };
    return run(wait());
  }
  // Waits for the transfer's state event of that value; the states before it, in order.
  std::vector<TransferState> wait_state(const TransferId& id, const TransferState& want) {
    std::vector<TransferState> seen;
    event<TransferEvent::State>([&](const auto& s) {
      if (s.id != id) return false;
      seen.push_back(s.state);
      return s.state == want;
    });
    return seen;
  }

  void post(const TransferId& id, OutMsg m) {
    auto t = engine->inner()->outgoing(id);
    ASSERT_TRUE(t);
    t->send(std::move(m));
  }

  RawStream lane() {
    auto l = run(RawPeer::open_lane(control->conn));
    if (!l) throw std::runtime_error("no lane");
    return std::move(*l);
  }

  std::vector<RawStream::LaneFrame> ask(RawStream& l, peer::LaneRequest r, std::size_t frames) {
    auto go = [&]() -> awaitable<std::vector<RawStream::LaneFrame>> {
      std::vector<RawStream::LaneFrame> out;
      if (!co_await l.send_request(std::move(r))) co_return out;
      for (std::size_t i = 0; i < frames; ++i) {
        auto f = co_await l.read_lane_frame();
        if (!f) break;
        out.push_back(std::move(*f));
      }
      co_return out;
    };
    return run(go());
  }

  // The refusal on the lane: its error frame's payload.
  peer::PeerError refusal(RawStream& l, peer::LaneRequest r) {
    auto f = ask(l, std::move(r), 1);
    if (f.size() != 1 || f[0].header.kind != peer::FrameKind::Error) throw std::runtime_error("no error frame");
    auto e = codec::from_cbor<peer::PeerError>(f[0].payload);
    if (!e) throw std::runtime_error("error frame does not read");
    return *e;
  }

  std::shared_ptr<testing::ProbeStore> store;
  std::optional<TestEngine> engine;
  std::optional<RawPeer> raw;
  std::optional<RawStream> control;
  testing::TempDir dir;
};

inline peer::LaneRequest leaves(const TransferId& id, std::vector<peer::LeafRange> items, bool zstd = true) {
  return peer::LeafRequest{id, std::move(items), zstd};
}
inline peer::LaneRequest manifest(const TransferId& id, std::uint32_t file, std::uint64_t start, std::uint64_t end) {
  return peer::ManifestRequest{id, file, start, end};
}

inline std::string hex(const Hash& h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : h.bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace kivo::engine
