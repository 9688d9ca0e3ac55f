#pragma once
// Accounts on one local account server, each a device with its own key store, link
// directory, link and engine recorder, registered with the server's account model; and a
// counter of the pins files written.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <functional>
#include <vector>

#include "account_support.hpp"
#include "kivo-core/util/private_file.hpp"
#include "testing/engine_recorder.hpp"

namespace kivo::link::test {

using kivo::testing::EngineCall;
using kivo::testing::EngineRecorder;

// Polls f until it holds (false after the limit).
inline bool until(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One account's device and its link.
struct Person {
  Person(Username n, std::filesystem::path d, std::shared_ptr<const WallClock> clock)
      : name(std::move(n)),
        dir(std::move(d)),
        keys(*KeyStore::open(std::make_shared<MemorySecretStore>(), signer, std::move(clock))) {}

  Username name;
  std::filesystem::path dir;  // its link directory
  std::shared_ptr<ScriptedSigner> signer = new_signer();
  KeyStore keys;
  DeviceCert cert;  // registered
  std::shared_ptr<EngineRecorder> engine = std::make_shared<EngineRecorder>();
  std::unique_ptr<ServerLink> link;
  std::unique_ptr<async::Receiver<LinkEvent>> events;

  Shared& shared() { return *link_shared(*link); }
  DeviceKey device_key() const { return cert.device_key; }
  std::vector<LinkEvent> drain() {
    std::vector<LinkEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // The pins file read back, as a link opening the directory would.
  std::map<Username, StoredContact> pins_on_disk() const { return load_pins(dir / kPinsFileName).contacts(); }
};

// Counts the pins files written, by link directory (the hook is process-wide).
class PinWrites {
 public:
  PinWrites()
      : hook_([this](kivo::FileStage stage, const std::filesystem::path& p) {
          if (stage == kivo::FileStage::Write && p.filename() == kPinsFileName) {
            std::lock_guard lk(mu_);
            ++writes_[p.parent_path()];
          }
          return std::error_code();
        }) {}
  std::size_t of(const Person& p) const {
    std::lock_guard lk(mu_);
    const auto it = writes_.find(p.dir);
    return it == writes_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::filesystem::path, std::size_t> writes_;
  kivo::ScopedFileFault hook_;
};

class PeopleTest : public LinkTest {
 protected:
  // The links' loops end before the runtime does: a loop parked on the link's own
  // signals would otherwise keep the link, and itself, alive past the test.
  ~PeopleTest() override {
    for (auto& p : people_) end_link(*p);
  }
  void end_link(Person& p) {
    if (!p.link) return;
    run(p.link->shutdown());
    EXPECT_TRUE(run(p.link->loops_ended(std::chrono::seconds(10)))) << "the link's loops did not end";
  }

  // A registered account with its own device and link; its engine recorder attached.
  Person& person(std::string_view username, bool registered = true) {
    auto p = std::make_unique<Person>(user(username), tmp / std::string(username) / "link", clock);
    auto secrets = *p->keys.current_secrets();
    p->cert = LocalIdentity::certify(p->signer->software(), secrets.transport, secrets.hold, 1, kNow)->cert();
    if (registered) {
      EXPECT_TRUE(p->keys.finish_registration(p->name, p->cert));
      accounts.add_account(p->name, p->cert);
    }
    open(*p);
    people_.push_back(std::move(p));
    return *people_.back();
  }
  // Opens (again) the person's link over its directory and key store.
  void open(Person& p) {
    end_link(p);
    p.link.reset();
    LinkConfig c;
    c.server_url = server.https_url();
    c.link_dir = p.dir;
    c.tls_roots = TlsRoots::custom({server.ca_der()});
    c.client = quick_options();
    c.clock = clock;
    if (configure) configure(c);
    auto opened = ServerLink::open(std::move(c), p.keys, engine::Executors::of(rt));
    if (!opened) throw std::runtime_error(opened.error().text());
    p.link = std::make_unique<ServerLink>(std::move(opened->link));
    p.events = std::make_unique<async::Receiver<LinkEvent>>(std::move(opened->events));
    p.shared().put_engine(p.engine);
  }
  // Makes the two contacts on the server and on both devices; events and calls cleared.
  void befriend(Person& a, Person& b) {
    ASSERT_TRUE(run(a.link->add_contact(b.name.text())));
    auto back = run(b.link->add_contact(a.name.text()));
    ASSERT_TRUE(back && *back) << (back ? "waiting" : back.error().text());
    ASSERT_TRUE(run(a.link->refresh_contacts()));
    for (Person* p : {&a, &b}) {
      p->drain();
      p->engine->take();
    }
  }
  // Another device: a new device key and certificate over new secrets.
  static DeviceCert other_device_cert(std::uint32_t generation = 1) {
    auto s = *SoftwareDeviceSigner::generate();
    auto secrets = *new_secrets();
    return LocalIdentity::certify(s, secrets.transport, secrets.hold, generation, kNow)->cert();
  }
  // The person's device key over new secrets, with the generation given.
  static DeviceCert rotated_cert(const Person& p, std::uint32_t generation) {
    auto secrets = *new_secrets();
    return LocalIdentity::certify(p.signer->software(), secrets.transport, secrets.hold, generation, kNow)->cert();
  }

  // Changes the configuration of the links opened after it is set.
  std::function<void(LinkConfig&)> configure;
  kivo::testing::TempDir tmp;
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(kNow);
  AccountModel accounts{server, AccountModel::Options{clock, 3600, 300, api::AccountStatus::Approved}};

 private:
  std::vector<std::unique_ptr<Person>> people_;
};

}  // namespace kivo::link::test
