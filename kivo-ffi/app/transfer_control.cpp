// Transfer control: commands to one transfer or to every transfer, a redial of a
// transfer's peer, and sending a finished send again. The engine slot's read lock is held
// only across the one engine call; the model's lock only for the look-ups.

#include <utility>

#include "kivo-ffi/app/app.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "kivo-ffi/app/queries.hpp"

namespace kivo::app {

using Code = KivoErrorCode;
using Command = engine::EngineResult<void> (engine::Engine::*)(const TransferId&);
using CommandAll = void (engine::Engine::*)();

namespace {

KivoError not_running() { return KivoError::make(Code::EngineNotRunning, "the engine is not running"); }

// Only these two codes make send_again try once more without the album; other errors go back to
// the caller.
bool album_refused(const KivoError& e) { return e.code == Code::AlbumNotAllowed || e.code == Code::UnknownAlbum; }

}  // namespace

// Runs one engine member function on one transfer. The id is parsed first, so a malformed id is
// reported even when check() would also refuse the call.
boost::asio::awaitable<AppResult<>> App::command(std::string text, Command op) {
  auto id = parse_id(text);
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  auto slot = co_await engine_.read();
  if (!slot->has_value()) co_return std::unexpected(not_running());
  auto done = ((**slot).*op)(*id);
  // The engine is not touched after this point, so the lock is given up before the error is
  // translated.
  slot.release();
  if (!done) co_return std::unexpected(errors::engine(done.error()));
  co_return AppResult<>{};
}

// The engine's member function returns nothing, so success here means only that an engine was
// present and was called.
boost::asio::awaitable<AppResult<>> App::command_all(CommandAll op) {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  auto slot = co_await engine_.read();
  if (!slot->has_value()) co_return std::unexpected(not_running());
  ((**slot).*op)();
  co_return AppResult<>{};
}

boost::asio::awaitable<AppResult<>> App::accept(std::string id) {
  co_return co_await command(std::move(id), &engine::Engine::accept);
}

boost::asio::awaitable<AppResult<>> App::decline(std::string id) { co_return co_await cancel(std::move(id)); }

boost::asio::awaitable<AppResult<>> App::pause(std::string id) {
  co_return co_await command(std::move(id), &engine::Engine::pause);
}

boost::asio::awaitable<AppResult<>> App::resume(std::string id) {
  co_return co_await command(std::move(id), &engine::Engine::resume);
}

boost::asio::awaitable<AppResult<>> App::pause_all() {
  co_return co_await command_all(&engine::Engine::pause_all);
}

boost::asio::awaitable<AppResult<>> App::resume_all() {
  co_return co_await command_all(&engine::Engine::resume_all);
}

// The peer is looked up before check(), so an unknown transfer is reported as such even if the app
// would refuse the call anyway.
boost::asio::awaitable<AppResult<>> App::retry(std::string text) {
  auto id = parse_id(text);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto peer = model_.with([&](Model& m) { return m.peer_of(*id); });
  if (!peer) co_return std::unexpected(KivoError::make(Code::UnknownTransfer, "unknown transfer"));
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  // The control is taken from the engine inside the block and used after it, so the read lock is
  // no longer held during retry_peer. It stays empty when no engine is running.
  std::optional<engine::EngineControl> control;
  {
    auto slot = co_await engine_.read();
    if (slot->has_value()) control.emplace((**slot).control());
  }
  if (!control) co_return std::unexpected(not_running());
  control->retry_peer(*peer);
  co_return AppResult<>{};
}

boost::asio::awaitable<AppResult<std::string>> App::send_again(std::string text) {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  auto id = parse_id(text);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto plan = model_.with([&](Model& m) { return m.send_again(*id); });
  if (!plan) {
    // A missing plan can mean two things, and this second look-up tells them apart. It takes the
    // model's lock anew, so a transfer removed in between is reported as unknown.
    const bool known = model_.with([&](Model& m) { return m.has(*id); });
    if (known) co_return std::unexpected(KivoError::make(Code::NotAllowed, "this send cannot be sent again"));
    co_return std::unexpected(KivoError::make(Code::UnknownTransfer, "unknown transfer"));
  }
  std::vector<std::string> paths;
  paths.reserve(plan->sources.size());
  for (const auto& p : plan->sources) paths.push_back(lossy_text(p.native()));
  // An absent album leaves the text empty, which makes the first send a plain one and rules out
  // the second.
  auto album = model_.with([&](Model& m) { return m.album_of(*id); });
  std::optional<std::string> album_text;
  if (album) album_text = album->to_base64();

  // In the album while it lets this user send there, else to the same person plainly.
  auto first = co_await send(plan->peer, paths, plan->names, plan->note, album_text);
  // The first answer stands if it succeeded, if no album was involved, or if the error was not
  // about the album. With an album and AlbumNotAllowed, for instance, the code goes on to the
  // plain send.
  if (first || !album_text || !album_refused(first.error())) co_return first;
  // The first send was given the plan without moving from it, because this call may still need it.
  // As the last use, this one can move the parts out.
  co_return co_await send(std::move(plan->peer), std::move(paths), std::move(plan->names), std::move(plan->note),
                          std::nullopt);
}

}  // namespace kivo::app
