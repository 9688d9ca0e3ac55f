// The device's side of the guest page's browser test: one guest link on the given
// address, whose batches are allowed (or, after "decline" on standard input, declined),
// with every notice and transfer event printed as one JSON line on standard output.
//
//   kivo_guest_harness <save folder> <ipv4> <prefix> <owner> [window seconds]
//
// Standard input takes "allow", "decline", "delay <ms>" (before each answer; 1000 at
// first), "cpu" (prints the CPU seconds the process used), "stop" (ends the link as the
// user's stop does, then prints {"stopped":true}) and "quit". The first line printed is
// {"link":"http://..."}; a saved file's line carries its quarantine mark as read back.

#include <sys/resource.h>
#include <sys/xattr.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/ip/address_v4.hpp>

#include "kivo-core/guest/receiver.hpp"
#include "kivo-core/guest/shared.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/run_awaitable.hpp"

namespace {

using namespace kivo;
using namespace kivo::guest;
using engine::TransferEvent;

// Held for one whole line of output. The input loop and the coroutines on the runtime's threads
// both print, and without it their lines could mix.
std::mutex out_mutex;
// Written by the input loop and read by answer_offers after its delay, so a "decline" that arrives
// during the delay still applies to the offer being held.
std::atomic<bool> declining{false};
std::atomic<int> delay_ms{1000};  // before an answer, so the page shows its waiting screen

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void say(const std::string& line) {
  std::lock_guard lk(out_mutex);
  // std::endl flushes, so a test reading through a pipe gets the line at once.
  std::cout << line << std::endl;
}

std::string quarantine_of(const std::string& path) {
  char buf[256];
  // Reads the mark of the path itself, without following a symbolic link. The value has no
  // terminating zero, so its length comes from n. A missing file, a missing mark or a value over
  // 256 bytes gives an empty string.
  const ssize_t n = lgetxattr(path.c_str(), "user.kivo.quarantine", buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

std::string describe(const TransferEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TransferEvent::Added>) {
          return R"({"event":"Added","files":)" + std::to_string(v.files.size()) + "}";
        } else if constexpr (std::is_same_v<T, TransferEvent::State>) {
          return R"({"event":"State","kind":)" + std::to_string(static_cast<int>(v.state.kind)) + "}";
        } else if constexpr (std::is_same_v<T, TransferEvent::Progress>) {
          return R"({"event":"Progress","done":)" + std::to_string(v.done) + R"(,"total":)" + std::to_string(v.total) +
                 "}";
        } else if constexpr (std::is_same_v<T, TransferEvent::FileDone>) {
          const std::string path = v.path.value_or("");
          return R"({"event":"FileDone","file":)" + std::to_string(v.file) + R"(,"path":)" + json_text(path) +
                 R"(,"quarantine":)" + json_text(quarantine_of(path)) + "}";
        } else if constexpr (std::is_same_v<T, TransferEvent::FileFailed>) {
          return R"({"event":"FileFailed","file":)" + std::to_string(v.file) + R"(,"code":)" +
                 std::to_string(static_cast<int>(v.code)) + "}";
        } else if constexpr (std::is_same_v<T, TransferEvent::Route>) {
          return R"({"event":"Route"})";
        } else {
          return R"({"event":"Other"})";
        }
      },
      e.value);
}

boost::asio::awaitable<void> print_events(async::Receiver<TransferEvent> events) {
  while (auto e = co_await events.recv()) say(describe(*e));
}

boost::asio::awaitable<void> answer_offers(GuestReceiver receiver, async::Receiver<GuestNotice> notices) {
  while (auto n = co_await notices.recv()) {
    if (const auto* offer = std::get_if<GuestNotice::Offer>(&n->value)) {
      // The id is all that is kept for the answer: the batch is looked up again after the pause,
      // since it may be gone by then.
      const GuestBatchId id = offer->offer.id;
      std::string names;
      for (const auto& f : offer->offer.files) names += (names.empty() ? "" : ",") + json_text(f.name);
      say(R"({"notice":"Offer","label":)" + json_text(offer->offer.label) + R"(,"files":[)" + names + "]}");
      co_await async::sleep_for(std::chrono::milliseconds(delay_ms.load()));
      if (declining.load()) {
        auto batch = receiver.find(id);
        if (!batch) continue;
        auto guard = co_await batch->lock();
        // The state is checked under the batch's lock, so a batch that stopped waiting during the
        // pause keeps its state, and leave_waiting runs just for a batch that this code moves out
        // of Waiting.
        if (guard->state == GuestBatchState::Waiting) {
          guard->state = GuestBatchState::Declined;
          receiver.leave_waiting();
        }
        say(R"({"answer":"declined"})");
      } else {
        const auto allowed = co_await receiver.allow(id);
        say(allowed ? R"({"answer":"allowed"})" : R"({"answer":"not allowed","error":)" + json_text(to_text(allowed.error())) + "}");
      }
    } else {
      say(R"({"notice":"Gone"})");
    }
  }
}

// Takes its arguments by value, so they live in this coroutine's frame while the link starts. The
// result lets main tell two failures apart: an empty optional is reported as a timeout, an error
// inside it by its own text.
boost::asio::awaitable<std::optional<std::expected<GuestReceiver::Started, GuestError>>> start(
    GuestConfig cfg, async::Sender<TransferEvent> events, LinkEnv env) {
  auto starting = GuestReceiver::start(std::move(cfg), std::move(events), std::move(env));
  co_return co_await std::move(starting);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s <save folder> <ipv4> <prefix> <owner> [window seconds]\n", argv[0]);
    return 2;
  }
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address_v4(argv[2], ec);
  // The outer optional is empty when the address does not parse, and then the prefix is not read
  // at all. The inner value is empty when make refuses the pair. Both cases end in the same
  // message below.
  const auto interface = ec ? std::nullopt : std::optional(GuestInterface::make(ip, static_cast<std::uint8_t>(std::stoi(argv[3]))));
  if (!interface || !*interface) {
    std::fprintf(stderr, "not a private interface address: %s/%s\n", argv[2], argv[3]);
    return 2;
  }
  async::Runtime rt{4, 2};
  GuestConfig cfg(argv[4], argv[1], **interface);
  if (argc == 6) cfg.window = std::chrono::seconds(std::stoi(argv[5]));
  auto [etx, erx] = async::channel<TransferEvent>();
  auto started = testing::run_on(rt, start(std::move(cfg), std::move(etx), LinkEnv::of(rt)));
  if (!started || !*started) {
    std::fprintf(stderr, "the link did not start: %s\n", started ? to_text(started->error()).c_str() : "timed out");
    return 1;
  }
  GuestReceiver receiver = (*started)->receiver;
  // Printed before the two coroutines are spawned, so no notice or event can come ahead of the
  // link line.
  say(R"({"link":)" + json_text(receiver.link()) + "}");
  async::spawn(rt.executor(), print_events(std::move(erx)));
  async::spawn(rt.executor(), answer_offers(receiver, std::move((*started)->notices)));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "decline") declining = true;
    if (line == "allow") declining = false;
    // "delay 250" leaves "250" after the six characters of the prefix. An offer already in its
    // pause keeps the delay it read.
    if (line.rfind("delay ", 0) == 0) delay_ms = std::stoi(line.substr(6));
    if (line == "cpu") {
      rusage ru{};
      getrusage(RUSAGE_SELF, &ru);
      // User and system time are added: 1 s 600000 us and 0 s 700000 us give 1 + 1.3 = 2.3.
      const double secs = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      say(R"({"cpu":)" + std::to_string(secs) + "}");
    }
    if (line == "stop") {
      // Blocks the input loop, so the "stopped" line is printed after run_on returns, and later
      // commands wait in standard input until then.
      testing::run_on(rt, receiver.stop());
      say(R"({"stopped":true})");
    }
    if (line == "quit") break;
  }
  // Reached after "quit" and at the end of input alike, so closing standard input also ends the
  // link. After an earlier "stop" command this is a second stop on the same receiver.
  testing::run_on(rt, receiver.stop());
  return 0;
}
