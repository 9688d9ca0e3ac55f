#pragma once
// An X server of the test program's own on a free display number (Xvfb picks it and
// writes it back), for tests that need a real display; it stops with the object.
//
//   kivo::uitest::VirtualDisplay display;
//   const std::string why = display.start();  // empty when DISPLAY names it

#include <csignal>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo::uitest {

class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // Empty when it runs (in DISPLAY); else why not.
  std::string start() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return "Xvfb is not installed (scripts/install-deps.sh installs xvfb)";
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe for Xvfb";
    pid_ = ::fork();
    if (pid_ < 0) return "cannot start Xvfb";
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0) {
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) return "Xvfb gave no display";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return {};
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace kivo::uitest
