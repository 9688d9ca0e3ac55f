// Apps through the library, registered on the local account server and contacts there,
// sending to each other over loopback: what each UI's event port shows, transfer
// control, metered waits, compression and the shutdown.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "ffi_fixture.hpp"
#include "testing/hold_routes.hpp"
#include "testing/leaf_data.hpp"
#include "testing/relay_server.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::ffi::test {
namespace ffi_e2e_test {

using app::AppEvent;
using app::AppEventKind;
using app::Phase;
using app::TransferView;
using Clock = std::chrono::steady_clock;

// One App as its UI sees it: its handle, keys and event port, and every event taken.
struct Device {
  std::string name;
  KivoConfig config;
  std::shared_ptr<client::SoftwareKeys> keys;
  Handle handle;
  std::int64_t events = 0;
  struct Seen {
    Clock::time_point at;
    AppEvent event;
  };
  std::vector<Seen> seen;
  bool ended = false;
};

class FfiE2eTest : public FfiTest {
 protected:
  // Engines reach each other through the test relay (loopback addresses are not
  // published).
  FfiE2eTest() { EXPECT_TRUE(lib.configure(server.ca_der(), true, false, relay.certificate_pem())); }
  ~FfiE2eTest() override {
    for (auto& d : devices) client::ports::close(d->events);
  }

  // Started, subscribed, registered.
  Device& device(const std::string& name, std::function<void(KivoConfig&)> edit = {}) {
    auto d = std::make_unique<Device>();
    d->name = name;
    d->config = config(name);
    d->config.relay_url = "https://" + relay.url().substr(std::string_view("wss://").size());
    if (edit) edit(d->config);
    d->keys = keys();
    auto h = start(d->config, *d->keys);
    EXPECT_TRUE(h) << h.error().debug();
    d->handle = h.value_or(Handle{});
    d->events = client::ports::open();
    EXPECT_TRUE(lib.ask<Nothing>(KIVO_FN_EVENTS, args(d->handle, wire::Port{d->events})));
    auto status = lib.ask<app::IdentityStatus>(
        KIVO_FN_REGISTER, args(d->handle, name, app::DeviceDescriptor{"linux", "", "", "", ""}));
    EXPECT_TRUE(status) << status.error().debug();
    devices.push_back(std::move(d));
    return *devices.back();
  }

  void befriend(Device& a, Device& b) {
    auto asked = lib.ask<app::AddContactResult>(KIVO_FN_ADD_CONTACT, args(a.handle, b.name));
    ASSERT_TRUE(asked) << asked.error().debug();
    auto back = lib.ask<app::AddContactResult>(KIVO_FN_ADD_CONTACT, args(b.handle, a.name));
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_TRUE(back->connected);
    ASSERT_TRUE(lib.ask<app::ContactList>(KIVO_FN_REFRESH_CONTACTS, args(a.handle)));
    // Each sees the other present before anything is sent.
    for (auto [me, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const std::string name = other->name;
      auto online = [name](const AppEvent& e) {
        if (e.kind == AppEventKind::ContactOnline && e.username == name) return true;
        if (e.kind != AppEventKind::ContactsChanged || !e.contacts) return false;
        for (const auto& c : e.contacts->contacts) {
          if (c.username == name && c.online) return true;
        }
        return false;
      };
      bool seen = false;
      for (const auto& s : me->seen) seen = seen || online(s.event);
      ASSERT_TRUE(seen || until(*me, online, 20s)) << me->name << " does not see " << name;
    }
  }

  // Takes events until one satisfies the condition; false when none came in time.
  bool until(Device& d, const std::function<bool(const AppEvent&)>& cond, std::chrono::seconds wait = 60s) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      auto m = client::ports::next_stamped(d.events, 500ms);
      if (!m) continue;
      if (m->second.size() == 1 && m->second[0] == wire::kStreamEnd) {
        d.ended = true;
        return false;
      }
      auto e = wire::decode<AppEvent>(m->second);
      EXPECT_TRUE(e) << e.error();
      if (!e) return false;
      d.seen.push_back({m->first, *e});
      if (cond(*e)) return true;
    }
    return false;
  }

  // The transfer's update whose every file has the phase.
  static std::function<bool(const AppEvent&)> all_files(std::string id, Phase phase) {
    return [id = std::move(id), phase](const AppEvent& e) {
      if (e.kind != AppEventKind::TransferUpdated || !e.transfer || e.transfer->id != id) return false;
      return e.transfer->status.phase == phase;
    };
  }
  // The first update of a transfer of the device in the direction, if any.
  static std::function<bool(const AppEvent&)> incoming(std::optional<std::string>& id) {
    return [&id](const AppEvent& e) {
      if (e.kind != AppEventKind::TransferUpdated || !e.transfer) return false;
      if (e.transfer->direction != app::TransferDirection::Incoming) return false;
      id = e.transfer->id;
      return true;
    };
  }

  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path p = tmp / "files" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

  std::expected<std::string, KivoError> send(Device& from, const Device& to, std::vector<std::string> paths) {
    return lib.ask<std::string>(KIVO_FN_SEND, args(from.handle, to.name, paths,
                                                   std::vector<std::optional<std::string>>(paths.size()),
                                                   std::optional<std::string>{}, std::optional<std::string>{}));
  }

  kivo::testing::HoldRoutes holds{server, accounts};
  kivo::testing::RelayServer relay;
  std::vector<std::unique_ptr<Device>> devices;
};

// Three files, one named as a file already in the save folder: the receiver's port shows
// them saved (the clashing one beside the old file), the sender's delivered; one
// transfer's updates come at least 100 ms apart and the last is its final view.
TEST_F(FfiE2eTest, ThreeFilesSavedAndDelivered) {
  auto& a = device("anna");
  auto& b = device("bruno");
  befriend(a, b);
  fs::create_directories(b.config.save_dir);
  std::ofstream(fs::path(b.config.save_dir) / "two.txt") << "already here";

  const auto one = file("one.bin", kivo::testing::random_leaf(3 << 20, 1));
  const auto two = file("two.txt", kivo::testing::text_leaf(40000, 2));
  const auto three = file("three.bin", kivo::testing::random_leaf(2 << 20, 3));
  auto id = send(a, b, {one, two, three});
  ASSERT_TRUE(id) << id.error().debug();

  ASSERT_TRUE(until(b, all_files(*id, Phase::Saved))) << "not saved";
  ASSERT_TRUE(until(a, all_files(*id, Phase::Delivered))) << "not delivered";
  const TransferView last = *b.seen.back().event.transfer;
  ASSERT_EQ(last.files.size(), 3u);
  for (const auto& f : last.files) {
    EXPECT_EQ(f.phase, Phase::Saved) << f.name;
    ASSERT_TRUE(f.saved_path) << f.name;
    EXPECT_TRUE(fs::exists(*f.saved_path)) << *f.saved_path;
  }
  EXPECT_NE(*last.files[1].saved_path, (fs::path(b.config.save_dir) / "two.txt").string());
  std::ifstream old(fs::path(b.config.save_dir) / "two.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "already here");

  // The receiver's updates of the transfer: spaced, and none after the final one.
  std::vector<Clock::time_point> at;
  for (const auto& s : b.seen) {
    if (s.event.kind == AppEventKind::TransferUpdated && s.event.transfer && s.event.transfer->id == *id) {
      at.push_back(s.at);
    }
  }
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 95ms) << "update " << i;
  EXPECT_FALSE(until(b, all_files(*id, Phase::Saved), 1s));
  // The views the queries give agree with the events.
  auto listed = lib.ask<std::vector<TransferView>>(KIVO_FN_TRANSFERS, args(b.handle));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status.phase, Phase::Saved);
}

// A receiver on a metered network with a prompt size of 1000 bytes holds a larger offer
// until it is unmetered; the sender cancels one such transfer and sends it again.
TEST_F(FfiE2eTest, MeteredWaitCancelAndSendAgain) {
  auto& a = device("anna");
  auto& b = device("bruno", [](KivoConfig& c) { c.metered_prompt_bytes = 1000; });
  befriend(a, b);
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_SET_METERED, args(b.handle, true)));
  const auto big = file("big.bin", kivo::testing::random_leaf(200000, 4));

  auto first = send(a, b, {big});
  ASSERT_TRUE(first) << first.error().debug();
  ASSERT_TRUE(until(b, [&](const AppEvent& e) {
    return e.kind == AppEventKind::TransferUpdated && e.transfer && e.transfer->id == *first &&
           e.transfer->status.pause == app::PauseKind::WaitingForWifi && e.transfer->status.metered_wait;
  })) << "no wait for Wi-Fi";
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_CANCEL, args(a.handle, *first)));
  ASSERT_TRUE(until(a, all_files(*first, Phase::Cancelled)));

  auto again = lib.ask<std::string>(KIVO_FN_SEND_AGAIN, args(a.handle, *first));
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_NE(*again, *first);
  ASSERT_TRUE(until(b, [&](const AppEvent& e) {
    return e.kind == AppEventKind::TransferUpdated && e.transfer && e.transfer->id == *again &&
           e.transfer->status.pause == app::PauseKind::WaitingForWifi;
  }));
  // Nothing moves until the network is unmetered.
  auto details = lib.ask<app::TransferDetails>(KIVO_FN_TRANSFER_DETAILS, args(b.handle, *again));
  ASSERT_TRUE(details) << details.error().debug();
  EXPECT_EQ(details->done_bytes, 0);
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_SET_METERED, args(b.handle, false)));
  ASSERT_TRUE(until(b, all_files(*again, Phase::Saved)));
  ASSERT_TRUE(until(a, all_files(*again, Phase::Delivered)));
}

// With compression off, a text-like file's wire bytes are its raw bytes; with it on they
// are fewer.
TEST_F(FfiE2eTest, CompressionSwitch) {
  auto& a = device("anna");
  auto& b = device("bruno");
  befriend(a, b);
  const auto text = kivo::testing::text_leaf(2 << 20, 5);
  std::map<bool, app::TransferDetails> got;
  for (bool on : {true, false}) {
    ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_SET_COMPRESSION, args(a.handle, on)));
    auto id = send(a, b, {file(on ? "on.txt" : "off.txt", text)});
    ASSERT_TRUE(id) << id.error().debug();
    ASSERT_TRUE(until(a, all_files(*id, Phase::Delivered)));
    auto d = lib.ask<app::TransferDetails>(KIVO_FN_TRANSFER_DETAILS, args(a.handle, *id));
    ASSERT_TRUE(d) << d.error().debug();
    got[on] = *d;
  }
  ASSERT_TRUE(got[false].raw_bytes && got[false].wire_bytes);
  EXPECT_EQ(*got[false].wire_bytes, *got[false].raw_bytes);
  ASSERT_TRUE(got[true].raw_bytes && got[true].wire_bytes);
  EXPECT_LT(*got[true].wire_bytes, *got[true].raw_bytes);
}

// A shutdown while a registration waits for its signature waits for it; a second
// shutdown succeeds too; then every call is shutDown, the event port has ended, the
// history is on disk, and a new start is a fresh App.
TEST_F(FfiE2eTest, ShutdownWaitsForAPendingSign) {
  auto& a = device("anna");
  auto& b = device("bruno");
  befriend(a, b);
  auto id = send(a, b, {file("x.bin", kivo::testing::random_leaf(100000, 6))});
  ASSERT_TRUE(id);
  ASSERT_TRUE(until(a, all_files(*id, Phase::Delivered)));

  auto k = keys(b.keys->signer());
  auto c = config("carla");
  auto h = start(c, *k);
  ASSERT_TRUE(h) << h.error().debug();
  k->hold_sign();
  const auto reg = lib.call_async(KIVO_FN_REGISTER, args(*h, std::string("carla"),
                                                         app::DeviceDescriptor{"linux", "", "", "", ""}));
  const auto deadline = Clock::now() + 10s;
  while (k->calls(client::SoftwareKeys::Sign) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GT(k->calls(client::SoftwareKeys::Sign), 0);
  const auto down = lib.call_async(KIVO_FN_SHUTDOWN, args(*h));
  EXPECT_FALSE(client::ports::next(down, 500ms)) << "the shutdown did not wait";
  k->release_sign();
  auto registered = client::ports::next(reg, 30s);
  ASSERT_TRUE(registered);
  auto status = client::Library::read<app::IdentityStatus>(KIVO_FN_REGISTER, *registered);
  EXPECT_TRUE(status) << status.error().debug();
  auto shut = client::ports::next(down, 30s);
  ASSERT_TRUE(shut);
  EXPECT_TRUE(client::Library::read<Nothing>(KIVO_FN_SHUTDOWN, *shut));
  client::ports::close(reg);
  client::ports::close(down);

  // The sender's App: its shutdown ends its port and leaves its history on disk.
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_SHUTDOWN, args(a.handle)));
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_SHUTDOWN, args(a.handle)));
  EXPECT_FALSE(until(a, [](const AppEvent&) { return false; }, 5s));
  EXPECT_TRUE(a.ended);
  auto after = lib.ask<std::vector<TransferView>>(KIVO_FN_TRANSFERS, args(a.handle));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, Code::ShutDown);
  EXPECT_FALSE(fs::is_empty(fs::path(a.config.data_dir) / "history"));
  auto fresh = start(a.config, *keys(a.keys->signer()));
  ASSERT_TRUE(fresh) << fresh.error().debug();
  EXPECT_FALSE(info(*fresh).reattached);
  auto listed = lib.ask<std::vector<TransferView>>(KIVO_FN_TRANSFERS, args(*fresh));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, *id);
}

// Pause and resume of a send the receiver has seen, the refusals of an id that does not
// read, and retry.
TEST_F(FfiE2eTest, PauseResumeAndRetry) {
  auto& a = device("anna");
  auto& b = device("bruno");
  befriend(a, b);
  for (int fn : {KIVO_FN_PAUSE, KIVO_FN_RESUME, KIVO_FN_RETRY, KIVO_FN_CANCEL, KIVO_FN_ACCEPT}) {
    auto r = lib.ask<Nothing>(fn, args(a.handle, std::string("not an id")));
    ASSERT_FALSE(r) << fn;
    EXPECT_EQ(r.error().code, Code::UnknownTransfer) << fn;
    EXPECT_EQ(r.error().message, "unknown transfer") << fn;
  }
  auto id = send(a, b, {file("p.bin", kivo::testing::random_leaf(8 << 20, 7))});
  ASSERT_TRUE(id) << id.error().debug();
  ASSERT_TRUE(until(b, [&](const AppEvent& e) {
    return e.kind == AppEventKind::TransferUpdated && e.transfer && e.transfer->id == *id;
  }));
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_PAUSE, args(a.handle, *id)));
  ASSERT_TRUE(until(a, [&](const AppEvent& e) {
    return e.kind == AppEventKind::TransferUpdated && e.transfer && e.transfer->id == *id &&
           e.transfer->status.pause == app::PauseKind::User;
  })) << "not paused";
  EXPECT_TRUE(lib.ask<Nothing>(KIVO_FN_RETRY, args(a.handle, " " + *id + " ")));
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_RESUME, args(a.handle, *id)));
  ASSERT_TRUE(until(b, all_files(*id, Phase::Saved)));
  ASSERT_TRUE(until(a, all_files(*id, Phase::Delivered)));
  EXPECT_TRUE(lib.ask<Nothing>(KIVO_FN_PAUSE_ALL, args(a.handle)));
  EXPECT_TRUE(lib.ask<Nothing>(KIVO_FN_RESUME_ALL, args(a.handle)));
}

// A send to a member of an album gives the album's other member an album-only copy;
// once the receiver (who waits for Wi-Fi, so the send is cancelled) has left the album,
// send again sends plainly.
TEST_F(FfiE2eTest, AlbumCopiesAndSendAgainAfterLeaving) {
  auto& a = device("anna");
  auto& b = device("bruno", [](KivoConfig& k) { k.metered_prompt_bytes = 1000; });
  auto& c = device("carla");
  befriend(a, b);
  befriend(a, c);
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_SET_METERED, args(b.handle, true)));
  auto album = lib.ask<app::AlbumView>(KIVO_FN_CREATE_ALBUM,
                                       args(a.handle, std::string("trip"), std::vector<std::string>{"bruno", "carla"}));
  ASSERT_TRUE(album) << album.error().debug();
  auto member_sees = [&](Device& d) {
    return until(d, [&](const AppEvent& e) { return e.kind == AppEventKind::AlbumUpdated && e.album && e.album->id == album->id; });
  };
  ASSERT_TRUE(member_sees(b));
  ASSERT_TRUE(member_sees(c));

  auto id = lib.ask<std::string>(KIVO_FN_SEND, args(a.handle, std::string("bruno"),
                                                    std::vector<std::string>{file("album.bin", kivo::testing::random_leaf(5000, 8))},
                                                    std::vector<std::optional<std::string>>{}, std::optional<std::string>{},
                                                    std::optional<std::string>(album->id)));
  ASSERT_TRUE(id) << id.error().debug();
  ASSERT_TRUE(until(b, [&](const AppEvent& e) {
    return e.kind == AppEventKind::TransferUpdated && e.transfer && e.transfer->id == *id &&
           e.transfer->status.pause == app::PauseKind::WaitingForWifi && e.transfer->album == album->id;
  }));
  std::optional<TransferView> copy;
  ASSERT_TRUE(until(c, [&](const AppEvent& e) {
    if (e.kind != AppEventKind::TransferUpdated || !e.transfer || e.transfer->status.phase != Phase::Saved) return false;
    copy = *e.transfer;
    return true;
  }));
  EXPECT_NE(copy->id, *id);
  EXPECT_EQ(copy->album, album->id);
  // The sender lists the copy as the album's, apart from the conversation with carla.
  ASSERT_TRUE(until(a, all_files(copy->id, Phase::Delivered)));
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_CANCEL, args(a.handle, *id)));
  ASSERT_TRUE(until(a, all_files(*id, Phase::Cancelled)));
  auto listed = lib.ask<std::vector<TransferView>>(KIVO_FN_TRANSFERS, args(a.handle));
  ASSERT_TRUE(listed);
  for (const auto& t : *listed) {
    EXPECT_EQ(t.album, album->id);
    EXPECT_EQ(t.album_only, t.id == copy->id) << codec::record_debug(t);
  }

  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_LEAVE_ALBUM, args(b.handle, album->id)));
  ASSERT_TRUE(until(a, [&](const AppEvent& e) {
    return e.kind == AppEventKind::AlbumUpdated && e.album && e.album->id == album->id &&
           std::find(e.album->members.begin(), e.album->members.end(), "bruno") == e.album->members.end();
  })) << "the owner does not see bruno leave";
  auto again = lib.ask<std::string>(KIVO_FN_SEND_AGAIN, args(a.handle, *id));
  ASSERT_TRUE(again) << again.error().debug();
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_SET_METERED, args(b.handle, false)));
  ASSERT_TRUE(until(b, all_files(*again, Phase::Saved)));
  const auto& last = b.seen.back().event.transfer;
  EXPECT_FALSE(last->album);
  EXPECT_FALSE(last->album_only);
  auto sent = lib.ask<app::TransferDetails>(KIVO_FN_TRANSFER_DETAILS, args(a.handle, *again));
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->view.album);
}

// Without an engine (not registered) the network call still answers; the push token
// table (kept for after the registration when there is none yet).
TEST_F(FfiE2eTest, NetworkChangedWithoutAnEngine) {
  auto h = start(config("dora"), *keys());
  ASSERT_TRUE(h);
  EXPECT_TRUE(lib.ask<Nothing>(KIVO_FN_NETWORK_CHANGED, args(*h)));
  struct Case {
    std::string platform, token;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"android_fcm", "token-1:abc", true},  {"fcm", "tok", false},
      {"android_fcm", "", false},            {"android_fcm", "with space", false},
      {"android_fcm", std::string(4097, 'a'), false}, {"", "", false},
  };
  for (const auto& c : cases) {
    auto r = lib.ask<Nothing>(KIVO_FN_SET_PUSH_TOKEN, args(*h, c.platform, c.token));
    EXPECT_EQ(r.has_value(), c.ok) << c.platform;
    if (!r) {
      EXPECT_EQ(r.error().code, Code::InvalidArgument);
    }
  }
}

}  // namespace ffi_e2e_test
}  // namespace kivo::ffi::test
