// Loads the module by path, has many threads take its dynamic TLS, and returns from main
// while they still run, so that the leak check at exit walks every one of those blocks.
// With --leak it also drops one 777-byte block, which the leak check must name.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {
void* volatile dropped = nullptr;
}

int main(int argc, char** argv) {
  void* module = dlopen(KIVO_DTLS_MODULE, RTLD_NOW);
  if (!module) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  auto* keep = reinterpret_cast<void (*)()>(dlsym(module, "kivo_dtls_keep"));
  if (!keep) return 2;

  constexpr int kThreads = 64;
  std::mutex mutex;
  std::condition_variable cv;
  int kept = 0;
  for (int i = 0; i < kThreads; ++i) {
    std::thread([&] {
      keep();
      {
        // Notified under the lock, so that main cannot end before every thread is done
        // with these.
        std::lock_guard lk(mutex);
        ++kept;
        cv.notify_one();
      }
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
  }
  {
    std::unique_lock lk(mutex);
    cv.wait(lk, [&] { return kept == kThreads; });
  }
  if (argc > 1 && std::strcmp(argv[1], "--leak") == 0) {
    dropped = std::malloc(777);
    dropped = nullptr;
  }
  return 0;
}
