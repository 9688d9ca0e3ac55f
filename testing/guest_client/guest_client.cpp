/*
 * Plays the sending side of a guest link in tests. A parsed GuestLink gives the address, token and
 * key; GuestSealer derives the batch's keys from that key and the batch id. GuestBatch seals and
 * signs each request, sends it through GuestClient and checks the signature of the answer, while
 * GuestChunks seals a file's pieces ahead on worker threads. GuestBatch::send runs a whole
 * transfer in order: chunk size, create, wait for the user, chunks and finish of each file, final
 * states. The client's one socket and read buffer are not locked, so its requests must run one
 * after another.
 */
#include "testing/guest_client/guest_client.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "kivo-core/tree/blake3.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-proto/guest/json.hpp"

namespace kivo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using Outcome = GuestSendResult::Outcome;

namespace {

// Asio errors come back as the first element of a tuple instead of being thrown, so a result has
// two layers: empty on a timeout, otherwise a tuple whose error must still be checked.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Stands in the associated data where a file index would be, at the top of the range, so the
// manifest does not share a position with a real file.
constexpr std::uint32_t kManifestFile = 0xffffffff;
// Takes the place of a chunk index when a root is sealed. Roots and chunks share the session key,
// and this number keeps one from opening as the other.
constexpr std::uint64_t kRootChunk = 0xffffffffffffffff;

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A null body counts as empty, so requests without one are hashed and signed over zero bytes.
std::span<const std::uint8_t> body_of(const GuestBody& body) {
  if (!body) return {};
  return *body;
}

// Accepts digits alone, without sign or spaces. 20 digits is the length of the largest value,
// 18446744073709551615; one more than that has 20 digits too and is caught by the overflow checks.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// Reads in blocks of 1 MiB, so a large file is never held in memory whole. For an empty file read
// is not called and the result is the hash of no bytes.
Hash root_of(const GuestFile& file) {
  blake3::Hasher h;
  std::vector<std::uint8_t> block(std::size_t{1} << 20);
  for (std::uint64_t at = 0; at < file.size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), file.size - at));
    file.read(at, std::span(block).first(n));
    h.update(std::span<const std::uint8_t>(block).first(n));
    at += n;
  }
  return h.finalize();
}

}  // namespace

// An empty file still has one chunk, which carries the last flag. With log2 = 20 a size of 2500000
// is two full chunks of 1048576 bytes and a remainder, so 3. Dividing first avoids the overflow
// that rounding the size up could cause. log2 must be below 64.
std::uint64_t guest_chunks(std::uint64_t size, std::uint8_t log2) {
  const std::uint64_t unit = std::uint64_t{1} << log2;
  return std::max<std::uint64_t>(1, size / unit + (size % unit != 0 ? 1 : 0));
}

// ---- GuestLink ----

std::string GuestLink::host() const { return at.address().to_string() + ":" + std::to_string(at.port()); }

std::string GuestLink::base() const { return "/g/" + token + "/"; }

std::optional<GuestLink> GuestLink::parse(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  if (!text.starts_with(kScheme)) return std::nullopt;
  text.remove_prefix(kScheme.size());
  const auto colon = text.find(':');
  const auto slash = text.find("/g/");
  const auto hash = text.find("#k=");
  // The three marks must come in this order. Otherwise the lengths computed below, such as slash -
  // colon - 1, would wrap round.
  if (colon == std::string_view::npos || slash == std::string_view::npos || hash == std::string_view::npos ||
      !(colon < slash && slash < hash)) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_u64(text.substr(colon + 1, slash - colon - 1));
  // Checked before the cast to 16 bits, where 65536 would turn into 0.
  if (ec || !port || *port == 0 || *port > 65535) return std::nullopt;
  GuestLink link;
  link.at = tcp::endpoint(ip, static_cast<unsigned short>(*port));
  link.token = std::string(text.substr(slash + 3, hash - slash - 3));
  const auto key = decode_base64(text.substr(hash + 3));
  // The token becomes one path segment in base(), so it may be neither empty nor contain a slash.
  // The key must decode to exactly the array's size, because the copy below has no bound of its
  // own.
  if (link.token.empty() || link.token.find('/') != std::string::npos || !key || key->size() != link.key.size()) {
    return std::nullopt;
  }
  std::copy(key->begin(), key->end(), link.key.begin());
  return link;
}

// ---- GuestSealer ----

GuestSealer::GuestSealer(const GuestLinkKey& link_key, const GuestBatchId& id) : id_(id) {
  // 32 bytes of link key, then 16 of batch id. The context strings alone separate the three keys.
  // The joined copy is wiped once they are derived.
  std::array<std::uint8_t, 48> material;
  std::memcpy(material.data(), link_key.data(), 32);
  std::memcpy(material.data() + 32, id.data(), 16);
  session_ = blake3::derive_key("kivo guest v1 session", material);
  manifest_ = blake3::derive_key("kivo guest v1 manifest", material);
  auth_ = blake3::derive_key("kivo guest v1 auth", material);
  sodium_memzero(material.data(), material.size());
}

// sodium_memzero is used because a compiler may drop a plain memset on memory that is about to go
// away.
GuestSealer::~GuestSealer() {
  sodium_memzero(session_.data(), session_.size());
  sodium_memzero(manifest_.data(), manifest_.size());
  sodium_memzero(auth_.data(), auth_.size());
}

const std::array<std::uint8_t, 32>& GuestSealer::key(Key k) const {
  switch (k) {
    case Key::Session: return session_;
    case Key::Manifest: return manifest_;
    case Key::Auth: return auth_;
  }
  return session_;
}

// Layout: label at 0, batch id at 13, file at 29, chunk at 33, last flag at 41, numbers with the
// highest byte first. File 1, chunk 2, last sets byte 32 to 1, byte 40 to 2 and byte 41 to 1.
// Since this is authenticated, a sealed piece opens just in its own batch, file and position, and
// with its own last flag.
std::array<std::uint8_t, 42> GuestSealer::aad(const GuestBatchId& id, std::uint32_t file, std::uint64_t chunk,
                                              bool last) {
  std::array<std::uint8_t, 42> out{};
  std::memcpy(out.data(), "kivo/guest/v1", 13);
  std::memcpy(out.data() + 13, id.data(), 16);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(29 + i)] = static_cast<std::uint8_t>(file >> (24 - 8 * i));
  const auto c = be64(chunk);
  std::memcpy(out.data() + 33, c.data(), 8);
  out[41] = last ? 1 : 0;
  return out;
}

// The output is the nonce, the ciphertext and the tag, 40 bytes longer than the plaintext. Each
// call draws a new random nonce, so sealing the same bytes twice gives different messages; a
// caller that wants a retry to be identical must keep the sealed bytes.
std::vector<std::uint8_t> GuestSealer::seal(Key k, std::span<const std::uint8_t> aad,
                                            std::span<const std::uint8_t> plain) const {
  std::vector<std::uint8_t> out(kNonce + plain.size() + kTag);
  randombytes_buf(out.data(), kNonce);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonce, &len, plain.data(), plain.size(), aad.data(),
                                             aad.size(), nullptr, out.data(), key(k).data());
  return out;
}

std::vector<std::uint8_t> GuestSealer::manifest(std::string_view json) const {
  return seal(Key::Manifest, aad(id_, kManifestFile, 0, true), bytes_of(json));
}

std::vector<std::uint8_t> GuestSealer::chunk(std::uint32_t file, std::uint64_t index, bool last,
                                             std::span<const std::uint8_t> plain) const {
  return seal(Key::Session, aad(id_, file, index, last), plain);
}

std::vector<std::uint8_t> GuestSealer::root(std::uint32_t file, const Hash& root) const {
  return seal(Key::Session, aad(id_, file, kRootChunk, true), root.bytes);
}

std::string GuestSealer::auth(std::string_view method, std::string_view path, std::uint64_t counter,
                              std::span<const std::uint8_t> body) const {
  return auth_hashed(method, path, counter, blake3::hash(body));
}

// Takes the body's hash, so a large chunk hashed once can be signed again for each retry. The
// result is the counter in decimal, a dot and the base64 tag. The counter is also inside the tag,
// so it cannot be changed on its own.
std::string GuestSealer::auth_hashed(std::string_view method, std::string_view path, std::uint64_t counter,
                                     const Hash& body_hash) const {
  blake3::Hasher h(auth_);
  h.update(method).update(path).update(be64(counter)).update(body_hash.bytes);
  return std::to_string(counter) + "." + encode_base64(h.finalize().bytes);
}

// The request's counter is part of the input, so an answer to a different request does not pass.
// The size is checked first because crypto_verify_32 reads exactly 32 bytes; it compares in
// constant time.
bool GuestSealer::check(std::uint64_t counter, std::span<const std::uint8_t> body, std::string_view mac) const {
  const auto claimed = decode_base64(mac);
  if (!claimed || claimed->size() != 32) return false;
  blake3::Hasher h(auth_);
  h.update(std::string_view("resp")).update(be64(counter)).update(body);
  const Hash expected = h.finalize();
  return crypto_verify_32(expected.data(), claimed->data()) == 0;
}

// ---- answers ----

GuestBody guest_body(std::vector<std::uint8_t> bytes) {
  // Shared and constant, so the retries of a request can use the same bytes without copying them.
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

GuestBody guest_body(std::string_view text) { return guest_body(std::vector<std::uint8_t>(text.begin(), text.end())); }

std::optional<guest::api::GuestError> GuestAnswer::error() const {
  auto e = guest::api::read_json<guest::api::GuestError>(body);
  if (!e) return std::nullopt;
  return *e;
}

std::optional<guest::api::GuestBatchStatus> GuestAnswer::batch_status() const {
  auto s = guest::api::read_json<guest::api::GuestBatchStatus>(body);
  if (!s) return std::nullopt;
  return *s;
}

// The status is compared first, so the body is parsed just when it matches. A body that does not
// parse as an error gives false.
bool GuestAnswer::is(unsigned s, guest::api::GuestErrorKind kind) const {
  if (status != s) return false;
  const auto e = error();
  return e && e->error == kind;
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done: return "done";
    case Outcome::Failed: return "failed";
    case Outcome::Declined: return "declined";
    case Outcome::Ended: return "ended";
    case Outcome::Refused: return "refused";
    case Outcome::GaveUp: return "gave up";
  }
  return "?";
}

// ---- GuestClient ----

GuestClient::GuestClient(asio::any_io_executor executor, GuestLink link, asio::ip::address_v4 from)
    : executor_(std::move(executor)), link_(std::move(link)), from_(from) {}

GuestClient::~GuestClient() { close(); }

void GuestClient::close() {
  if (!socket_) return;
  boost::system::error_code ec;
  socket_->close(ec);
  socket_.reset();
  // Bytes left over from the old connection would otherwise be read as the start of the next
  // answer.
  buffer_.clear();
}

// Each matcher drops at most one answer. The request has been sent and answered by then, so the
// caller sees a lost answer while the server has already handled the request.
void GuestClient::lose_next(LossMatch match) {
  std::lock_guard lk(mutex_);
  losses_.push_back(std::move(match));
}

std::size_t GuestClient::lost() const {
  std::lock_guard lk(mutex_);
  return lost_;
}

std::size_t GuestClient::connections() const {
  std::lock_guard lk(mutex_);
  return connections_;
}

awaitable<bool> GuestClient::connect() {
  close();
  auto socket = std::make_unique<tcp::socket>(executor_);
  boost::system::error_code ec;
  socket->open(tcp::v4(), ec);
  // Port 0 lets the system choose the port; just the source address is fixed. With an unspecified
  // address the system chooses both.
  if (!ec && !from_.is_unspecified()) socket->bind({from_, 0}, ec);
  if (ec) co_return false;
  auto connecting = socket->async_connect(link_.at, kTuple);
  const auto done = co_await async::with_timeout(wait, std::move(connecting));
  if (!done || std::get<0>(*done)) co_return false;
  // An error here is not looked at: the connection works without the option.
  socket->set_option(tcp::no_delay(true), ec);
  socket_ = std::move(socket);
  std::lock_guard lk(mutex_);
  ++connections_;
  co_return true;
}

// Gives nullopt when there is no connection, when the exchange fails or times out, and when a
// matcher from lose_next drops the answer. r is held by reference and must live until the call
// ends.
awaitable<std::optional<GuestAnswer>> GuestClient::send(const GuestRequest& r) {
  http::request<http::span_body<const std::uint8_t>> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  req.set(http::field::host, r.host ? *r.host : link_.host());
  if (!r.content_type.empty()) req.set(http::field::content_type, r.content_type);
  if (r.auth) req.set("X-Kivo-Auth", *r.auth);
  if (r.last) req.set("X-Kivo-Last", "1");
  // insert adds a field next to one of the same name instead of replacing it, so a test can send a
  // repeated header.
  for (const auto& [name, value] : r.headers) req.insert(name, value);
  req.body() = body_of(r.body);
  // Sets Content-Length from the body, so it has to follow the assignment of the body.
  req.prepare_payload();
  const bool head = r.method == "HEAD";

  // A kept connection the server has closed meanwhile fails before any answer: once more
  // on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Just a kept connection earns a second attempt. close() resets the socket, so the second
    // attempt starts on a new connection and a failure there is final.
    const bool reused = socket_ != nullptr;
    if (!socket_) {
      const bool connected = co_await connect();
      if (!connected) co_return std::nullopt;
    }
    Times times;
    times.began = std::chrono::steady_clock::now();
    auto writing = http::async_write(*socket_, req, kTuple);
    const auto wrote = co_await async::with_timeout(wait, std::move(writing));
    times.written = std::chrono::steady_clock::now();
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default limit, which would turn a large answer into a read error.
    parser.body_limit(boost::none);
    // The answer to HEAD may give a Content-Length but has no body; without this the parser would
    // wait for bytes that do not come.
    parser.skip(head);
    bool read_ok = false;
    bool nothing = false;
    if (wrote && !std::get<0>(*wrote)) {
      auto reading = http::async_read(*socket_, buffer_, parser, kTuple);
      const auto got = co_await async::with_timeout(wait, std::move(reading));
      read_ok = got && !std::get<0>(*got);
      // end_of_stream means the connection closed before any byte of an answer. A timeout or an
      // answer that breaks off does not count, so the request is not sent again then.
      nothing = got && std::get<0>(*got) == http::error::end_of_stream;
    } else {
      nothing = wrote.has_value();
    }
    if (!read_ok) {
      // Needed after a timeout too: an answer arriving late on this connection would be taken for
      // the answer to the next request.
      close();
      if (reused && nothing) continue;
      co_return std::nullopt;
    }
    times.answered = std::chrono::steady_clock::now();
    if (on_times) on_times(r, times);
    auto res = parser.release();
    GuestAnswer a;
    a.status = res.result_int();
    a.body = std::move(res.body());
    if (auto it = res.find(http::field::content_type); it != res.end()) a.content_type = it->value();
    if (auto it = res.find(http::field::location); it != res.end()) a.location = std::string(it->value());
    if (auto it = res.find("x-kivo-mac"); it != res.end()) a.mac = std::string(it->value());
    if (!res.keep_alive()) close();

    bool lose = false;
    {
      std::lock_guard lk(mutex_);
      // Matchers run in the order they were added, with mutex_ held, and see the complete answer.
      // The first that matches is removed, so a retry of the same request can get through.
      for (auto it = losses_.begin(); it != losses_.end(); ++it) {
        if ((*it)(r, a)) {
          losses_.erase(it);
          ++lost_;
          lose = true;
          break;
        }
      }
    }
    if (lose) {
      close();
      co_return std::nullopt;
    }
    co_return a;
  }
  co_return std::nullopt;
}

awaitable<std::optional<GuestAnswer>> GuestClient::get(std::string_view below) {
  GuestRequest r;
  r.target = link_.base() + std::string(below);
  co_return co_await send(r);
}

// ---- GuestFile ----

GuestFile GuestFile::of(std::string name, std::vector<std::uint8_t> bytes) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  GuestFile f;
  f.name = std::move(name);
  f.size = shared->size();
  f.root = blake3::hash(*shared);
  // The lambda shares ownership of the bytes, so copies of the GuestFile stay valid on their own.
  // It does no range check: offset plus the length asked for must stay within size.
  f.read = [shared](std::uint64_t offset, std::span<std::uint8_t> out) {
    std::memcpy(out.data(), shared->data() + offset, out.size());
  };
  return f;
}

// ---- GuestChunks ----

GuestChunks::GuestChunks(const GuestSealer& sealer, const GuestFile& file, std::uint32_t index, std::uint8_t log2,
                         std::size_t threads, std::size_t ahead)
    : sealer_(sealer), file_(file), index_(index), log2_(log2), count_(guest_chunks(file.size, log2)),
      ahead_(std::max<std::size_t>(ahead, 1)) {
  // With no threads, take() seals on the caller's thread. ahead_ is at least 1, because with 0 no
  // worker would ever be allowed to start a chunk and take() would wait for good.
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

GuestChunks::~GuestChunks() {
  {
    std::lock_guard lk(mutex_);
    // Set under the lock, so a worker that has just tested its condition cannot miss the wake-up.
    // The joins then wait for chunks still being sealed, since the workers use this object's
    // members.
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

// Meant to be called with 0, 1, 2 and so on, once each. With threads, a number already taken or
// past the end would never become ready. Moving taken_ on lets the workers start another chunk;
// they wait on the same condition variable, hence notify_all.
GuestChunks::Sealed GuestChunks::take(std::uint64_t n) {
  if (threads_.empty()) return seal(n);
  std::unique_lock lk(mutex_);
  cv_.wait(lk, [&] { return ready_.contains(n); });
  Sealed s = std::move(ready_[n]);
  ready_.erase(n);
  taken_ = n + 1;
  lk.unlock();
  cv_.notify_all();
  return s;
}

// With 2500000 bytes and log2 = 20, chunk 2 starts at 2097152, has 402848 bytes and is the last of
// 3. The inner min keeps the subtraction from wrapping if at lies past the end. Runs without the
// lock on several threads, so the file's read must allow calls at the same time.
GuestChunks::Sealed GuestChunks::seal(std::uint64_t n) const {
  const std::uint64_t unit = std::uint64_t{1} << log2_;
  const std::uint64_t at = n * unit;
  const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(unit, file_.size - std::min(at, file_.size)));
  std::vector<std::uint8_t> plain(len);
  if (len > 0) file_.read(at, plain);
  const bool last = n + 1 == count_;
  auto sealed = sealer_.chunk(index_, n, last, plain);
  const Hash h = blake3::hash(sealed);
  return {std::move(sealed), h, last};
}

void GuestChunks::work() {
  for (;;) {
    std::uint64_t n = 0;
    {
      std::unique_lock lk(mutex_);
      // Workers stay within ahead_ chunks of the last one taken, which bounds the sealed data kept
      // in memory. With taken_ = 3 and ahead_ = 2, chunks 3 and 4 may start but 5 waits. When all
      // chunks are handed out the workers sleep here until stop_.
      cv_.wait(lk, [&] { return stop_ || (next_ < count_ && next_ < taken_ + ahead_); });
      if (stop_) return;
      n = next_++;
    }
    Sealed s = seal(n);
    {
      // Sealing is done outside the lock, so chunks can be ready out of order; the map by number
      // lets take() wait for the right one.
      std::lock_guard lk(mutex_);
      ready_.emplace(n, std::move(s));
    }
    cv_.notify_all();
  }
}

// ---- GuestBatch ----

GuestBatch::GuestBatch(GuestClient& client, GuestBatchId id) : client_(client), sealer_(client.link().key, id) {}

std::string GuestBatch::path() const { return client_.link().base() + "batches/" + id().to_base64(); }

std::string GuestBatch::chunk_path(std::uint32_t file, std::uint64_t chunk) const {
  return path() + "/files/" + std::to_string(file) + "/chunks/" + std::to_string(chunk);
}

std::string GuestBatch::finish_path(std::uint32_t file) const { return path() + "/files/" + std::to_string(file) + "/finish"; }

awaitable<std::optional<GuestAnswer>> GuestBatch::request(std::string method, std::string path, GuestBody body,
                                                          std::string content_type, bool last) {
  const Hash h = blake3::hash(body_of(body));
  // The awaitable is made apart from the co_await: GCC 12 destroys some temporaries of a
  // co_await expression twice.
  auto call = request_hashed(std::move(method), std::move(path), std::move(body), h, std::move(content_type), last);
  co_return co_await std::move(call);
}

awaitable<std::optional<GuestAnswer>> GuestBatch::request_hashed(std::string method, std::string path, GuestBody body,
                                                                 const Hash& body_hash, std::string content_type,
                                                                 bool last) {
  // Every call uses up a counter, even when the request fails, so a retry through this method has
  // a new counter and tag. The second attempt inside GuestClient::send repeats the same ones.
  const std::uint64_t counter = counter_++;
  GuestRequest r;
  // Signed before method and path are moved into the request, as they are empty or unspecified
  // afterwards.
  r.auth = sealer_.auth_hashed(method, path, counter, body_hash);
  r.method = std::move(method);
  r.target = std::move(path);
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  r.last = last;
  auto answer = co_await client_.send(r);
  if (answer) {
    answer->counter = counter;
    // The check uses the counter of this request and the body as received. An answer without a
    // check stays unverified; the caller decides what to do with it.
    answer->verified = answer->mac && sealer_.check(counter, bytes_of(answer->body), *answer->mac);
  }
  co_return answer;
}

awaitable<std::optional<GuestAnswer>> GuestBatch::create(std::string_view manifest_json) {
  // Base64 holds no quotes or backslashes, so the JSON is put together without escaping.
  const std::string body = R"({"batch_id":")" + id().to_base64() + R"(","manifest":")" +
                           encode_base64(sealer_.manifest(manifest_json)) + R"("})";
  auto call = request("POST", client_.link().base() + "batches", guest_body(body), "application/json");
  co_return co_await std::move(call);
}

awaitable<std::optional<GuestAnswer>> GuestBatch::create(const guest::api::GuestManifest& manifest) {
  // json stays in this coroutine's frame until the inner create, which takes just a view of it,
  // has finished.
  const std::string json = guest::api::write_json(manifest);
  auto call = create(std::string_view(json));
  co_return co_await std::move(call);
}

awaitable<std::optional<GuestAnswer>> GuestBatch::status() {
  auto call = request("GET", path());
  co_return co_await std::move(call);
}

awaitable<std::optional<GuestAnswer>> GuestBatch::cancel() {
  auto call = request("DELETE", path());
  co_return co_await std::move(call);
}

awaitable<std::optional<GuestAnswer>> GuestBatch::put(std::uint32_t file, std::uint64_t chunk,
                                                      std::vector<std::uint8_t> sealed, bool last) {
  auto call = request("PUT", chunk_path(file, chunk), guest_body(std::move(sealed)), "application/octet-stream", last);
  co_return co_await std::move(call);
}

// An Asio awaitable starts when it is awaited, so the bytes behind plain must still be there at
// that point.
awaitable<std::optional<GuestAnswer>> GuestBatch::put_plain(std::uint32_t file, std::uint64_t chunk,
                                                            std::span<const std::uint8_t> plain, bool last) {
  auto call = put(file, chunk, sealer_.chunk(file, chunk, last, plain), last);
  co_return co_await std::move(call);
}

awaitable<std::optional<GuestAnswer>> GuestBatch::finish(std::uint32_t file, std::vector<std::uint8_t> sealed) {
  auto call = request("POST", finish_path(file), guest_body(std::move(sealed)), "application/octet-stream");
  co_return co_await std::move(call);
}

awaitable<std::optional<GuestAnswer>> GuestBatch::finish_root(std::uint32_t file, const Hash& root) {
  auto call = finish(file, sealer_.root(file, root));
  co_return co_await std::move(call);
}

// Every step that repeats a request has its own count of o.attempts and ends in GaveUp when it is
// used up. A file that fails does not stop the others; an ended link or batch stops the whole
// transfer.
awaitable<GuestSendResult> GuestBatch::send(std::vector<GuestFile> files, GuestSendOptions o) {
  GuestSendResult res;
  res.delivered.assign(files.size(), false);
  // Whether an answer is the device's: signed with the right check, or one of the two
  // unsigned statuses. Anything else is ignored and the request tried again.
  const auto accepted = [&](const std::optional<GuestAnswer>& a) {
    // Counts each call, answered or not; the "info" requests below do not pass through here. A
    // wrong check makes an answer ignored even when its status is 403 or 410.
    ++res.requests;
    const bool ok = a && (a->mac ? a->verified : (a->status == 403 || a->status == 410));
    if (a && !ok) ++res.ignored;
    return ok;
  };
  const auto stop = [&](Outcome outcome, const std::optional<GuestAnswer>& a) {
    res.outcome = outcome;
    res.refusal = a;
    return res;
  };

  std::uint8_t log2 = o.chunk_log2;
  // A chunk_log2 given in the options skips this loop. Zero means not known yet, so an info answer
  // that does not parse, or that says 0, is asked for again.
  for (std::size_t attempt = 0; log2 == 0; ++attempt) {
    if (attempt == o.attempts) co_return stop(Outcome::GaveUp, std::nullopt);
    const auto a = co_await client_.get("info");
    if (a && a->status == 200) {
      const auto info = guest::api::read_json<guest::api::GuestInfo>(a->body);
      if (info) log2 = info->chunk_log2;
    }
    if (a && (a->status == 404 || a->status == 410)) co_return stop(Outcome::Ended, a);
    if (log2 == 0) co_await async::sleep_for(o.retry);
  }
  for (auto& f : files) {
    // Computed before anything is sent, because the finish request and the final comparison both
    // rely on it being set.
    if (!f.root) f.root = root_of(f);
  }

  // Create the batch; an answer lost on the way makes the retry a duplicate.
  guest::api::GuestManifest manifest{o.device, {}};
  for (const auto& f : files) manifest.files.push_back({f.name, f.size});
  const std::string manifest_json = guest::api::write_json(manifest);
  // Sealed once, so every retry carries the same bytes; sealing again would draw a new nonce. The
  // counter and tag still change with each request.
  const GuestBody create_body = guest_body(R"({"batch_id":")" + id().to_base64() + R"(","manifest":")" +
                                           encode_base64(sealer_.manifest(manifest_json)) + R"("})");
  for (std::size_t attempt = 0, auth_failures = 0;; ++attempt) {
    if (attempt == o.attempts) co_return stop(Outcome::GaveUp, std::nullopt);
    auto call = request("POST", client_.link().base() + "batches", create_body, "application/json");
    const auto a = co_await std::move(call);
    if (accepted(a)) {
      if (a->status == 201 || a->is(409, guest::api::GuestErrorKind::Duplicate)) break;
      if (a->status == 410) co_return stop(Outcome::Ended, a);
      if (a->status == 413 || a->status == 507) co_return stop(Outcome::Refused, a);
      if (a->is(403, guest::api::GuestErrorKind::Auth)) {
        // The count is not reset, so the third authentication failure in all ends the transfer;
        // the first two are retried after a pause. A 429 is retried as well, up to the limit on
        // attempts.
        if (++auth_failures == 3) co_return stop(Outcome::Ended, a);
      } else if (a->status != 429) {
        co_return stop(Outcome::Failed, a);
      }
    }
    co_await async::sleep_for(o.retry);
  }
  if (o.on_waiting) o.on_waiting();

  // Until the user answers.
  for (std::size_t attempt = 0;; ++attempt) {
    // This also bounds how long the user may take: 100 attempts with a poll of 50 ms is about 5
    // seconds, plus the requests themselves.
    if (attempt == o.attempts) co_return stop(Outcome::GaveUp, std::nullopt);
    const auto a = co_await status();
    if (accepted(a)) {
      if (a->status == 404 || a->status == 410) co_return stop(Outcome::Ended, a);
      // An answer that does not parse as a status matches none of the tests below and is asked for
      // again.
      const auto s = a->batch_status();
      if (s && s->state == guest::api::GuestBatchState::Allowed) break;
      if (s && s->state == guest::api::GuestBatchState::Declined) co_return stop(Outcome::Declined, a);
      if (s && s->state != guest::api::GuestBatchState::Waiting) co_return stop(Outcome::Ended, a);
    }
    co_await async::sleep_for(o.poll);
  }

  // Each file's chunks in order, then its finish.
  std::vector<bool> open(files.size(), true);
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    // One set of workers per file. They are joined when the loop moves on, and also when a
    // co_return below leaves early.
    GuestChunks chunks(sealer_, files[i], i, log2, o.sealers, o.ahead);
    bool ok = true;
    for (std::uint64_t n = 0; ok && n < chunks.count();) {
      // Blocks the thread that runs this coroutine until the chunk is sealed.
      GuestChunks::Sealed taken = chunks.take(n);
      const GuestBody sealed_body = guest_body(std::move(taken.bytes));
      // The bytes have been moved out; just the hash and the last flag are read through this name.
      const GuestChunks::Sealed& sealed = taken;
      for (std::size_t attempt = 0, bad = 0;; ++attempt) {
        if (attempt == o.attempts) co_return stop(Outcome::GaveUp, std::nullopt);
        auto call = request_hashed("PUT", chunk_path(i, n), sealed_body, sealed.body_hash, "application/octet-stream",
                                   sealed.last);
        const auto a = co_await std::move(call);
        if (accepted(a)) {
          if (a->status == 204) break;
          if (a->status == 409) {
            const auto e = a->error();
            // Chunk 4 sent again after a lost answer gets a 409 with next = 5, and the transfer
            // goes on. With any other next the device stands elsewhere in the file, and the file
            // is given up.
            ok = e && e->next == n + 1;  // the device had it: its answer was lost
            break;
          }
          if (a->status == 400) {
            // Retried at once, as continue skips the pause, though it still counts as an attempt.
            // The third 400 for the same chunk fails the file.
            if (++bad == 3) {
              ok = false;
              break;
            }
            continue;
          }
          if (a->status == 413 || a->status == 500) {
            ok = false;
            break;
          }
          if (a->status == 404 || a->status == 410) co_return stop(Outcome::Ended, a);
        }
        co_await async::sleep_for(o.retry);
      }
      ++n;
    }
    if (ok) {
      const GuestBody sealed_root = guest_body(sealer_.root(i, *files[i].root));
      for (std::size_t attempt = 0, bad = 0;; ++attempt) {
        if (attempt == o.attempts) co_return stop(Outcome::GaveUp, std::nullopt);
        auto call = request("POST", finish_path(i), sealed_root, "application/octet-stream");
        const auto a = co_await std::move(call);
        if (accepted(a)) {
          // 202 does not say that the file is saved; the status polled at the end does.
          if (a->status == 202) break;
          if (a->status == 400) {
            if (++bad == 3) {
              ok = false;
              break;
            }
            continue;
          }
          if (a->status == 409 || a->status == 500) {
            ok = false;
            break;
          }
          if (a->status == 404 || a->status == 410) co_return stop(Outcome::Ended, a);
        }
        co_await async::sleep_for(o.retry);
      }
    }
    // A closed file is skipped below, so its delivered entry stays false.
    if (!ok) open[i] = false;
  }

  // Settle: each open file saved with the page's own root, or failed.
  for (std::size_t attempt = 0; std::count(open.begin(), open.end(), true) > 0; ++attempt) {
    if (attempt == o.attempts) co_return stop(Outcome::GaveUp, std::nullopt);
    const auto a = co_await status();
    if (accepted(a)) {
      if (a->status == 404 || a->status == 410) co_return stop(Outcome::Ended, a);
      const auto s = a->batch_status();
      if (s && s->state != guest::api::GuestBatchState::Allowed) co_return stop(Outcome::Ended, a);
      if (s) {
        res.files = s->files;
        // Bounded by both lists. Files missing from a shorter answer stay open and are polled
        // again.
        for (std::size_t i = 0; i < files.size() && i < s->files.size(); ++i) {
          if (!open[i]) continue;
          if (s->files[i].state == guest::api::GuestFileState::Saved) {
            open[i] = false;
            // A file saved with a different root is closed but does not count as delivered, so the
            // outcome is Failed.
            res.delivered[i] = s->files[i].root == files[i].root;
          } else if (s->files[i].state == guest::api::GuestFileState::Failed) {
            open[i] = false;
          }
        }
      }
      // Leaves without a last pause once nothing is open.
      if (std::count(open.begin(), open.end(), true) == 0) break;
    }
    co_await async::sleep_for(o.poll);
  }
  // True for an empty list too, so a batch without files that gets this far is Done.
  const bool all = std::all_of(res.delivered.begin(), res.delivered.end(), [](bool d) { return d; });
  res.outcome = all ? Outcome::Done : Outcome::Failed;
  co_return res;
}

}  // namespace kivo::testing
