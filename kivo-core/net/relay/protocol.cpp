/*
 * Turns relay messages into typed values and back, keeping no state between calls. parse_frame
 * takes one whole message, lets the first byte choose the case and checks the body's size before
 * it copies or indexes anything. The builders write the same layouts, with numbers in big-endian
 * order. Datagram frames are built in steps into the caller's buffer and parsed without copying,
 * so that buffer must outlive the parsed Datagrams.
 */
#include "kivo-core/net/relay/protocol.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstring>

#include "kivo-core/net/error.hpp"

namespace kivo::net::relay {

namespace ip = boost::asio::ip;

namespace {

// Leads the signed bytes, so a signature the same key makes over bytes that begin otherwise cannot
// stand in for a relay proof.
constexpr std::string_view kProofTag = "kivo/relay/v1";

// Grows the vector, then copies: GCC 12 at -O3 takes the memmove of vector's range insert
// here for an out-of-bounds access (-Warray-bounds, -Wstringop-overread), which it is not.
void put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  const std::size_t at = out.size();
  out.resize(at + b.size());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!b.empty()) std::memcpy(out.data() + at, b.data(), b.size());
}

// Big-endian: bytes 0x01 0x2C give 300. There is no bounds check, so the caller must know that at
// + 1 lies inside the span.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::expected<Frame, std::string> fail(std::string why) { return std::unexpected(std::move(why)); }

}  // namespace

std::expected<Frame, std::string> parse_frame(std::span<const std::uint8_t> f) {
  if (f.empty()) return fail("empty frame");
  if (f.size() > kMaxFrame) return fail("frame too large");
  const auto body = f.subspan(1);
  switch (static_cast<FrameType>(f[0])) {
    case FrameType::Challenge: {
      // Only the size is checked. The version is handed on as received, so a challenge with
      // another version still parses and the caller has to compare it.
      if (body.size() != 1 + kNonceSize) return fail("challenge of the wrong size");
      Challenge c;
      c.version = body[0];
      std::memcpy(c.nonce.data(), body.data() + 1, kNonceSize);
      return c;
    }
    case FrameType::Auth: {
      if (body.size() != TransportKey::kSize + Ed25519Signature::kSize) return fail("key proof of the wrong size");
      Auth a;
      std::memcpy(a.key.bytes.data(), body.data(), TransportKey::kSize);
      std::memcpy(a.signature.bytes.data(), body.data() + TransportKey::kSize, Ed25519Signature::kSize);
      return a;
    }
    case FrameType::Welcome: {
      if (body.empty()) return fail("welcome without an address");
      Welcome w;
      // The family byte and the size must agree: 4 needs 7 bytes with the port at offset 5, 6
      // needs 19 with the port at 17. A 4 followed by a 16-byte address is refused.
      if (body[0] == 4 && body.size() == 1 + 4 + 2) {
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), body.data() + 1, 4);
        w.addr = ip::address_v4(b);
        w.port = u16(body, 5);
      } else if (body[0] == 6 && body.size() == 1 + 16 + 2) {
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), body.data() + 1, 16);
        w.addr = ip::address_v6(b);
        w.port = u16(body, 17);
      } else {
        return fail("welcome with a malformed address");
      }
      return w;
    }
    case FrameType::Refused: {
      if (body.size() > kMaxRefusal) return fail("refusal text too long");
      return Refused{lossy_utf8(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()))};
    }
    case FrameType::Send:
    case FrameType::Recv: {
      // Room for the key, one length and one byte, so an accepted frame holds at least one
      // datagram.
      if (body.size() < TransportKey::kSize + 3) return fail("datagram frame too short");
      Datagrams d;
      d.type = static_cast<FrameType>(f[0]);
      std::memcpy(d.peer.bytes.data(), body.data(), TransportKey::kSize);
      d.body = body.subspan(TransportKey::kSize);
      // Walks the lengths once without copying. For 00 02 AA BB 00 01 CC, pos goes 0, 4, 7 and
      // stops exactly at the end; one more trailing byte would fail as a length cut short.
      // for_each_datagram relies on this having passed.
      for (std::size_t pos = 0; pos < d.body.size();) {
        if (pos + 2 > d.body.size()) return fail("datagram length cut short");
        const std::size_t n = u16(d.body, pos);
        if (n == 0) return fail("empty datagram");
        if (pos + 2 + n > d.body.size()) return fail("datagram longer than its frame");
        pos += 2 + n;
      }
      return d;
    }
  }
  // An unlisted type is a value, not an error, so the caller decides whether to skip it or give
  // up.
  return UnknownFrame{f[0]};
}

std::vector<std::uint8_t> challenge_frame(const Nonce& nonce) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(FrameType::Challenge), kVersion};
  put(out, nonce);
  return out;
}

std::vector<std::uint8_t> auth_frame(const TransportKey& key, const Ed25519Signature& signature) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(FrameType::Auth)};
  put(out, key.bytes);
  put(out, signature.bytes);
  return out;
}

std::vector<std::uint8_t> welcome_frame(const ip::address& addr, std::uint16_t port) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(FrameType::Welcome)};
  // An IPv4-mapped IPv6 address is not is_v4, so it travels in the 16-byte form.
  if (addr.is_v4()) {
    out.push_back(4);
    put(out, addr.to_v4().to_bytes());
  } else {
    out.push_back(6);
    put(out, addr.to_v6().to_bytes());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  return out;
}

std::vector<std::uint8_t> refused_frame(std::string_view text) {
  // Cuts by bytes, which keeps the frame within the limit parse_frame enforces but may split a
  // character; the parsing side passes the text through lossy_utf8.
  text = text.substr(0, kMaxRefusal);
  std::vector<std::uint8_t> out;
  out.reserve(1 + text.size());
  out.push_back(static_cast<std::uint8_t>(FrameType::Refused));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

void begin_datagrams(std::vector<std::uint8_t>& out, FrameType type, const TransportKey& peer) {
  // clear() keeps the capacity, so a buffer used again for the next frame need not allocate.
  out.clear();
  out.push_back(static_cast<std::uint8_t>(type));
  put(out, peer.bytes);
}

void append_datagram(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> d) {
  // The length has to fit two bytes: 65536 would be written as 0, which parse_frame refuses as an
  // empty datagram.
  out.push_back(static_cast<std::uint8_t>(d.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(d.size()));
  put(out, d);
}

// Signer and verifier must build identical bytes. The parts after the zero byte have fixed sizes,
// so the total is 13 + 1 + 32 + 32 = 78 bytes and needs no lengths.
std::vector<std::uint8_t> auth_proof_bytes(const Nonce& nonce, const Binding& binding) {
  std::vector<std::uint8_t> out(kProofTag.begin(), kProofTag.end());
  out.push_back(0);
  put(out, nonce);
  put(out, binding);
  return out;
}

}  // namespace kivo::net::relay
