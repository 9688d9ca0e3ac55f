#include "testing/child_test.hpp"

#include <spawn.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace kivo::testing {

pid_t spawn_test_child(const std::string& gtest_filter, const std::string& env_name, const std::string& settings) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(env_name + "=" + settings);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + gtest_filter;
  std::vector<char*> argv{exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

}  // namespace kivo::testing
