#include "kivo-core/history/store.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kivo-core/util/log.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-core/util/read_file.hpp"
#include "kivo-proto/codec/cbor_reader.hpp"

namespace kivo::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenContext = "creating the history directory";
constexpr std::string_view kPutContext = "writing a history record";
constexpr std::string_view kLoadContext = "reading the history";
constexpr std::string_view kRemoveContext = "deleting a history record";

constexpr std::string_view kTmp = ".tmp";
constexpr std::string_view kCbor = ".cbor";

class Dir {
 public:
  explicit Dir(const fs::path& p) : d_(::opendir(p.c_str())) {}
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// Whether the name is the id's lower-case hexadecimal form.
bool named_by(std::string_view name, const TransferId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (name.size() != 2 * id.bytes.size()) return false;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    if (name[2 * i] != kDigits[id.bytes[i] >> 4] || name[2 * i + 1] != kDigits[id.bytes[i] & 0x0f]) return false;
  }
  return true;
}

}  // namespace

std::string HistoryError::debug() const { return "HistoryError { message: " + codec::quoted(message) + " }"; }

HistoryError io_err(std::string_view context, const IoError& error) {
  std::string m(context);
  m += ": ";
  m += error.text();
  return {std::move(m)};
}

HistoryResult<HistoryStore> HistoryStore::open(fs::path dir) {
  if (auto r = create_private_dir(dir); !r) return std::unexpected(io_err(kOpenContext, r.error()));
  return HistoryStore(std::move(dir));
}

fs::path HistoryStore::path(const TransferId& id) const { return dir_ / file_name(id); }

HistoryResult<void> HistoryStore::put(const HistoryRecord& record) const {
  auto bytes = encode_record(record);
  if (!bytes) return std::unexpected(HistoryError{bytes.error().text()});
  if (auto r = write_private_atomic(path(record.id), *bytes); !r) {
    return std::unexpected(io_err(kPutContext, r.error()));
  }
  return {};
}

HistoryResult<std::vector<HistoryRecord>> HistoryStore::load() const {
  Dir dir(dir_);
  if (!dir.get()) return std::unexpected(io_err(kLoadContext, IoError::os(errno)));
  std::vector<HistoryRecord> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return std::unexpected(io_err(kLoadContext, IoError::os(errno)));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == ".." || !cbor::valid_utf8(name)) continue;
    if (name.ends_with(kTmp)) {
      (void)::unlinkat(::dirfd(dir.get()), e->d_name, 0);
      continue;
    }
    if (!name.ends_with(kCbor)) continue;
    auto bytes = read_file_if_present(dir_ / e->d_name);
    if (!bytes || !*bytes) continue;
    auto record = decode_record(**bytes);
    if (!record) {
      log::warn("{}", kDamagedRecord);
      continue;
    }
    if (!named_by(name.substr(0, name.size() - kCbor.size()), record->id)) continue;
    out.push_back(std::move(*record));
  }
  std::sort(out.begin(), out.end(), [](const HistoryRecord& a, const HistoryRecord& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  return out;
}

HistoryResult<bool> HistoryStore::remove(const TransferId& id) const {
  if (::unlink(path(id).c_str()) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(io_err(kRemoveContext, IoError::os(errno)));
  }
  if (auto r = sync_dir(dir_); !r) return std::unexpected(io_err(kRemoveContext, r.error()));
  return true;
}

}  // namespace kivo::history
