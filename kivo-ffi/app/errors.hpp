#pragma once
// The one place where the core's errors become KivoErrors: the message is the source's
// display text unchanged, the code follows the source's kind, and only a server's error
// answer carries a retry delay. Also the names and sentences of the peer error codes.

#include <string_view>

#include "kivo-core/albums/album.hpp"
#include "kivo-core/engine/errors.hpp"
#include "kivo-core/guest/error.hpp"
#include "kivo-core/history/store.hpp"
#include "kivo-core/keystore/error.hpp"
#include "kivo-core/link/errors.hpp"
#include "kivo-core/util/io_error.hpp"
#include "kivo-ffi/app/types/error.hpp"
#include "kivo-proto/peer/values.hpp"

namespace kivo::app {

namespace errors {

// `invite` only for the calls on an invite itself (preview, accept, cancel): there a
// refused, missing, conflicting or expired answer means the invite is unavailable.
KivoError link(const kivo::link::LinkError& e, bool invite);
KivoError engine(const kivo::engine::EngineError& e);
KivoError album(albums::AlbumError e);
KivoError key_store(const KeyStoreError& e);

// The peer code's wire name ("storage_full") and its sentence for people.
std::string_view code_name(peer::ErrorCode c);
std::string_view code_text(peer::ErrorCode c);

}  // namespace errors

// errors::link with invite false.
KivoError link_err(const kivo::link::LinkError& e);
KivoError guest_err(const guest::GuestError& e);
// History and file-system errors: storage.
KivoError storage(history::HistoryError e);
KivoError storage(IoError e);

}  // namespace kivo::app
