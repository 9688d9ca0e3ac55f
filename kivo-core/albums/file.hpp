#pragma once
// albums.cbor: the whole album book in one file, {"version": 1, "book": {...}}, the
// book's four maps keyed by 16-byte album ids in byte order. Rewritten whole after every
// change; the reader skips unknown keys, takes absent book maps as empty and an absent
// pin flag as false, and refuses anything else that does not fit, or a newer version.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "kivo-core/albums/book.hpp"
#include "kivo-proto/codec/document_source.hpp"

namespace kivo::albums {

inline constexpr std::uint16_t kAlbumFileVersion = 1;

struct AlbumStoreError {
  std::string message;

  // "albums: <message>"
  std::string text() const { return "albums: " + message; }
  std::string debug() const;
  bool operator==(const AlbumStoreError&) const = default;
};

template <class T>
using AlbumStoreResult = std::expected<T, AlbumStoreError>;

struct AlbumFile {
  std::uint16_t version = kAlbumFileVersion;
  AlbumBook book;
};

constexpr auto describe_record(std::type_identity<AlbumBook>) {
  return codec::record("AlbumBook", codec::field_or("albums", &AlbumBook::albums),
                       codec::field_or("owed", &AlbumBook::owed), codec::field_or("deleted", &AlbumBook::deleted),
                       codec::field_or("leaving", &AlbumBook::leaving));
}

constexpr auto describe_record(std::type_identity<AlbumFile>) {
  return codec::record("AlbumFile", codec::field("version", &AlbumFile::version),
                       codec::field("book", &AlbumFile::book));
}

// The file's bytes for a book.
std::vector<std::uint8_t> encode_album_file(const AlbumBook& book);
// The book of a file's bytes: "decoding: <the reader's text>" or "written by a newer
// version (<n>)" when it does not read.
AlbumStoreResult<AlbumBook> decode_album_file(std::span<const std::uint8_t> bytes);

class AlbumStore {
 public:
  // Creates the directory and its missing parents; the store's file is albums.cbor in it.
  static AlbumStoreResult<AlbumStore> open(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return path_; }
  // The stored book; an empty one when there is no file.
  AlbumStoreResult<AlbumBook> load() const;
  // Replaces the file with the whole book; a failure leaves the previous file in place.
  AlbumStoreResult<void> save(const AlbumBook& book) const;

 private:
  explicit AlbumStore(std::filesystem::path p) : path_(std::move(p)) {}

  std::filesystem::path path_;
};

}  // namespace kivo::albums

namespace kivo::codec {

// A map keyed by album ids, written in the ids' byte order; a repeated id is refused.
template <class V>
struct Codec<std::map<AlbumId, V>> {
  static void write(cbor::Writer& w, const std::map<AlbumId, V>& m) {
    w.map(m.size());
    for (const auto& [k, v] : m) {
      Codec<AlbumId>::write(w, k);
      Codec<V>::write(w, v);
    }
  }
  static Result<std::map<AlbumId, V>> read(DocumentSource& src) {
    cbor::Cursor& c = src.cursor();
    auto seq = c.begin_map("a map keyed by album ids");
    if (!seq) return std::unexpected(seq.error());
    std::map<AlbumId, V> out;
    for (;;) {
      auto more = c.more(*seq);
      if (!more) return std::unexpected(more.error());
      if (!*more) return out;
      auto k = Codec<AlbumId>::read(src);
      if (!k) return std::unexpected(k.error());
      auto v = Codec<V>::read(src);
      if (!v) return std::unexpected(v.error());
      if (!out.emplace(*k, std::move(*v)).second) return fail("duplicate album id " + k->to_base64());
    }
  }
};

}  // namespace kivo::codec
