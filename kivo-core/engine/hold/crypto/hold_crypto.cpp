/*
 * Turns a held header into ciphertext for one receiving device and back, with the content key
 * exported on both sides instead of being put in the envelope. Sending runs seal_header and then
 * sign_envelope; envelope_len can be asked earlier, as it needs no more than a size. Receiving
 * must run verify_envelope before open_header, which does not look at the signature. Both ends
 * have to build the HPKE info from the same hold, sender and receiver, in that order, or the
 * derived keys differ and the tag check fails. Failures come back as HoldCryptoError values.
 */
#include "kivo-core/engine/hold/crypto/hold_crypto.hpp"

#include <sodium.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "kivo-core/engine/hold/crypto/aead.hpp"
#include "kivo-core/engine/hold/crypto/hpke.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "kivo-proto/codec/record.hpp"
#include "kivo-proto/verify.hpp"

namespace kivo::hold {

namespace {

using Bytes = std::span<const std::uint8_t>;

Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Room for everything of a header but its manifest, name and note, so that encoding it
// never moves a partly written copy of the plaintext to a new buffer.
constexpr std::size_t kHeaderOverhead = 512;

}  // namespace

std::string_view to_text(HoldCryptoError e) {
  switch (e) {
    case HoldCryptoError::NoRandomness: return "no randomness available";
    case HoldCryptoError::BadHoldKey: return "the receiver's hold key is invalid";
    case HoldCryptoError::HeaderTooLarge: return "the held header is too large";
    case HoldCryptoError::SealFailed: return "sealing failed";
    case HoldCryptoError::MalformedEnvelope: return "malformed held-file envelope";
    case HoldCryptoError::BadSignature: return "the held-file signature does not verify";
    case HoldCryptoError::OpenFailed: return "the held header does not open";
    case HoldCryptoError::MalformedHeader: return "malformed held header";
    case HoldCryptoError::LeafAuth: return "a held leaf does not authenticate";
    case HoldCryptoError::UnwrapFailed: return "the stored content key does not unwrap";
  }
  return "sealing failed";
}

// ---- ContentKey ----

ContentKey::ContentKey(std::span<const std::uint8_t, kSize> bytes) { std::memcpy(b_.data(), bytes.data(), kSize); }

ContentKey& ContentKey::operator=(const ContentKey& o) {
  std::memcpy(b_.data(), o.b_.data(), kSize);
  return *this;
}

ContentKey::~ContentKey() { sodium_memzero(b_.data(), kSize); }

// Compares in constant time, so the duration does not tell how many leading bytes of two keys
// agree.
bool ContentKey::operator==(const ContentKey& o) const { return sodium_memcmp(b_.data(), o.b_.data(), kSize) == 0; }

// ---- sizes ----

CryptoResult<SecretBuffer> padded_header(const HeldHeader& header) {
  try {
    SecretBuffer cbor;
    const std::size_t note = header.note ? header.note->text().size() : 0;
    cbor.bytes().reserve(header.manifest.data.size() + header.file.name.size() + note + kHeaderOverhead);
    cbor::Writer w(cbor.bytes());
    codec::Codec<HeldHeader>::write(w, header);
    auto padded = pad_header(cbor.span());
    if (!padded) return std::unexpected(HoldCryptoError::HeaderTooLarge);
    return SecretBuffer(std::move(*padded));
  } catch (const std::bad_alloc&) {
    return std::unexpected(HoldCryptoError::HeaderTooLarge);
  } catch (const std::length_error&) {
    return std::unexpected(HoldCryptoError::HeaderTooLarge);
  }
}

CryptoResult<std::uint64_t> sealed_len(const HeldHeader& header) {
  auto padded = padded_header(header);
  if (!padded) return std::unexpected(padded.error());
  return padded->size() + kSealTagSize;
}

CryptoResult<std::uint64_t> envelope_len(std::uint64_t sealed) {
  if (sealed > kMaxEnvelopeSize) return std::unexpected(HoldCryptoError::HeaderTooLarge);
  try {
    // Encodes an envelope whose byte strings have the right lengths but zero content, so the
    // encoder itself counts the CBOR length prefixes and no formula has to be kept in step. The
    // public key and signature stay at their defaults, so the result holds as long as their
    // encoded length does not depend on their value.
    HeldHeaderEnvelope zeros;
    zeros.enc.data.assign(kEncSize, 0);
    zeros.sealed.data.assign(static_cast<std::size_t>(sealed), 0);
    const std::uint64_t len = codec::encode_cbor(zeros).size();
    if (len > kMaxEnvelopeSize) return std::unexpected(HoldCryptoError::HeaderTooLarge);
    return len;
  } catch (const std::bad_alloc&) {
    return std::unexpected(HoldCryptoError::HeaderTooLarge);
  }
}

// ---- sealing ----

CryptoResult<SealedHeader> seal_header(const HeldHeader& header, const HoldId& hold, const DeviceKey& sender,
                                       const DeviceKey& receiver, const HoldKey& receiver_key,
                                       RandomSource& random) {
  auto padded = padded_header(header);
  if (!padded) return std::unexpected(padded.error());
  // Every 32-byte string reads as an X25519 public key; one of small order shows as the
  // all-zero shared value when encapsulating.
  const auto info = hpke_info(hold, sender, receiver);

  // A failed draw does not end the function here: the generator remembers it, and failed() has to
  // be read after fill. The flag then decides the outcome further down.
  SystemRng rng(random);
  SecretBytes<hpke::kKeySize> ikm;
  rng.fill(ikm.span());
  const bool no_randomness = rng.failed();
  auto ephemeral = hpke::derive_key_pair(ikm.span());
  wipe(ikm.span());
  // A failed draw outranks a later error: with no_randomness set, even a refusal by encap is
  // reported as NoRandomness, so the receiver's key is not blamed for it.
  const auto fail = [&](HoldCryptoError e) {
    return std::unexpected(no_randomness ? HoldCryptoError::NoRandomness : e);
  };
  if (!ephemeral) return fail(HoldCryptoError::SealFailed);

  auto encapsulated = hpke::encap(*ephemeral, receiver_key.bytes);
  if (!encapsulated) return fail(HoldCryptoError::BadHoldKey);
  auto ctx = hpke::key_schedule(encapsulated->shared_secret.span(), info);
  if (!ctx) return fail(HoldCryptoError::SealFailed);

  // Encryption is in place, with the padded header first and the tag behind it: one 4096-byte
  // block makes 4112 bytes, body at 0 and tag at 4096. Until ctx->seal succeeds, this ordinary
  // vector holds plaintext.
  std::vector<std::uint8_t> sealed(padded->size() + kSealTagSize);
  std::memcpy(sealed.data(), padded->data(), padded->size());
  const std::span<std::uint8_t> body(sealed.data(), padded->size());
  const std::span<std::uint8_t, kSealTagSize> tag(sealed.data() + padded->size(), kSealTagSize);
  bool ok = ctx->seal(text(kHeaderAad), body, tag);
  SecretBytes<ContentKey::kSize> key;
  // The export draws on the context's exporter secret and not on the message counter, so
  // open_header gets the same key although it exports after opening.
  ok = ok && ctx->export_secret(text(kContentKeyContext), key.span());
  padded = SecretBuffer();
  if (!ok || no_randomness) {
    // Plaintext after a failed encryption, or a ciphertext under a key anyone can derive
    // from the zeros of a failed draw.
    wipe(sealed);
    return fail(HoldCryptoError::SealFailed);
  }
  return SealedHeader{encapsulated->enc, std::move(sealed), ContentKey(key.span())};
}

// The two parts are joined without a separator. That is unambiguous because sign_envelope takes
// enc as exactly kEncSize bytes and verify_envelope checks that size before hashing.
Hash sealed_digest(std::span<const std::uint8_t> enc, std::span<const std::uint8_t> sealed) {
  return blake3::hash({enc, sealed});
}

Hash digest(std::span<const std::uint8_t> bytes) { return blake3::hash(bytes); }

// ---- the envelope ----

CryptoResult<std::vector<std::uint8_t>> sign_envelope(const TransportSecret& transport, const HoldId& hold,
                                                      const DeviceKey& receiver,
                                                      std::span<const std::uint8_t, kEncSize> enc,
                                                      std::vector<std::uint8_t> sealed) {
  // Has to come before sealed is moved into the envelope below, or the digest would not cover the
  // ciphertext.
  const auto message = header_signing_bytes(hold, receiver, sealed_digest(enc, sealed));
  auto public_key = transport.public_key();
  if (!public_key) return std::unexpected(HoldCryptoError::BadSignature);
  auto signature = transport.sign(message);
  if (!signature) return std::unexpected(HoldCryptoError::BadSignature);
  HeldHeaderEnvelope envelope;
  envelope.enc.data.assign(enc.begin(), enc.end());
  envelope.sealed.data = std::move(sealed);
  envelope.sender_transport_key = *public_key;
  envelope.signature = *signature;
  try {
    return codec::encode_cbor(envelope);
  } catch (const std::bad_alloc&) {
    return std::unexpected(HoldCryptoError::HeaderTooLarge);
  }
}

CryptoResult<HeldHeaderEnvelope> verify_envelope(std::span<const std::uint8_t> bytes, const HoldId& hold,
                                                 const DeviceKey& own, const DeviceCert& sender_cert) {
  if (bytes.size() > kMaxEnvelopeSize) return std::unexpected(HoldCryptoError::MalformedEnvelope);
  auto envelope = codec::decode_cbor<HeldHeaderEnvelope>(bytes);
  if (!envelope) return std::unexpected(HoldCryptoError::MalformedEnvelope);
  const std::size_t sealed = envelope->sealed.data.size();
  // The first test keeps the subtractions in the last one from wrapping. What remains without the
  // tag must be one or more whole pad blocks: 4112 leaves 4096 and passes, 16 leaves no body and
  // fails, 5000 leaves 4984, which is 888 over a block, and fails.
  if (sealed < kSealTagSize || envelope->version != 1 || envelope->enc.data.size() != kEncSize ||
      sealed == kSealTagSize || (sealed - kSealTagSize) % kPadBlock != 0) {
    return std::unexpected(HoldCryptoError::MalformedEnvelope);
  }
  if (envelope->sender_transport_key != sender_cert.transport_key) {
    return std::unexpected(HoldCryptoError::BadSignature);
  }
  const auto message =
      header_signing_bytes(hold, own, sealed_digest(envelope->enc.data, envelope->sealed.data));
  // The message was rebuilt from the caller's hold and own device key, so an envelope signed for
  // another hold or receiver fails here. The verifying key is the certificate's, not the copy
  // inside the envelope.
  if (!verify_transport_signature(sender_cert.transport_key, message, envelope->signature)) {
    return std::unexpected(HoldCryptoError::BadSignature);
  }
  return std::move(*envelope);
}

// ---- opening ----

CryptoResult<OpenedHeader> open_header(const HeldHeaderEnvelope& envelope, const HoldSecret& secret,
                                       const HoldId& hold, const DeviceKey& sender, const DeviceKey& own) {
  // The fixed-extent span below requires exactly this size; building it over a vector of another
  // size is undefined behaviour.
  if (envelope.enc.data.size() != kEncSize) return std::unexpected(HoldCryptoError::MalformedEnvelope);
  const std::span<const std::uint8_t, kEncSize> enc(envelope.enc.data.data(), kEncSize);
  const auto info = hpke_info(hold, sender, own);
  auto shared = hpke::decap(enc, std::span<const std::uint8_t, hpke::kKeySize>(secret.bytes().data(), 32));
  if (!shared) return std::unexpected(HoldCryptoError::OpenFailed);
  auto ctx = hpke::key_schedule(shared->span(), info);
  if (!ctx) return std::unexpected(HoldCryptoError::OpenFailed);

  const auto& sealed = envelope.sealed.data;
  if (sealed.size() < kSealTagSize) return std::unexpected(HoldCryptoError::OpenFailed);
  const std::size_t body = sealed.size() - kSealTagSize;
  SecretBuffer plain(body);
  if (!ctx->open(text(kHeaderAad), Bytes(sealed.data(), body),
                 std::span<const std::uint8_t, kSealTagSize>(sealed.data() + body, kSealTagSize), plain.span())) {
    return std::unexpected(HoldCryptoError::OpenFailed);
  }
  // The tag has matched by now, so bad padding, bad CBOR or an unknown version was sealed that way
  // by the sender. That is why these cases give MalformedHeader and not OpenFailed.
  auto inner = unpad_header(plain.span());
  if (!inner) return std::unexpected(HoldCryptoError::MalformedHeader);
  auto header = codec::decode_cbor<HeldHeader>(*inner);
  if (!header || header->version != 1) return std::unexpected(HoldCryptoError::MalformedHeader);
  SecretBytes<ContentKey::kSize> key;
  if (!ctx->export_secret(text(kContentKeyContext), key.span())) return std::unexpected(HoldCryptoError::OpenFailed);
  return OpenedHeader{std::move(*header), ContentKey(key.span())};
}

}  // namespace kivo::hold
