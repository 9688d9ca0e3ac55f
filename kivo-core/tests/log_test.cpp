#include <gtest/gtest.h>

#include "kivo-core/util/log.hpp"
#include "kivo-proto/bytes.hpp"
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

}  // namespace log_test
}  // namespace kivo
