// Sending: one transfer to a person with album copies to the album's other members,
// cancel, album messages, and the engine following the account status.

#include <filesystem>
#include <system_error>
#include <utility>

#include "kivo-core/util/log.hpp"
#include "kivo-ffi/app/app.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "kivo-proto/utf8.hpp"

namespace kivo::app {

namespace fs = std::filesystem;
using Code = KivoErrorCode;

inline constexpr std::string_view kCopyNotSent = "an album copy could not be sent";

namespace {

// Against the working directory, without looking at the file system; an empty text stays.
fs::path absolute_source(const std::string& text) {
  if (text.empty()) return fs::path(text);
  std::error_code ec;
  fs::path out = fs::absolute(fs::path(text), ec);
  // When the working directory cannot be read, the text goes on as given, so a bad path surfaces
  // later rather than here.
  if (ec) return fs::path(text);
  return out;
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

// Works in three stages: everything that can refuse (link, peer, album) is settled before the
// first transfer; then the engine sends the main transfer and the copies; last the model and
// history learn of them. The result is the main transfer's id alone; the copies' ids are not
// returned.
boost::asio::awaitable<AppResult<std::string>> App::send(std::string peer, std::vector<std::string> paths,
                                                         std::vector<std::optional<std::string>> names,
                                                         std::optional<std::string> note,
                                                         std::optional<std::string> album) {
  auto link = need_link();
  if (!link) co_return std::unexpected(std::move(link.error()));

  // The peer's device; a peer not among the cached contacts is looked up once more after
  // the contacts are read from the server.
  auto device = link->device_of(peer);
  // Only NotAContact is worth a second look, as other errors would not change with fresher
  // contacts. The refresh's own result is dropped because the second device_of decides either way.
  if (!device && device.error().kind == link::LinkError::Kind::NotAContact) {
    (void)co_await link->refresh_contacts();
    device = link->device_of(peer);
  }
  if (!device) co_return std::unexpected(link_err(device.error()));

  // The album and its copies.
  std::optional<AlbumId> album_id;
  std::vector<albums::AlbumTarget> plan;
  // A blank album text counts as no album: `plan` stays empty and only the main transfer goes out.
  if (album && !blank(*album)) {
    auto id = AlbumId::from_base64(trim_white_space(*album));
    if (!id) co_return std::unexpected(KivoError::make(Code::UnknownAlbum, "unknown album"));
    auto service = albums();
    if (!service) co_return std::unexpected(KivoError::make(Code::EngineNotRunning, "albums are not ready"));
    // The lookup gave a device, so the text is a username.
    const auto recipient = Username::parse(peer);
    if (!recipient) co_return std::unexpected(KivoError::make(Code::InvalidUsername, "invalid username"));
    // Planned before the main send, so an album that refuses leaves nothing half sent.
    auto planned = service->plan_send(*id, *recipient);
    if (!planned) co_return std::unexpected(errors::album(planned.error()));
    album_id = *id;
    plan = std::move(*planned);
  }

  std::vector<fs::path> sources;
  sources.reserve(paths.size());
  for (const auto& p : paths) sources.push_back(absolute_source(p));
  // Keeps one name slot per path: three paths with one name give that name and two empty slots,
  // and surplus names are cut.
  names.resize(paths.size());
  if (note && blank(*note)) note.reset();

  TransferId main;
  std::vector<TransferId> copies;
  {
    // `slot` lives to the end of this block, so the main transfer and its copies go through the
    // same engine; it is given up before the model is touched.
    auto slot = co_await engine_.read();
    if (!slot->has_value()) {
      co_return std::unexpected(KivoError::make(Code::EngineNotRunning, "the engine is not running"));
    }
    engine::Engine& engine = **slot;
    auto sent = co_await engine.send_album(*device, sources, names, note, album_id);
    if (!sent) co_return std::unexpected(errors::engine(sent.error()));
    main = *sent;
    for (const auto& target : plan) {
      auto copy = co_await engine.send_album(target.device, sources, names, note, album_id);
      // The main transfer is already out, so a failed copy is logged and skipped. With three
      // targets of which the second fails, `copies` holds two ids and the call still succeeds.
      if (!copy) {
        log::warn("{} user={} error={}", kCopyNotSent, target.user.text(), copy.error().text());
        continue;
      }
      copies.push_back(*copy);
    }
  }

  // The changed records of the main transfer and of each copy gather in one list, so that history
  // gets them in a single put.
  auto records = model_.with([&](Model& m) { return m.set_sources(main, sources); });
  for (const auto& copy : copies) {
    model_.with([&](Model& m) {
      auto set = m.set_sources(copy, sources);
      records.insert(records.end(), std::make_move_iterator(set.begin()), std::make_move_iterator(set.end()));
      // Only copies are marked; `main` stays an ordinary transfer to the person.
      auto marked = m.mark_album_only(copy);
      records.insert(records.end(), std::make_move_iterator(marked.begin()), std::make_move_iterator(marked.end()));
    });
  }
  history_->put(std::move(records));
  changed();
  co_return main.to_base64();
}

boost::asio::awaitable<AppResult<>> App::cancel(std::string id) {
  // Parsed before check(), so a malformed id answers UnknownTransfer whatever state the app is in.
  auto parsed = TransferId::from_base64(trim_white_space(id));
  if (!parsed) co_return std::unexpected(KivoError::make(Code::UnknownTransfer, "unknown transfer"));
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  auto slot = co_await engine_.read();
  if (!slot->has_value()) {
    co_return std::unexpected(KivoError::make(Code::EngineNotRunning, "the engine is not running"));
  }
  auto cancelled = (**slot).cancel(*parsed);
  if (!cancelled) co_return std::unexpected(errors::engine(cancelled.error()));
  co_return AppResult<>{};
}

boost::asio::awaitable<void> App::send_album_messages(engine::AlbumDelivery messages) {
  auto slot = co_await engine_.read();
  // With no engine running the messages are dropped, and the caller is not told.
  if (slot->has_value()) (**slot).send_album_messages(messages);
}

boost::asio::awaitable<void> App::apply_account_status() {
  // Held until the engine has started or stopped, so no other holder of this lock can act between
  // reading the state and changing it.
  auto guard = co_await control_.lock();
  if (!check()) co_return;
  if (!is_registered()) co_return;
  const bool running = co_await engine_running();
  const bool allows = account_allows_engine();
  // Acts only on a mismatch: allowed but stopped starts the engine, running but not allowed stops
  // it, and the other two combinations do nothing. Repeated calls are therefore harmless.
  if (allows && !running) {
    (void)co_await start_engine();
  } else if (!allows && running) {
    co_await stop_engine();
  }
}

}  // namespace kivo::app
