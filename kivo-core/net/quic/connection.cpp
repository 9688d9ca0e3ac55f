#include "kivo-core/net/quic/connection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kivo::net::quic {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::size_t kCidLen = 16;
constexpr std::uint64_t kMaxStreams = 256;
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kGsoBytes = 65000;
constexpr std::size_t kReasonMax = 512;
constexpr std::size_t kVecs = 16;
constexpr std::size_t kRounds = 4;
// Send buffers: bulk writes go into chunks of one size, kept for reuse once acknowledged
// (fresh large allocations cost a page fault per page); small writes get small chunks.
constexpr std::size_t kChunk = 256 << 10;
constexpr std::size_t kSmallChunk = 16 << 10;
constexpr std::size_t kSpareChunks = 64;
// Shared writes at least this large are sent from the application's bytes; smaller ones
// are copied (a packet gathers fewer pieces).
constexpr std::size_t kHeldMin = 8 << 10;
// Received bytes no read was waiting for gather in blocks of this size.
constexpr std::size_t kRecvBlock = 64 << 10;
constexpr std::size_t kSpareBlocks = 16;
constexpr ngtcp2_duration kMaxAckDelay = 300 * NGTCP2_MICROSECONDS;
// Acknowledgements written as the datagrams of one receive batch are read, at most.
constexpr std::uint32_t kAcksPerBatch = 4;

Connection* self(void* user) { return static_cast<Connection*>(user); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

bool random_cid(ngtcp2_cid& cid, std::size_t len) {
  cid.datalen = len;
  return gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len) == 0;
}

ngtcp2_cc_algo cc_algo(CongestionControl c) {
  switch (c) {
    case CongestionControl::Reno: return NGTCP2_CC_ALGO_RENO;
    case CongestionControl::Bbr2: return NGTCP2_CC_ALGO_BBR2;
    case CongestionControl::Cubic: break;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

std::uint64_t ns(std::chrono::nanoseconds d) { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

// The connection whose datagram the stack is reading on this thread: the decryption
// callback has no user data of its own.
thread_local Connection* g_reading = nullptr;

int decrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
               std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  const int rv =
      ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  if (rv == 0 && g_reading != nullptr) g_reading->decrypted_header({aad, aadlen});
  return rv;
}

}  // namespace

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Connection::Connection(Setup setup)
    : context_(std::move(setup.context)),
      timer(setup.strand),
      host_(std::move(setup.host)),
      clock_(setup.clock ? std::move(setup.clock) : std::function<ngtcp2_tstamp()>(timestamp)),
      strand_(setup.strand),
      identity_(std::move(setup.identity)),
      config_(setup.config),
      paths_(setup.id) {}

Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

NetResult<std::shared_ptr<Connection>> Connection::client(Setup setup, const TransportKey& expected,
                                                           const std::vector<Candidate>& candidates) {
  std::shared_ptr<Connection> c(new Connection(std::move(setup)));
  c->server_ = false;
  c->link_.expected = expected;
  c->remote_key_ = expected;
  Path* only = nullptr;
  for (const auto& cand : candidates) {
    only = cand.relayed ? &c->paths_.add_relay(cand.peer, cand.relay_url)
                        : &c->paths_.add_direct(cand.remote, cand.socket, true);
  }
  if (candidates.size() == 1) c->paths_.select(*only);
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  if (!random_cid(dcid, 18) || !random_cid(scid, kCidLen)) return std::unexpected(NetError::connect("no randomness"));
  if (auto r = c->start(false, dcid, scid, nullptr, nullptr, NGTCP2_PROTO_VER_V1); !r) {
    return std::unexpected(r.error());
  }
  c->initial_cids_.push_back(scid);
  return c;
}

NetResult<std::shared_ptr<Connection>> Connection::server(Setup setup, const ngtcp2_pkt_hd& hd, const Candidate& from,
                                                           const ngtcp2_cid* retried) {
  std::shared_ptr<Connection> c(new Connection(std::move(setup)));
  c->server_ = true;
  Path& first = from.relayed ? c->paths_.add_relay(from.peer, from.relay_url)
                             : c->paths_.add_direct(from.remote, from.socket, false);
  c->paths_.handshake_answered(first, c->clock_(), ns(c->config_.path_idle));
  ngtcp2_cid scid;
  if (!random_cid(scid, kCidLen)) return std::unexpected(NetError::connect("no randomness"));
  if (auto r = c->start(true, hd.scid, scid, &hd, retried, hd.version); !r) return std::unexpected(r.error());
  // Until the stack issues its own ids the client keeps using the one it chose.
  c->initial_cids_.push_back(scid);
  c->initial_cids_.push_back(hd.dcid);
  return c;
}

NetResult<void> Connection::start(bool server, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                  const ngtcp2_pkt_hd* initial, const ngtcp2_cid* retried, std::uint32_t version) {
  TlsSession tls = make_tls_session(*identity_, server, link_);
  if (!tls.session) return std::unexpected(NetError::connect("TLS set-up failed: " + tls.error));
  tls_ = tls.session;

  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.stream_open = on_stream_open;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stop_sending;
  cb.extend_max_local_streams_bidi = on_extend_streams;
  cb.extend_max_stream_data = on_extend_stream_data;

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = clock_();
  st.cc_algo = cc_algo(config_.congestion);
  st.max_window = std::max(config_.max_receive_window, config_.receive_window);
  st.max_stream_window = std::max(config_.max_stream_receive_window, config_.stream_receive_window);
  st.handshake_timeout = ns(config_.idle_timeout) == 0 ? UINT64_MAX : ns(config_.idle_timeout);
  st.max_tx_udp_payload_size = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
  // A batch's write acknowledges every packet of it that asks for one, however few (see
  // acknowledge()).
  st.ack_thresh = 1;

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = config_.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = config_.stream_receive_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = config_.receive_window;
  p.initial_max_streams_bidi = kMaxStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = ns(config_.idle_timeout);
  p.active_connection_id_limit = 4;
  // Acknowledge within 300 us, not the default 25 ms: the peer's probe time-out waits
  // this long on top of the round trip, and after a loss, with only a packet or two in
  // flight, the wait for a delayed acknowledgement or a probe is what the transfer spends
  // its time on (under 10-20% loss a tenth of the default gives several times the rate).
  // In bulk every second packet is acknowledged at once anyway.
  p.max_ack_delay = kMaxAckDelay;
  // Paths are ours to choose: the stack always sees the one mapped address.
  p.disable_active_migration = 1;
  if (server && retried != nullptr) {
    // The client proved its address with our Retry's token: the stack checks that every
    // Initial carries it and lifts the amplification limit.
    p.original_dcid = *retried;
    p.retry_scid = initial->dcid;
    p.retry_scid_present = 1;
    st.token = initial->token;
  } else if (server) {
    p.original_dcid = initial->dcid;
  }

  const ngtcp2_path& path = paths_.mapped();
  int rv = server ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &cb, &st, &p, nullptr, this)
                  : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &cb, &st, &p, nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return std::unexpected(NetError::connect(std::string("QUIC set-up failed: ") + ngtcp2_strerror(rv)));
  }
  link_.conn = conn_;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (ns(config_.keep_alive) != 0) ngtcp2_conn_set_keep_alive_timeout(conn_, ns(config_.keep_alive));
  return {};
}

// ---------------------------------------------------------------------------------------
// Input, timers and the end of the connection.

void Connection::receive(Path* path, std::span<const std::uint8_t> datagram, ngtcp2_tstamp now, bool more) {
  if (path != nullptr) path->bytes_received.fetch_add(datagram.size(), std::memory_order_relaxed);
  if (phase_ == Phase::Closing) {
    // Answer a peer that keeps sending with our close again, less and less often.
    ++packets_while_closing_;
    if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0 && !close_packet_.empty()) {
      host_->transmit(*this, close_packet_, close_packet_.size());
    }
    return;
  }
  if (!live()) return;
  g_reading = this;
  const int rv = ngtcp2_conn_read_pkt(conn_, &paths_.mapped(), nullptr, datagram.data(), datagram.size(), now);
  g_reading = nullptr;
  if (rv != 0) {
    on_read_error(rv, now);
    return;
  }
  heard_from_peer_ = true;
  probe_stops_ = true;
  if (paths_.selected() == nullptr && path != nullptr) {
    // The first candidate the peer answers on carries the connection until probes decide.
    paths_.handshake_answered(*path, now, ns(config_.path_idle));
  }
  if (!more || gap_in_batch_) acknowledge(now);
}

// The host writes once per receive batch, and that write acknowledges what the batch
// brought. Under loss the window is a few packets, a flight's datagrams arrive in one
// batch, and when that one acknowledgement is lost too the peer learns nothing until its
// probe time-out (at least a millisecond, tens of round trips on a fast path). So a
// batch's first datagram is also acknowledged as it is read (with the datagrams the
// kernel coalesced with it: an acknowledgement of one packet of them frees the peer's
// window for one packet, which it then sends alone), and once the batch shows a gap in
// the peer's packet numbers (a packet lost or overtaken) each datagram after it is, the
// first few of the batch. Without a gap, the rest share the write's acknowledgement.
void Connection::acknowledge(ngtcp2_tstamp now) {
  if ((acks_in_batch_ > 0 && !gap_in_batch_) || acks_in_batch_ >= kAcksPerBatch || !live() ||
      phase_ != Phase::Open) {
    return;
  }
  auto buf = host_->tx_buffer();
  const std::size_t max = std::min(buf.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  ngtcp2_ssize ndatalen = -1;
  const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, buf.data(), max, &ndatalen,
                                                   NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now);
  if (n < 0) {
    on_read_error(static_cast<int>(n), now);
    return;
  }
  if (n == 0) return;
  ++acks_in_batch_;
  ++counters_.early_acks;
  if (gap_in_batch_) ++counters_.gap_acks;
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  host_->transmit(*this, {buf.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

// Each 1-RTT packet the stack decrypted, by its header (the packet number unprotected):
// a number other than the next one is a gap.
void Connection::decrypted_header(std::span<const std::uint8_t> header) {
  if (header.empty() || (header[0] & 0x80) != 0) return;  // long header: a handshake packet
  const std::size_t len = (header[0] & 0x03) + 1u;
  if (header.size() < 1 + len) return;
  std::uint64_t truncated = 0;
  for (std::size_t i = header.size() - len; i < header.size(); ++i) truncated = (truncated << 8) | header[i];
  // The full number nearest the next one expected (RFC 9000, appendix A.3).
  const std::uint64_t expected = static_cast<std::uint64_t>(largest_rx_pn_ + 1);
  const std::uint64_t win = std::uint64_t{1} << (8 * len);
  std::uint64_t pn = (expected & ~(win - 1)) | truncated;
  if (pn + win / 2 <= expected && pn + win < (std::uint64_t{1} << 62)) {
    pn += win;
  } else if (pn > expected + win / 2 && pn >= win) {
    pn -= win;
  }
  if (largest_rx_pn_ >= 0 && pn != expected) gap_in_batch_ = true;
  largest_rx_pn_ = std::max(largest_rx_pn_, static_cast<std::int64_t>(pn));
}

void Connection::on_timer(ngtcp2_tstamp now) {
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (now >= end_deadline_) finish_gone();
    return;
  }
  if (!live()) return;
  ngtcp2_conn_stat before;
  ngtcp2_conn_get_conn_stat(conn_, &before);
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    on_read_error(rv, now);
    return;
  }
  ngtcp2_conn_stat after;
  ngtcp2_conn_get_conn_stat(conn_, &after);
  if (after.pto_count > before.pto_count) ++counters_.probe_timeouts;
  write(now);
}

ngtcp2_tstamp Connection::deadline() const {
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) return end_deadline_;
  if (!live()) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

NetError Connection::failure(std::string text) const {
  return phase_ < Phase::Open ? NetError::connect(std::move(text)) : NetError::lost(std::move(text));
}

NetError Connection::peer_close_error() const {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  const std::string reason = lossy_utf8(
      std::string_view(reinterpret_cast<const char*>(cc.reason ? cc.reason : reinterpret_cast<const std::uint8_t*>("")),
                       cc.reason ? cc.reasonlen : 0));
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION: return NetError::closed(cc.error_code, reason);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return failure("no common QUIC version with the peer");
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: return failure("timed out");
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT: break;
  }
  if ((cc.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    return failure("the peer refused the TLS handshake (" + tls_alert_text(static_cast<std::uint8_t>(cc.error_code)) +
                   ")");
  }
  std::string text = fmt::format("the peer closed the connection (transport error {:#x})", cc.error_code);
  if (!reason.empty()) text += ": " + reason;
  return failure(std::move(text));
}

void Connection::on_read_error(int rv, ngtcp2_tstamp now) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_end(Phase::Draining, peer_close_error(), now);
      return;
    case NGTCP2_ERR_DROP_CONN:
      enter_end(Phase::Gone, failure("connection dropped"), now);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      enter_end(Phase::Gone, failure("timed out"), now);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      enter_end(Phase::Gone, failure("handshake timed out"), now);
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      error_ = failure(link_.failure.empty() ? "TLS handshake failed (" + tls_alert_text(alert) + ")" : link_.failure);
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      close_with(cc, now);
      return;
    }
    default: {
      error_ = failure(link_.failure.empty() ? std::string(ngtcp2_strerror(rv)) : link_.failure);
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      close_with(cc, now);
    }
  }
}

void Connection::close_with(const ngtcp2_connection_close_error& cc, ngtcp2_tstamp now) {
  if (!live()) return;
  auto buf = host_->tx_buffer();
  const std::size_t max = std::min(buf.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, buf.data(), max, &cc, now);
  if (n <= 0) {
    enter_end(Phase::Gone, current_error(), now);
    return;
  }
  close_packet_.assign(buf.data(), buf.data() + n);
  host_->transmit(*this, close_packet_, close_packet_.size());
  // A peer that never answered has nothing to retransmit to us: no closing period.
  enter_end(heard_from_peer_ ? Phase::Closing : Phase::Gone, current_error(), now);
}

NetError Connection::current_error() const { return error_ ? *error_ : NetError::lost("closed locally"); }

void Connection::enter_end(Phase phase, NetError error, ngtcp2_tstamp now) {
  if (!error_) error_ = std::move(error);
  if (phase == Phase::Gone || conn_ == nullptr) {
    finish_gone();
    return;
  }
  phase_ = phase;
  // Three probe timeouts let the peer's last packets arrive (and see our close).
  end_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  ready_.clear();
  wake_all();
  host_->wants_write(*this);
}

void Connection::finish_gone() {
  if (phase_ == Phase::Gone) return;
  if (!error_) error_ = NetError::lost("closed locally");
  phase_ = Phase::Gone;
  ready_.clear();
  incoming_.clear();
  // The stack is done; the halves the application still holds see the error.
  for (auto& [id, s] : streams_) s->closed = true;
  streams_.clear();
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    link_.conn = nullptr;
  }
  if (tls_) {
    gnutls_deinit(tls_);
    tls_ = nullptr;
  }
  wake_all();
  host_->wants_write(*this);
}

void Connection::wake_all() {
  state_changed_.notify_waiters();
  send_space_.notify_waiters();
  stream_credit_.notify_waiters();
  incoming_changed_.notify_waiters();
  paths_.changed().notify_waiters();
  for (auto& [id, s] : streams_) {
    s->readable.notify_waiters();
  }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (!live()) return;
  if (!error_) error_ = NetError::lost("closed locally");
  ngtcp2_connection_close_error cc;
  reason = reason.substr(0, kReasonMax);
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  close_with(cc, clock_());
}

void Connection::abort(std::uint64_t code, std::string_view reason) {
  close(code, reason);
  finish_gone();
}

void Connection::screened(bool allowed) {
  if (phase_ != Phase::Screening) return;
  if (allowed) {
    phase_ = Phase::Open;
    state_changed_.notify_waiters();
    host_->wants_write(*this);
    return;
  }
  error_ = NetError::connect("the contact hooks refused the peer");
  close(1, "not a contact");
}

// ---------------------------------------------------------------------------------------
// Output.

void Connection::write(ngtcp2_tstamp now) {
  blocked_ = false;
  acks_in_batch_ = 0;
  gap_in_batch_ = false;
  for (std::size_t round = 0; round < kRounds; ++round) {
    // The acceptor says nothing more until the peer passed screening, so the dialler
    // cannot see its handshake confirmed before the acceptor has accepted it.
    if (!live() || (server_ && phase_ == Phase::Screening)) return;
    const std::size_t n = write_round(now);
    if (!live()) return;
    // Paced once the handshake is done. Before it the stack's pace comes from its first
    // guess of the round trip (333 ms), and the dialler's Finished would wait about 20 ms
    // behind its Initial on any path.
    if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, now);
    if (n == 0 || blocked_) break;
    now = clock_();
    if (ngtcp2_conn_get_expiry(conn_) > now) break;  // pacing: the timer brings us back
    if (const int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      on_read_error(rv, now);
      return;
    }
  }
  refresh_stats(now);
}

std::size_t Connection::write_round(ngtcp2_tstamp now) {
  auto buf = host_->tx_buffer();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t path_max = std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 1200);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // A batch ends before the next packet of its size would pass kGsoBytes (or the buffer):
  // counted in the path's packets, not in the largest the stack may write (a probe's), or
  // a round of the send quantum's packets went as a batch and one packet alone.
  const std::size_t batch_bytes = std::min(kGsoBytes, buf.size() - max_udp);
  const std::size_t batch_max = std::min(kMaxBatch, batch_bytes / path_max);
  const std::size_t round_max = std::max<std::size_t>(1, std::min(quantum / path_max, 4 * batch_max));

  std::uint8_t* base = buf.data();
  std::size_t off = 0;
  std::size_t in_batch = 0;
  std::size_t gso = 0;
  std::size_t written = 0;
  const auto flush = [&] {
    if (off == 0) return;
    if (!host_->transmit(*this, {base, off}, gso)) blocked_ = true;
    off = 0;
    in_batch = 0;
  };

  while (written < round_max && !blocked_) {
    std::shared_ptr<Stream> s = next_ready();
    ngtcp2_vec vec[kVecs];
    std::size_t nvec = 0;
    std::uint64_t total = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      nvec = stream_vecs(*s, vec, kVecs, total);
      if (s->fin_wanted && !s->fin_sent && total == s->written - s->sent) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, base + off, max_udp, &ndatalen, flags,
                                                          s ? s->id : -1, nvec ? vec : nullptr, nvec, now);
    if (s) {
      if (ndatalen >= 0) {
        consume(*s, static_cast<std::size_t>(ndatalen));
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == total) s->fin_sent = true;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->data_blocked = true;
      } else if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
        peer_stopped(*s);
      } else if (nwrite != NGTCP2_ERR_STREAM_NOT_FOUND) {
        queue_stream(s);
      }
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
          nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        continue;
      }
      flush();
      on_read_error(static_cast<int>(nwrite), now);
      return written;
    }
    if (nwrite == 0) break;  // congestion, pacing or flow control: nothing more now
    const auto n = static_cast<std::size_t>(nwrite);
    ++written;
    if (in_batch > 0 && n > gso) {
      // A larger packet (a path-MTU probe) cannot join the batch: it goes alone after it.
      const std::size_t probe_at = off;
      if (!host_->transmit(*this, {base, probe_at}, gso)) blocked_ = true;
      if (!host_->transmit(*this, {base + probe_at, n}, n)) blocked_ = true;
      off = 0;
      in_batch = 0;
      continue;
    }
    if (in_batch == 0) gso = n;
    off += n;
    ++in_batch;
    if (n < gso || in_batch >= kMaxBatch || off + gso > batch_bytes) flush();
  }
  flush();
  if (probe_stops_ && !blocked_ && live()) probe_stops(now, base, max_udp);
  return written;
}

// After input, two things about the streams that send nothing now (held back by the
// peer's window, or with all their bytes in flight):
// - The stack tells of a peer's STOP_SENDING only by refusing the next write to a stream.
//   A write of nothing into no room asks it: the stack checks the stream before it builds
//   a packet, so the call writes nothing.
// - Bytes in flight at the tail of a burst may have been lost together with the
//   acknowledgements that reported the loss; nothing more arrives to tell, and the stack
//   would wait for its probe time-out (a millisecond at least, tens of round trips on a
//   fast path). An empty stream frame asks the peer for a fresh acknowledgement. It goes
//   at most once per half round trip: every acknowledgement is input, so a probe after
//   each one would be answered at once and probe again, a packet each way per round trip
//   for as long as bytes stay in flight.
void Connection::probe_stops(ngtcp2_tstamp now, std::uint8_t* buf, std::size_t max_udp) {
  probe_stops_ = false;
  std::vector<std::shared_ptr<Stream>> stopped;
  std::int64_t tail = -1;
  for (const auto& [id, s] : streams_) {
    if (s->queued || s->write_shut || s->fin_sent || s->closed || s->written <= s->released) continue;
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, buf, 0, &ndatalen,
                                                     NGTCP2_WRITE_STREAM_FLAG_NONE, id, nullptr, 0, now);
    if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
      stopped.push_back(s);
    } else if (s->sent > s->released) {
      tail = id;
    }
  }
  for (const auto& s : stopped) peer_stopped(*s);
  if (tail < 0 || !live()) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  if (last_tail_probe_ != 0 && now - last_tail_probe_ < st.smoothed_rtt / 2) return;
  ngtcp2_ssize ndatalen = -1;
  const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, buf, max_udp, &ndatalen,
                                                   NGTCP2_WRITE_STREAM_FLAG_NONE, tail, nullptr, 0, now);
  if (n > 0) {
    last_tail_probe_ = now;
    ++counters_.tail_probes;
    host_->transmit(*this, {buf, static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
  } else if (n < 0 && n != NGTCP2_ERR_STREAM_DATA_BLOCKED && n != NGTCP2_ERR_STREAM_NOT_FOUND &&
             n != NGTCP2_ERR_STREAM_SHUT_WR) {
    on_read_error(static_cast<int>(n), now);
  }
}

void Connection::peer_stopped(Stream& s) {
  if (s.write_shut || s.fin_sent) return;
  s.peer_stopped = true;
  s.write_shut = true;
  release_budget(s, s.written);
  send_space_.notify_waiters();
}

std::shared_ptr<Stream> Connection::next_ready() {
  while (!ready_.empty()) {
    std::shared_ptr<Stream> s = std::move(ready_.front());
    ready_.pop_front();
    s->queued = false;
    const bool has_data = s->sent < s->written || (s->fin_wanted && !s->fin_sent);
    if (has_data && !s->write_shut && !s->data_blocked && !s->closed) return s;
  }
  return nullptr;
}

void Connection::queue_stream(const std::shared_ptr<Stream>& s) {
  const bool has_data = s->sent < s->written || (s->fin_wanted && !s->fin_sent);
  if (s->queued || !has_data || s->write_shut || s->data_blocked || s->closed) return;
  s->queued = true;
  ready_.push_back(s);
}

std::size_t Connection::stream_vecs(const Stream& s, ngtcp2_vec* v, std::size_t max, std::uint64_t& total) const {
  // A packet takes less than this; the rest waits for the next call.
  constexpr std::uint64_t kEnough = 16 << 10;
  std::size_t n = 0;
  std::size_t off = s.cursor_off;
  for (std::size_t i = s.cursor_chunk; i < s.chunks.size() && n < max && total < kEnough; ++i, off = 0) {
    const auto& c = s.chunks[i];
    if (off >= c.size) continue;
    v[n].base = const_cast<std::uint8_t*>(c.data + off);
    v[n].len = c.size - off;
    total += v[n].len;
    ++n;
  }
  return n;
}

void Connection::consume(Stream& s, std::size_t n) {
  s.sent += n;
  while (n > 0) {
    const std::size_t left = s.chunks[s.cursor_chunk].size - s.cursor_off;
    const std::size_t k = std::min(left, n);
    s.cursor_off += k;
    n -= k;
    if (s.cursor_off == s.chunks[s.cursor_chunk].size && s.cursor_chunk + 1 < s.chunks.size()) {
      ++s.cursor_chunk;
      s.cursor_off = 0;
    }
  }
}

SendChunk& Connection::push_chunk(Stream& s) {
  // A cursor at the end of the last chunk moves on to the new one.
  const bool at_end = !s.chunks.empty() && s.cursor_chunk + 1 == s.chunks.size() &&
                      s.cursor_off == s.chunks[s.cursor_chunk].size;
  auto& c = s.chunks.emplace_back();
  if (at_end) {
    ++s.cursor_chunk;
    s.cursor_off = 0;
  }
  return c;
}

void Connection::append(Stream& s, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (s.chunks.empty() || !s.chunks.back().appendable()) {
      // Chunks never reallocate once made: the stack points into them.
      auto& c = push_chunk(s);
      if (data.size() < kSmallChunk) {
        c.own.reserve(kSmallChunk);
      } else if (!spare_chunks_.empty()) {
        c.own = std::move(spare_chunks_.back());
        spare_chunks_.pop_back();
      } else {
        c.own.reserve(kChunk);
      }
      c.data = c.own.data();
    }
    auto& c = s.chunks.back();
    const std::size_t k = std::min(data.size(), c.own.capacity() - c.own.size());
    c.own.insert(c.own.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k));
    c.size = c.own.size();
    data = data.subspan(k);
    s.written += k;
  }
}

void Connection::hold(Stream& s, std::span<const std::uint8_t> data, const std::shared_ptr<const void>& owner) {
  auto& c = push_chunk(s);
  c.held = owner;
  c.data = data.data();
  c.size = data.size();
  s.written += data.size();
}

void Connection::recycle(SendChunk&& chunk) {
  if (chunk.held || chunk.own.capacity() != kChunk || spare_chunks_.size() >= kSpareChunks) return;
  chunk.own.clear();
  spare_chunks_.push_back(std::move(chunk.own));
}

void Connection::release_budget(Stream& s, std::uint64_t upto) {
  if (upto <= s.released) return;
  const std::uint64_t n = upto - s.released;
  s.released = upto;
  buffered_ -= std::min(buffered_, n);
  // Wake writers once a good share of the window is free, not for every acknowledgement.
  const std::uint64_t low_water = std::min<std::uint64_t>(config_.send_window / 4, 4 << 20);
  if (buffered_ + low_water <= config_.send_window) send_space_.notify_waiters();
}

void Connection::refresh_stats(ngtcp2_tstamp now) {
  if (!live() || now - stats_at_ < 50'000'000) return;
  stats_at_ = now;
  Path* p = paths_.selected();
  if (p == nullptr) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  p->rtt_ns.store(static_cast<std::int64_t>(st.smoothed_rtt), std::memory_order_relaxed);
  std::uint64_t lost = lost_in_closed_streams_;
  for (const auto& [id, s] : streams_) lost += ngtcp2_conn_get_stream_loss_count(conn_, id);
  p->packets_lost.store(lost, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// ngtcp2 callbacks.

int Connection::on_handshake_completed(ngtcp2_conn*, void* user) {
  Connection* c = self(user);
  if (c->server_) {
    if (!c->link_.peer) return NGTCP2_ERR_CALLBACK_FAILURE;
    c->remote_key_ = *c->link_.peer;
    // The relay named a sender; the handshake proved who it is.
    c->paths_.set_relay_peer(c->remote_key_);
    c->phase_ = Phase::Screening;
    c->host_->screen(*c);
  }
  return 0;
}

int Connection::on_handshake_confirmed(ngtcp2_conn*, void* user) {
  Connection* c = self(user);
  if (!c->server_ && c->phase_ == Phase::Handshake) {
    c->phase_ = Phase::Screening;
    c->host_->screen(*c);
  }
  return 0;
}

int Connection::on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
  Connection* c = self(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<Stream>(id, true);
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  c->streams_.emplace(id, s);
  c->incoming_.push_back(std::move(s));
  c->incoming_changed_.notify_waiters();
  return 0;
}

int Connection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t, std::uint64_t,
                                    const std::uint8_t* data, std::size_t len, void* user, void* stream_user) {
  Connection* c = self(user);
  auto* s = static_cast<Stream*>(stream_user);
  if (s == nullptr) return 0;
  if (s->read_shut || s->reset_received) {
    c->consumed(*s, len);
    return 0;
  }
  bool wake = false;
  if (s->read_dst != nullptr && len > 0) {
    const std::size_t k = std::min(len, s->read_cap - s->read_got);
    std::memcpy(s->read_dst + s->read_got, data, k);
    s->read_got += k;
    c->consumed(*s, k);
    data += k;
    len -= k;
    wake = s->read_got == s->read_cap;
  }
  if (len > 0) c->keep_inbox(*s, data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->fin_received = true;
    wake = true;
  }
  if (wake) s->readable.notify_waiters();
  return 0;
}

int Connection::on_acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void* user,
                         void* stream_user) {
  Connection* c = self(user);
  auto* s = static_cast<Stream*>(stream_user);
  if (s == nullptr) return 0;
  const std::uint64_t acked = offset + len;
  while (!s->chunks.empty() && s->base + s->chunks.front().size <= acked &&
         (s->cursor_chunk > 0 || s->cursor_off == s->chunks.front().size)) {
    s->base += s->chunks.front().size;
    c->recycle(std::move(s->chunks.front()));
    s->chunks.pop_front();
    if (s->cursor_chunk > 0) {
      --s->cursor_chunk;
    } else {
      s->cursor_off = 0;
    }
  }
  c->release_budget(*s, acked);
  return 0;
}

int Connection::on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user,
                                void* stream_user) {
  Connection* c = self(user);
  auto* s = static_cast<Stream*>(stream_user);
  if (s == nullptr) return 0;
  c->lost_in_closed_streams_ += ngtcp2_conn_get_stream_loss_count(conn, id);
  c->stats_at_ = 0;  // the next write brings the path's figures up to date
  s->closed = true;
  if (!s->fin_received) s->reset_received = true;
  c->release_budget(*s, s->written);
  s->chunks.clear();
  s->base = s->written;
  s->cursor_chunk = 0;
  s->cursor_off = 0;
  s->readable.notify_waiters();
  c->send_space_.notify_waiters();
  if (auto it = c->streams_.find(id); it != c->streams_.end()) c->maybe_forget(it->second);
  return 0;
}

int Connection::on_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void* user,
                                void* stream_user) {
  Connection* c = self(user);
  auto* s = static_cast<Stream*>(stream_user);
  if (s == nullptr) return 0;
  s->reset_received = true;
  c->drop_inbox(*s);
  s->readable.notify_waiters();
  return 0;
}

int Connection::on_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void* stream_user) {
  // Called when this side stops reading (the peer learns it from STOP_SENDING).
  if (auto* s = static_cast<Stream*>(stream_user)) s->read_shut = true;
  return 0;
}

int Connection::on_extend_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  self(user)->stream_credit_.notify_waiters();
  return 0;
}

int Connection::on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  Connection* c = self(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  it->second->data_blocked = false;
  c->queue_stream(it->second);
  return 0;
}

int Connection::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
  Connection* c = self(user);
  if (!random_cid(*cid, len) || gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->host_->add_cid(*c, *cid);
  return 0;
}

int Connection::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  Connection* c = self(user);
  c->host_->remove_cid(*c, *cid);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Receiving.

void Connection::consumed(Stream& s, std::size_t n) {
  if (n == 0 || !live()) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void Connection::keep_inbox(Stream& s, const std::uint8_t* data, std::size_t len) {
  s.inbox_bytes += len;
  while (len > 0) {
    if (s.inbox.empty() || s.inbox.back().bytes.size() == s.inbox.back().bytes.capacity()) {
      auto& b = s.inbox.emplace_back();
      if (!spare_blocks_.empty()) {
        b.bytes = std::move(spare_blocks_.back());
        spare_blocks_.pop_back();
      } else {
        b.bytes.reserve(kRecvBlock);
      }
    }
    auto& v = s.inbox.back().bytes;
    const std::size_t k = std::min(len, v.capacity() - v.size());
    v.insert(v.end(), data, data + k);
    data += k;
    len -= k;
  }
}

std::size_t Connection::take_inbox(Stream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size() && !s.inbox.empty()) {
    auto& front = s.inbox.front();
    const std::size_t k = std::min(buf.size() - got, front.bytes.size() - front.taken);
    std::memcpy(buf.data() + got, front.bytes.data() + front.taken, k);
    got += k;
    front.taken += k;
    if (front.taken == front.bytes.size()) {
      if (front.bytes.capacity() == kRecvBlock && spare_blocks_.size() < kSpareBlocks) {
        front.bytes.clear();
        spare_blocks_.push_back(std::move(front.bytes));
      }
      s.inbox.pop_front();
    }
  }
  s.inbox_bytes -= got;
  if (got > 0) {
    consumed(s, got);
    host_->wants_write(*this);
  }
  return got;
}

void Connection::drop_inbox(Stream& s) {
  // Discarded bytes still count against the connection's window: give them back.
  if (s.inbox_bytes > 0 && live()) ngtcp2_conn_extend_max_offset(conn_, s.inbox_bytes);
  s.inbox.clear();
  s.inbox_bytes = 0;
}

// ---------------------------------------------------------------------------------------
// The application's side.

awaitable<NetResult<void>> Connection::established() {
  auto self_ref = shared_from_this();
  while (phase_ != Phase::Open) {
    if (error_) co_return std::unexpected(*error_);
    co_await state_changed_.wait();
  }
  co_return NetResult<void>{};
}

awaitable<NetResult<std::shared_ptr<Stream>>> Connection::open_stream() {
  auto self_ref = shared_from_this();
  for (;;) {
    if (!live()) co_return std::unexpected(current_error());
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<Stream>(id, false);
      s->send_held = s->recv_held = true;
      ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
      streams_.emplace(id, s);
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(NetError::lost(ngtcp2_strerror(rv)));
    co_await stream_credit_.wait();
  }
}

awaitable<NetResult<std::shared_ptr<Stream>>> Connection::accept_stream() {
  auto self_ref = shared_from_this();
  for (;;) {
    if (!incoming_.empty()) {
      auto s = std::move(incoming_.front());
      incoming_.pop_front();
      s->send_held = s->recv_held = true;
      co_return s;
    }
    if (!live()) co_return std::unexpected(current_error());
    co_await incoming_changed_.wait();
  }
}

awaitable<NetResult<void>> Connection::write_stream(std::shared_ptr<Stream> s, std::span<const std::uint8_t> data,
                                                   std::shared_ptr<const void> owner) {
  auto self_ref = shared_from_this();
  while (true) {
    if (!live()) co_return std::unexpected(current_error());
    if (s->peer_stopped) co_return std::unexpected(NetError::reset());
    if (s->write_shut) co_return std::unexpected(NetError::lost("stream reset locally"));
    if (s->fin_wanted) co_return std::unexpected(NetError::lost("stream already finished"));
    if (data.empty()) co_return NetResult<void>{};
    const std::uint64_t room = config_.send_window > buffered_ ? config_.send_window - buffered_ : 0;
    if (room > 0) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size()));
      if (owner && k >= kHeldMin) {
        hold(*s, data.first(k), owner);
      } else {
        append(*s, data.first(k));
      }
      buffered_ += k;
      data = data.subspan(k);
      queue_stream(s);
      host_->wants_write(*this);
      continue;
    }
    co_await send_space_.wait();
  }
}

NetResult<void> Connection::finish_stream(Stream& s) {
  if (!live()) return std::unexpected(current_error());
  if (s.peer_stopped) return std::unexpected(NetError::reset());
  if (s.write_shut) return std::unexpected(NetError::lost("stream reset locally"));
  if (s.fin_wanted) return std::unexpected(NetError::lost("stream already finished"));
  s.fin_wanted = true;
  if (auto it = streams_.find(s.id); it != streams_.end()) queue_stream(it->second);
  host_->wants_write(*this);
  return {};
}

void Connection::reset_stream(Stream& s, std::uint64_t code) {
  if (!live() || s.write_shut || s.closed || s.fin_sent) return;
  s.write_shut = true;
  ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
  release_budget(s, s.written);
  host_->wants_write(*this);
}

awaitable<NetResult<std::size_t>> Connection::read_stream(std::shared_ptr<Stream> s, std::span<std::uint8_t> buf) {
  auto self_ref = shared_from_this();
  std::size_t got = take_inbox(*s, buf);
  for (;;) {
    if (got == buf.size()) co_return got;
    if (s->reset_received && !(s->fin_received && s->inbox.empty())) co_return std::unexpected(NetError::reset());
    if (s->fin_received && s->inbox.empty()) co_return got;
    if (s->read_shut) co_return std::unexpected(NetError::lost("stream stopped locally"));
    if (!live()) co_return std::unexpected(current_error());
    s->read_dst = buf.data() + got;
    s->read_cap = buf.size() - got;
    s->read_got = 0;
    try {
      co_await s->readable.wait();
    } catch (...) {
      // Cancelled: the buffer is the caller's no longer, and what it got is lost with the
      // stream's position.
      s->read_dst = nullptr;
      s->read_cap = s->read_got = 0;
      throw;
    }
    got += s->read_got;
    s->read_dst = nullptr;
    s->read_cap = s->read_got = 0;
    got += take_inbox(*s, buf.subspan(got));
  }
}

void Connection::stop_stream(Stream& s, std::uint64_t code) {
  if (s.read_shut || (s.fin_received && s.inbox.empty())) return;
  s.read_shut = true;
  drop_inbox(s);
  if (live() && !s.closed) {
    ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
    host_->wants_write(*this);
  }
  s.readable.notify_waiters();
}

void Connection::release_half(const std::shared_ptr<Stream>& s, bool send_half) {
  if (send_half) {
    s->send_held = false;
    // A dropped send half ends the stream gracefully after what was written.
    if (live() && !s->fin_wanted && !s->write_shut && !s->closed) {
      s->fin_wanted = true;
      queue_stream(s);
      host_->wants_write(*this);
    }
  } else {
    s->recv_held = false;
    stop_stream(*s, 0);
  }
  maybe_forget(s);
}

void Connection::maybe_forget(std::shared_ptr<Stream> s) {
  if (!s->closed || s->send_held || s->recv_held) return;
  const bool accepted_or_local = !s->remote || std::find(incoming_.begin(), incoming_.end(), s) == incoming_.end();
  if (!accepted_or_local) return;  // still waiting in the accept queue
  if (streams_.erase(s->id) > 0 && s->remote && live()) {
    // The peer may open another stream in its place.
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    host_->wants_write(*this);
  }
}

awaitable<NetError> Connection::closed() {
  auto self_ref = shared_from_this();
  while (phase_ < Phase::Closing) {
    co_await state_changed_.wait();
  }
  co_return current_error();
}

awaitable<bool> Connection::path_changed(std::uint64_t& seen) {
  auto self_ref = shared_from_this();
  for (;;) {
    if (phase_ >= Phase::Closing) co_return false;
    const std::uint64_t g = paths_.generation();
    if (g != seen) {
      seen = g;
      co_return true;
    }
    co_await paths_.changed().wait();
  }
}

}  // namespace kivo::net::quic
