#include "kivo-core/engine/session/hello.hpp"

#include <algorithm>

#include "kivo-core/engine/engine.hpp"
#include "kivo-core/engine/ids.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/wire/frame.hpp"

namespace kivo::engine::session {

namespace {

using boost::asio::awaitable;
using peer::ErrorCode;

constexpr std::uint16_t kMinProtocolVersion = 1;

// Our endpoint keeps a connection until it is closed, so a connection the handshake
// gives up is closed with code 0 and no reason (what dropping it does elsewhere).
void release(const net::Conn& conn) { conn.close(0, ""); }

template <class T>
TransferResult<T> fail(TransferError e) {
  return std::unexpected(std::move(e));
}

// What the exchange of Hellos leaves for the session.
struct Exchanged {
  net::StreamPair control;
  peer::Hello peer_hello;
};

bool has_albums(const std::vector<std::string>& features) {
  return std::find(features.begin(), features.end(), peer::kFeatureAlbums) != features.end();
}

// Steps from the control stream to the accepting side's answer; the caller bounds them.
awaitable<TransferResult<Exchanged>> exchange(std::shared_ptr<Inner> engine, net::Conn conn, DeviceKey device,
                                              bool dialling, std::uint64_t session_id, std::uint64_t replaces) {
  const auto& config = engine->config;

  // The control stream: opened by the dialler, accepted by the other side.
  net::NetResult<net::StreamPair> opened = std::unexpected(net::NetError::lost("no control stream"));
  if (dialling) {
    opened = co_await conn.open();
  } else {
    opened = co_await conn.accept();
  }
  if (!opened) {
    release(conn);
    co_return fail<Exchanged>(TransferError::from_net(std::move(opened.error())));
  }
  auto& send = *opened->send;
  auto& recv = *opened->recv;

  if (dialling) {
    const peer::ControlMessage mine = hello(config, engine->instance, session_id, replaces);
    auto w = co_await wire::write_frame(send, mine);
    if (!w) {
      release(conn);
      co_return fail<Exchanged>(TransferError::from_wire(w.error()));
    }
  }

  // The peer's Hello.
  auto in = co_await wire::read_control(recv);
  if (!in && in.error().net_error()) {
    release(conn);
    co_return fail<Exchanged>(TransferError::from_net(*in.error().net_error()));
  }
  const peer::ControlMessage* message = in ? in->message() : nullptr;
  if (message) {
    if (const auto* e = std::get_if<peer::PeerError>(message)) {
      release(conn);
      co_return fail<Exchanged>(TransferError::peer(e->code));
    }
  }
  const auto* theirs = message ? std::get_if<peer::Hello>(message) : nullptr;
  if (!theirs) {
    std::string reason(kExpectedHello);
    co_return fail<Exchanged>(co_await refuse(send, conn, ErrorCode::BadMessage, 3, std::move(reason)));
  }
  peer::Hello peer_hello = *theirs;

  // A common version: the highest both speak is not below the larger minimum.
  if (std::min(peer::kProtocolVersion, peer_hello.protocol_version) <
      std::max(kMinProtocolVersion, peer_hello.min_protocol_version)) {
    std::string reason(kNoCommonVersion);
    co_return fail<Exchanged>(co_await refuse(send, conn, ErrorCode::ProtocolVersion, 2, std::move(reason)));
  }

  // The generation known for the device: this run's, else the stored one.
  auto known = engine->sessions.generation(device);
  if (!known) {
    auto read = [device](store::TransferStore& s) { return s.peer_generation(device); };
    auto stored = co_await engine->store_op(std::move(read));
    if (!stored) {
      release(conn);
      co_return fail<Exchanged>(TransferError::from_store(std::move(stored.error())));
    }
    known = *stored;
  }

  // The certificate, against the larger of the known and the contact's generation.
  std::optional<std::uint32_t> lowest = known;
  if (auto pinned = config.seams.contacts->highest_generation(device)) lowest = std::max(lowest.value_or(0), *pinned);
  const DeviceCert& cert = peer_hello.cert;
  if (auto ok = check_peer_cert(cert, device, conn.remote_key(), lowest); !ok) {
    std::string reason(to_text(ok.error()));
    co_return fail<Exchanged>(co_await refuse(send, conn, ErrorCode::BadCertificate, 3, std::move(reason)));
  }

  if (known != cert.generation) {
    auto save = [device, g = cert.generation](store::TransferStore& s) { return s.save_peer_generation(device, g); };
    auto saved = co_await engine->store_op(std::move(save));
    if (!saved) {
      release(conn);
      co_return fail<Exchanged>(TransferError::from_store(std::move(saved.error())));
    }
  }
  note_generation(*engine, device, cert.generation);
  config.seams.contacts->cert_verified(cert);

  if (!dialling) {
    const peer::ControlMessage mine = hello(config, engine->instance, 0, 0);
    auto w = co_await wire::write_frame(send, mine);
    if (!w) {
      release(conn);
      co_return fail<Exchanged>(TransferError::from_wire(w.error()));
    }
  }
  co_return Exchanged{std::move(*opened), std::move(peer_hello)};
}

}  // namespace

peer::Hello hello(const EngineConfig& config, std::uint64_t instance, std::uint64_t session_id,
                  std::uint64_t replaces) {
  peer::Hello h;
  h.protocol_version = peer::kProtocolVersion;
  h.min_protocol_version = kMinProtocolVersion;
  h.cert = config.device.identity.cert();
  h.app_version = std::string(engine_version());
  if (config.seams.albums) h.features.emplace_back(peer::kFeatureAlbums);
  h.instance = instance;
  h.session = session_id;
  h.replaces = replaces;
  return h;
}

void note_generation(Inner& engine, const DeviceKey& device, std::uint32_t generation) {
  engine.sessions.note_generation(device, generation);
}

awaitable<TransferError> refuse(net::SendHalf& send, const net::Conn& conn, ErrorCode code, std::uint8_t close_code,
                                std::string reason) {
  const peer::ControlMessage error(peer::PeerError{std::nullopt, code, reason});
  (void)co_await wire::write_frame(send, error);
  conn.close(close_code, reason);
  co_return TransferError::refused(code);
}

awaitable<TransferResult<std::shared_ptr<Session>>> establish(std::shared_ptr<Inner> engine, net::Conn conn,
                                                              std::optional<DeviceKey> expected,
                                                              std::uint64_t replaces) {
  using R = std::shared_ptr<Session>;
  const auto& config = engine->config;

  // Whose device is this?
  const auto device = config.seams.contacts->pinned_device(conn.remote_key());
  if (!device) {
    conn.close(1, kNotContact);
    co_return fail<R>(TransferError::refused(ErrorCode::NotContact));
  }
  if (expected && *expected != *device) {
    conn.close(3, kUnexpectedDevice);
    co_return fail<R>(TransferError::refused(ErrorCode::BadCertificate));
  }
  const bool dialling = expected.has_value();

  std::uint64_t session_id = 0;
  if (dialling) {
    auto id = draw_id();
    if (!id) {
      release(conn);
      co_return fail<R>(TransferError::storage(IoError::make(IoKind::Other, "random generator failed")));
    }
    session_id = *id;
  }

  auto steps = exchange(engine, conn, *device, dialling, session_id, replaces);
  auto done = co_await async::with_timeout(config.test.timing.hello_timeout, std::move(steps));
  if (!done) {
    conn.close(0, kHelloTimedOut);
    co_return fail<R>(TransferError::from_net(net::NetError::lost(std::string(kHelloTimedOut))));
  }
  if (!*done) co_return fail<R>(std::move(done->error()));

  Exchanged& ex = **done;
  auto queue = async::bounded_channel<peer::ControlMessage>(kControlQueue);
  Session::Params p{
      .conn = conn,
      .queue = std::move(queue.first),
      .instance = ex.peer_hello.instance,
      .id = dialling ? session_id : ex.peer_hello.session,
      .replaces = dialling ? replaces : ex.peer_hello.replaces,
      .route = route_of(conn.route()),
      .albums = has_albums(ex.peer_hello.features),
      .peer = *device,
      .accepted = !dialling,
  };
  co_return register_session(engine, std::make_shared<Session>(std::move(p)), std::move(ex.control),
                             std::move(queue.second));
}

}  // namespace kivo::engine::session
