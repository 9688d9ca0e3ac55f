#pragma once
// Test code inside a network namespace of its own: a new thread unshares its network
// namespace (threads and processes it starts share it), so interfaces made there vanish
// with it and nothing outside is touched. Needs CAP_SYS_ADMIN and the `ip` tool; where
// either is missing, run() says why instead, for the test to skip.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::testing {

class NetNamespace {
 public:
  // Runs fn on a new thread in a new network namespace and waits for it; the reason it
  // cannot when it cannot (fn did not run).
  static std::optional<std::string> run(const std::function<void()>& fn);
  // Runs `ip` with the arguments (no shell) in the calling thread's namespace; true when
  // it succeeded.
  static bool ip(const std::vector<std::string>& args);
  // Runs a program (argv[0], looked up in PATH, no shell) in the calling thread's
  // namespace; true when it exited with 0. Quiet: its output goes nowhere.
  static bool tool(const std::vector<std::string>& argv, bool quiet = false);
  // Adds a link that takes addresses without a wire: a dummy interface, or a bridge
  // where the dummy driver is missing. The reason when neither can be made.
  static std::optional<std::string> add_link(const std::string& name);
};

}  // namespace kivo::testing
