#pragma once
// The application's read requests answered from the view model, and the small
// operations that keep the model's album and contact copies fresh. Each takes the model
// lock once, for the copy or change it makes, and never waits while holding it. The
// application checks that it has not shut down before calling them, and wakes the pump
// after those that change the model.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/albums/service.hpp"
#include "kivo-core/link/link.hpp"
#include "kivo-ffi/app/history_writer.hpp"
#include "kivo-ffi/app/model/flush.hpp"
#include "kivo-ffi/app/types/error.hpp"
#include "kivo-ffi/app/types/transfers.hpp"
#include "kivo-proto/username.hpp"

namespace kivo::app {

// Verification figures count a file in blocks of this size.
inline constexpr std::uint64_t kBlockBytes = std::uint64_t{1} << 18;
// A time left beyond this is not shown.
inline constexpr std::int64_t kMaxSecondsLeft = 604'800;
// The sample window a time left needs.
inline constexpr std::uint64_t kMinMovedBytes = 1'048'576;
inline constexpr std::int64_t kMinWindowSecs = 5;
// A restart sample this old blends its own rate in.
inline constexpr std::int64_t kMinRestartSecs = 2;

// White space trimmed, then unpadded base64url: unknownTransfer "unknown transfer".
std::expected<TransferId, KivoError> parse_id(std::string_view text);
// The same for an album: unknownAlbum "unknown album".
std::expected<AlbumId, KivoError> parse_album(std::string_view text);
// Every text, trimmed, as a username in the same order; the first that does not parse
// fails the whole list with invalidArgument and the parser's message.
std::expected<std::vector<Username>, KivoError> usernames(const std::vector<std::string>& texts);

std::vector<TransferView> transfers(const ModelCell& model);
ContactList contacts(const ModelCell& model);
IdentityStatus identity(const ModelCell& model);

// One transfer's figures from its entry and view.
TransferDetails details_of(const Entry& entry, TransferView view);
// The figures of the transfer with that id text: unknownTransfer "unknown transfer" for a
// bad id or a transfer the model does not hold.
std::expected<TransferDetails, KivoError> transfer_details(const ModelCell& model, std::string_view id);

// Deletes the finished transfers among the ids (texts that do not decode, unknown ids
// and active transfers are skipped), so that the next flush sends transferRemoved for
// each and no update; their stored records are removed by the writer. Returns how many.
std::uint32_t delete_history(ModelCell& model, HistoryWriter& history, const std::vector<std::string>& ids);

// The album service, or engineNotRunning "albums are not ready".
std::expected<std::shared_ptr<albums::AlbumService>, KivoError> need_albums(
    std::shared_ptr<albums::AlbumService> service);
// Reloads every album into the model; with no service the model gets none.
void refresh_albums(ModelCell& model, const albums::AlbumService* service);
// Reloads the albums, then that album's view: unknownAlbum "unknown album" when the
// model does not hold it.
std::expected<AlbumView, KivoError> album_view(ModelCell& model, const albums::AlbumService* service,
                                               const AlbumId& id);
// Pins or unpins the album; its view after a reload. The service's refusal is the album
// error's KivoError.
std::expected<AlbumView, KivoError> set_album_pinned(ModelCell& model, albums::AlbumService& service,
                                                     std::string_view id, bool pinned);

// Gives the link's contacts to the model and the records it filled in to the writer;
// with no link nothing happens.
void refresh_contacts_model(ModelCell& model, const link::ContactsView& contacts, HistoryWriter& history);
void refresh_contacts_model(ModelCell& model, const std::optional<link::ServerLink>& link, HistoryWriter& history);

}  // namespace kivo::app
