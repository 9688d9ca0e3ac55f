#pragma once
// A link opened against the local account server with its account model: a key store
// over memory whose device key signs through a scripted signer, a wall clock the test
// sets (shared by the link and the server), and helpers to enrol the device, make a
// pending rotation and read the events.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/keystore/memory_secret_store.hpp"
#include "kivo-core/link/link.hpp"
#include "link_test_support.hpp"
#include "testing/account_model.hpp"
#include "testing/fixed_clock.hpp"
#include "testing/link_probe.hpp"
#include "testing/scripted_signer.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::link::test {

using kivo::testing::AccountModel;
using kivo::testing::FixedClock;
using kivo::testing::link_shared;
using kivo::testing::ScriptedSigner;

inline constexpr std::int64_t kNow = 1'800'000'000;

inline Username user(std::string_view text) { return *Username::parse(text); }

inline std::shared_ptr<ScriptedSigner> new_signer() {
  return std::make_shared<ScriptedSigner>(*SoftwareDeviceSigner::generate());
}

class AccountTest : public LinkTest {
 protected:
  AccountTest() {
    LinkConfig c;
    c.server_url = server.https_url();
    c.link_dir = tmp / "link";
    c.tls_roots = TlsRoots::custom({server.ca_der()});
    c.client = quick_options();
    c.clock = clock;
    c.seams.retry_sleep = retry_waits.fn();  // the client's retries go on at once
    auto opened = ServerLink::open(std::move(c), keys, engine::Executors::of(rt));
    if (!opened) throw std::runtime_error(opened.error().text());
    link = std::make_unique<ServerLink>(std::move(opened->link));
    events = std::make_unique<async::Receiver<LinkEvent>>(std::move(opened->events));
  }
  ~AccountTest() override {
    if (link) run(link->shutdown());
  }

  Shared& shared() { return *link_shared(*link); }

  // A certificate of this device over its current secrets, as a registration makes it.
  DeviceCert current_cert(std::uint32_t generation = 1) const {
    auto secrets = *keys.current_secrets();
    return LocalIdentity::certify(signer->software(), secrets.transport, secrets.hold, generation, kNow)->cert();
  }
  // Registers the device as `name` on both sides without the registration calls.
  void enrol(const Username& name) {
    enrolled = current_cert();
    ASSERT_TRUE(keys.finish_registration(name, *enrolled));
    accounts.add_account(name, *enrolled);
  }
  // A pending rotation over fresh secrets with the next generation; its certificate.
  DeviceCert make_rotation() {
    auto fresh = *new_secrets();
    const auto gen = keys.cert()->generation + 1;
    const DeviceCert cert = LocalIdentity::certify(signer->software(), fresh.transport, fresh.hold, gen, kNow)->cert();
    EXPECT_TRUE(keys.save_pending(fresh.transport, fresh.hold, cert));
    return cert;
  }

  std::vector<LinkEvent> drain() {
    std::vector<LinkEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::size_t calls(std::string_view method, std::string_view path) const { return server.count(method, path); }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(a), boost::asio::use_future);
  }

  kivo::testing::TempDir tmp;
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(kNow);
  AccountModel accounts{server, AccountModel::Options{clock, 3600, 300, api::AccountStatus::Approved}};
  std::shared_ptr<ScriptedSigner> signer = new_signer();
  KeyStore keys = *KeyStore::open(std::make_shared<MemorySecretStore>(), signer, clock);
  std::optional<DeviceCert> enrolled;  // the certificate enrol() registered
  RecordedWaits retry_waits;           // the link client's retry waits
  std::unique_ptr<ServerLink> link;
  std::unique_ptr<async::Receiver<LinkEvent>> events;
};

}  // namespace kivo::link::test
