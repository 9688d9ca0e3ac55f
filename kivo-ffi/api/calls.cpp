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

}  // namespace

void call_async(int id, Port reply, std::span<const std::uint8_t> in) {
  switch (id) {
    case 1: return start_async<1>(reply, in, fwd<&App::accept>);
    case 2: return start_async<2>(reply, in, fwd<&App::accept_invite>);
    case 3: return start_async<3>(reply, in, fwd<&App::add_contact>);
    case 4: return start_async<4>(reply, in, fwd<&App::cancel>);
    case 5: return start_async<5>(reply, in, fwd<&App::cancel_invite>);
    case 6: return start_async<6>(reply, in, fwd<&App::cancel_recovery>);
    case 7: return start_async<7>(reply, in, fwd<&App::check_account_status>);
    case 8: return start_async<8>(reply, in, fwd<&App::clear_push_token>);
    case 9: return start_async<9>(reply, in, fwd<&App::contacts>);
    case 10: return start_async<10>(reply, in, fwd<&App::create_album>);
    case 11: return start_async<11>(reply, in, fwd<&App::create_invite>);
    case 12: return start_async<12>(reply, in, fwd<&App::decline>);
    case 13: return start_async<13>(reply, in, delete_history);
    case 14: return start_pool<14>(reply, in, events);
    case 15: return start_async<15>(reply, in, fwd<&App::guest_allow>);
    case 16: return start_async<16>(reply, in, fwd<&App::guest_decline>);
    case 17: return start_async<17>(reply, in, fwd<&App::guest_start>);
    case 18: return start_async<18>(reply, in, fwd<&App::guest_status>);
    case 19: return start_async<19>(reply, in, guest_stop);
    case 20: return start_async<20>(reply, in, fwd<&App::identity_status>);
    case 22: return start_async<22>(reply, in, fwd<&App::invites>);
    case 23: return start_async<23>(reply, in, fwd<&App::leave_album>);
    case 24: return start_async<24>(reply, in, fwd<&App::login>);
    case 25: return start_async<25>(reply, in, fwd<&App::network_changed>);
    case 26: return start_async<26>(reply, in, fwd<&App::pause>);
    case 27: return start_async<27>(reply, in, fwd<&App::pause_all>);
    case 28: return start_async<28>(reply, in, fwd<&App::preview_invite>);
    case 29: return start_async<29>(reply, in, fwd<&App::recover_username>);
    case 30: return start_async<30>(reply, in, fwd<&App::recovery_status>);
    case 31: return start_async<31>(reply, in, fwd<&App::refresh_contacts>);
    case 32: return start_async<32>(reply, in, fwd<&App::register_device>);
    case 33: return start_async<33>(reply, in, fwd<&App::remove_contact>);
    case 34: return start_async<34>(reply, in, fwd<&App::rename_album>);
    case 35: return start_async<35>(reply, in, fwd<&App::resume>);
    case 36: return start_async<36>(reply, in, fwd<&App::resume_all>);
    case 37: return start_async<37>(reply, in, fwd<&App::retry>);
    case 38: return start_async<38>(reply, in, fwd<&App::send>);
    case 39: return start_async<39>(reply, in, fwd<&App::send_again>);
    case 40: return start_async<40>(reply, in, fwd<&App::set_album_members>);
    case 41: return start_async<41>(reply, in, set_album_pinned);
    case 42: return start_async<42>(reply, in, fwd<&App::set_metered>);
    case 43: return start_async<43>(reply, in, fwd<&App::set_my_device>);
    case 44: return start_async<44>(reply, in, fwd<&App::set_push_token>);
    case 45: return start_async<45>(reply, in, shutdown);
    case 46: return start_async<46>(reply, in, snapshot);
    case 47: return start_async<47>(reply, in, transfer_details);
    case 48: return start_async<48>(reply, in, transfers);
    case 49: return start_async<49>(reply, in, fwd<&App::wipe_identity>);
    case 50: return start_pool<50>(reply, in, [] { return AppResult<app::ContactList>{}; });
    case 51: return start_pool<51>(reply, in, [] { return AppResult<app::DeviceDescriptor>{}; });
    case 53: return start_pool<53>(reply, in, init_app);
    case 54: return start_async<54>(reply, in, start_platform);
    case 55: return start_async<55>(reply, in, start_software);
    case 57: return start_async<57>(reply, in, fwd<&App::set_compression>);
    case 21:
    case 52:
    case 56:
      return Reply(reply).send(wire::encode_error(bad_call("function " + std::to_string(id) + " is synchronous")));
    default:
      break;
  }
  Reply(reply).send(wire::encode_error(bad_call("no function " + std::to_string(id))));
}

void call_sync(int id, std::span<const std::uint8_t> args, Bytes& out) {
  switch (id) {
    case 21: return answer_sync<21>(args, out, info);
    case 52: return answer_sync<52>(args, out, [] { return std::string(peer::kAppVersion); });
    case 56: return answer_sync<56>(args, out, validate_username);
    default: break;
  }
  const bool known = id >= wire::kFirstId && id <= wire::kLastId;
  wire::put_error(out, 
      bad_call(known ? "function " + std::to_string(id) + " is asynchronous" : "no function " + std::to_string(id)));
}

}  // namespace kivo::ffi
