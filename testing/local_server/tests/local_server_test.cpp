// The local stand-in server as the apps meet it: started as a program on ports of the
// system's choice, waited for through its "ready" file, reached over TLS that trusts only
// its ca.pem through OpenSSL's default paths (as an app built with the system's roots
// does under SSL_CERT_FILE), and stopped by a signal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/identity/software_signer.hpp"
#include "kivo-core/link/url.hpp"
#include "kivo-core/net/relay/url.hpp"
#include "kivo-proto/api/account.hpp"
#include "kivo-proto/api/json.hpp"
#include "kivo-proto/api/report.hpp"
#include "kivo-proto/verify.hpp"
#include "testing/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so the child inherits
// the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace kivo;
using namespace std::chrono_literals;

// The longest a polling helper waits. Each returns as soon as its condition holds, so a passing
// run does not pay for the generous limit.
constexpr auto kLimit = 60s;

// A file that cannot be opened reads as empty text, which lets wait_lines poll a file that is not
// there yet.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Text without a newline comes back whole.
std::string first_line(const fs::path& p) {
  std::string s = read_text(p);
  if (const auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

// An empty file gives no lines, and a last line without its newline still counts: "a\nb" gives
// two.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The program, started with these arguments and its standard output in a file; killed
// when the test leaves it running.
class Program {
 public:
  // argv holds pointers into exe and copy, so both must stay alive and unchanged until posix_spawn
  // returns. The arguments are copied because it wants writable char pointers.
  Program(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<char*> argv;
    std::string exe = KIVO_LOCAL_SERVER;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 is the child's standard output; its standard error stays the test's own.
    // Truncating lets several runs use the same file one after another.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed spawn is kept as -1, which started() reports, so the constructor itself does not
    // throw for it.
    if (::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // The waitpid after the kill reaps the child, so no zombie is left behind. A program that
  // exited() has already collected is not signalled.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Two copies would both kill and reap the same child.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }

  // Its exit status once it has ended; none when it is still running (or was killed).
  std::optional<int> exited(std::chrono::milliseconds wait = 0ms) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and the system may give its number to another process, so it is
        // forgotten here. A later call finds no child, waits out its limit and returns none.
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // An end by a signal comes back negative, so it cannot pass for an exit status: SIGKILL
        // gives -9.
        return -WTERMSIG(status);
      }
      // Tested after the waitpid, so even a wait of 0 looks at the child once.
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Polls for the file as a waiter does; false when the program ended first or never made it.
  bool wait_for(const fs::path& file) {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (!fs::exists(file)) {
      // exited() reaps a program that ended early and its status is dropped here, so after a false
      // the status can no longer be asked for.
      if (exited() || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::optional<int> stop(int sig) {
    ::kill(pid_, sig);
    // The signal goes to pid_ as it stands, so stop is for a program that started and has not been
    // reaped. The result is 0 only when the program handled the signal and left by itself.
    return exited(kLimit);
  }

 private:
  // Above 0 while there is a child to reap; -1 when the spawn failed or the child has been
  // collected.
  pid_t pid_ = -1;
};

// A TLS client context that trusts OpenSSL's default paths, read now (SSL_CERT_FILE).
ssl::context system_roots() {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths();
  // An OpenSSL client does not check the peer unless told to. Without this, the test with the
  // other CA file would connect.
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Connected and through the TLS handshake, the peer's certificate checked for 127.0.0.1.
void open_tls(beast::ssl_stream<beast::tcp_stream>& s, std::uint16_t port) {
  // A trusted chain alone does not say whom the certificate is for; this ties it to the address.
  // It must be set before the handshake, where the check happens.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.native_handle()), "127.0.0.1");
  beast::get_lowest_layer(s).expires_after(kLimit);
  beast::get_lowest_layer(s).connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  s.handshake(ssl::stream_base::client);
}

struct Answer {
  unsigned status = 0;
  std::string body;
};

// Each call makes its own context and connection, so it trusts whatever SSL_CERT_FILE names at
// that moment. An empty session sends no authorization header. A failed connection or handshake
// throws boost::system::system_error.
Answer https(std::uint16_t port, http::verb method, const std::string& target, const std::string& body = {},
             const std::string& session = {}) {
  asio::io_context io;
  auto ctx = system_roots();
  beast::ssl_stream<beast::tcp_stream> s(io, ctx);
  open_tls(s, port);
  // 11 is Beast's way of writing HTTP/1.1.
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!session.empty()) req.set(http::field::authorization, "Bearer " + session);
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Sets the content length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {res.result_int(), res.body()};
}

// Takes an optional or an expected alike, as it only tests and dereferences. It throws because
// gtest's ASSERT macros work only in functions that return void.
template <class T>
T need(auto r) {
  if (!r) throw std::runtime_error("test set-up failed");
  return std::move(*r);
}

// Registers a fresh device under the name; its session token.
std::string register_device(std::uint16_t port, const std::string& name) {
  // Registration takes two requests: the first names the user and the device key and gets a nonce,
  // the second brings the certificate and a signature made with that nonce.
  const auto signer = need<SoftwareDeviceSigner>(SoftwareDeviceSigner::generate());
  const auto id = need<LocalIdentity>(LocalIdentity::certify(signer, need<TransportSecret>(TransportSecret::generate()),
                                                             need<HoldSecret>(HoldSecret::generate()), 1, 1700000000));
  const auto username = need<Username>(Username::parse(name));
  const Answer c = https(port, http::verb::post, "/v1/register/challenge",
                         api::write_json(api::RegisterChallengeRequest{username, signer.device_key()}));
  EXPECT_EQ(c.status, 200u) << c.body;
  const auto challenge = need<api::ChallengeResponse>(api::read_json<api::ChallengeResponse>(c.body));
  // The signed bytes bind the nonce, the username and the certificate together, so they must be
  // the very values sent in the request below.
  const auto proof = need<EcdsaSignature>(signer.sign_now(registration_proof_bytes(challenge.nonce, username, id.cert())));
  const Answer r = https(port, http::verb::post, "/v1/register",
                         api::write_json(api::RegisterRequest{challenge.challenge_id, username, id.cert(), proof, {}}));
  EXPECT_EQ(r.status, 200u) << r.body;
  return need<api::SessionResponse>(api::read_json<api::SessionResponse>(r.body)).session.to_base64();
}

api::TransferReportRequest report(const std::string& file, std::uint64_t size) {
  api::TransferReportRequest r;
  // Random, so two reports made with the same arguments still differ.
  r.transfer_id = *TransferId::random();
  r.direction = api::ReportDirection::Sent;
  r.peer = Username::parse("bob").value();
  r.file_name = file;
  r.size_bytes = size;
  r.route = api::ReportRoute::Relayed;
  r.started_at = 1700000000;
  r.finished_at = 1700000002;
  // Agrees with the two times above: 1700000002 - 1700000000 is 2 seconds, or 2000 ms.
  r.duration_ms = 2000;
  r.outcome = api::ReportOutcome::Delivered;
  return r;
}

// Waits until the file has at least n lines; its lines.
std::vector<std::string> wait_lines(const fs::path& p, std::size_t n) {
  // At the limit it returns whatever lines there are, so the caller has to check the count.
  const auto until = std::chrono::steady_clock::now() + kLimit;
  auto lines = lines_of(p);
  while (lines.size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    lines = lines_of(p);
  }
  return lines;
}

// Walks through one run as an app would: the URL files, TLS, registration, holds, reports, the
// relay and the stop. The later requests use the session that the registration returned.
TEST(LocalServer, ServesAccountsHoldsReportsAndTheRelayToClientsTrustingItsCaFile) {
  kivo::testing::TempDir tmp;
  const fs::path dir = tmp / "made" / "here";  // not there yet
  // Port 0 for both lets the system choose, so runs side by side do not collide.
  Program program({"--dir", dir.string(), "--server-port", "0", "--relay-port", "0"}, tmp / "stdout");
  ASSERT_TRUE(program.started());
  // "ready" is written last, so the URL files and ca.pem are complete once it is seen.
  ASSERT_TRUE(program.wait_for(dir / "ready"));

  // The URLs pass the app's own rules.
  const std::string server_url = first_line(dir / "server-url");
  const std::string relay_url = first_line(dir / "relay-url");
  ASSERT_TRUE(server_url.starts_with("https://127.0.0.1:")) << server_url;
  EXPECT_TRUE(link::check_url(server_url, false)) << server_url;
  EXPECT_TRUE(link::check_url(relay_url, true)) << relay_url;
  const auto server = link::parse_url(server_url);
  const auto relay = net::relay::parse_relay_url(relay_url);
  ASSERT_TRUE(server && server->port);
  ASSERT_TRUE(relay) << relay_url;
  EXPECT_EQ(relay->host, "127.0.0.1");
  EXPECT_TRUE(relay->host_is_ip);
  EXPECT_NE(relay->port, *server->port);
  const std::uint16_t port = *server->port;

  // Must precede the first https call, as each one reads the variable when it makes its context.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1), 0);

  // A session route without a session, then a registration that is approved at once.
  EXPECT_EQ(https(port, http::verb::get, "/v1/me").status, 401u);
  const std::string session = register_device(port, "ann");
  const Answer me = https(port, http::verb::get, "/v1/me", {}, session);
  ASSERT_EQ(me.status, 200u) << me.body;
  const auto status = api::read_json<api::MeResponse>(me.body);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->username.text(), "ann");
  EXPECT_EQ(status->status, api::AccountStatus::Approved);

  // Holds are served to the session.
  const Answer holds = https(port, http::verb::get, "/v1/holds?role=sender", {}, session);
  EXPECT_EQ(holds.status, 200u) << holds.body;

  // Each report taken is one line of reports.log, in arrival order.
  const std::vector<api::TransferReportRequest> sent = {report("a.txt", 3), report("b \"two\".bin", 1u << 20)};
  for (const auto& r : sent) {
    // Each post is answered before the next is sent, which fixes the order the log is checked for.
    EXPECT_EQ(https(port, http::verb::post, "/v1/transfers/report", api::write_json(r), session).status, 202u);
  }
  // A thread of the server writes the log apart from the requests, so a 202 can arrive before its
  // line is in the file.
  const auto lines = wait_lines(dir / "reports.log", sent.size());
  ASSERT_EQ(lines.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto logged = api::read_json<api::TransferReportRequest>(lines[i]);
    ASSERT_TRUE(logged) << lines[i];
    EXPECT_EQ(*logged, sent[i]) << lines[i];
  }

  // The relay's certificate verifies from the same file, and the relay greets at its URL's
  // target with its challenge.
  {
    asio::io_context io;
    auto ctx = system_roots();
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ctx);
    open_tls(ws.next_layer(), relay->port);
    ws.handshake(relay->host_header(), relay->target);
    beast::flat_buffer frame;
    // Nothing has been sent on the socket yet: the relay speaks first.
    ws.read(frame);
    EXPECT_TRUE(ws.got_binary());
    EXPECT_GT(frame.size(), 0u);
  }

  // Dying of the signal itself would give -15 here, not 0.
  EXPECT_EQ(program.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(dir / "ready"));
  // Read after the program has ended, when its output is complete.
  const std::string out = read_text(tmp / "stdout");
  EXPECT_NE(out.find(server_url), std::string::npos) << out;
  EXPECT_NE(out.find(relay_url), std::string::npos) << out;
  EXPECT_NE(out.find(fs::absolute(dir).string()), std::string::npos) << out;
}

// Two servers run at once, and the client trusts the CA file of the second while it calls the
// first.
TEST(LocalServer, AnUntrustedClientIsRefused) {
  kivo::testing::TempDir tmp;
  Program program({"--dir", tmp.path().string(), "--server-port", "0", "--relay-port", "0"}, tmp / "stdout");
  ASSERT_TRUE(program.wait_for(tmp / "ready"));
  const auto server = link::parse_url(first_line(tmp / "server-url"));
  ASSERT_TRUE(server && server->port);
  // Another run's CA file: the same names, other keys.
  kivo::testing::TempDir other;
  Program second({"--dir", other.path().string(), "--server-port", "0", "--relay-port", "0"}, other / "stdout");
  ASSERT_TRUE(second.wait_for(other / "ready"));
  ASSERT_EQ(::setenv("SSL_CERT_FILE", (other / "ca.pem").c_str(), 1), 0);
  // The first server was seen ready, so the throw comes from the certificate check and not from a
  // missing listener.
  EXPECT_THROW(https(*server->port, http::verb::get, "/v1/me"), boost::system::system_error);
  // The refused handshake has not brought the server down: it still runs and stops with 0.
  EXPECT_EQ(program.stop(SIGTERM), 0);
  EXPECT_EQ(second.stop(SIGTERM), 0);
}

// SIGINT has to take the same orderly way out as SIGTERM: status 0 and "ready" gone.
TEST(LocalServer, StopsCleanlyOnSigint) {
  kivo::testing::TempDir tmp;
  Program program({"--dir", tmp.path().string(), "--server-port", "0", "--relay-port", "0"}, tmp / "stdout");
  ASSERT_TRUE(program.wait_for(tmp / "ready"));
  EXPECT_EQ(program.stop(SIGINT), 0);
  EXPECT_FALSE(fs::exists(tmp / "ready"));
}

// Status 2 means the command line did not read, status 1 that the server could not be set up.
TEST(LocalServer, RefusesBadOptionsAndTakenPortsWithoutBecomingReady) {
  kivo::testing::TempDir tmp;
  // A port someone else listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof at;
  // The bind above asked for port 0, so the number the system chose is read back here.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string taken = std::to_string(ntohs(at.sin_port));

  const std::string d = (tmp / "srv").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  // 65536 is one past the largest port, and "4x" begins as a number, so it is refused only if the
  // whole text has to be read.
  const Case cases[] = {
      {"no folder", {}, 2},
      {"no folder's name", {"--dir"}, 2},
      {"a port out of range", {"--dir", d, "--server-port", "65536"}, 2},
      {"a port that is no number", {"--dir", d, "--relay-port", "4x"}, 2},
      {"an unknown option", {"--dir", d, "--port", "1"}, 2},
      {"the server's port taken", {"--dir", d, "--server-port", taken, "--relay-port", "0"}, 1},
      {"the relay's port taken", {"--dir", d, "--server-port", "0", "--relay-port", taken}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A stale "ready" of an earlier run never stands for this one.
    fs::create_directories(d);
    std::ofstream(fs::path(d) / "ready").put('\n');
    Program program(c.args, tmp / "stdout");
    ASSERT_TRUE(program.started());
    // Waits for the program to end by itself; a server that came up would give none here and fail
    // the case.
    EXPECT_EQ(program.exited(kLimit), c.status);
    // With status 2 the program ends before it touches the folder, so the stale file is still
    // there. With status 1 it was removed before the port was tried.
    if (c.status == 1) {
      EXPECT_FALSE(fs::exists(fs::path(d) / "ready"));
    }
  }
  ::close(fd);
}

}  // namespace
