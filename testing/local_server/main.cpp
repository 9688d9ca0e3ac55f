// A stand-in of the Kivo server on 127.0.0.1 for running the real apps on one machine:
// the account server with its accounts (approved at registration), holds and reports,
// and the relay. Never installed.
//
//   kivo_local_server --dir DIR [--server-port N] [--relay-port N]
//
// The ports default to KIVO_LOCAL_SERVER_PORT and KIVO_LOCAL_RELAY_PORT; 0 lets the system
// choose. DIR (made if missing) gets "server-url", "relay-url", "ca.pem" (the account
// server's CA and the relay's self-signed certificate: trust it as the system's store,
// e.g. with SSL_CERT_FILE), "reports.log" (each transfer report taken, one JSON line,
// appended as it comes) and, last, "ready". SIGINT or SIGTERM stops it: "ready" goes
// first, then everything shuts down and the exit status is 0.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "kivo-proto/api/json.hpp"
#include "testing/account_model.hpp"
#include "testing/account_server.hpp"
#include "testing/hold_routes.hpp"
#include "testing/relay_server.hpp"
#include "testing/report_routes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo::testing;

struct Options {
  fs::path dir;
  std::uint16_t server_port = KIVO_LOCAL_SERVER_PORT;
  std::uint16_t relay_port = KIVO_LOCAL_RELAY_PORT;
};

constexpr std::string_view kUsage = "usage: kivo_local_server --dir DIR [--server-port N] [--relay-port N]";

std::optional<std::uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The options, or why they do not read.
std::optional<Options> parse(int argc, char** argv, std::string& why) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      why = "no value after " + std::string(arg);
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    if (arg == "--dir") {
      if (value.empty()) {
        why = "an empty --dir";
        return std::nullopt;
      }
      o.dir = value;
    } else if (arg == "--server-port" || arg == "--relay-port") {
      auto port = port_of(value);
      if (!port) {
        why = "not a port: " + std::string(value);
        return std::nullopt;
      }
      (arg == "--server-port" ? o.server_port : o.relay_port) = *port;
    } else {
      why = "unknown option " + std::string(arg);
      return std::nullopt;
    }
  }
  if (o.dir.empty()) {
    why = "--dir is required";
    return std::nullopt;
  }
  return o;
}

// Throws when the fixed port cannot be had on 127.0.0.1 (the servers would abort: their
// threads run by the time they listen).
void check_free(std::uint16_t port, const char* what) {
  if (port == 0) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    throw std::runtime_error(std::string("the ") + what + " port " + std::to_string(port) + ": " + std::strerror(err));
  }
}

// Written beside, then renamed: a reader never sees a part of it.
void write_whole(const fs::path& path, const std::string& text) {
  const fs::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + part.string());
  }
  fs::rename(part, path);
}

// Appends every report the routes take to the file, one JSON line each, in arrival order.
class ReportLog {
 public:
  ReportLog(const ReportRoutes& reports, const fs::path& file)
      : reports_(reports), out_(file, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot write " + file.string());
    thread_ = std::thread([this] {
      while (!stop_) {
        reports_.wait_reports(written_ + 1, std::chrono::milliseconds(200));
        drain();
      }
    });
  }
  ~ReportLog() {
    stop_ = true;
    thread_.join();
    drain();
  }
  ReportLog(const ReportLog&) = delete;
  ReportLog& operator=(const ReportLog&) = delete;

 private:
  void drain() {
    const auto all = reports_.reports();
    if (written_ == all.size()) return;
    for (; written_ < all.size(); ++written_) out_ << kivo::api::write_json(all[written_]) << '\n';
    out_.flush();
  }

  const ReportRoutes& reports_;
  std::ofstream out_;
  std::size_t written_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int serve(const Options& o, const sigset_t& stops) {
  fs::create_directories(o.dir);
  const fs::path dir = fs::absolute(o.dir);
  const fs::path ready = dir / "ready";
  fs::remove(ready);
  check_free(o.server_port, "server");
  check_free(o.relay_port, "relay");
  if (o.server_port != 0 && o.server_port == o.relay_port) throw std::runtime_error("the two ports are the same");

  AccountServerOptions server_options;
  server_options.https_port = o.server_port;
  server_options.recorded_body_limit = 0;  // the held chunks would pile up in the recorder
  AccountServer server(server_options);
  AccountModel accounts(server);
  HoldRoutes holds(server, accounts);
  ReportRoutes reports(server);
  RelayServerOptions relay_options;
  relay_options.port = o.relay_port;
  RelayServer relay(relay_options);

  // The app's URL rule takes https only; the relay client reads it as wss.
  const std::string server_url = server.https_url();
  const std::string relay_url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/relay";
  ReportLog log(reports, dir / "reports.log");
  write_whole(dir / "server-url", server_url + "\n");
  write_whole(dir / "relay-url", relay_url + "\n");
  write_whole(dir / "ca.pem", server.ca_pem() + relay.certificate_pem());
  std::cout << "server-url " << server_url << "\nrelay-url " << relay_url << "\ndir " << dir.string() << std::endl;
  write_whole(ready, "");

  int sig = 0;
  while (sigwait(&stops, &sig) != 0) {
  }
  fs::remove(ready);
  std::cout << "stopping on signal " << sig << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  const auto options = parse(argc, argv, why);
  if (!options) {
    std::cerr << "kivo_local_server: " << why << "\n" << kUsage << std::endl;
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask and the
  // signals wait for sigwait.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    return serve(*options, stops);
  } catch (const std::exception& e) {
    std::cerr << "kivo_local_server: " << e.what() << std::endl;
    return 1;
  }
}
