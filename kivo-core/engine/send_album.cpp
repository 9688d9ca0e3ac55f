// Engine::send_album: the checks of a new send, its recorded intent, the live transfer
// and the send task that prepares, offers and serves it.

#include <sys/stat.h>

#include <cerrno>

#include "kivo-core/engine/engine.hpp"
#include "kivo-core/engine/send/names.hpp"
#include "kivo-core/engine/send/task.hpp"
#include "kivo-core/files/file.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-proto/peer/limits.hpp"

namespace kivo::engine {

using boost::asio::awaitable;

namespace {


// The file's size, following symbolic links; "not a file" for anything but a regular file.
IoResult<std::uint64_t> regular_size(const std::filesystem::path& p) {
  auto c = files::system_path(p);
  if (!c) return std::unexpected(c.error());
  struct stat st {};
  if (::stat(*c, &st) != 0) return std::unexpected(IoError::os(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::make(IoKind::InvalidInput, "not a file"));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

awaitable<EngineResult<TransferId>> Engine::send_album(DeviceKey peer, std::vector<std::filesystem::path> paths,
                                                       std::vector<std::optional<std::string>> names,
                                                       std::optional<std::string> note, std::optional<AlbumId> album) {
  auto engine = inner_;
  if (!engine || engine->stopping()) co_return std::unexpected(EngineError::shut_down());
  if (paths.empty()) co_return std::unexpected(EngineError::no_files());
  if (paths.size() > peer::kMaxOfferFiles) co_return std::unexpected(EngineError::too_many_files(peer::kMaxOfferFiles));
  std::optional<peer::Note> checked_note;
  if (note) {
    auto n = peer::Note::make(std::move(*note));
    if (!n) co_return std::unexpected(EngineError::note_too_long());
    checked_note = std::move(*n);
  }

  std::vector<FileSummary> files;
  files.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::optional<std::string> given = i < names.size() ? names[i] : std::nullopt;
    auto name = send::offered_name_for(paths[i], given);
    if (!name) co_return std::unexpected(EngineError::from_file_name(name.error()));
    auto job = [p = paths[i]]() { return regular_size(p); };
    auto size = co_await engine->blocking(std::move(job));
    if (!size) {
      co_return std::unexpected(
          EngineError::unreadable(paths[i], IoError::make(IoKind::Other, "background task failed")));
    }
    if (!*size) co_return std::unexpected(EngineError::unreadable(paths[i], std::move(size->error())));
    files.push_back(FileSummary{std::move(*name), **size});
  }

  auto drawn = TransferId::random();
  if (!drawn) co_return std::unexpected(EngineError::from_identity(IdentityError::random_failed()));
  const auto id = *drawn;

  std::vector<std::filesystem::path> absolute;
  store::SendIntent intent;
  intent.peer = peer;
  intent.note = checked_note;
  intent.album = album;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    absolute.push_back(send::absolute_path(paths[i]));
    store::SourceRef ref;
    ref.path = absolute.back();
    if (files[i].name != send::offered_name(absolute.back())) ref.name = files[i].name;
    intent.sources.push_back(std::move(ref));
  }
  auto save = [id, intent = std::move(intent)](store::TransferStore& st) { return st.save_send_intent(id, intent); };
  if (auto r = co_await engine->store_op(std::move(save)); !r) {
    log::warn("send intent not recorded: {}", r.error().text());
  }

  auto [transfer, commands] = OutgoingTransfer::make(id, peer);
  engine->add_outgoing(transfer);
  engine->emit(TransferEvent{TransferEvent::Added{
      id, files, checked_note ? std::optional<std::string>(checked_note->text()) : std::nullopt, false, peer, album}});
  engine->emit_state(id, TransferState::sending());
  send::Start start{send::Start::New{std::move(absolute), std::move(files), std::move(checked_note), album}};
  engine->spawn(send::run(engine, std::move(transfer), std::move(commands), std::move(start)));
  co_return id;
}

}  // namespace kivo::engine
