/*
 * Maps the outbox document to and from CBOR through field tables that serve both directions, and
 * loads it so that a bad file yields an empty document, not an error.
 */
#include "kivo-core/link/reports/outbox_file.hpp"

#include "kivo-core/util/log.hpp"
#include "kivo-core/util/read_file.hpp"
#include "kivo-proto/codec/document_source.hpp"

namespace kivo::reports {

constexpr auto describe_record(std::type_identity<Pending>) {
  return codec::record("Pending", codec::field("report", &Pending::report),
                       codec::field("queued_at", &Pending::queued_at), codec::field_or("attempts", &Pending::attempts),
                       codec::field_or("next_at", &Pending::next_at));
}

constexpr auto describe_record(std::type_identity<Doc>) {
  return codec::record("Doc", codec::field("version", &Doc::version), codec::field("entries", &Doc::entries),
                       codec::field("seen", &Doc::seen));
}

cbor::Bytes encode_doc(const Doc& doc) { return codec::encode_cbor(doc); }

codec::Result<Doc> decode_doc(std::span<const std::uint8_t> bytes) {
  cbor::Cursor c(bytes);
  codec::DocumentSource src(c);
  auto doc = codec::Codec<Doc>::read(src);
  if (!doc) return doc;
  // The codec stops where the map ends, so leftover bytes show only by comparing the cursor with
  // the input's length.
  if (c.offset() != bytes.size()) return codec::fail("trailing bytes after the outbox document");
  return doc;
}

Doc load_doc(const std::filesystem::path& path) {
  auto bytes = read_file_if_present(path);
  // Two layers: the read itself may fail, or succeed and find no file. Both start empty.
  if (!bytes || !*bytes) return Doc{};
  auto doc = decode_doc(**bytes);
  if (!doc) {
    log::warn("the report outbox is damaged; starting empty");
    return Doc{};
  }
  return std::move(*doc);
}

}  // namespace kivo::reports
