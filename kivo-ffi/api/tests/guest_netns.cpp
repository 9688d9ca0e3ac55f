// Guest receive through the library, as the UI reaches it, in a network namespace of its
// own: a test link kq0 holds the device's address and the browser's, and the test build
// counts it as physical Ethernet once told so. The save folder is a small tmpfs in a
// mount namespace of the same thread. Its own program: the library's process-wide runtime
// is made by the first call, so that call must come from inside the namespace.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "ffi_fixture.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/guest_client/guest_client.hpp"
#include "testing/netns.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::ffi::test {
namespace guest_netns {

using app::AppEvent;
using app::AppEventKind;
using app::GuestFileView;
using app::GuestLinkView;
using app::GuestOfferView;
using app::GuestStatusView;
using kivo::testing::NetNamespace;

inline constexpr const char* kLink = "kq0";
inline constexpr const char* kDevice = "10.77.0.1";
inline constexpr const char* kBrowser = "10.77.0.2";
inline constexpr std::uint64_t kSaveBytes = 4 << 20;

std::optional<std::string> add_network() {
  if (auto why = NetNamespace::add_link(kLink)) return why;
  for (const char* a : {kDevice, kBrowser}) {
    if (!NetNamespace::ip({"addr", "add", std::string(a) + "/24", "dev", kLink})) return "ip addr add failed";
  }
  if (!NetNamespace::ip({"link", "set", kLink, "up"})) return "ip link set up failed";
  if (!NetNamespace::ip({"link", "set", "lo", "up"})) return "ip link set lo up failed";
  return std::nullopt;
}

// The calling thread gets a mount namespace of its own (mounts made there stay there).
std::optional<std::string> own_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// The fixture, made on the namespace's thread so that its servers live there too. A
// tmpfs mounted by it is detached first, so the folder can go while an App holds files.
class GuestRig : public FfiTest {
 public:
  ~GuestRig() override {
    for (const auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
  }
  void TestBody() override {}
  using FfiTest::config;
  using FfiTest::info;
  using FfiTest::keys;
  using FfiTest::lib;
  using FfiTest::server;
  using FfiTest::start;
  using FfiTest::started;

  std::optional<std::string> tmpfs(const fs::path& at, std::uint64_t bytes) {
    fs::create_directories(at);
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    mounts.push_back(at);
    return std::nullopt;
  }

  // Started, subscribed to events on a port of its own, registered.
  Handle device(const KivoConfig& c, const client::SoftwareKeys& k, const std::string& name, std::int64_t port) {
    auto h = start(c, k);
    EXPECT_TRUE(h) << h.error().debug();
    if (!h) return Handle{};
    EXPECT_TRUE(lib.ask<Nothing>(KIVO_FN_EVENTS, args(*h, wire::Port{port})));
    auto status = lib.ask<app::IdentityStatus>(KIVO_FN_REGISTER,
                                               args(*h, name, app::DeviceDescriptor{"linux", "", "", "", ""}));
    EXPECT_TRUE(status) << status.error().debug();
    return *h;
  }

  // Takes events from the port until one satisfies the condition.
  std::optional<AppEvent> until(std::int64_t port, const std::function<bool(const AppEvent&)>& cond,
                                std::chrono::seconds wait = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = client::ports::next(port, 500ms);
      if (!m || (m->size() == 1 && (*m)[0] == wire::kStreamEnd)) continue;
      auto e = wire::decode<AppEvent>(*m);
      EXPECT_TRUE(e) << e.error();
      if (e && cond(*e)) return *e;
    }
    return std::nullopt;
  }

  std::optional<GuestOfferView> waiting(std::int64_t port, const GuestBatchId& id) {
    auto e = until(port, [id = id.to_base64()](const AppEvent& ev) {
      return ev.kind == AppEventKind::GuestWaiting && ev.guest_offer && ev.guest_offer->id == id;
    });
    if (!e) return std::nullopt;
    return e->guest_offer;
  }

  std::vector<fs::path> mounts;
};

// Runs the body with a rig inside fresh network and mount namespaces; skips where they
// cannot be made.
#define IN_NAMESPACE(...)                                              \
  do {                                                                 \
    std::optional<std::string> why_not;                                \
    const auto cannot = NetNamespace::run([&] {                        \
      if (auto why = add_network()) {                                  \
        why_not = "cannot make the test link: " + *why;                \
        return;                                                        \
      }                                                                \
      if (auto why = own_mounts()) {                                   \
        why_not = *why;                                                \
        return;                                                        \
      }                                                                \
      GuestRig rig;                                                    \
      [&] __VA_ARGS__();                                               \
    });                                                                \
    if (cannot) GTEST_SKIP() << *cannot;                               \
    if (why_not) GTEST_SKIP() << *why_not;                             \
  } while (false)

// Without the interface field (the configuration's older form of four) the test link is
// not physical and nothing can start; with it a link serves the test link's address, a
// batch waits, is allowed and lands as a transfer from a guest; a batch the save folder no
// longer has room for is refused and stays waiting; a stop through a handle the bridge no
// longer knows fails and leaves the link serving, which the status of a re-attached
// handle shows until a stop that reaches the App ends it.
TEST(GuestNetns, GuestReceiveThroughTheLibrary) {
  IN_NAMESPACE({
    const auto& lib = rig.lib;
    kivo::async::Runtime rt(2, 1);

    // The four fields of older callers still configure; the test link does not count.
    ASSERT_TRUE(lib.configure_raw(args(std::optional<ByteBuf>(ByteBuf{rig.server.ca_der()}),
                                       std::optional<std::string>(), true, false)));
    const auto plain_events = client::ports::open();
    auto plain_keys = rig.keys();
    const Handle plain = rig.device(rig.config("plain"), *plain_keys, "plain", plain_events);
    auto refused = lib.ask<GuestLinkView>(KIVO_FN_GUEST_START, args(plain));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), KivoError::make(Code::NoLocalNetwork, "no local network"));

    // With the field: the link serves the device's address on the test link.
    ASSERT_TRUE(lib.configure(rig.server.ca_der(), true, false, std::nullopt, std::string(kLink)));
    const KivoConfig config = rig.config("guest");
    const fs::path save = config.save_dir;
    if (auto why = rig.tmpfs(save, kSaveBytes)) {
      why_not = *why;
      return;
    }
    const auto events = client::ports::open();
    auto keys = rig.keys();
    const Handle h = rig.device(config, *keys, "guest", events);
    auto started = lib.ask<GuestLinkView>(KIVO_FN_GUEST_START, args(h));
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_TRUE(started->url.starts_with(std::string("http://") + kDevice + ":")) << started->url;
    EXPECT_NE(started->url.find("/g/"), std::string::npos) << started->url;
    EXPECT_GT(started->seconds_left, 0u);
    EXPECT_LE(started->seconds_left, 900u);
    auto link = kivo::testing::GuestLink::parse(started->url);
    ASSERT_TRUE(link) << started->url;

    // A batch waits: guestWaiting on the port and the same offer in the status. The
    // label's markup is the browser's text, passed on as it came.
    kivo::testing::GuestClient browser(rt.executor(), *link, boost::asio::ip::make_address_v4(kBrowser));
    const auto bytes = kivo::testing::pattern(200'000, 3);
    kivo::testing::GuestBatch first(browser);
    kivo::testing::GuestSendOptions options;
    options.device = "<b>Sam</b> & co";
    std::vector<kivo::testing::GuestFile> files{kivo::testing::GuestFile::of("notes.bin", bytes)};
    auto sending = std::async(std::launch::async, [&] {
      return kivo::testing::run_on(rt, first.send(std::move(files), options));
    });
    auto offer = rig.waiting(events, first.id());
    ASSERT_TRUE(offer) << "no guestWaiting";
    EXPECT_EQ(*offer, (GuestOfferView{first.id().to_base64(), "<b>Sam</b> & co", kBrowser,
                                      {GuestFileView{"notes.bin", 200'000}}, 200'000}));
    auto status = lib.ask<GuestStatusView>(KIVO_FN_GUEST_STATUS, args(h));
    ASSERT_TRUE(status) << status.error().debug();
    ASSERT_TRUE(status->link);
    EXPECT_EQ(status->link->url, started->url);
    EXPECT_EQ(status->offers, std::vector<GuestOfferView>{*offer});

    // Allowed: the upload lands as an incoming transfer from a guest.
    auto allowed = lib.ask<Nothing>(KIVO_FN_GUEST_ALLOW, args(h, " " + first.id().to_base64() + "\n"));
    ASSERT_TRUE(allowed) << allowed.error().debug();
    const auto sent = sending.get();
    EXPECT_EQ(sent.outcome, kivo::testing::GuestSendResult::Outcome::Done) << kivo::testing::outcome_name(sent.outcome);
    auto saved = rig.until(events, [](const AppEvent& e) {
      return e.kind == AppEventKind::TransferUpdated && e.transfer && e.transfer->status.phase == app::Phase::Saved;
    });
    ASSERT_TRUE(saved) << "never saved";
    EXPECT_TRUE(saved->transfer->from_guest);
    EXPECT_EQ(saved->transfer->direction, app::TransferDirection::Incoming);
    EXPECT_EQ(saved->transfer->total_bytes, 200'000);
    EXPECT_EQ(kivo::testing::read_file(save / "notes.bin"), bytes);

    // A batch that fits when offered; the folder fills up before the answer: storageFull,
    // and the batch is still offered.
    kivo::testing::GuestBatch big(browser);
    const std::uint64_t big_size = 3 << 20;
    auto created = kivo::testing::run_on(rt, big.create(guest::api::GuestManifest{"Sam", {{"big.bin", big_size}}}));
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "no answer");
    auto big_offer = rig.waiting(events, big.id());
    ASSERT_TRUE(big_offer) << "no guestWaiting";
    kivo::testing::write_pattern_file(save / "filler.bin", 2 << 20);
    auto full = lib.ask<Nothing>(KIVO_FN_GUEST_ALLOW, args(h, big.id().to_base64()));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), KivoError::make(Code::StorageFull, "not enough free space"));
    status = lib.ask<GuestStatusView>(KIVO_FN_GUEST_STATUS, args(h));
    ASSERT_TRUE(status) << status.error().debug();
    EXPECT_EQ(status->offers, std::vector<GuestOfferView>{*big_offer});

    // A stop the bridge refuses reaches nothing: the link still answers the browser.
    ASSERT_TRUE(lib.entries().handle_release(h.id));
    std::erase(rig.started, h);
    auto stale = lib.ask<Nothing>(KIVO_FN_GUEST_STOP, args(h));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), KivoError::make(Code::InvalidArgument, "bad call: unknown handle"));
    auto info = kivo::testing::run_on(rt, browser.get("info"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200u);

    // Re-attached, the status shows the open link and its offer; a stop that reaches the
    // App ends it.
    auto again = rig.start(config, *keys);
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_TRUE(rig.info(*again).reattached);
    status = lib.ask<GuestStatusView>(KIVO_FN_GUEST_STATUS, args(*again));
    ASSERT_TRUE(status) << status.error().debug();
    ASSERT_TRUE(status->link);
    EXPECT_EQ(status->link->url, started->url);
    EXPECT_EQ(status->offers, std::vector<GuestOfferView>{*big_offer});
    ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_GUEST_STOP, args(*again)));
    status = lib.ask<GuestStatusView>(KIVO_FN_GUEST_STATUS, args(*again));
    ASSERT_TRUE(status) << status.error().debug();
    EXPECT_EQ(*status, GuestStatusView{});
    browser.close();
    info = kivo::testing::run_on(rt, browser.get("info"));
    EXPECT_FALSE(info && info->status == 200) << "the link still answers after the stop";

    client::ports::close(events);
    client::ports::close(plain_events);
  });
}

}  // namespace guest_netns
}  // namespace kivo::ffi::test
