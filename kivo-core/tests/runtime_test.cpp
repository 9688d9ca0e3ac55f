#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/io_thread.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/task.hpp"
#include "testing/async_support.hpp"
#include "testing/child_test.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace runtime_test {

using testing::awaitable;
using testing::run_on;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

bool on_own_strand(const boost::asio::any_io_executor& ex) {
  auto* s = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
  return s && s->running_in_this_thread();
}

class RuntimeTest : public testing::RuntimeFixture {};

TEST_F(RuntimeTest, BlockingRunsOnThePoolAndResumesOnTheCallersExecutor) {
  run_on(rt, [](async::Runtime& r) -> awaitable<void> {
    EXPECT_EQ(thread_name(), "kivo-engine");
    auto ex = co_await boost::asio::this_coro::executor;
    auto v = co_await r.blocking([] { return thread_name(); });
    EXPECT_EQ(v, "kivo-blocking");
    EXPECT_EQ(thread_name(), "kivo-engine");
    EXPECT_TRUE(on_own_strand(ex));

    auto none = co_await r.blocking([] {});
    EXPECT_TRUE(none.has_value());
  }(rt));
}

TEST_F(RuntimeTest, BlockingTurnsExceptionsIntoErrors) {
  struct Case {
    const char* name;
    std::function<int()> fn;
    IoResult<int> want;
  };
  const Case cases[] = {
      {"value", [] { return 42; }, 42},
      {"std exception", []() -> int { throw std::runtime_error("disk on fire"); },
       std::unexpected(IoError::make(IoKind::Other, "disk on fire"))},
      {"other exception", []() -> int { throw 7; }, std::unexpected(IoError::make(IoKind::Other, "unknown failure"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_on(rt, rt.blocking(c.fn)), c.want);
  }
}

// A job the caller stops waiting for before it starts never runs; one that has started
// holds its caller until it returns, so it may use the caller's data.
TEST(Blocking, CancellationBeforeAndDuringTheJob) {
  // One worker, so the watcher's win is settled before the job's completion can run; one
  // pool thread: jobs run one at a time, in order.
  async::Runtime rt(1, 1);
  run_on(rt, [](async::Runtime& r) -> awaitable<void> {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> observed{false};
    // The job is let go only once the watcher has seen it start, so the watcher wins.
    std::thread releaser([&] {
      while (!observed) std::this_thread::yield();
      release = true;
    });
    int caller_data = 0;
    auto running = r.blocking([&] {
      started = true;
      while (!release) std::this_thread::yield();
      caller_data = 1;
    });
    auto once_started = [&]() -> awaitable<void> {
      while (!started) co_await testing::yield();
      observed = true;
    };
    auto got = co_await async::first_of(std::move(running), once_started());
    releaser.join();
    EXPECT_EQ(got.index(), 1u);
    EXPECT_EQ(caller_data, 1) << "first_of returned before the running job did";

    started = false;
    release = false;
    async::Notify busy_done;
    auto ex = co_await boost::asio::this_coro::executor;
    async::spawn(ex, [](async::Runtime& rr, std::atomic<bool>& s,
                                                               std::atomic<bool>& rel, async::Notify& d) -> awaitable<void> {
      co_await rr.blocking([&] {
        s = true;
        while (!rel) std::this_thread::yield();
      });
      d.notify_one();
    }(r, started, release, busy_done));
    while (!started) co_await testing::yield();
    std::atomic<bool> queued_ran{false};
    auto queued = r.blocking([&] { queued_ran = true; });
    auto r2 = co_await async::first_of(std::move(queued), testing::yield());
    EXPECT_EQ(r2.index(), 1u);
    release = true;
    co_await busy_done.wait();
    co_await r.blocking([] {});  // the pool thread has passed the cancelled job
    EXPECT_FALSE(queued_ran);
  }(rt));
}

TEST(RuntimeTeardown, FreesTasksStillWaiting) {
  auto outside = std::make_shared<async::Notify>();
  auto mark = std::make_shared<int>(0);
  std::weak_ptr<int> watch = mark;
  auto [tx, rx] = async::channel<int>();
  {
    async::Runtime rt(2, 1);
    auto [ready_tx, ready_rx] = async::channel<int>();
    // One task waits on a notification it owns itself, one on one that outlives the
    // runtime, one on a channel.
    async::spawn(rt.executor(), [](std::shared_ptr<int>, async::Sender<int> ready) -> awaitable<void> {
      async::Notify own;
      ready.send(0);
      co_await own.wait();
    }(mark, ready_tx));
    async::spawn(rt.executor(),
                 [](std::shared_ptr<int>, async::Sender<int> ready, std::shared_ptr<async::Notify> n) -> awaitable<void> {
                   ready.send(0);
                   co_await n->wait();
                 }(mark, ready_tx, outside));
    async::spawn(rt.executor(), [](std::shared_ptr<int>, async::Sender<int> ready, async::Receiver<int> in) -> awaitable<void> {
      ready.send(0);
      co_await in.recv();
    }(mark, ready_tx, std::move(rx)));
    mark.reset();
    run_on(rt, [](async::Receiver<int>& in) -> awaitable<void> {
      for (int i = 0; i < 3; ++i) co_await in.recv();
    }(ready_rx));
    rt.stop();  // each task reaches its wait before its worker stops
  }
  EXPECT_TRUE(watch.expired()) << "a waiting task's frame outlived its runtime";
  outside->notify_one();  // the abandoned waiter is out of the queue
  EXPECT_EQ(tx.send(1), async::SendStatus::Closed) << "the abandoned receiver was not released";
}

// Work on an IoThread runs on that one named thread; its end drops what is still queued
// (an hour's timer among it) at once, and an end on the thread itself neither blocks nor
// loses the work queued behind it being dropped.
TEST(IoThreadTest, RunsOnItsThreadAndItsEndDropsWhatIsQueued) {
  auto mark = std::make_shared<int>(0);
  std::weak_ptr<int> watch = mark;
  {
    async::IoThread io("kivo-test-io");
    std::promise<std::string> name;
    boost::asio::post(io.executor(), [&] { name.set_value(thread_name()); });
    EXPECT_EQ(name.get_future().get(), "kivo-test-io");
    auto timer = std::make_shared<boost::asio::steady_timer>(io.executor(), std::chrono::hours(1));
    timer->async_wait([timer, m = mark](const boost::system::error_code&) {});
    mark.reset();
    EXPECT_FALSE(io.running_here());
  }
  EXPECT_TRUE(watch.expired()) << "a queued handler outlived its thread";

  auto io = std::make_shared<std::unique_ptr<async::IoThread>>(std::make_unique<async::IoThread>("kivo-test-io"));
  auto later = std::make_shared<int>(0);
  std::weak_ptr<int> later_watch = later;
  std::promise<void> ended;
  boost::asio::post((*io)->executor(), [io, &ended, l = std::move(later)]() mutable {
    boost::asio::post((*io)->executor(), [l = std::move(l)] {});  // queued behind: dropped
    EXPECT_TRUE((*io)->running_here());
    io->reset();
    ended.set_value();
  });
  io.reset();
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (int i = 0; i < 1000 && !later_watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(later_watch.expired()) << "the detached thread kept what was queued on it";
}

constexpr const char* kExitChild = "KIVO_IO_THREAD_EXIT";

// Set by the child's exit handler; never destroyed, as its thread waits on it during the exit.
std::promise<void>& exit_began() {
  static auto* p = new std::promise<void>;
  return *p;
}

// The child: its thread is still at work when the process's exit begins (it works until
// an exit handler registered after the thread's wait says so); what that thread drops
// when it ends writes the file.
TEST(IoThreadTest, ExitChild) {
  const char* marker = std::getenv(kExitChild);
  if (marker == nullptr) GTEST_SKIP() << "runs only as the child of IoThreadTest.TheExitWaitsForAThreadStillAtWork";
  struct Mark {
    std::string path;
    ~Mark() { std::ofstream(path) << "ended"; }
  };
  auto io = std::make_shared<std::unique_ptr<async::IoThread>>(std::make_unique<async::IoThread>("kivo-test-io"));
  // Registered after the thread's own, so it runs before the exit waits for the thread.
  ASSERT_EQ(std::atexit([] { exit_began().set_value(); }), 0);
  boost::asio::post((*io)->executor(), [io, path = std::string(marker), began = exit_began().get_future()] {
    began.wait();
    boost::asio::post((*io)->executor(), [m = std::make_shared<Mark>(Mark{path})] {});
    io->reset();
  });
}

// The process does not end under a thread that is still at work: the exit waits for it,
// and for what its end drops.
TEST(IoThreadTest, TheExitWaitsForAThreadStillAtWork) {
  if (std::getenv(kExitChild) != nullptr) GTEST_SKIP() << "the child runs only its own test";
  testing::TempDir dir;
  const std::string marker = (dir.path() / "marker").string();
  const pid_t pid = testing::spawn_test_child("IoThreadTest.ExitChild", kExitChild, marker);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the process ended before its thread";
}

}  // namespace runtime_test
}  // namespace kivo
