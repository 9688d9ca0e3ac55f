#pragma once
// Re-checking one source file before a send serves it again: trusted when its size and
// modification time are unchanged (and its stored manifest is intact), otherwise hashed
// again and compared with the offered root. Blocking: run on the blocking pool.

#include <cstdint>
#include <optional>
#include <variant>

#include "kivo-core/files/manifest.hpp"
#include "kivo-core/store/records.hpp"
#include "kivo-core/store/transfer_store.hpp"
#include "kivo-proto/chunking.hpp"
#include "kivo-proto/peer/control.hpp"

namespace kivo::engine::send {

struct Checked {
  // Size and time as stored; the stored manifest (none below two leaves).
  struct Unchanged {
    files::ManifestRef manifest;
  };
  // Hashed again to the offered root: the time to store from now on.
  struct Refreshed {
    std::optional<store::FileTime> mtime;
    files::ManifestRef manifest;
  };
  // Gone, not a regular file, or of another size or content.
  struct Changed {};
  // Cannot be checked now.
  struct Unavailable {};
  std::variant<Unchanged, Refreshed, Changed, Unavailable> value;
};

Checked check_source(store::TransferStore& store, const TransferId& id, std::uint32_t index,
                     const peer::FileEntry& entry, const LeafLayout& layout,
                     const std::optional<store::SourceFile>& source);

}  // namespace kivo::engine::send
