// Compressed leaves from a peer: the first two bytes give the expected leaf length (up to
// 64 KiB), the rest is the compressed leaf. Any input decodes to exactly that length or
// fails with a DecodeError; the decoder never holds more than a zstd context and one leaf.
// The input, taken as a leaf, also goes through the encoder and must come back unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kivo-core/engine/compression.hpp"

namespace {

constexpr std::size_t kMaxContext = 1 << 20;  // far above any zstd decompression context

kivo::engine::LeafDecoder& decoder() {
  static kivo::engine::LeafDecoder d;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo::engine;
  if (size < 2) return 0;
  const std::uint64_t leaf_len = std::uint64_t{data[0]} | std::uint64_t{data[1]} << 8;
  const std::span<const std::uint8_t> in(data + 2, size - 2);

  LeafDecoder fresh;
  for (LeafDecoder* dec : {&fresh, &decoder()}) {
    auto out = dec->decode(in, leaf_len);
    if (out) {
      if (out->size() != leaf_len || in.size() > max_wire_len(leaf_len)) std::abort();
    } else {
      (void)to_text(out.error());
    }
    if (dec->footprint() > kMaxContext + (1 << 16)) std::abort();
  }

  static auto enc = LeafEncoder::make(1);
  if (!enc) std::abort();
  const std::span<const std::uint8_t> leaf(data, size);
  if (const auto frame = enc->encode(leaf)) {
    if (frame->size() >= leaf.size() || frame->size() > max_wire_len(leaf.size())) std::abort();
    auto back = fresh.decode(*frame, leaf.size());
    if (!back || !std::equal(back->begin(), back->end(), leaf.begin(), leaf.end())) std::abort();
  }
  return 0;
}
