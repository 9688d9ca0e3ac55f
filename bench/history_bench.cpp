// Loading the transfer history: HistoryStore::load of N record files (listing, reading,
// decoding, sorting) next to a plain read of the same files (the same listing, each file
// read whole, nothing decoded), both from the page cache.
//
//   kivo_bench_history [folder [records [rounds]]]
//
// A third figure, decoding the same bytes already in memory, shows the share of the
// load that is not file work.
// The records (three files each, a note, an album, paths) are written once into a fresh
// folder under the given one (default: the system's temporary folder), which is removed
// afterwards. Each round runs both once, in turn; best and median times are printed.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivo-core/history/store.hpp"
#include "kivo-core/util/read_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::history::HistoryRecord;

HistoryRecord make_record(std::uint32_t n) {
  using namespace kivo::history;
  HistoryRecord r;
  for (int i = 0; i < 4; ++i) r.id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  r.id.bytes[15] = 0x5a;
  r.direction = n % 2 ? HistoryDirection::Incoming : HistoryDirection::Outgoing;
  r.peer.bytes.fill(static_cast<std::uint8_t>(n));
  r.peer.bytes[0] = 0x04;
  r.peer_username = *kivo::Username::parse("friend_" + std::to_string(n % 50));
  for (int f = 0; f < 3; ++f) {
    const std::string name = "holiday photo " + std::to_string(n) + "-" + std::to_string(f) + ".jpg";
    r.files.push_back(HistoryFile{name, 3'000'000u + n, FileOutcome::done(),
                                  std::filesystem::path("/home/someone/Downloads/" + name),
                                  std::filesystem::path("/home/someone/Pictures/" + name)});
  }
  r.note = "the pictures from last weekend";
  r.outcome = n % 7 ? HistoryOutcome::saved() : HistoryOutcome::failed(kivo::peer::ErrorCode::SourceChanged);
  r.created_at = 1'700'000'000'000 + static_cast<std::int64_t>(n) * 7919 % 100'000;
  r.finished_at = r.created_at + 5000;
  r.done_bytes = 9'000'000;
  r.album = kivo::AlbumId{};
  r.album->bytes.fill(0x33);
  return r;
}

// The same listing and whole-file reads as the store's load, without decoding; each
// file's bytes go to `keep` when it is given.
std::size_t plain_read(const std::filesystem::path& dir, std::vector<std::vector<std::uint8_t>>* keep = nullptr) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    std::perror("opendir");
    std::exit(1);
  }
  std::size_t bytes = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!name.ends_with(".cbor")) continue;
    auto content = kivo::read_file_if_present(dir / e->d_name);
    if (!content || !*content) continue;
    bytes += (*content)->size();
    if (keep) keep->push_back(std::move(**content));
  }
  ::closedir(d);
  return bytes;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void print(const char* what, std::vector<double> t, std::size_t n) {
  std::sort(t.begin(), t.end());
  const double median = t[t.size() / 2];
  std::printf("%-22s best %8.2f ms  median %8.2f ms  %8.0f records/s\n", what, t.front() * 1e3, median * 1e3,
              static_cast<double>(n) / median);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::uint32_t records = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;

  std::string tmpl = (base / "kivo-history-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = tmpl;
  auto store = kivo::history::HistoryStore::open(root / "history");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    return 1;
  }
  // Written without the store's flushes, which only slow the set-up.
  std::size_t total = 0;
  for (std::uint32_t n = 0; n < records; ++n) {
    const auto r = make_record(n);
    const auto bytes = kivo::history::encode_record(r);
    std::ofstream out(store->path(r.id), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    total += bytes->size();
  }
  std::printf("%u records, %.0f bytes each, in %s\n", records, static_cast<double>(total) / records,
              store->dir().c_str());

  std::vector<double> plain;
  std::vector<double> load;
  std::vector<double> decode;
  std::vector<std::vector<std::uint8_t>> contents;
  (void)plain_read(store->dir(), &contents);  // and into the page cache
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    const std::size_t read = plain_read(store->dir());
    const auto t1 = Clock::now();
    auto loaded = store->load();
    const auto t2 = Clock::now();
    if (read != total || !loaded || loaded->size() != records) {
      std::fprintf(stderr, "the history did not load whole\n");
      return 1;
    }
    plain.push_back(seconds(t1 - t0));
    load.push_back(seconds(t2 - t1));
    loaded->clear();
    const auto t3 = Clock::now();
    for (const auto& c : contents) loaded->push_back(*kivo::history::decode_record(c));
    decode.push_back(seconds(Clock::now() - t3));
  }
  print("plain read", plain, records);
  print("HistoryStore::load", load, records);
  print("decoding alone", decode, records);
  std::sort(plain.begin(), plain.end());
  std::sort(load.begin(), load.end());
  std::printf("load / plain read (median): %.2f\n", load[load.size() / 2] / plain[plain.size() / 2]);

  std::filesystem::remove_all(root);
  return 0;
}
