// The outbox and its sink over a real server link on the local account server: how the
// report call's outcomes sort (sessions, logins and rate limits included), each report of
// a transfer delivered once, a rate limit's pause ended by retry_now, and a restart with
// reports still waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/keystore/memory_secret_store.hpp"
#include "kivo-core/link/link.hpp"
#include "kivo-core/link/reports/ids.hpp"
#include "kivo-core/link/reports/link_sink.hpp"
#include "kivo-core/link/reports/report_queue.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/watch.hpp"
#include "reports_fixture.hpp"
#include "testing/account_model.hpp"
#include "testing/account_server.hpp"
#include "testing/async_support.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fixed_clock.hpp"
#include "testing/link_probe.hpp"
#include "testing/log_capture.hpp"
#include "testing/report_routes.hpp"
#include "testing/scripted_signer.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::reports::test {
namespace outbox_link_test {

using namespace std::chrono_literals;
using kivo::testing::AccountModel;
using kivo::testing::AccountServer;
using kivo::testing::Reply;
using kivo::testing::ReportRoutes;
using kivo::testing::Step;
using Code = api::ApiErrorCode;

constexpr std::int64_t kNow = 1'800'000'000;

// Polls until the condition holds (false after the limit).
bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<TransferId> ids_of(const std::vector<api::TransferReportRequest>& reports) {
  std::vector<TransferId> out;
  for (const auto& r : reports) out.push_back(r.transfer_id);
  return out;
}
std::vector<TransferId> ids_of(const Doc& d) {
  std::vector<TransferId> out;
  for (const Pending& p : d.entries) out.push_back(p.report.transfer_id);
  return out;
}

boost::asio::awaitable<void> run_then(std::shared_ptr<ReportQueue> q, async::WatchReceiver<bool> shutdown,
                                      async::SleepFor sleep, std::shared_ptr<std::promise<void>> ended) {
  co_await ReportQueue::run(std::move(q), std::move(shutdown), std::move(sleep));
  ended->set_value();
}

// Short waits of the client: retries after 100, 200 and 400 ms, a 2 s rate-limit cap.
link::ClientOptions quick_options() {
  link::ClientOptions o;
  o.initial_backoff = 100ms;
  o.max_backoff = 800ms;
  o.retry_after_cap = 2s;
  o.request_timeout = 2s;
  return o;
}

class ReportsOverLink : public testing::RuntimeFixture {
 protected:
  ReportsOverLink() {
    auto secrets = *keys.current_secrets();
    const DeviceCert cert =
        LocalIdentity::certify(signer->software(), secrets.transport, secrets.hold, 1, kNow)->cert();
    if (!keys.finish_registration(*Username::parse("blue_fox"), cert)) throw std::runtime_error("enrol");
    accounts.add_account(*Username::parse("blue_fox"), cert);
    primary = open_link(keys, "link");
    current = primary;
  }
  ~ReportsOverLink() override {
    if (running) stop();
    for (auto& l : links) testing::run_on(rt, l.shutdown());
  }

  link::ServerLink open_link(KeyStore with_keys, const char* dir, std::optional<std::string> url = {}) {
    link::LinkConfig c;
    c.server_url = url.value_or(server.https_url());
    c.link_dir = tmp / dir;
    c.tls_roots = link::TlsRoots::custom({server.ca_der()});
    c.client = quick_options();
    c.clock = clock;
    auto opened = link::ServerLink::open(std::move(c), std::move(with_keys), engine::Executors::of(rt));
    if (!opened) throw std::runtime_error(opened.error().text());
    links.push_back(opened->link);
    return opened->link;
  }

  // The sink as the application wires it: the current link, while there is one.
  std::shared_ptr<LinkSink> sink_over(std::optional<link::ServerLink>* which) {
    return std::make_shared<LinkSink>([which]() -> std::optional<ReportLink> {
      if (!*which) return std::nullopt;
      return report_link(**which);
    });
  }
  std::shared_ptr<ReportQueue> open_queue() {
    return reports::open(path.parent_path(), sink_over(&current), rt.blocking_executor(), clock);
  }

  // With `stopped`, the shutdown value is true before the loop begins.
  void start(std::shared_ptr<ReportQueue> q, bool stopped = false, async::SleepFor sleep = async::sleep_for) {
    shutdown = std::make_unique<async::Watch<bool>>(stopped);
    auto p = std::make_shared<std::promise<void>>();
    ended = p->get_future();
    async::spawn(rt.executor(), run_then(std::move(q), shutdown->subscribe(), std::move(sleep), p));
    running = true;
  }
  void stop() {
    shutdown->set(true);
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    running = false;
  }
  Doc on_disk() {
    auto d = decode_doc(testing::read_file(path));
    EXPECT_TRUE(d) << d.error().message;
    return d ? *d : Doc{};
  }
  std::size_t posts() const { return server.count("POST", testing::kReportPath); }
  std::size_t logins() const { return server.count("POST", "/v1/login"); }

  testing::TempDir tmp;
  std::filesystem::path path = tmp / "reports" / "outbox.cbor";
  AccountServer server;
  std::shared_ptr<testing::FixedClock> clock = std::make_shared<testing::FixedClock>(kNow);
  AccountModel accounts{server, AccountModel::Options{clock, 3600, 300, api::AccountStatus::Approved}};
  ReportRoutes routes{server};
  std::shared_ptr<testing::ScriptedSigner> signer =
      std::make_shared<testing::ScriptedSigner>(*SoftwareDeviceSigner::generate());
  KeyStore keys = *KeyStore::open(std::make_shared<MemorySecretStore>(), signer, clock);
  std::vector<link::ServerLink> links;
  std::optional<link::ServerLink> primary;
  std::optional<link::ServerLink> current;  // what the outbox's sink finds

  std::unique_ptr<async::Watch<bool>> shutdown;
  std::future<void> ended;
  bool running = false;
};

TEST_F(ReportsOverLink, TheReportCallsOutcomesSortAgainstTheServer) {
  const Step refuse = Step::answer(Reply::error(401, Code::Unauthorized, "no"));
  const auto answer = [](unsigned status, Code code, std::optional<std::uint32_t> after = {}) {
    return Step::answer(Reply::error(status, code, "", after));
  };
  auto unregistered = open_link(*KeyStore::open(std::make_shared<MemorySecretStore>(),
                                                std::make_shared<testing::ScriptedSigner>(
                                                    *SoftwareDeviceSigner::generate()),
                                                clock),
                                "unregistered");
  // A link with the same keys to a server that is gone.
  auto gone = std::make_unique<AccountServer>();
  const std::string gone_url = gone->https_url();
  gone.reset();
  auto unreachable = open_link(keys, "unreachable", gone_url);
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::optional<link::ServerLink> over;  // none: no link
    SinkOutcome outcome;
    std::size_t posts;   // report requests made
    std::size_t logins;  // login requests made
  };
  const std::vector<Row> rows = {
      {"success (the first login)", [] {}, primary, SinkOutcome::sent(), 1, 1},
      {"not_approved", [&] { routes.fail_reports({answer(403, Code::NotApproved)}); }, primary,
       SinkOutcome::refused(), 1, 0},
      {"429 with retry-after 120", [&] { routes.fail_reports({answer(429, Code::RateLimited, 120)}); }, primary,
       SinkOutcome::retry(120), 1, 0},
      {"rate_limited on every attempt",
       [&] { routes.fail_reports(std::vector<Step>(4, answer(429, Code::RateLimited))); }, primary,
       SinkOutcome::retry(), 4, 0},
      {"400 bad_request", [&] { routes.fail_reports({answer(400, Code::BadRequest)}); }, primary,
       SinkOutcome::refused(), 1, 0},
      {"401 twice: one new login, then refused", [&] { routes.fail_reports({refuse, refuse}); }, primary,
       SinkOutcome::refused(), 2, 1},
      {"a revoked session: one new login, then sent", [&] { accounts.revoke_sessions(); }, primary,
       SinkOutcome::sent(), 2, 1},
      {"503 on every attempt", [&] { routes.fail_reports(std::vector<Step>(4, answer(503, Code::Internal))); },
       primary, SinkOutcome::retry(), 4, 0},
      {"the server is unreachable (a session cached)", [] {}, unreachable, SinkOutcome::retry(), 0, 0},
      {"the new login is refused (DeviceRefused)",
       [&] {
         accounts.revoke_sessions();
         server.script("POST", "/v1/login", {refuse});
       },
       primary, SinkOutcome::retry(), 1, 1},
      {"the login is unreachable", [&] { ASSERT_FALSE(keys.session()); }, unreachable, SinkOutcome::retry(), 0, 0},
      {"no link", [] {}, std::nullopt, SinkOutcome::retry(), 0, 0},
      {"an unregistered key store", [] {}, unregistered, SinkOutcome::retry(), 0, 0},
  };
  std::uint32_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    server.clear_records();
    row.arrange();
    std::optional<link::ServerLink> over = row.over;
    auto sink = sink_over(&over);
    const auto report = report_n(++n);
    EXPECT_EQ(testing::run_on(rt, sink->send(report)), row.outcome);
    EXPECT_EQ(posts(), row.posts);
    EXPECT_EQ(logins(), row.logins);
    EXPECT_EQ(server.scripted_left(), 0u);
    if (row.over == std::nullopt || testing::link_shared(*row.over) != testing::link_shared(*primary)) {
      EXPECT_TRUE(server.requests().empty()) << "no call is made";
    }
  }
  EXPECT_EQ(ids_of(routes.reports()), (std::vector{id_n(1), id_n(7)})) << "only the rows that were sent";
}

TEST_F(ReportsOverLink, EachFileOfATransferIsReportedOnce) {
  TransferId transfer;
  transfer.bytes.fill(0x71);
  std::vector<api::TransferReportRequest> files = {report_n(1), report_n(2)};
  files[0].transfer_id = file_transfer_id(transfer, 0);
  files[1].transfer_id = file_transfer_id(transfer, 1);

  auto queue = open_queue();
  start(queue);
  queue->submit(files);
  ASSERT_TRUE(routes.wait_reports(2));
  // Submitted again, they are known; the marker behind them shows they were ingested.
  queue->submit(files);
  queue->submit({report_n(3)});
  ASSERT_TRUE(routes.wait_reports(3));
  stop();

  EXPECT_EQ(ids_of(routes.reports()), (std::vector{files[0].transfer_id, files[1].transfer_id, id_n(3)}));
  EXPECT_EQ(routes.reports()[0], files[0]);
  EXPECT_EQ(posts(), 3u);
  EXPECT_EQ(logins(), 1u);
  const Doc written = on_disk();
  EXPECT_TRUE(written.entries.empty());
  EXPECT_EQ(written.seen, (std::vector{files[0].transfer_id, files[1].transfer_id, id_n(3)}));
}

TEST_F(ReportsOverLink, ARateLimitPausesTheOutboxUntilRetryNowThenTheBacklogDrainsPaced) {
  routes.fail_reports({Step::answer(Reply::error(429, Code::RateLimited, "slow down", 120))});
  auto queue = open_queue();
  testing::FakeClock steady;  // the loop's waits
  // Waits until the loop sleeps, for `d` from now, and for nothing else.
  const auto sleeping_for = [&](std::chrono::steady_clock::duration d) {
    return until([&] { return steady.sleeps() == std::vector{steady.now() + d}; });
  };
  start(queue, false, steady.sleep_for_fn());
  queue->submit(reports_range(1, 4));
  ASSERT_TRUE(until([&] { return queue->paused_until() != 0; }));
  EXPECT_EQ(queue->paused_until(), kNow + 120);
  const Doc paused = queue->document();
  EXPECT_EQ(paused.entries.at(0).attempts, 1u);
  EXPECT_EQ(paused.entries.at(0).next_at, kNow + 120);
  ASSERT_TRUE(sleeping_for(120s)) << "the loop sleeps out the pause";
  EXPECT_EQ(posts(), 1u) << "the whole outbox waits";

  // The backlog drains paced: one send, then the pacing wait before the next. (The pass
  // that the submit's wake-up may still start finds the outbox paused and sends nothing;
  // a retry_now during it starts the next pass at once.)
  queue->retry_now();
  while (posts() < 4) {
    ASSERT_TRUE(until([&] { return posts() == 4 || steady.sleeps() == std::vector{steady.now() + kPacing}; }));
    if (posts() == 4) break;
    const auto sent = posts();
    steady.advance(kPacing);
    ASSERT_TRUE(until([&] { return posts() == sent + 1; })) << "one send per pacing wait";
  }
  ASSERT_TRUE(routes.wait_reports(3));
  stop();
  EXPECT_EQ(ids_of(routes.reports()), (std::vector{id_n(1), id_n(2), id_n(3)}));
  EXPECT_EQ(posts(), 4u);
  EXPECT_TRUE(on_disk().entries.empty());
}

TEST_F(ReportsOverLink, ReportsStillWaitingSurviveARestart) {
  // Shut down before the loop's first pass: nothing goes out, the last flush writes them.
  {
    auto queue = open_queue();
    queue->submit(reports_range(1, 3));
    start(queue, true);
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    running = false;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(ids_of(on_disk()), (std::vector{id_n(1), id_n(2)}));

  // The next run: the device is refused at login, so the first report is postponed and
  // the outbox pauses.
  server.script("POST", "/v1/login", {Step::answer(Reply::error(401, Code::Unauthorized, "refused"))});
  {
    auto queue = open_queue();
    start(queue);
    ASSERT_TRUE(until([&] { return queue->paused_until() != 0; }));
    stop();
  }
  EXPECT_EQ(posts(), 0u);
  const Doc stored = on_disk();
  ASSERT_EQ(ids_of(stored), (std::vector{id_n(1), id_n(2)}));
  EXPECT_EQ(stored.entries[0].attempts, 1u);
  EXPECT_EQ(stored.entries[0].next_at, kNow + 30);
  EXPECT_EQ(stored.entries[1].attempts, 0u);

  // After the wait, a restart sends both at once (the pause was not kept), and the ids
  // it remembers still keep a repeat out.
  clock->set(kNow + 31);
  auto queue = open_queue();
  EXPECT_EQ(queue->document(), stored);
  start(queue);
  ASSERT_TRUE(routes.wait_reports(2));
  queue->submit({report_n(1), report_n(3)});
  ASSERT_TRUE(routes.wait_reports(3));
  stop();
  EXPECT_EQ(ids_of(routes.reports()), (std::vector{id_n(1), id_n(2), id_n(3)}));
  EXPECT_TRUE(on_disk().entries.empty());
}

TEST_F(ReportsOverLink, AFlushDuringASlowReportCallWaitsForItsStep) {
  routes.fail_reports({Step::route([](Reply& r) { r.delay = 400ms; })});
  auto queue = open_queue();
  queue->submit({report_n(1)});
  start(queue);
  ASSERT_TRUE(until([&] { return posts() == 1; }));

  queue->submit({report_n(2)});
  testing::run_on(rt, queue->flush(kNow));
  // The flush waited for the step under way: the file it leaves has report 1 delivered
  // and report 2 taken in.
  const Doc written = on_disk();
  EXPECT_EQ(written.seen, (std::vector{id_n(1), id_n(2)}));
  for (const Pending& p : written.entries) EXPECT_NE(p.report.transfer_id, id_n(1));
  EXPECT_EQ(ids_of(routes.reports()).front(), id_n(1));
  stop();
}

}  // namespace outbox_link_test
}  // namespace kivo::reports::test
