#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "kivo-core/util/log.hpp"
#include "kivo-proto/bytes.hpp"
#include "testing/child_test.hpp"
#include "testing/log_capture.hpp"

namespace kivo {
namespace log_test {

TEST(Log, LinesCarryDebugFormsOnly) {
  testing::LogCapture out;
  SessionToken tok;
  tok.bytes.fill(0x41);
  TransferId id;
  id.bytes[0] = 0xab;
  log::warn("token {} for {}", tok, id);
  EXPECT_EQ(out.text(), "token SessionToken(<redacted>) for TransferId(ab000000\u2026)\n");
}

constexpr const char* kExitChild = "KIVO_LOG_EXIT";

std::atomic<bool> g_logged{false};

// The child: a thread logs without pause while the process ends, as a thread still
// running past the exit's wait does.
TEST(Log, ExitChild) {
  if (std::getenv(kExitChild) == nullptr) GTEST_SKIP() << "runs only as the child of Log.UsableWhileTheProcessEnds";
  log::set_sink(std::make_shared<spdlog::sinks::null_sink_mt>());
  std::thread([] {
    for (;;) {
      log::error("still at work {}", 1);
      g_logged.store(true);
    }
  }).detach();
  while (!g_logged.load()) std::this_thread::yield();
}

// A line logged during the exit's teardown finds the logger still there (under the
// sanitizers a freed one ends the child with a report).
TEST(Log, UsableWhileTheProcessEnds) {
  if (std::getenv(kExitChild) != nullptr) GTEST_SKIP() << "the child runs only its own test";
  for (int run = 0; run < 3; ++run) {
    const pid_t pid = testing::spawn_test_child("Log.ExitChild", kExitChild, "1");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace log_test
}  // namespace kivo
