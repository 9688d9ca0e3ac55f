#pragma once
// A client of a guest link, doing what the guest page does: it reads the link text, seals
// manifests, chunks and roots with XChaCha20-Poly1305 (libsodium) under keys derived with
// BLAKE3, tags every batch request ("X-Kivo-Auth") with one rising counter per request,
// retries included, and checks the "x-kivo-mac" of every answer. This byte contract is
// written here apart from the device's, so a fault on either side shows.
//
// `GuestClient` sends one request at a time on a kept HTTP/1 connection and can be told
// to lose an answer (read, then dropped with its connection). `GuestBatch` holds one
// batch's keys and counter; its requests are the protocol's steps one by one, and `send`
// runs the page's whole send loop (create, wait until allowed, chunks in order, finish,
// settle) with its retry rules.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "kivo-proto/bytes.hpp"
#include "kivo-proto/guest/error.hpp"
#include "kivo-proto/guest/ids.hpp"
#include "kivo-proto/guest/records.hpp"

namespace kivo::testing {

using GuestLinkKey = std::array<std::uint8_t, 32>;

// A link as its text gives it: "http://<ip>:<port>/g/<token>#k=<key>".
struct GuestLink {
  boost::asio::ip::tcp::endpoint at;
  std::string token;  // unpadded base64url, as in the path
  GuestLinkKey key{};

  std::string host() const;  // "<ip>:<port>", the "host" a page of the link sends
  std::string base() const;  // "/g/<token>/"
  // None for text of any other form, or a key that is not 32 bytes of base64url.
  static std::optional<GuestLink> parse(std::string_view text);
};

// The page's side of one batch's byte contract.
class GuestSealer {
 public:
  enum class Key { Session, Manifest, Auth };

  GuestSealer(const GuestLinkKey& link_key, const GuestBatchId& id);
  GuestSealer(const GuestSealer&) = delete;
  GuestSealer& operator=(const GuestSealer&) = delete;
  ~GuestSealer();

  const GuestBatchId& id() const { return id_; }
  // "kivo/guest/v1" ‖ batch id ‖ file (u32 BE) ‖ chunk (u64 BE) ‖ last.
  static std::array<std::uint8_t, 42> aad(const GuestBatchId& id, std::uint32_t file, std::uint64_t chunk, bool last);

  // Sealed under a fresh nonce: nonce ‖ ciphertext ‖ tag.
  std::vector<std::uint8_t> seal(Key key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) const;
  std::vector<std::uint8_t> manifest(std::string_view json) const;
  std::vector<std::uint8_t> chunk(std::uint32_t file, std::uint64_t index, bool last,
                                  std::span<const std::uint8_t> plain) const;
  std::vector<std::uint8_t> root(std::uint32_t file, const Hash& root) const;

  // "<counter>.<tag>" over the method, the path, the counter and BLAKE3 of the body.
  std::string auth(std::string_view method, std::string_view path, std::uint64_t counter,
                   std::span<const std::uint8_t> body) const;
  std::string auth_hashed(std::string_view method, std::string_view path, std::uint64_t counter,
                          const Hash& body_hash) const;
  // Whether a "x-kivo-mac" value is the answer check of the body for the counter.
  bool check(std::uint64_t counter, std::span<const std::uint8_t> body, std::string_view mac) const;

 private:
  const std::array<std::uint8_t, 32>& key(Key k) const;

  GuestBatchId id_;
  std::array<std::uint8_t, 32> session_{};
  std::array<std::uint8_t, 32> manifest_{};
  std::array<std::uint8_t, 32> auth_{};
};

// A request body shared between the request and its retries, sent without a copy.
using GuestBody = std::shared_ptr<const std::vector<std::uint8_t>>;
GuestBody guest_body(std::vector<std::uint8_t> bytes);
GuestBody guest_body(std::string_view text);

struct GuestRequest {
  std::string method = "GET";
  std::string target;        // the path, with a query when one is wanted
  std::string content_type;  // none when empty
  GuestBody body;            // none: empty
  bool last = false;                // "X-Kivo-Last: 1"
  std::optional<std::string> auth;  // "X-Kivo-Auth"
  std::optional<std::string> host;  // "Host": the link's when none
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
};

struct GuestAnswer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::optional<std::string> location;
  std::optional<std::string> mac;  // "x-kivo-mac"
  bool verified = false;           // the MAC is the batch's check for the request's counter
  std::uint64_t counter = 0;       // of the request, for a batch request

  // The body as an error record or a batch status; none when it reads as neither.
  std::optional<guest::api::GuestError> error() const;
  std::optional<guest::api::GuestBatchStatus> batch_status() const;
  // Status and error kind at once: status 409 and "duplicate".
  bool is(unsigned status, guest::api::GuestErrorKind kind) const;
};

class GuestClient {
 public:
  // Decides whether an answer is lost on its way back.
  using LossMatch = std::function<bool(const GuestRequest&, const GuestAnswer&)>;

  // `from`: the address the client's connections bind to; any when unspecified.
  GuestClient(boost::asio::any_io_executor executor, GuestLink link, boost::asio::ip::address_v4 from = {});
  GuestClient(const GuestClient&) = delete;
  GuestClient& operator=(const GuestClient&) = delete;
  ~GuestClient();

  const GuestLink& link() const { return link_; }

  // One request on the kept connection (made again when it is gone). None when no answer
  // came within the wait, the connection failed, or the answer was lost on purpose.
  boost::asio::awaitable<std::optional<GuestAnswer>> send(const GuestRequest& request);
  // GET of something below the link's base: "" (the page), "info", "guest.css", …
  boost::asio::awaitable<std::optional<GuestAnswer>> get(std::string_view below);

  // The next answer that `match` picks is read whole and then dropped with its
  // connection, as if the network lost it; the request did reach the device.
  void lose_next(LossMatch match);
  std::size_t lost() const;
  // Connections made so far.
  std::size_t connections() const;
  void close();

  std::chrono::milliseconds wait{30000};  // for each request

  // When each request of `send` began, had its last byte handed to the socket, and had
  // its answer read whole.
  struct Times {
    std::chrono::steady_clock::time_point began, written, answered;
  };
  // Told the times of every answered request (benchmarks).
  std::function<void(const GuestRequest&, const Times&)> on_times;

 private:
  boost::asio::awaitable<bool> connect();

  boost::asio::any_io_executor executor_;
  GuestLink link_;
  boost::asio::ip::address_v4 from_;
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
  boost::beast::flat_buffer buffer_;
  mutable std::mutex mutex_;
  std::vector<LossMatch> losses_;
  std::size_t lost_ = 0;
  std::size_t connections_ = 0;
};

// A file to send: its bytes read by offset, so that it need not sit in memory.
struct GuestFile {
  std::string name;
  std::uint64_t size = 0;
  std::function<void(std::uint64_t offset, std::span<std::uint8_t> out)> read;
  std::optional<Hash> root;  // BLAKE3 of the content; computed from `read` when absent

  static GuestFile of(std::string name, std::vector<std::uint8_t> bytes);
};

// max(1, ceil(size / 2^log2)): an empty file is one empty chunk.
std::uint64_t guest_chunks(std::uint64_t size, std::uint8_t log2);

// The sealed chunks of one file in order, each sealed once (a retry sends the same
// bytes). With sealing threads they are sealed ahead of the consumer, at most `ahead`
// beyond the last one taken, so sending one and sealing the next overlap; without, each
// is sealed when taken. `file` and `sealer` must outlive it.
class GuestChunks {
 public:
  struct Sealed {
    std::vector<std::uint8_t> bytes;
    Hash body_hash;  // BLAKE3 of the sealed bytes, for the request tag
    bool last = false;
  };

  GuestChunks(const GuestSealer& sealer, const GuestFile& file, std::uint32_t index, std::uint8_t log2,
              std::size_t threads, std::size_t ahead);
  GuestChunks(const GuestChunks&) = delete;
  GuestChunks& operator=(const GuestChunks&) = delete;
  ~GuestChunks();

  std::uint64_t count() const { return count_; }
  // Chunk n; chunks are taken in order, each once.
  Sealed take(std::uint64_t n);

 private:
  Sealed seal(std::uint64_t n) const;
  void work();

  const GuestSealer& sealer_;
  const GuestFile& file_;
  const std::uint32_t index_;
  const std::uint8_t log2_;
  const std::uint64_t count_;
  const std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Sealed> ready_;
  std::uint64_t next_ = 0;
  std::uint64_t taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct GuestSendOptions {
  std::uint8_t chunk_log2 = 0;  // 0: the link's, from GET info
  std::string device = "Test client";
  std::chrono::milliseconds poll{20};   // status polls while waiting and settling
  std::chrono::milliseconds retry{20};  // after an answer that says try again
  std::size_t attempts = 500;           // per step, then the send gives up
  std::size_t sealers = 0;              // threads sealing ahead of the sends; 0: in line
  std::size_t ahead = 4;                // chunks sealed ahead when sealers > 0
  std::function<void()> on_waiting;     // once the batch is created
};

struct GuestSendResult {
  enum class Outcome { Done, Failed, Declined, Ended, Refused, GaveUp };
  Outcome outcome = Outcome::GaveUp;
  std::optional<GuestAnswer> refusal;       // the answer that refused the batch or ended the send
  std::vector<bool> delivered;              // per file: saved with the page's own root
  std::vector<guest::api::GuestFileStatus> files;  // the last status seen
  std::size_t requests = 0;
  std::size_t ignored = 0;  // answers not attributable to the device (no or a wrong MAC)
};

std::string_view outcome_name(GuestSendResult::Outcome outcome);

class GuestBatch {
 public:
  explicit GuestBatch(GuestClient& client, GuestBatchId id = *GuestBatchId::random());

  const GuestBatchId& id() const { return sealer_.id(); }
  const GuestSealer& sealer() const { return sealer_; }
  // The counter the next request takes; set it to replay or skip counters.
  std::uint64_t counter() const { return counter_; }
  void set_counter(std::uint64_t next) { counter_ = next; }

  std::string path() const;  // /g/<token>/batches/<id>
  std::string chunk_path(std::uint32_t file, std::uint64_t chunk) const;
  std::string finish_path(std::uint32_t file) const;

  // A request about this batch with the next counter; its answer's MAC checked.
  boost::asio::awaitable<std::optional<GuestAnswer>> request(std::string method, std::string path, GuestBody body = {},
                                                             std::string content_type = {}, bool last = false);
  // POST batches with this id and the sealed manifest of the JSON text (or of the
  // record).
  boost::asio::awaitable<std::optional<GuestAnswer>> create(std::string_view manifest_json);
  boost::asio::awaitable<std::optional<GuestAnswer>> create(const guest::api::GuestManifest& manifest);
  boost::asio::awaitable<std::optional<GuestAnswer>> status();
  boost::asio::awaitable<std::optional<GuestAnswer>> cancel();
  // PUT of a sealed chunk, with "X-Kivo-Last" when `last`.
  boost::asio::awaitable<std::optional<GuestAnswer>> put(std::uint32_t file, std::uint64_t chunk,
                                                         std::vector<std::uint8_t> sealed, bool last);
  // Seals the plaintext as chunk `chunk` of the file and puts it.
  boost::asio::awaitable<std::optional<GuestAnswer>> put_plain(std::uint32_t file, std::uint64_t chunk,
                                                               std::span<const std::uint8_t> plain, bool last);
  boost::asio::awaitable<std::optional<GuestAnswer>> finish(std::uint32_t file, std::vector<std::uint8_t> sealed);
  boost::asio::awaitable<std::optional<GuestAnswer>> finish_root(std::uint32_t file, const Hash& root);

  // The page's send loop over these files.
  boost::asio::awaitable<GuestSendResult> send(std::vector<GuestFile> files, GuestSendOptions options = {});

 private:
  boost::asio::awaitable<std::optional<GuestAnswer>> request_hashed(std::string method, std::string path,
                                                                    GuestBody body, const Hash& body_hash,
                                                                    std::string content_type, bool last);

  GuestClient& client_;
  GuestSealer sealer_;
  std::uint64_t counter_ = 1;
};

}  // namespace kivo::testing
