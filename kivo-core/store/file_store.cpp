#include "kivo-core/store/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "fmt/format.h"
#include "kivo-core/store/documents.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "kivo-core/util/posix_file.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-core/util/read_file.hpp"
#include "kivo-proto/codec/frame.hpp"

namespace kivo::store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEndedRecord = 17;
constexpr std::uint64_t kMaxManifestRange = std::uint64_t{1} << 59;

std::unexpected<StoreError> io_fail(std::string_view verb, const fs::path& path, const IoError& e) {
  return std::unexpected(StoreError::io(fmt::format("{} {}", verb, path.string()), e));
}

// The document's bytes, or the encoder's failure.
template <class Doc>
StoreResult<cbor::Bytes> encode(const Doc& doc) {
  auto bytes = codec::to_cbor(doc);
  if (!bytes) return std::unexpected(StoreError::other(bytes.error().text()));
  return std::move(*bytes);
}

template <class Doc>
StoreResult<void> write_doc(const fs::path& path, const Doc& doc) {
  auto bytes = encode(doc);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto r = write_private_atomic(path, *bytes); !r) return io_fail("writing", path, r.error());
  return {};
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes a file; one that does not exist is fine. True when a file was removed.
IoResult<bool> remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(IoError::os(errno));
}

// Appends one record to the ended log, first cutting a record that a crash tore.
IoResult<void> append_ended(const fs::path& log, const fs::path& dir, std::span<const std::uint8_t> record) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  auto run = [&]() -> IoResult<std::uint64_t> {
    if (::fchmod(fd, kPrivateFileMode) != 0) return std::unexpected(IoError::os(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::os(errno));
    const auto len = static_cast<std::uint64_t>(st.st_size);
    if (len % kEndedRecord != 0 && ::ftruncate(fd, static_cast<off_t>(len - len % kEndedRecord)) != 0) {
      return std::unexpected(IoError::os(errno));
    }
    if (auto w = posix::write_all(fd, record); !w) return std::unexpected(w.error());
    if (auto f = posix::flush(fd, posix::Flush::Full); !f) return std::unexpected(f.error());
    return len;
  };
  auto len = run();
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (!len) return std::unexpected(len.error());
  if (closed) return std::unexpected(IoError::os(closed));
  if (*len == 0) return sync_dir(dir);
  return {};
}

}  // namespace

std::string hex(const TransferId& id) { return hex_prefix(id.bytes, id.bytes.size()); }

std::optional<TransferId> parse_id(std::string_view text) {
  if (text.size() != 2 * TransferId::kSize) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  TransferId id;
  for (std::size_t i = 0; i < TransferId::kSize; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

StoreResult<void> create_state_layout(const fs::path& root) {
  for (const char* name : {"transfers", "peers", "holds"}) {
    const fs::path dir = root / name;
    auto made = create_private_dir(dir);
    if (made) made = sync_dir(dir);
    if (!made) return io_fail("creating", dir, made.error());
  }
  if (auto r = sync_dir(root); !r) return std::unexpected(StoreError::io("syncing the state directory", r.error()));
  return {};
}

// ---- FileManifest ----

IoResult<void> FileManifest::read(std::uint64_t first, std::uint64_t end, std::vector<std::uint8_t>& out) const {
  if (end < first || end - first >= kMaxManifestRange) {
    return std::unexpected(IoError::make(IoKind::InvalidInput, "bad manifest range"));
  }
  auto file = cache_->get(path_);
  if (!file) return std::unexpected(file.error());
  // A range past the file's end fails before its buffer is allocated.
  auto st = (*file)->metadata();
  if (!st) return std::unexpected(st.error());
  if (end > static_cast<std::uint64_t>(st->st_size) / 32) return std::unexpected(IoError::unexpected_eof());
  out.resize(static_cast<std::size_t>((end - first) * 32));
  return (*file)->read_exact_at(out, first * 32);
}

IoResult<files::ChainValue> FileManifest::cv(std::uint64_t i) const {
  std::vector<std::uint8_t> buf;
  if (auto r = read(i, i + 1, buf); !r) return std::unexpected(r.error());
  files::ChainValue v{};
  std::copy(buf.begin(), buf.end(), v.begin());
  return v;
}

// ---- FileStore ----

FileStore::FileStore(fs::path root) : root_(std::move(root)) {}

fs::path FileStore::manifest_path(const TransferId& id, std::uint32_t file) const {
  return transfer_dir(id) / fmt::format("m{}.cvs", file);
}

fs::path FileStore::sealed_path(const TransferId& id, std::uint32_t file) const {
  return transfer_dir(id) / fmt::format("h{}.sealed", file);
}

fs::path FileStore::peer_path(const DeviceKey& device) const {
  const Hash h = blake3::hash(device.bytes);
  return peers_dir() / (hex_prefix(h.bytes, 16) + ".cbor");
}

StoreResult<fs::path> FileStore::ensure_dir(const TransferId& id) const {
  fs::path dir = transfer_dir(id);
  if (posix::is_dir(dir)) return dir;
  auto made = create_private_dir(dir);
  if (made) made = sync_dir(transfers_dir());
  if (!made) return io_fail("creating", dir, made.error());
  return dir;
}

StoreResult<fs::path> FileStore::existing_dir(const TransferId& id) const {
  fs::path dir = transfer_dir(id);
  if (!is_regular(dir / "offer.cbor")) return std::unexpected(StoreError::other(std::string(kStateWithoutRecord)));
  return dir;
}

StoreResult<void> FileStore::save_send_intent(const TransferId& id, const SendIntent& intent) {
  auto dir = ensure_dir(id);
  if (!dir) return std::unexpected(dir.error());
  return write_doc(*dir / "intent.cbor", IntentDoc{kDocVersion, intent});
}

StoreResult<void> FileStore::save_outgoing(const TransferId& id, const OutgoingRecord& record) {
  auto dir = ensure_dir(id);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = write_doc(*dir / "source.cbor", SourceDoc{kDocVersion, record.sources}); !r) return r;
  if (auto r = write_doc(*dir / "offer.cbor", OfferDoc::sender(record)); !r) return r;
  // The record is on disk: the intent it replaces goes.
  const fs::path intent = *dir / "intent.cbor";
  auto removed = remove_file(intent);
  if (!removed) return io_fail("removing", intent, removed.error());
  if (*removed) {
    if (auto r = sync_dir(*dir); !r) return io_fail("removing", intent, r.error());
  }
  return {};
}

StoreResult<void> FileStore::save_outgoing_state(const TransferId& id, const OutgoingState& state) {
  auto dir = existing_dir(id);
  if (!dir) return std::unexpected(dir.error());
  return write_doc(*dir / "state.cbor", state);
}

StoreResult<void> FileStore::save_incoming(const TransferId& id, const IncomingRecord& record) {
  auto dir = ensure_dir(id);
  if (!dir) return std::unexpected(dir.error());
  return write_doc(*dir / "offer.cbor", OfferDoc::receiver(record));
}

StoreResult<void> FileStore::save_incoming_state(const TransferId& id, const IncomingState& state) {
  auto dir = existing_dir(id);
  if (!dir) return std::unexpected(dir.error());
  return write_doc(*dir / "state.cbor", state);
}

StoreResult<void> FileStore::save_manifest(const TransferId& id, std::uint32_t file,
                                           std::span<const std::uint8_t> manifest) {
  auto dir = ensure_dir(id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = manifest_path(id, file);
  cache_->forget(path);
  auto written = write_private_atomic(path, manifest);
  // A read between the first forget and the rename may have cached the old file again.
  cache_->forget(path);
  if (!written) return io_fail("writing", path, written.error());
  return {};
}

StoreResult<ManifestRef> FileStore::manifest(const TransferId& id, std::uint32_t file) {
  fs::path path = manifest_path(id, file);
  if (!is_regular(path)) return ManifestRef{};
  return ManifestRef(std::make_shared<const FileManifest>(std::move(path), cache_));
}

StoreResult<void> FileStore::remove(const TransferId& id) {
  const fs::path dir = transfer_dir(id);
  cache_->forget(dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {};
  auto run = [&]() -> IoResult<void> {
    for (const char* name : {"intent.cbor", "offer.cbor"}) {
      if (auto r = remove_file(dir / name); !r) return std::unexpected(r.error());
    }
    // The record is gone on disk before anything else goes.
    if (auto r = sync_dir(dir); !r) return r;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(IoError::os(ec.value()));
    return sync_dir(transfers_dir());
  };
  if (auto r = run(); !r) return io_fail("removing", dir, r.error());
  return {};
}

StoreResult<std::vector<StoredTransfer>> FileStore::load() { return read_all(true); }

StoreResult<std::vector<StoredTransfer>> FileStore::snapshot() const { return read_all(false); }

StoreResult<std::optional<std::uint32_t>> FileStore::read_peer(const DeviceKey& device) const {
  const fs::path path = peer_path(device);
  auto bytes = read_file_if_present(path);
  if (!bytes) return io_fail("reading", path, bytes.error());
  if (!*bytes) return std::optional<std::uint32_t>{};
  auto doc = decode_doc<PeerDoc>(**bytes);
  // Two keys whose hashes share a prefix share a file: it names one of them.
  if (!doc || doc->device_key != device) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(doc->generation);
}

StoreResult<std::optional<std::uint32_t>> FileStore::peer_generation(const DeviceKey& device) {
  return read_peer(device);
}

StoreResult<void> FileStore::save_peer_generation(const DeviceKey& device, std::uint32_t generation) {
  std::lock_guard lock(peer_mu_);
  auto stored = read_peer(device);
  if (!stored) return std::unexpected(stored.error());
  if (*stored && **stored >= generation) return {};
  return write_doc(peer_path(device), PeerDoc{device, generation});
}

StoreResult<void> FileStore::save_hold_sealed(const TransferId& id, std::uint32_t file,
                                              std::span<const std::uint8_t> sealed) {
  if (auto dir = existing_dir(id); !dir) return std::unexpected(dir.error());
  const fs::path path = sealed_path(id, file);
  if (auto r = write_private_atomic(path, sealed); !r) return io_fail("writing", path, r.error());
  return {};
}

StoreResult<std::optional<std::vector<std::uint8_t>>> FileStore::hold_sealed(const TransferId& id,
                                                                             std::uint32_t file) {
  const fs::path path = sealed_path(id, file);
  auto bytes = read_file_if_present(path);
  if (!bytes) return io_fail("reading", path, bytes.error());
  return std::move(*bytes);
}

StoreResult<void> FileStore::save_hold_deletes(std::span<const HoldId> holds) {
  return write_doc(deletes_path(), HoldDeletesDoc{kDocVersion, {holds.begin(), holds.end()}});
}

StoreResult<std::vector<HoldId>> FileStore::hold_deletes() {
  const fs::path path = deletes_path();
  auto bytes = read_file_if_present(path);
  if (!bytes) return io_fail("reading", path, bytes.error());
  if (!*bytes) return std::vector<HoldId>{};
  auto doc = decode_doc<HoldDeletesDoc>(**bytes);
  if (!doc) return std::vector<HoldId>{};
  return std::move(doc->holds);
}

StoreResult<void> FileStore::note_ended(const TransferId& id, bool flag) {
  std::array<std::uint8_t, kEndedRecord> record{};
  std::copy(id.bytes.begin(), id.bytes.end(), record.begin());
  record[16] = flag ? 1 : 0;
  const fs::path log = ended_log_path();
  if (auto r = append_ended(log, holds_dir(), record); !r) return io_fail("writing", log, r.error());
  return {};
}

StoreResult<std::vector<EndedEntry>> FileStore::ended() {
  const fs::path log = ended_log_path();
  auto bytes = read_file_if_present(log);
  if (!bytes) return io_fail("reading", log, bytes.error());
  std::vector<EndedEntry> out;
  if (!*bytes) return out;
  const auto& b = **bytes;
  for (std::size_t at = 0; at + kEndedRecord <= b.size(); at += kEndedRecord) {
    EndedEntry e;
    std::copy(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 16),
              e.id.bytes.begin());
    e.flag = b[at + 16] != 0;
    out.push_back(e);
  }
  return out;
}

}  // namespace kivo::store
