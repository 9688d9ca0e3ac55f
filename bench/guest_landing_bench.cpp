// Flush and hash of a received guest file (sync_and_hash: fsync, then 1 MiB reads into
// BLAKE3 on one core), next to `b3sum --num-threads 1` on the same file in the same run.
//
//   kivo_bench_guest_landing [folder [size_mib [rounds]]]
//
// The file is written as a guest temporary file in the folder (default /dev/shm, tmpfs,
// so neither side waits on a disk) and removed afterwards. Each round runs each program
// once, alternating which goes first; best and median rates are printed in MB/s
// (10^6 bytes). b3sum maps the file into memory by default; with --no-mmap it reads it,
// as sync_and_hash does.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kivo-core/guest/files.hpp"
#include "kivo-core/tree/blake3.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace gf = kivo::guest::files;

void fill(gf::TempFile& file, std::uint64_t size) {
  std::vector<std::uint64_t> block((8u << 20) / 8);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t at = 0; at < size; at += block.size() * 8) {
    for (auto& w : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, size - at);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(n));
    if (auto r = file.write_at(bytes, at); !r) {
      std::fprintf(stderr, "write: %s\n", r.error().text().c_str());
      std::exit(1);
    }
  }
}

double run_ours(const gf::TempFile& file, std::uint64_t size, std::string& root) {
  const auto t0 = Clock::now();
  auto d = gf::sync_and_hash(file);
  const auto t1 = Clock::now();
  if (!d || d->length != size) {
    std::fprintf(stderr, "sync_and_hash: %s\n", d ? "wrong length" : d.error().text().c_str());
    std::exit(1);
  }
  root = kivo::hex_prefix(d->hash.bytes, 32);
  return std::chrono::duration<double>(t1 - t0).count();
}

double run_b3sum(const std::filesystem::path& p, const char* flags, std::string& root) {
  const std::string cmd = std::string("b3sum --num-threads 1 --no-names ") + flags + " '" + p.string() + "'";
  const auto t0 = Clock::now();
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  const bool got = f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr;
  const int rc = f != nullptr ? ::pclose(f) : -1;
  const auto t1 = Clock::now();
  if (!got || rc != 0) {
    std::fprintf(stderr, "b3sum failed (is the Debian package b3sum installed?)\n");
    std::exit(1);
  }
  root.assign(buf, 64);
  return std::chrono::duration<double>(t1 - t0).count();
}

struct Times {
  std::vector<double> runs;
  double best() const { return *std::min_element(runs.begin(), runs.end()); }
  double median() const {
    auto v = runs;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder = argc > 1 ? argv[1] : "/dev/shm";
  const std::uint64_t size = (argc > 2 ? std::stoull(argv[2]) : 1024) << 20;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 7;

  auto created = gf::create_temp(folder);
  if (!created) {
    std::fprintf(stderr, "create_temp in %s: %s\n", folder.c_str(), created.error().text().c_str());
    return 1;
  }
  fill(created->file, size);
  Times ours, b3, b3_read;
  std::string ours_root, b3_root, b3_read_root;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) ours.runs.push_back(run_ours(created->file, size, ours_root));
    b3.runs.push_back(run_b3sum(created->path, "", b3_root));
    b3_read.runs.push_back(run_b3sum(created->path, "--no-mmap", b3_read_root));
    if (r % 2 == 1) ours.runs.push_back(run_ours(created->file, size, ours_root));
  }
  created->file.close();
  std::filesystem::remove(created->path);

  const double mb = static_cast<double>(size) / 1e6;
  auto line = [&](const char* what, const Times& t) {
    std::printf("%-34s best %7.0f MB/s (%.3f s)   median %7.0f MB/s\n", what, mb / t.best(), t.best(),
                mb / t.median());
  };
  std::printf("file: %.0f MiB in %s, %d rounds, BLAKE3 lanes: %zu\n", static_cast<double>(size) / (1 << 20),
              folder.c_str(), rounds, kivo::blake3::simd_degree());
  line("sync_and_hash", ours);
  line("b3sum --num-threads 1", b3);
  line("b3sum --num-threads 1 --no-mmap", b3_read);
  std::printf("ratio sync_and_hash / b3sum --num-threads 1:           best %.3f   median %.3f\n",
              b3.best() / ours.best(), b3.median() / ours.median());
  std::printf("ratio sync_and_hash / b3sum --num-threads 1 --no-mmap: best %.3f   median %.3f\n",
              b3_read.best() / ours.best(), b3_read.median() / ours.median());
  if (ours_root != b3_root || ours_root != b3_read_root) {
    std::printf("HASHES DIFFER: %s vs %s\n", ours_root.c_str(), b3_root.c_str());
    return 1;
  }
  return 0;
}
