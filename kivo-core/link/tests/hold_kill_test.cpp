// A sender parking a file on the account server through the link's hold client, killed
// with SIGKILL once the server holds the header and 3 of the file's 10 chunks, and started
// again on the same store and keys: it asks the server once for the hold's state, makes no
// new hold, does not send the header again, sends exactly the 7 missing chunks and
// completes. The sender runs as this test binary in a child process (the SenderChild
// test, which only runs when the parent passes it its settings).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "account_support.hpp"
#include "kivo-core/engine/engine.hpp"
#include "kivo-core/keystore/file_secret_store.hpp"
#include "kivo-core/link/directory.hpp"
#include "kivo-core/link/hold.hpp"
#include "kivo-core/store/file_store.hpp"
#include "testing/child_test.hpp"
#include "testing/engine_defaults.hpp"
#include "testing/event_log.hpp"
#include "testing/hold_routes.hpp"
#include "testing/random_bytes.hpp"
#include "testing/started_engine.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::link::test {
namespace hold_kill_test {

namespace fs = std::filesystem;
using kivo::testing::HoldRoutes;
using kivo::testing::TestDevice;

// "<folder> <server url> <slow: 0 or 1>"; the folder holds "key" (the sender's PKCS#8),
// "ca" (the server's CA), "keys" (its secret store), "link", "state" and "source".
constexpr const char* kChildSettings = "KIVO_HOLD_KILL_SENDER";
constexpr std::uint64_t kLeaf = 1u << 18;

// Device keys are drawn at random in each process: the parent writes the receiver's.
const TestDevice& receiver() {
  // Drawn once per process, so the parent's calls all see the same key and certificate. The child
  // must not call this, as it would get another device; it uses receiver_in.
  static const TestDevice d = TestDevice::make(20);
  return d;
}
DeviceKey receiver_in(const fs::path& dir) {
  const auto bytes = kivo::testing::read_file(dir / "receiver");
  DeviceKey k;
  // The length must match exactly, because the copy below writes as many bytes as the file holds
  // into a fixed-size key.
  if (bytes.size() != k.bytes.size()) throw std::runtime_error("receiver key");
  std::copy(bytes.begin(), bytes.end(), k.bytes.begin());
  return k;
}

// The link's hold client, with every chunk from the fourth on held back (slow) so that
// the parent's kill finds the upload after exactly three stored chunks.
class HoldBack final : public engine::HoldService {
 public:
  // With slow false this passes everything through unchanged, which is how the second run gets to
  // finish the upload.
  HoldBack(std::shared_ptr<engine::HoldService> inner, bool slow) : inner_(std::move(inner)), slow_(slow) {}
  std::string debug() const override { return inner_->debug(); }
  engine::PeerPresence peer_presence(const DeviceKey& d) const override { return inner_->peer_presence(d); }
  std::optional<DeviceCert> peer_cert(const DeviceKey& d) const override { return inner_->peer_cert(d); }
  std::optional<HoldSecret> hold_secret() const override { return inner_->hold_secret(); }
  // Forwarding methods hand back the inner awaitable directly; put_segment alone is a coroutine
  // here, since it may have to wait first.
  awaitable<engine::HoldResult<api::HoldStatus>> create(api::CreateHoldRequest r) override {
    return inner_->create(r);
  }
  awaitable<engine::HoldResult<api::HoldStatus>> status(HoldId h) override { return inner_->status(h); }
  awaitable<engine::HoldResult<void>> put_header(HoldId h, engine::SharedBytes b) override {
    return inner_->put_header(h, b);
  }
  awaitable<engine::HoldResult<void>> put_segment(HoldId h, std::uint64_t i, engine::SharedBytes b) override {
    // Indexes start at 0, so chunks 0, 1 and 2 pass and chunk 3 sleeps. An hour is far beyond the
    // parent's 20-second deadline, so the chunk cannot slip through before the kill.
    if (slow_ && i >= 3) co_await async::sleep_for(std::chrono::hours(1));
    co_return co_await inner_->put_segment(h, i, std::move(b));
  }
  awaitable<engine::HoldResult<api::HoldStatus>> complete(HoldId h) override { return inner_->complete(h); }
  awaitable<engine::HoldResult<void>> cancel(HoldId h) override { return inner_->cancel(h); }
  awaitable<engine::HoldResult<std::vector<api::HoldStatus>>> list(engine::HoldRole r) override {
    return inner_->list(r);
  }
  awaitable<engine::HoldResult<std::vector<std::uint8_t>>> get_header(HoldId h, std::uint64_t l) override {
    return inner_->get_header(h, l);
  }
  awaitable<engine::HoldResult<std::unique_ptr<engine::HoldBody>>> get_segment(HoldId h, std::uint64_t i,
                                                                             std::uint64_t a,
                                                                             std::uint64_t b) override {
    return inner_->get_segment(h, i, a, b);
  }
  awaitable<engine::HoldResult<void>> delivered(HoldId h, engine::SharedBytes r) override {
    return inner_->delivered(h, r);
  }

 private:
  std::shared_ptr<engine::HoldService> inner_;
  bool slow_;
};

// Parent and child open the same folder through this, one after the other: the parent fills it and
// the child reads the registered keys from it.
std::shared_ptr<SecretStore> secrets_in(const fs::path& dir) {
  auto s = FileSecretStore::open(dir);
  if (!s) throw std::runtime_error(s.error().text());
  return std::make_shared<FileSecretStore>(std::move(*s));
}

class HoldKillTest : public kivo::testing::RuntimeFixture {
 protected:
  template <class T>
  T run(awaitable<T> a) {
    // Runs the coroutine on the fixture's runtime and gives its result to the test thread, so the
    // test body can stay sequential.
    return kivo::testing::run_on(rt, std::move(a));
  }
};

// The sending side: sends the source on its first run; ends once the send shows Held.
TEST_F(HoldKillTest, SenderChild) {
  const char* settings = std::getenv(kChildSettings);
  // In an ordinary run of the binary the variable is unset and this test skips; it does its work
  // only when KilledSenderResumes starts it.
  if (settings == nullptr) GTEST_SKIP() << "runs only as the sender of HoldKillTest.KilledSenderResumes";
  // The values are split at whitespace, so the folder path must not contain any.
  std::istringstream in(settings);
  std::string folder, url;
  int slow = 0;
  in >> folder >> url >> slow;
  const fs::path dir(folder);
  auto signer = SoftwareDeviceSigner::from_pkcs8(kivo::testing::read_file(dir / "key"));
  ASSERT_TRUE(signer);
  auto keys = KeyStore::open(secrets_in(dir / "keys"), std::make_shared<SoftwareDeviceSigner>(std::move(*signer)));
  ASSERT_TRUE(keys);
  // Taken now because keys is moved into the link further down. It is present because the parent
  // finished the registration in this same store.
  auto identity = keys->identity();
  ASSERT_TRUE(identity);

  LinkConfig c;
  c.server_url = url;
  c.link_dir = dir / "link";
  // The test server's certificate comes from its own CA, so that CA is given as the root to check
  // it against.
  c.tls_roots = TlsRoots::custom({kivo::testing::read_file(dir / "ca")});
  c.client = quick_options();
  auto opened = ServerLink::open(std::move(c), std::move(*keys), engine::Executors::of(rt));
  ASSERT_TRUE(opened) << opened.error().text();
  // The engine sees just the outer HoldBack; the real client beneath it sends the requests, so
  // what the server counts is genuine link traffic.
  auto hold = std::make_shared<HoldBack>(std::make_shared<LinkHold>(link_shared(opened->link)), slow != 0);

  const auto to = receiver_in(dir);
  // The certificate comes from the contacts file that the parent wrote into the link folder. The
  // engine's fake contact below is filled from it, so both sides agree on transport key and
  // generation.
  const auto pinned = hold->peer_cert(to);
  ASSERT_TRUE(pinned) << "the receiver is pinned";
  auto contacts = std::make_shared<kivo::testing::FakeContacts>();
  kivo::testing::FakeContacts::Contact contact;
  contact.device = to;
  contact.transport = pinned->transport_key;
  contact.generation = pinned->generation;
  contacts->add(std::move(contact));
  // Built only to lend its contacts, addresses, binding and timing to ec, which carries the
  // sender's real identity from the key store.
  auto config = kivo::testing::loopback_config(TestDevice::make(1), contacts);
  auto ec = kivo::testing::test_config(std::move(*identity));
  ec.seams.contacts = config.seams.contacts;
  ec.seams.addresses = config.seams.addresses;
  ec.test.binding = config.test.binding;
  ec.test.timing = config.test.timing;
  ec.device.save_dir = dir / "save";
  // This folder outlives the killed process. The second run has no other source for the transfer,
  // its hold and its progress.
  ec.seams.store = std::make_shared<store::FileStore>(dir / "state");
  ec.seams.hold_service = hold;
  ec.limits.hold_limits.hold_after = std::chrono::milliseconds(0);  // no presence from the link here
  // Start and maximum are both 1, so one chunk is in flight at a time and the upload stops at the
  // held-back fourth chunk with nothing queued past it.
  ec.limits.hold_limits.upload_window_start = 1;
  ec.limits.hold_limits.upload_window_max = 1;
  auto started = kivo::testing::start_engine(rt, std::move(ec));
  ASSERT_TRUE(started) << started.error().text();
  auto events = std::make_shared<kivo::testing::EventLog>();
  async::spawn(rt.executor(), kivo::testing::pump(std::move(started->events), events));
  // The marker file makes the second run skip the send. Its Held state must then come from the
  // transfer resumed out of the store, not from a new one.
  if (!fs::exists(dir / "sent")) {
    std::vector<fs::path> paths{dir / "source"};
    std::vector<std::optional<std::string>> names(1);
    auto id = run(started->engine.send_album(to, paths, names, std::nullopt, std::nullopt));
    ASSERT_TRUE(id);
    kivo::testing::write_file(dir / "sent", "1");
  }
  // The id is not compared, since this engine has a single transfer. The slow run does not get
  // past this wait: its upload cannot complete before the kill.
  run(kivo::testing::eventually([&] {
    for (const auto& e : events->all()) {
      const auto* s = std::get_if<engine::TransferEvent::State>(&e.value);
      if (s && s->state.kind == engine::StateKind::Held) return true;
    }
    return false;
  }));
  // The engine goes first because its hold service works through the link.
  run(engine::Engine::shutdown(std::move(started->engine)));
  run(opened->link.shutdown());
}

pid_t spawn_sender(const std::string& settings) {
  return kivo::testing::spawn_test_child("HoldKillTest.SenderChild", kChildSettings, settings);
}

TEST_F(HoldKillTest, KilledSenderResumes) {
  // The child inherits the variable, so without this guard it could start a further child if it
  // ever ran this test.
  if (std::getenv(kChildSettings) != nullptr) GTEST_SKIP() << "the sender child runs only its own test";
  kivo::testing::TempDir base;
  const fs::path dir = base.path();
  kivo::testing::AccountServer server;
  kivo::testing::AccountModel accounts(server);

  // The sender's keys, registered on both sides; its signer for the child.
  auto signer = SoftwareDeviceSigner::generate();
  ASSERT_TRUE(signer);
  kivo::testing::write_file(dir / "key", signer->pkcs8().span());
  kivo::testing::write_file(dir / "ca", server.ca_der());
  kivo::testing::write_file(dir / "receiver", receiver().device_key().span());
  DeviceCert cert;
  {
    // A second signer from the same key, because the key store takes ownership of one while
    // certify still needs the other. The surrounding block also drops this key store before a
    // child opens the folder.
    auto own = SoftwareDeviceSigner::from_pkcs8(signer->pkcs8().span());
    ASSERT_TRUE(own);
    auto keys = KeyStore::open(secrets_in(dir / "keys"), std::make_shared<SoftwareDeviceSigner>(std::move(*own)));
    ASSERT_TRUE(keys);
    auto secrets = *keys->current_secrets();
    // The certificate is made over the secrets this store already holds, so the identity the child
    // later reads from the store matches what the server knows.
    cert = LocalIdentity::certify(*signer, secrets.transport, secrets.hold, 1, static_cast<std::int64_t>(std::time(nullptr)))
               ->cert();
    // The same certificate goes into the child's key store and the server's accounts; if they
    // differed, the child's device would not be the registered one.
    ASSERT_TRUE(keys->finish_registration(user("red_kite"), cert));
    accounts.add_account(user("red_kite"), cert);
  }
  // Needs the sender's device key, so it can be set up only after the certificate exists.
  HoldRoutes routes(server, cert.device_key);
  // The receiver is a pinned, connected contact of the link.
  {
    fs::create_directories(dir / "link");
    DirState d;
    StoredContact r;
    r.username = user("blue_fox");
    r.device_key = receiver().device_key();
    r.cert = receiver().cert();
    r.since = 50;
    r.connected = true;
    d.put(r);
    // Written where the child's link_dir points, before any child starts, so that its peer_cert
    // lookup finds the receiver.
    PinFile file(dir / "link" / "contacts.cbor", rt.blocking_executor());
    ASSERT_TRUE(run(file.write(d)));
  }
  // Created once by the parent; both child runs then open the same layout, which is what carries
  // the transfer over.
  ASSERT_TRUE(store::create_state_layout(dir / "state"));
  // 10 * 16 * 262144 is 41943040 bytes. At 16 leaves a chunk this divides evenly, so there is no
  // short last chunk.
  kivo::testing::write_random_file(dir / "source", 10 * 16 * kLeaf, 7);  // ten chunks

  const auto settings = [&](int slow) {
    std::ostringstream s;
    s << dir.string() << ' ' << server.https_url() << ' ' << slow;
    return s.str();
  };
  auto child = spawn_sender(settings(1));
  ASSERT_GT(child, 0);
  std::optional<HoldId> hold;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      // On a timeout the child is already killed, and the requests the server did get are listed
      // to show how far the upload came.
      for (const auto& r : server.requests()) ADD_FAILURE() << r.method << " " << r.target;
      FAIL() << "the upload did not reach 3 chunks";
    }
    const auto all = routes.holds();
    if (!all.empty()) {
      const auto st = routes.status_of(all[0]);
      // Testing for exactly 3 is enough even if a poll comes late, because the count cannot pass 3
      // while the fourth chunk sleeps.
      if (st && st->header_uploaded && st->uploaded.count() == 3) {
        hold = all[0];
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Proves that the kill ended the child. One that had exited by itself, for instance after a
  // failed assertion, would not be the interrupted sender this test is about.
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::string base_path = "/v1/holds/" + hold->to_base64();
  // The baselines are read once the child has been reaped, so it can send no further request
  // between these counts and the second run.
  const auto creates = server.count("POST", "/v1/holds");
  const auto headers = server.count("PUT", base_path + "/header");
  ASSERT_EQ(creates, 1u);
  ASSERT_EQ(headers, 1u);
  std::vector<std::size_t> chunk_puts(10);
  // Kept per chunk so that the second run's uploads can be told apart from the first's; a total
  // would not show which chunks were sent again.
  for (std::size_t i = 0; i < 10; ++i) chunk_puts[i] = server.count("PUT", base_path + "/chunks/" + std::to_string(i));
  const auto statuses = server.count("GET", base_path);

  child = spawn_sender(settings(0));
  ASSERT_GT(child, 0);
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 0 means the child's own assertions held, including that its send reached Held.
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(server.count("GET", base_path), statuses + 1) << "one status call";
  EXPECT_EQ(server.count("POST", "/v1/holds"), creates) << "no new hold";
  EXPECT_EQ(server.count("PUT", base_path + "/header"), headers) << "no header again";
  for (std::size_t i = 0; i < 10; ++i) {
    const auto now = server.count("PUT", base_path + "/chunks/" + std::to_string(i));
    // Compares before and after for each chunk: chunk 2 was put once and stays at 1, a difference
    // of 0, while chunk 3 never left the first child and goes from 0 to 1.
    EXPECT_EQ(now - chunk_puts[i], i < 3 ? 0u : 1u) << "chunk " << i;
  }
  // An absolute count, not a difference: the first run was killed with chunks outstanding and must
  // not have completed the hold.
  EXPECT_EQ(server.count("POST", base_path + "/complete"), 1u);
  const auto st = routes.status_of(*hold);
  ASSERT_TRUE(st);
  // Ready and not Delivered, since no receiver runs in this test.
  EXPECT_EQ(st->state, api::HoldState::Ready);
}

}  // namespace hold_kill_test
}  // namespace kivo::link::test
