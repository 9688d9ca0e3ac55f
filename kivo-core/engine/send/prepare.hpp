#pragma once
// Preparing a new send: every source hashed into leaves of the offered size, its manifest stored, the
// offer and the send's record and state stored, and the serving list set.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/store/records.hpp"

namespace kivo::engine::send {

// How a send task begins.
struct Start {
  // A send not prepared yet: the sources with their offered names and requested sizes.
  struct New {
    std::vector<std::filesystem::path> sources;
    std::vector<FileSummary> names;  // one per source
    std::optional<peer::Note> note;
    std::optional<AlbumId> album;
  };
  // A send restored from the store.
  struct Restored {
    store::OutgoingRecord record;
    std::optional<store::OutgoingState> state;
  };
  std::variant<New, Restored> value;
};

// What a prepared send offers, and its first stored state.
struct Prepared {
  store::OutgoingRecord record;
  store::OutgoingState state;
};

// A file-reading error as a transfer error: a file that is gone or ended early changed,
// anything else leaves it unavailable.
TransferError source_error(IoError e);

// The path made absolute against the working directory without touching the file
// system; unchanged when that fails or the path is empty.
std::filesystem::path absolute_path(const std::filesystem::path& p);

// Hashes the sources one after another on the blocking pool, stores each manifest and
// reads it back as the file's handle, stores the record and state, then sets the
// transfer's serving list.
boost::asio::awaitable<TransferResult<Prepared>> prepare(std::shared_ptr<Inner> engine,
                                                         std::shared_ptr<OutgoingTransfer> transfer, Start::New start);

}  // namespace kivo::engine::send
