// Leaf compression rates on one lane: encoding and decoding 256 KiB leaves at zstd level 1
// (the default), text-like and incompressible. Figures are bytes of raw leaf per second,
// to compare with what one lane carries.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdint>
#include <vector>

#include "kivo-core/engine/compression.hpp"
#include "testing/leaf_data.hpp"

namespace {

using namespace kivo;

constexpr std::size_t kLeaf = 262144;
constexpr int kLevel = 1;

// Distinct leaves so that no run compresses the same bytes over and over from cache.
std::vector<std::vector<std::uint8_t>> leaves(bool text) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    out.push_back(text ? testing::text_leaf(kLeaf, seed) : testing::random_leaf(kLeaf, seed));
  }
  return out;
}

void encode(benchmark::State& st, bool text) {
  const auto in = leaves(text);
  auto enc = engine::LeafEncoder::make(kLevel);
  if (!enc) {
    st.SkipWithError("no encoder");
    return;
  }
  std::size_t i = 0;
  std::uint64_t raw = 0;
  std::uint64_t wire = 0;
  for (auto _ : st) {
    const auto& leaf = in[i++ % in.size()];
    const auto out = enc->encode(leaf);
    raw += leaf.size();
    wire += out ? out->size() : leaf.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(raw));
  st.counters["wire_ratio"] = raw == 0 ? 0.0 : static_cast<double>(wire) / static_cast<double>(raw);
}

void BM_EncodeText(benchmark::State& st) { encode(st, true); }
BENCHMARK(BM_EncodeText);

void BM_EncodeIncompressible(benchmark::State& st) { encode(st, false); }
BENCHMARK(BM_EncodeIncompressible);

// Text leaves as the encoder frames them. Incompressible leaves travel raw, so a receiver
// decodes them only from a sender that compresses regardless: a frame of raw blocks,
// slightly larger than the leaf, still checked and copied.
std::vector<std::vector<std::uint8_t>> frames(bool text) {
  std::vector<std::vector<std::uint8_t>> out;
  auto enc = engine::LeafEncoder::make(kLevel);
  for (const auto& leaf : leaves(text)) {
    if (const auto f = enc ? enc->encode(leaf) : std::nullopt) {
      out.emplace_back(f->begin(), f->end());
      continue;
    }
    std::vector<std::uint8_t> f(ZSTD_compressBound(leaf.size()));
    const std::size_t n = ZSTD_compress(f.data(), f.size(), leaf.data(), leaf.size(), kLevel);
    if (ZSTD_isError(n)) return {};
    f.resize(n);
    out.push_back(std::move(f));
  }
  return out;
}

void decode(benchmark::State& st, bool text) {
  const auto in = frames(text);
  if (in.empty()) {
    st.SkipWithError("zstd failed");
    return;
  }
  engine::LeafDecoder dec;
  std::size_t i = 0;
  for (auto _ : st) {
    const auto out = dec.decode(in[i++ % in.size()], kLeaf);
    if (!out) st.SkipWithError("did not decode");
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kLeaf));
}

void BM_DecodeText(benchmark::State& st) { decode(st, true); }
BENCHMARK(BM_DecodeText);

void BM_DecodeIncompressible(benchmark::State& st) { decode(st, false); }
BENCHMARK(BM_DecodeIncompressible);

}  // namespace

BENCHMARK_MAIN();
