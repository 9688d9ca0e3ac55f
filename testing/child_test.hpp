#pragma once
// Runs one test of this test binary in a child process, for tests that kill a side with
// SIGKILL and start it again: the child gets this process's environment plus
// `env_name`=`settings`, and runs only the test `gtest_filter` names.

#include <sys/types.h>

#include <string>

namespace kivo::testing {

// The child's pid, or -1 when it could not be started.
pid_t spawn_test_child(const std::string& gtest_filter, const std::string& env_name, const std::string& settings);

}  // namespace kivo::testing
