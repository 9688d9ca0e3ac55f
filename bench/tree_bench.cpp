// Source hashing rate: one file hashed into root and manifest (leaf_log2 18) on one core
// and on the blocking pool of a runtime (8 ways, as a send's preparation does, and 4), next to
// `b3sum --num-threads 1` and `--num-threads 4` on the same file, all from the page cache.
//
//   kivo_bench_tree [folder [size_mib [rounds]]]
//
// The file is created in the folder (default: the system's temporary folder) and removed
// afterwards. Each round runs each program once; best and median times are printed. b3sum
// maps the file into memory by default; with --no-mmap it reads it, as hash_file does.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivo-core/files/source.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "kivo-core/util/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void write_file(const std::filesystem::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block((8u << 20) / 8);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t at = 0; at < size; at += block.size() * 8) {
    for (auto& w : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, size - at);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
  }
}

void warm(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(8u << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

double run_ours(const std::filesystem::path& p, const kivo::files::ParallelHash* parallel, std::string& root) {
  const auto t0 = Clock::now();
  auto h = kivo::files::hash_file(p, 18, parallel);
  const auto t1 = Clock::now();
  if (!h) {
    std::fprintf(stderr, "hash_file: %s\n", h.error().message.c_str());
    std::exit(1);
  }
  root = kivo::hex_prefix(h->root.bytes, 32);
  return std::chrono::duration<double>(t1 - t0).count();
}

double run_b3sum(const std::filesystem::path& p, const char* flags, std::string& root) {
  const std::string cmd = std::string("b3sum --no-names ") + flags + " '" + p.string() + "'";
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
  const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::uint64_t size = (argc > 2 ? std::stoull(argv[2]) : 1024) << 20;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 9;
  const auto path = folder / ("kivo-bench-" + std::to_string(::getpid()));

  write_file(path, size);
  warm(path);
  kivo::async::Runtime rt(1);
  const kivo::files::ParallelHash parallel{rt.blocking_executor(), 8};
  const kivo::files::ParallelHash parallel4{rt.blocking_executor(), 4};
  Times ours, par, par4, b3, b3_4, b3_read;
  std::string ours_root, par_root, par4_root, b3_root, b3_4_root, b3_read_root;
  for (int r = 0; r < rounds; ++r) {
    // Alternate the order so that neither always runs right after the other.
    if (r % 2 == 0) ours.runs.push_back(run_ours(path, nullptr, ours_root));
    if (r % 2 == 0) par.runs.push_back(run_ours(path, &parallel, par_root));
    if (r % 2 == 0) par4.runs.push_back(run_ours(path, &parallel4, par4_root));
    b3.runs.push_back(run_b3sum(path, "--num-threads 1", b3_root));
    b3_4.runs.push_back(run_b3sum(path, "--num-threads 4", b3_4_root));
    b3_read.runs.push_back(run_b3sum(path, "--num-threads 1 --no-mmap", b3_read_root));
    if (r % 2 == 1) par4.runs.push_back(run_ours(path, &parallel4, par4_root));
    if (r % 2 == 1) par.runs.push_back(run_ours(path, &parallel, par_root));
    if (r % 2 == 1) ours.runs.push_back(run_ours(path, nullptr, ours_root));
  }
  std::filesystem::remove(path);
  rt.stop();

  const double mib = static_cast<double>(size) / (1 << 20);
  auto line = [&](const char* what, const Times& t) {
    std::printf("%-38s best %7.1f MiB/s (%.3f s)   median %7.1f MiB/s\n", what, mib / t.best(), t.best(),
                mib / t.median());
  };
  auto ratio = [](const char* what, const Times& a, const Times& b) {
    std::printf("ratio %-52s best %.3f   median %.3f\n", what, b.best() / a.best(), b.median() / a.median());
  };
  std::printf("file: %.0f MiB, leaf_log2 18, %d rounds, page cache warm, BLAKE3 lanes: %zu\n", mib, rounds,
              kivo::blake3::simd_degree());
  line("hash_file, one core", ours);
  line("hash_file, blocking pool (8 ways)", par);
  line("hash_file, blocking pool (4 ways)", par4);
  line("b3sum --num-threads 1", b3);
  line("b3sum --num-threads 1 --no-mmap", b3_read);
  line("b3sum --num-threads 4", b3_4);
  ratio("hash_file one core / b3sum --num-threads 1:", ours, b3);
  ratio("hash_file one core / b3sum --num-threads 1 --no-mmap:", ours, b3_read);
  ratio("hash_file 8 ways / b3sum --num-threads 4:", par, b3_4);
  ratio("hash_file 4 ways / b3sum --num-threads 4:", par4, b3_4);
  ratio("hash_file 8 ways / hash_file one core:", par, ours);
  if (ours_root != b3_root || par_root != b3_root || par4_root != b3_root || b3_4_root != b3_root || ours_root != b3_read_root) {
    std::printf("ROOTS DIFFER: %s / %s vs %s\n", ours_root.c_str(), par_root.c_str(), b3_root.c_str());
    return 1;
  }
  return 0;
}
