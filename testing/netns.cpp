#include "testing/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kivo::testing {

namespace {

// Exit status of the program, or -1 when it could not be started.
int spawn_wait(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<std::string> NetNamespace::run(const std::function<void()>& fn) {
  if (spawn_wait({"ip", "-V"}, true) != 0) return "the ip tool (iproute2) is not installed";
  std::optional<std::string> why;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("cannot make a network namespace (needs CAP_SYS_ADMIN): ") + std::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
  return why;
}

bool NetNamespace::ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_wait(argv, false) == 0;
}

bool NetNamespace::tool(const std::vector<std::string>& argv, bool quiet) {
  return !argv.empty() && spawn_wait(argv, quiet) == 0;
}

std::optional<std::string> NetNamespace::add_link(const std::string& name) {
  if (spawn_wait({"ip", "link", "add", name, "type", "dummy"}, true) == 0) return std::nullopt;
  if (spawn_wait({"ip", "link", "add", name, "type", "bridge"}, true) == 0) return std::nullopt;
  return "cannot make a dummy interface or a bridge here (no driver for either)";
}

}  // namespace kivo::testing
