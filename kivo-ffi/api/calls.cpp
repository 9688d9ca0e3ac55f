#include "kivo-ffi/api/calls.hpp"

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kivo-core/util/log.hpp"
#include "kivo-ffi/api/port_keys.hpp"
#include "kivo-ffi/api/port_sink.hpp"
#include "kivo-ffi/app/init.hpp"
#include "kivo-proto/peer/control.hpp"
#include "kivo-proto/username.hpp"
#include "kivo-proto/utf8.hpp"
#include "kivo_schema.hpp"

namespace kivo::ffi {

namespace {

using boost::asio::awaitable;
using app::App;
using Code = app::KivoErrorCode;

// ---- argument binding: a handle becomes the engine it names ----

template <class T>
struct Bound {
  using type = T;
  static wire::Decoded<T> bind(T&& t) { return std::move(t); }
};

template <class... A>
struct Bound<std::tuple<Handle, A...>> {
  using type = std::tuple<EngineRef, A...>;
  static wire::Decoded<type> bind(std::tuple<Handle, A...>&& t) {
    auto engine = handles().find(std::get<0>(t));
    if (!engine) return std::unexpected("unknown handle");
    return std::apply([&](Handle, A&... rest) { return type(std::move(engine), std::move(rest)...); }, t);
  }
};

template <int Id>
wire::Decoded<typename Bound<typename wire::Fn<Id>::Args>::type> arguments(std::span<const std::uint8_t> in) {
  auto args = wire::decode_call<Id>(in);
  if (!args) return std::unexpected(args.error());
  return Bound<typename wire::Fn<Id>::Args>::bind(std::move(*args));
}

// The body's result type for a table result: void for nothing.
template <class R>
using Out = std::conditional_t<std::is_same_v<R, wire::Nothing>, void, R>;

// ---- App methods as bodies ----

template <auto M>
struct Forward;

template <class R, class... P, awaitable<AppResult<R>> (App::*M)(P...)>
struct Forward<M> {
  static awaitable<AppResult<R>> body(EngineRef e, P... p) {
    auto& a = *e->app;
    auto op = (a.*M)(std::move(p)...);
    auto r = co_await std::move(op);
    co_return r;
  }
};

// ---- bodies of this library ----

awaitable<AppResult<Handle>> start_platform(app::KivoConfig config, Port device_key, Port sign, Port wrap,
                                            Port unwrap) {
  std::shared_ptr<app::KeyCallbacks> keys = std::make_shared<PortKeys>(device_key, sign, wrap, unwrap);
  auto options = app_options();
  auto op = app::init(std::move(config), std::move(keys), std::move(options));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return handles().add(Engine{std::move(r->app), r->reattached});
}

awaitable<AppResult<Handle>> start_software(app::KivoConfig config) {
  auto options = app_options();
  auto op = app::init(std::move(config), nullptr, std::move(options));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return handles().add(Engine{std::move(r->app), r->reattached});
}

AppResult<> events(EngineRef e, Port port) {
  // After the shutdown the new sink goes at once, which ends its stream.
  return e->app->subscribe(std::make_shared<PortSink>(port));
}

awaitable<AppResult<app::AppSnapshot>> snapshot(EngineRef e) { co_return e->app->snapshot(); }

awaitable<AppResult<std::vector<app::TransferView>>> transfers(EngineRef e) { co_return e->app->transfers(); }

awaitable<AppResult<app::TransferDetails>> transfer_details(EngineRef e, std::string id) {
  co_return e->app->transfer_details(id);
}

awaitable<AppResult<std::uint32_t>> delete_history(EngineRef e, std::vector<std::string> ids) {
  co_return e->app->delete_history(ids);
}

awaitable<AppResult<app::AlbumView>> set_album_pinned(EngineRef e, std::string id, bool pinned) {
  co_return e->app->set_album_pinned(id, pinned);
}

awaitable<AppResult<>> guest_stop(EngineRef e) {
  auto op = e->app->guest_stop();
  co_await std::move(op);
  co_return AppResult<>{};
}

awaitable<AppResult<>> shutdown(EngineRef e) {
  auto op = e->app->shutdown();
  co_await std::move(op);
  co_return AppResult<>{};
}

app::EngineInfo info(EngineRef e) { return e->app->info(e->reattached); }

app::UsernameCheck validate_username(std::string name) {
  auto parsed = Username::parse(trim_white_space(name));
  if (parsed) return app::UsernameCheck{true, parsed->text(), std::nullopt};
  const auto problem =
      parsed.error() == UsernameError::Length ? app::UsernameProblem::Length : app::UsernameProblem::Character;
  return app::UsernameCheck{false, std::nullopt, problem};
}

AppResult<> init_app() {
  log::use_system_log("kivo");
  return {};
}

// ---- starting a call by its mode ----

template <int Id, class Body>
void start_async(Port reply, std::span<const std::uint8_t> in, Body body) {
  auto args = arguments<Id>(in);
  if (!args) return Reply(reply).send(wire::encode_error(bad_call(args.error())));
  // The body's arguments move into its frame; it runs on the core's runtime.
  auto task = std::apply(body, std::move(*args));
  runtime::run(std::move(task), Reply(reply));
}

template <int Id, class Body>
void start_pool(Port reply, std::span<const std::uint8_t> bytes, Body body) {
  on_pool([reply, in = Bytes(bytes.begin(), bytes.end()), body] {
    auto args = arguments<Id>(in);
    Reply r(reply);
    if (!args) return r.send(wire::encode_error(bad_call(args.error())));
    try {
      auto out = std::apply(body, std::move(*args));
      r.send(out);
    } catch (const std::exception& e) {
      runtime::log_panic(e.what());
      r.send(wire::encode_error(runtime::panicked()));
    }
  });
}

template <int Id, class Body>
void answer_sync(std::span<const std::uint8_t> in, Bytes& out, Body body) {
  auto args = arguments<Id>(in);
  if (!args) return wire::put_error(out, bad_call(args.error()));
  wire::put_ok(out, std::apply(body, std::move(*args)));
}

template <auto M>
constexpr auto fwd = &Forward<M>::body;

// ---- the body of each function of the table, by its name ----

constexpr auto body_accept = fwd<&App::accept>;
constexpr auto body_accept_invite = fwd<&App::accept_invite>;
constexpr auto body_add_contact = fwd<&App::add_contact>;
constexpr auto body_cancel = fwd<&App::cancel>;
constexpr auto body_cancel_invite = fwd<&App::cancel_invite>;
constexpr auto body_cancel_recovery = fwd<&App::cancel_recovery>;
constexpr auto body_check_account_status = fwd<&App::check_account_status>;
constexpr auto body_clear_push_token = fwd<&App::clear_push_token>;
constexpr auto body_contacts = fwd<&App::contacts>;
constexpr auto body_create_album = fwd<&App::create_album>;
constexpr auto body_create_invite = fwd<&App::create_invite>;
constexpr auto body_decline = fwd<&App::decline>;
constexpr auto body_delete_history = delete_history;
constexpr auto body_events = events;
constexpr auto body_guest_allow = fwd<&App::guest_allow>;
constexpr auto body_guest_decline = fwd<&App::guest_decline>;
constexpr auto body_guest_start = fwd<&App::guest_start>;
constexpr auto body_guest_status = fwd<&App::guest_status>;
constexpr auto body_guest_stop = guest_stop;
constexpr auto body_identity_status = fwd<&App::identity_status>;
constexpr auto body_info = info;
constexpr auto body_invites = fwd<&App::invites>;
constexpr auto body_leave_album = fwd<&App::leave_album>;
constexpr auto body_login = fwd<&App::login>;
constexpr auto body_network_changed = fwd<&App::network_changed>;
constexpr auto body_pause = fwd<&App::pause>;
constexpr auto body_pause_all = fwd<&App::pause_all>;
constexpr auto body_preview_invite = fwd<&App::preview_invite>;
constexpr auto body_recover_username = fwd<&App::recover_username>;
constexpr auto body_recovery_status = fwd<&App::recovery_status>;
constexpr auto body_refresh_contacts = fwd<&App::refresh_contacts>;
constexpr auto body_register = fwd<&App::register_device>;
constexpr auto body_remove_contact = fwd<&App::remove_contact>;
constexpr auto body_rename_album = fwd<&App::rename_album>;
constexpr auto body_resume = fwd<&App::resume>;
constexpr auto body_resume_all = fwd<&App::resume_all>;
constexpr auto body_retry = fwd<&App::retry>;
constexpr auto body_send = fwd<&App::send>;
constexpr auto body_send_again = fwd<&App::send_again>;
constexpr auto body_set_album_members = fwd<&App::set_album_members>;
constexpr auto body_set_album_pinned = set_album_pinned;
constexpr auto body_set_metered = fwd<&App::set_metered>;
constexpr auto body_set_my_device = fwd<&App::set_my_device>;
constexpr auto body_set_push_token = fwd<&App::set_push_token>;
constexpr auto body_shutdown = shutdown;
constexpr auto body_snapshot = snapshot;
constexpr auto body_transfer_details = transfer_details;
constexpr auto body_transfers = transfers;
constexpr auto body_wipe_identity = fwd<&App::wipe_identity>;
constexpr auto body_contact_list_default = [] { return AppResult<app::ContactList>{}; };
constexpr auto body_device_descriptor_default = [] { return AppResult<app::DeviceDescriptor>{}; };
constexpr auto body_engine_version = [] { return std::string(peer::kAppVersion); };
constexpr auto body_init_app = init_app;
constexpr auto body_init_engine_platform_keys = start_platform;
constexpr auto body_init_engine_software_keys = start_software;
constexpr auto body_validate_username = validate_username;
constexpr auto body_set_compression = fwd<&App::set_compression>;

template <int Id, class Body>
void start(Port reply, std::span<const std::uint8_t> in, Body body) {
  constexpr auto mode = wire::Fn<Id>::mode;
  if constexpr (mode == wire::Mode::Async) {
    start_async<Id>(reply, in, body);
  } else if constexpr (mode == wire::Mode::Pool) {
    start_pool<Id>(reply, in, body);
  } else {
    Reply(reply).send(wire::encode_error(bad_call("function " + std::to_string(Id) + " is synchronous")));
  }
}

template <int Id, class Body>
void answer(std::span<const std::uint8_t> in, Bytes& out, Body body) {
  if constexpr (wire::Fn<Id>::mode == wire::Mode::Sync) {
    answer_sync<Id>(in, out, body);
  } else {
    wire::put_error(out, bad_call("function " + std::to_string(Id) + " is asynchronous"));
  }
}

}  // namespace

void call_async(int id, Port reply, std::span<const std::uint8_t> in) {
  switch (id) {
#define KIVO_CALL(ID, NAME, ...) \
  case ID:                       \
    return start<ID>(reply, in, body_##NAME);
    KIVO_SCHEMA_FUNCTIONS(KIVO_CALL)
#undef KIVO_CALL
    default:
      break;
  }
  Reply(reply).send(wire::encode_error(bad_call("no function " + std::to_string(id))));
}

void call_sync(int id, std::span<const std::uint8_t> args, Bytes& out) {
  switch (id) {
#define KIVO_CALL(ID, NAME, ...) \
  case ID:                       \
    return answer<ID>(args, out, body_##NAME);
    KIVO_SCHEMA_FUNCTIONS(KIVO_CALL)
#undef KIVO_CALL
    default:
      break;
  }
  wire::put_error(out, bad_call("no function " + std::to_string(id)));
}

}  // namespace kivo::ffi
