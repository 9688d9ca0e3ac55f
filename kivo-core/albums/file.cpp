/*
 * Writes an album book as one versioned CBOR document and reads it back from albums.cbor. save
 * encodes the whole book in memory before the file is written; load hands the file's bytes to the
 * decoder, which checks the version.
 */
#include "kivo-core/albums/file.hpp"

#include <system_error>

#include "kivo-core/util/private_file.hpp"
#include "kivo-core/util/read_file.hpp"

namespace kivo::albums {

namespace fs = std::filesystem;

std::string AlbumStoreError::debug() const { return "AlbumStoreError { message: " + codec::quoted(message) + " }"; }

std::vector<std::uint8_t> encode_album_file(const AlbumBook& book) {
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  // The book is written in place rather than copied into an AlbumFile first.
  w.map(2);
  w.text("version");
  w.unsigned_int(kAlbumFileVersion);
  w.text("book");
  codec::Codec<AlbumBook>::write(w, book);
  return out;
}

AlbumStoreResult<AlbumBook> decode_album_file(std::span<const std::uint8_t> bytes) {
  auto file = codec::decode_document<AlbumFile>(bytes);
  if (!file) return std::unexpected(AlbumStoreError{"decoding: " + file.error().message});
  // Version 1 and anything lower pass; 2 is refused. The check comes after the whole document has
  // decoded, so a newer file whose shape no longer fits is reported as a decoding error.
  if (file->version > kAlbumFileVersion) {
    return std::unexpected(AlbumStoreError{"written by a newer version (" + std::to_string(file->version) + ")"});
  }
  return std::move(file->book);
}

AlbumStoreResult<AlbumStore> AlbumStore::open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(AlbumStoreError{"creating the directory: " + IoError::os(ec.value()).text()});
  return AlbumStore(dir / "albums.cbor");
}

AlbumStoreResult<AlbumBook> AlbumStore::load() const {
  auto bytes = read_file_if_present(path_);
  if (!bytes) return std::unexpected(AlbumStoreError{"reading: " + bytes.error().text()});
  // Only a missing file gives an empty book. A read error must stay an error, because the next
  // save would replace the stored albums with an empty book.
  if (!*bytes) return AlbumBook{};
  return decode_album_file(**bytes);
}

AlbumStoreResult<void> AlbumStore::save(const AlbumBook& book) const {
  if (auto r = write_private_atomic(path_, encode_album_file(book)); !r) {
    return std::unexpected(AlbumStoreError{"writing: " + r.error().text()});
  }
  return {};
}

}  // namespace kivo::albums
