// Albums: creating, renaming, changing the members and leaving. The album service decides
// and saves (on the blocking pool, as it writes its book); the messages it owes the other
// members' devices go to the engine; the answer is the album as the model then shows it.

#include <utility>

#include "kivo-ffi/app/app.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/queries.hpp"

namespace kivo::app {

namespace {

using Service = std::shared_ptr<albums::AlbumService>;

// A change of the service made on the blocking pool: its result, the album error's
// KivoError, or storage when the pool could not run it.
template <class R>
AppResult<R> changed_by(IoResult<albums::AlbumResult<R>> done) {
  // Two results are nested here: the outer one says whether the pool ran the job, the inner one
  // whether the service accepted the change. The outer must be tested first, as reading `*done`
  // needs a value in it.
  if (!done) return std::unexpected(storage(done.error()));
  if (!*done) return std::unexpected(errors::album(done->error()));
  return std::move(**done);
}

}  // namespace

// The shut-down check goes first, so after a shutdown the caller gets shutDown and not the error
// for an empty album slot. The shared handle returned keeps the service alive even if an identity
// reset empties the slot meanwhile.
AppResult<std::shared_ptr<albums::AlbumService>> App::album_service() const {
  if (auto c = check(); !c) return std::unexpected(std::move(c.error()));
  return need_albums(albums());
}

boost::asio::awaitable<AppResult<AlbumView>> App::create_album(std::string name, std::vector<std::string> members) {
  auto service = album_service();
  if (!service) co_return std::unexpected(std::move(service.error()));
  auto users = usernames(members);
  if (!users) co_return std::unexpected(std::move(users.error()));
  // The job owns the service handle, the name and the parsed users, so nothing in it points into
  // this coroutine. It is mutable because captured values are const otherwise and `users` could
  // not be moved out.
  auto job = [s = *service, name = std::move(name), users = std::move(*users)]() mutable {
    return s->create(name, std::move(users));
  };
  auto done = co_await async::blocking(runtime_->blocking_executor(), std::move(job));
  auto routed = changed_by(std::move(done));
  if (!routed) co_return std::unexpected(std::move(routed.error()));
  co_await send_album_messages(std::move(routed->messages));
  // Just `messages` was moved out of the result, so `album.id` is still valid; the caller passed
  // no id, so it has to come from here.
  auto view = album_view(model_, service->get(), routed->album.id);
  changed();
  co_return view;
}

boost::asio::awaitable<AppResult<AlbumView>> App::rename_album(std::string album, std::string name) {
  auto service = album_service();
  if (!service) co_return std::unexpected(std::move(service.error()));
  auto id = parse_album(album);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto job = [s = *service, id = *id, name = std::move(name)] { return s->rename(id, name); };
  auto done = co_await async::blocking(runtime_->blocking_executor(), std::move(job));
  auto routed = changed_by(std::move(done));
  if (!routed) co_return std::unexpected(std::move(routed.error()));
  co_await send_album_messages(std::move(routed->messages));
  auto view = album_view(model_, service->get(), *id);
  changed();
  co_return view;
}

boost::asio::awaitable<AppResult<AlbumView>> App::set_album_members(std::string album,
                                                                    std::vector<std::string> members) {
  auto service = album_service();
  if (!service) co_return std::unexpected(std::move(service.error()));
  auto id = parse_album(album);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The album id is parsed before the members, so a call with both malformed is answered with the
  // id's error, and nothing reaches the pool.
  auto users = usernames(members);
  if (!users) co_return std::unexpected(std::move(users.error()));
  auto job = [s = *service, id = *id, users = std::move(*users)]() mutable {
    return s->set_members(id, std::move(users));
  };
  auto done = co_await async::blocking(runtime_->blocking_executor(), std::move(job));
  auto routed = changed_by(std::move(done));
  if (!routed) co_return std::unexpected(std::move(routed.error()));
  co_await send_album_messages(std::move(routed->messages));
  auto view = album_view(model_, service->get(), *id);
  changed();
  co_return view;
}

boost::asio::awaitable<AppResult<>> App::leave_album(std::string album) {
  auto service = album_service();
  if (!service) co_return std::unexpected(std::move(service.error()));
  auto id = parse_album(album);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto job = [s = *service, id = *id] { return s->leave(id); };
  auto done = co_await async::blocking(runtime_->blocking_executor(), std::move(job));
  // A leave gives back messages alone, with no album to show. The model's list is therefore
  // rebuilt through refresh_albums, which wakes the pump itself, in place of the view and
  // changed() of the other calls.
  auto messages = changed_by(std::move(done));
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  co_await send_album_messages(std::move(*messages));
  refresh_albums();
  co_return AppResult<>{};
}

}  // namespace kivo::app
