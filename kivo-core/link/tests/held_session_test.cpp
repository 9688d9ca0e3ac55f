// A held pull that a session to the sender overtakes: the receiver fetches what it can
// from the holds of the files that have a held copy (a copy whose manifest could not be
// stored is given back and not fetched), the sender comes up while the pull still waits
// on the server, the pull stops, and the rest comes over the session after the resume,
// with no leaf fetched from both.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/send/outgoing.hpp"
#include "held_support.hpp"
#include "kivo-core/store/file_store.hpp"
#include "kivo-core/util/private_file.hpp"
#include "testing/async_support.hpp"
#include "testing/linked_devices.hpp"
#include "testing/log_capture.hpp"
#include "testing/random_bytes.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::link::test {
namespace held_session_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::Route;
using engine::StateKind;
using engine::TransferEvent;
using engine::TransferState;
using kivo::testing::LinkedDevice;
using kivo::testing::LinkedDevices;

constexpr std::uint64_t kLeaf = 1u << 18;
constexpr std::uint64_t kStride = kLeaf + 16;

class HeldSessionTest : public kivo::testing::RuntimeFixture {
 protected:
  static kivo::testing::AccountServerOptions quiet() {
    kivo::testing::AccountServerOptions o;
    o.recorded_body_limit = 0;
    return o;
  }
  LinkedDevices net{rt, quiet()};
  LinkedDevice& a = net.add("anna");
  LinkedDevice& b = net.add("bruno");
  kivo::testing::TempDir src;
};

TEST_F(HeldSessionTest, ASessionThatComesUpDuringAHeldPullStopsItAndTheRestComesOverTheSession) {
  net.befriend(a, b);
  // Both keep their transfers across starts; no sync tick comes during the test.
  net.tune = [](engine::EngineConfig& c) {
    c.limits.hold_limits.hold_after = 300ms;
    c.limits.hold_limits.sync_interval = 3600s;
    const auto state = c.device.save_dir.parent_path() / "state";
    if (!store::create_state_layout(state)) throw std::runtime_error("no state folder");
    c.seams.store = std::make_shared<store::FileStore>(state);
  };
  net.start(a);
  net.wait_online(a);

  const std::vector<std::string> names{"one.bin", "two.bin", "big.bin"};
  const std::vector<std::vector<std::uint8_t>> contents{kivo::testing::random_bytes(kLeaf - 5, 1),
                                                        kivo::testing::random_bytes(kLeaf + 1, 2),
                                                        kivo::testing::random_bytes(32 * kLeaf, 3)};
  std::uint64_t total = 0;
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < names.size(); ++i) {
    paths.push_back(src.path() / names[i]);
    kivo::testing::write_file(paths.back(), contents[i]);
    total += contents[i].size();
  }
  auto sent = net.send(a, b, paths);
  ASSERT_TRUE(sent) << sent.error().text();
  const TransferId id = *sent;
  net.wait([&] { return showed_held(a, id); });
  net.stop_engine(a);

  // The holds by file (their sizes differ).
  std::vector<HoldId> hold_of(names.size());
  for (const auto& h : net.holds.holds()) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (net.holds.status_of(h)->size == contents[i].size()) hold_of[i] = h;
  }
  const std::string big_path = "/v1/holds/" + hold_of[2].to_base64() + "/chunks/";
  // The big file's second segment is never answered: the pull waits there.
  net.server.script("GET", big_path + "1", std::vector<kivo::testing::Step>(8, kivo::testing::Step::silence()));

  // B's store refuses two.bin's manifest once: that copy goes back to the server.
  std::atomic<int> refused{0};
  const std::string two_manifest = (b.dir / "state").string();
  kivo::ScopedFileFault fault([&](kivo::FileStage stage, const fs::path& p) -> std::error_code {
    if (stage == kivo::FileStage::OpenTemp && p.filename() == "m1.cvs" && p.string().starts_with(two_manifest) &&
        refused.fetch_add(1) == 0) {
      return std::make_error_code(std::errc::io_error);
    }
    return {};
  });
  kivo::testing::LogCapture capture;
  net.start(b);
  // The held pull has stored what the server answers and waits on the rest.
  const std::uint64_t held_part = contents[0].size() + 16 * kLeaf;
  net.wait([&] { return b.transfers->done(id) >= held_part && net.server.count("GET", big_path + "1") >= 1; });
  // Counted while that request still waits, not once it timed out.
  EXPECT_EQ(capture.text().find("timed out"), std::string::npos) << capture.text();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_NE(capture.text().find("a held file's manifest could not be stored; asking again"), std::string::npos);
  ASSERT_FALSE(b.transfers->of<TransferEvent::Route>(id).empty());
  for (const auto& r : b.transfers->of<TransferEvent::Route>(id)) EXPECT_EQ(r.route, Route::Held);

  // A comes up; the session stops the held pull and carries the rest.
  net.start(a);
  std::shared_ptr<engine::OutgoingTransfer> outgoing;
  net.wait([&] { return (outgoing = a.inner()->outgoing(id)) != nullptr || a.transfers->last(id) == TransferState::delivered(); });
  net.wait([&] { return b.transfers->last(id) == TransferState::saved(); });
  net.wait([&] { return a.transfers->last(id) == TransferState::delivered(); });

  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(kivo::testing::read_file(b.save_dir() / names[i]) == contents[i]) << names[i];
  }
  const auto routes = b.transfers->of<TransferEvent::Route>(id);
  ASSERT_GE(routes.size(), 2u);
  EXPECT_EQ(routes.front().route, Route::Held);
  EXPECT_NE(routes.back().route, Route::Held);
  const auto session_at = b.transfers->first_at([&](const TransferEvent& e) {
    const auto* r = std::get_if<TransferEvent::Route>(&e.value);
    return r && r->id == id && r->route != Route::Held;
  });
  ASSERT_TRUE(session_at);

  // Only the files with a held copy were fetched from the server, and only before the
  // session; what they gave is exactly what the sender did not serve.
  std::uint64_t from_holds = 0;
  for (const auto& r : net.server.requests()) {
    const auto path = r.path();
    if (r.method != "GET" || path.find("/chunks/") == std::string::npos) continue;
    EXPECT_EQ(path.find(hold_of[1].to_base64()), std::string::npos) << "two.bin has no held copy here";
    EXPECT_LT(r.at, *session_at) << r.target;
    if (path == big_path + "1") continue;  // never answered
    std::uint64_t first = 0, last = 0;
    const auto range = r.header("range");
    ASSERT_TRUE(range);
    ASSERT_EQ(std::sscanf(range->c_str(), "bytes=%lu-%lu", &first, &last), 2);
    const std::uint64_t sealed = last + 1 - first;
    from_holds += sealed - 16 * ((sealed + kStride - 1) / kStride);
  }
  EXPECT_EQ(from_holds, held_part);
  ASSERT_TRUE(outgoing) << "the sender's send ended before it was seen";
  EXPECT_EQ(outgoing->served_raw.load(), total - from_holds);
}

}  // namespace held_session_test
}  // namespace kivo::link::test
