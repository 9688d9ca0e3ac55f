/*
 * Turns plain files into holds parked for a receiver. `held_send` computes each file's tree and
 * header without touching the service; `park` pairs headers with contents by position, and
 * `park_file` takes one pair through create, header upload, sealed segments and complete. The data
 * fixes that order: create yields the hold id the header is sealed with, and sealing the header
 * yields the key for the leaves. `park_raw` makes the same service calls, without segments, for
 * header bytes the caller supplies.
 */
#include "testing/held_sender.hpp"

#include <memory>
#include <stdexcept>

#include "kivo-core/engine/hold/crypto/hold_crypto.hpp"
#include "kivo-core/engine/hold/crypto/leaf_crypto.hpp"
#include "kivo-core/tree/tree.hpp"
#include "kivo-proto/chunking.hpp"

namespace kivo::testing {

using boost::asio::awaitable;
using engine::HoldError;
using engine::HoldResult;

namespace {

// Tree, create request and cipher layout all use this one value, so they cut the contents at the
// same offsets.
constexpr std::uint8_t kLeafLog2 = 18;

engine::SharedBytes share(std::vector<std::uint8_t> b) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
}

}  // namespace

std::vector<hold::HeldHeader> held_send(const TransferId& id, const std::vector<HeldFile>& files, std::int64_t sent_at,
                                        std::optional<peer::Note> note) {
  std::vector<hold::HeldHeader> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    auto layout = LeafLayout::make(f.bytes.size(), kLeafLog2);
    if (!layout) throw std::runtime_error("held_send: no layout");
    tree::TreeBuilder b(*layout);
    for (std::uint64_t l = 0; l < layout->leaf_count(); ++l) {
      const auto start = l << kLeafLog2;
      const auto len = *layout->leaf_len(l);
      if (!b.push_leaf(std::span<const std::uint8_t>(f.bytes.data() + start, len))) {
        throw std::runtime_error("held_send: leaf not taken");
      }
    }
    auto built = std::move(b).finish();
    if (!built) throw std::runtime_error("held_send: no tree");
    hold::HeldHeader h;
    h.transfer_id = id;
    h.file_index = static_cast<std::uint32_t>(i);
    h.file_count = static_cast<std::uint32_t>(files.size());
    h.file = peer::FileEntry{f.name, f.bytes.size(), built->root, kLeafLog2, std::nullopt};
    h.note = note;
    h.sent_at = sent_at;
    h.manifest = ByteBuf{std::move(built->manifest)};
    out.push_back(std::move(h));
  }
  return out;
}

// `receiver` is a reference kept across suspensions, so it must live until the awaitable has
// ended.
awaitable<HoldResult<ParkedFile>> HeldSender::park_file(const DeviceCert& receiver, hold::HeldHeader header,
                                                        std::vector<std::uint8_t> contents) {
  // Edits come before the lengths are taken, so they are sealed, signed and returned with the
  // header; the layout and the declared content size still follow `contents`.
  if (edit) edit(header);
  auto layout = LeafLayout::make(contents.size(), kLeafLog2);
  if (!layout) co_return std::unexpected(HoldError::refused("no layout"));
  // Create has to be told the envelope's length, but sealing needs the id that create returns, so
  // the length is computed ahead from the header.
  auto sealed_len = hold::sealed_len(header);
  if (!sealed_len) co_return std::unexpected(HoldError::refused("header too large"));
  auto envelope_len = hold::envelope_len(*sealed_len);
  if (!envelope_len) co_return std::unexpected(HoldError::refused("header too large"));

  api::CreateHoldRequest req{receiver.device_key, contents.size(), kLeafLog2, static_cast<std::uint32_t>(*envelope_len)};
  auto made = co_await service_.create(req);
  if (!made) co_return std::unexpected(made.error());
  const HoldId id = made->hold_id;

  auto sealed = hold::seal_header(header, id, device_key(), receiver.device_key, receiver.hold_key);
  if (!sealed) co_return std::unexpected(HoldError::refused("seal failed"));
  auto envelope = hold::sign_envelope(identity_.transport(), id, receiver.device_key, sealed->enc,
                                      std::move(sealed->sealed));
  if (!envelope) co_return std::unexpected(HoldError::refused("sign failed"));
  // Works on the signed bytes, so its change is not covered by the signature; the length given to
  // create is already fixed.
  if (tamper) tamper(*envelope);
  auto put = co_await service_.put_header(id, share(std::move(*envelope)));
  if (!put) co_return std::unexpected(put.error());
  if (leave_uploading) co_return ParkedFile{id, std::move(header), sealed->key};

  hold::LeafCipher cipher(sealed->key);
  for (std::uint64_t s = 0; s < layout->segment_count(); ++s) {
    const auto leaves = *layout->segment_leaves(s);
    std::vector<std::uint8_t> segment;
    for (std::uint64_t l = leaves.start; l < leaves.end; ++l) {
      const auto len = *layout->leaf_len(l);
      std::vector<std::uint8_t> leaf(contents.begin() + static_cast<std::ptrdiff_t>(l << kLeafLog2),
                                     contents.begin() + static_cast<std::ptrdiff_t>((l << kLeafLog2) + len));
      // Makes room for the tag, since the cipher seals in place. Each sealed leaf is longer than
      // its plaintext by `kLeafTagSize`, while reads from `contents` stay at plain offsets.
      leaf.resize(len + hold::kLeafTagSize);
      if (!cipher.seal(*layout, l, leaf)) co_return std::unexpected(HoldError::refused("leaf seal failed"));
      segment.insert(segment.end(), leaf.begin(), leaf.end());
    }
    auto stored = co_await service_.put_segment(id, s, share(std::move(segment)));
    if (!stored) co_return std::unexpected(stored.error());
  }
  auto done = co_await service_.complete(id);
  if (!done) co_return std::unexpected(done.error());
  co_return ParkedFile{id, std::move(header), sealed->key};
}

awaitable<HoldResult<std::vector<ParkedFile>>> HeldSender::park(const DeviceCert& receiver,
                                                                std::vector<hold::HeldHeader> headers,
                                                                std::vector<HeldFile> files) {
  std::vector<ParkedFile> out;
  // With lists of unequal length the extra entries are left out: 3 headers and 2 files park 2. The
  // first failure ends the loop; files parked before it are not withdrawn, but their ids and keys
  // are dropped with `out`.
  for (std::size_t i = 0; i < headers.size() && i < files.size(); ++i) {
    auto one = park_file(receiver, std::move(headers[i]), std::move(files[i].bytes));
    auto parked = co_await std::move(one);
    if (!parked) co_return std::unexpected(parked.error());
    out.push_back(std::move(*parked));
  }
  co_return out;
}

awaitable<HoldResult<HoldId>> HeldSender::park_raw(const DeviceKey& receiver, std::vector<std::uint8_t> header_object) {
  // Nothing is sealed or signed here. The content size is 0, so no segment follows, and the
  // header's length is read before the bytes are moved away below.
  api::CreateHoldRequest req{receiver, 0, kLeafLog2, static_cast<std::uint32_t>(header_object.size())};
  auto made = co_await service_.create(req);
  if (!made) co_return std::unexpected(made.error());
  const HoldId id = made->hold_id;
  auto put = co_await service_.put_header(id, share(std::move(header_object)));
  if (!put) co_return std::unexpected(put.error());
  auto done = co_await service_.complete(id);
  if (!done) co_return std::unexpected(done.error());
  co_return id;
}

}  // namespace kivo::testing
