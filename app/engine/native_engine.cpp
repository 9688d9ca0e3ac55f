/*
 * Turns the UI's engine calls into encoded messages for the core library, and the core's answers,
 * events and key requests back into UI values. An ordinary request goes from a NativeEngine method
 * to call, which adds the guard and the mapping, and on to ask, which sends the arguments and
 * waits on a reply port; synchronous ones use askSync. In the other direction KeyService's four
 * ports decode key requests and answer them by invocation id, while an EventPort feeds a
 * subscription's listener. Subscriptions form a chain, and a snapshot waits for the latest link.
 * Tasks keep their own handle and shared pointers, since the engine may be destroyed while they
 * are suspended.
 */
#include "app/engine/native_engine.hpp"

#include <string.h>

#include <QDebug>
#include <QPointer>

#include <array>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/core_library.hpp"
#include "app/engine/key_callbacks.hpp"
#include "app/engine/record_mapping.hpp"
#include "app/engine/wire/codec.hpp"

namespace kivo::ui {

namespace {

namespace codec = kivo::ui::wire;
using schema::Fn;

// UTF-8, as QString::toStdString gives it. The overloads below do the same for lists and
// optionals, so a method can pass each kind of argument through u8.
std::string u8(const QString& s) { return s.toStdString(); }

std::vector<std::string> u8(const QStringList& l) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(l.size()));
  for (const auto& s : l) out.push_back(s.toStdString());
  return out;
}

// An absent value stays absent and does not become an empty string: nullopt gives nullopt, while
// an engaged empty QString gives an engaged empty string.
std::optional<std::string> u8(const std::optional<QString>& s) {
  if (!s) return std::nullopt;
  return s->toStdString();
}

// Zeroes the bytes in place and keeps the size. explicit_bzero is used because a plain memset of a
// buffer that is not read again may be optimised away. Other copies of the same bytes need a wipe
// of their own.
void wipe(std::vector<std::uint8_t>& b) {
  if (!b.empty()) explicit_bzero(b.data(), b.size());
}

// The guard's rule for a thrown object: EngineError passes, a failure of the bridge is
// internal, anything else goes on unchanged.
[[noreturn]] void rethrowGuarded(std::exception_ptr p) {
  try {
    // The pointer must not be null, so callers take std::current_exception() inside a catch block.
    std::rethrow_exception(p);
  } catch (const EngineError&) {
    throw;
  } catch (const BridgeFailure& f) {
    throw EngineError(EngineErrorCode::internal, QString::fromStdString(f.what()));
  }
}

// The same for a stream's error, which has to be an EngineError.
EngineError streamError(std::exception_ptr p) {
  // rethrowGuarded does not return, so one of the handlers below always supplies the result.
  // EngineError has to be caught first to keep its code; the later handlers flatten whatever they
  // get to internal.
  try {
    rethrowGuarded(p);
  } catch (const EngineError& e) {
    return e;
  } catch (const std::exception& e) {
    return EngineError(EngineErrorCode::internal, QString::fromStdString(e.what()));
  } catch (...) {
    return EngineError(EngineErrorCode::internal, currentExceptionTypeName());
  }
}

template <int Id>
std::string nameOf() {
  return std::string(Fn<Id>::name);
}

// The value an answer carries: a KivoError is thrown as EngineError, bytes that are no
// answer as BridgeFailure.
template <int Id>
typename Fn<Id>::Result valueOf(std::span<const std::uint8_t> answer) {
  // The decoded answer has two layers. The outer one is empty when the bytes make no sense, the
  // inner one when the core answered with an error; only after both checks does **d reach the
  // value.
  auto d = codec::decode_answer<Id>(answer);
  if (!d) throw BridgeFailure("an answer to " + nameOf<Id>() + " that does not decode: " + d.error());
  if (!*d) throw mapping::engineError(d->error());
  return std::move(**d);
}

// Function Id through kivo_call_async: the arguments go out before the first suspension,
// and nothing but the frame's own values is touched after it.
template <int Id, class... A>
QCoro::Task<typename Fn<Id>::Result> ask(const CoreLibrary& lib, A... args) {
  static_assert(Fn<Id>::mode != schema::Mode::Sync);
  // The port has to exist before the call so that its id can travel with it. It lives in this
  // coroutine's frame and so stays open until the answer has come. lib is used only before the
  // suspension.
  ReplyPort reply;
  lib.callAsync(Id, reply.id(), codec::encode_call<Id>(std::move(args)...));
  CoreBytes answer = co_await reply;
  co_return valueOf<Id>(answer);
}

// Function Id through kivo_call_sync.
template <int Id, class... A>
typename Fn<Id>::Result askSync(const CoreLibrary& lib, A... args) {
  static_assert(Fn<Id>::mode == schema::Mode::Sync);
  // No port is involved: the answer is the return value, and the calling thread is held until it
  // is there.
  const CoreBytes answer = lib.callSync(Id, codec::encode_call<Id>(std::move(args)...));
  return valueOf<Id>(answer);
}

// ask under the guard, its value mapped to the UI's.
template <int Id, class Map, class... A>
QCoro::Task<std::invoke_result_t<Map, typename Fn<Id>::Result&&>> call(const CoreLibrary& lib, Map map, A... args) {
  // Encoding, sending, decoding and mapping all happen inside the try, so a value that map rejects
  // passes the guard just like a failed call. The result type is whatever map returns for the
  // core's value.
  try {
    auto task = ask<Id>(lib, std::move(args)...);
    auto value = co_await task;
    // With the map nothing this is a void expression, which ends a Task<void> as a plain co_return
    // would.
    co_return map(std::move(value));
  } catch (...) {
    rethrowGuarded(std::current_exception());
  }
}

// Maps for call: the first drops the empty result and so makes the task a Task<void>, the second
// gives the core's UTF-8 string as a QString.
constexpr auto nothing = [](schema::Nothing) {};
constexpr auto qtext = [](std::string s) { return QString::fromStdString(s); };

schema::KivoConfig kivoConfig(const EngineConfig& c) {
  schema::KivoConfig k;
  k.server_url = u8(c.serverUrl);
  // Left unset when empty, not sent as an empty string, so the record keeps "none" apart from a
  // value.
  if (!c.relayUrl.isEmpty()) k.relay_url = u8(c.relayUrl);
  if (!c.serviceDomain.isEmpty()) k.service_domain = u8(c.serviceDomain);
  k.data_dir = u8(c.dataDir);
  k.save_dir = u8(c.saveDir);
  k.build_label = u8(c.buildLabel);
  k.build_flag = c.buildFlag;
  return k;
}

// Makes a deep copy, so the source can be wiped afterwards without harming the result.
QByteArray qbytes(const schema::Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

}  // namespace

// ---- key callbacks ----

// The four key ports of one start and the invocations they get.
class KeyService {
 public:
  KeyService(CoreLibrary& lib, std::shared_ptr<PlatformKeys> keys);
  KeyService(const KeyService&) = delete;
  KeyService& operator=(const KeyService&) = delete;

  // device_key, sign, wrap, unwrap: the order of the start's arguments.
  std::array<schema::Port, 4> ports() const;
  // which is the index in ports_: 0 device key, 1 sign, 2 wrap, 3 unwrap. The same number selects
  // the decoder for the message.
  void invoked(std::size_t which, CoreBytes& message);

 private:
  class KeyPort;

  // Serve tasks keep using this reference after the service is gone, so the library object has to
  // outlive them too.
  CoreLibrary& lib_;
  std::shared_ptr<PlatformKeys> keys_;
  // Each port refers back to this service, which therefore must stay at one address; the deleted
  // copy operations also rule out moves.
  std::array<std::unique_ptr<KeyPort>, 4> ports_;
};

class KeyService::KeyPort final : public Port {
 public:
  // Indices 2 and 3, wrap and unwrap, are marked secret because their messages carry the data to
  // be wrapped or unwrapped; 0 and 1 are not.
  KeyPort(KeyService& service, std::size_t which)
      : Port(/*secret=*/which >= 2), service_(service), which_(which) {}

 protected:
  void receive(CoreBytes& message) override { service_.invoked(which_, message); }

 private:
  KeyService& service_;
  const std::size_t which_;
};

namespace {

// Each callback answers its record and never throws; the answer goes back however the
// platform's call ended, unless the bridge itself gives no buffer.
void answer(const CoreLibrary& lib, std::uint64_t invocation, CoreBytes bytes, const char* what) {
  try {
    lib.answerCallback(invocation, bytes);
  } catch (const std::exception& e) {
    qWarning().noquote() << "Kivo: the" << what << "answer failed (" << e.what() << ")";
  }
  // Reached after a successful answer as well as after a logged failure. bytes was taken by value,
  // so this clears the encoded answer the function owns.
  wipe(bytes);
}

// Unlike ask, the serve functions use lib after their suspension, to send the answer. keys is
// shared into the frame, so the platform object survives even if the engine is destroyed while the
// call runs.
QCoro::Task<void> serveDeviceKey(const CoreLibrary& lib, std::shared_ptr<PlatformKeys> keys, std::uint64_t invocation,
                                 bool create) {
  auto task = _deviceKey(std::move(keys), create);
  const schema::DeviceKeyAnswer a = co_await task;
  answer(lib, invocation, codec::encode(a), "device key");
}

// The request is taken by value and moved on, because the message it was decoded from belongs to
// the port and may be gone once this task suspends.
QCoro::Task<void> serveSign(const CoreLibrary& lib, std::shared_ptr<PlatformKeys> keys, std::uint64_t invocation,
                            schema::SignRequest request) {
  auto task = _sign(std::move(keys), std::move(request));
  const schema::SignAnswer a = co_await task;
  answer(lib, invocation, codec::encode(a), "sign");
}

QCoro::Task<void> serveSecret(const CoreLibrary& lib, std::shared_ptr<PlatformKeys> keys, std::uint64_t invocation,
                              bool wrapping, schema::Bytes data) {
  // The secret's copies are zeroed as soon as they are passed on.
  auto call = [keys = std::move(keys), wrapping, data = std::move(data)]() mutable -> QCoro::Task<SecretResult> {
    QByteArray in = qbytes(data);
    // qbytes has already made its own copy, so zeroing data does not touch what the platform
    // receives. The captures live in the closure and not in the coroutine's frame; data and keys
    // are read only before the first suspension.
    wipe(data);
    auto task = wrapping ? keys->wrap(std::move(in)) : keys->unwrap(std::move(in));
    SecretResult r = co_await task;
    co_return r;
  };
  auto task = _secret(std::move(call));
  schema::SecretAnswer a = co_await task;
  // The order matters: the record is encoded while its bytes are intact, then they are zeroed, and
  // answer zeroes the encoded copy. That is why a is not const here, unlike in the other two serve
  // functions.
  CoreBytes out = codec::encode(a);
  if (a.bytes) wipe(*a.bytes);
  answer(lib, invocation, std::move(out), wrapping ? "wrap" : "unwrap");
}

}  // namespace

KeyService::KeyService(CoreLibrary& lib, std::shared_ptr<PlatformKeys> keys) : lib_(lib), keys_(std::move(keys)) {
  // The loop index becomes the port's which, so the position in ports_, the order of ports() and
  // the cases in invoked have to change together.
  for (std::size_t i = 0; i < ports_.size(); ++i) ports_[i] = std::make_unique<KeyPort>(*this, i);
}

std::array<schema::Port, 4> KeyService::ports() const {
  std::array<schema::Port, 4> out;
  for (std::size_t i = 0; i < ports_.size(); ++i) out[i] = schema::Port{ports_[i]->id()};
  return out;
}

void KeyService::invoked(std::size_t which, CoreBytes& message) {
  // Each serve runs on as a task of its own; it holds the keys, not this service.
  auto undecodable = [&](const std::string& why) {
    qWarning().noquote() << "Kivo: a key invocation that does not decode (" << QString::fromStdString(why) << ")";
  };
  switch (which) {
    case 0: {
      auto inv = codec::decode_invocation<0>(message);
      if (!inv) return undecodable(inv.error());
      // The returned task is dropped on purpose. It starts at once, runs up to its first
      // suspension inside this call and finishes by itself later.
      serveDeviceKey(lib_, keys_, inv->id, inv->argument);
      return;
    }
    case 1: {
      auto inv = codec::decode_invocation<1>(message);
      if (!inv) return undecodable(inv.error());
      serveSign(lib_, keys_, inv->id, std::move(inv->argument));
      return;
    }
    default: {
      // Wrap and unwrap take the same kind of argument, so one branch serves both, and which == 2
      // becomes the wrapping flag: port 2 wraps, port 3 unwraps.
      auto inv = which == 2 ? codec::decode_invocation<2>(message) : codec::decode_invocation<3>(message);
      if (!inv) return undecodable(inv.error());
      serveSecret(lib_, keys_, inv->id, which == 2, std::move(inv->argument));
      return;
    }
  }
}

// ---- the event stream ----

EventPort::EventPort(EngineListener listener) : listener_(std::make_shared<EngineListener>(std::move(listener))) {}

void EventPort::fail(const EngineError& e) {
  if (cancelled_) return;
  // A local share keeps the listener alive should onError destroy this port while it is running.
  auto l = listener_;
  if (l->onError) l->onError(e);
}

void EventPort::cancel() {
  // Closing alone would not be enough: the end of the stream closes the port too, and fail may
  // still report then. The flag tells a cancelled subscription from one that has ended.
  cancelled_ = true;
  close();
}

void EventPort::receive(CoreBytes& message) {
  // Held here: a callback may cancel the subscription and so destroy this port.
  auto l = listener_;
  // Tested before decoding, because the end marker is not an event and would otherwise be reported
  // as one that does not decode.
  if (codec::is_stream_end(message)) {
    close();
    return;
  }
  // Past the decoding exactly one of these two is set, and the branches at the end rely on it.
  std::optional<EngineEvent> event;
  std::optional<EngineError> error;
  auto decoded = codec::decode<schema::Event>(message);
  if (!decoded) {
    error = EngineError(EngineErrorCode::internal,
                        QStringLiteral("an event that does not decode: %1").arg(QString::fromStdString(decoded.error())));
  } else {
    try {
      // A decoded record can still fail to map. The error is kept for the listener and the port
      // stays open, so one bad event does not end the stream.
      event = mapping::event(*decoded);
    } catch (...) {
      error = streamError(std::current_exception());
    }
  }
  // The callbacks run outside the try, so an exception thrown by the listener is not mistaken for
  // a mapping failure. After a callback no member is read, since the port may be gone. Keep the
  // onEvent test nested: joined to this condition, an event without a handler would fall into the
  // else branch and dereference an empty error.
  if (event) {
    if (l->onEvent) l->onEvent(*event);
  } else if (l->onError) {
    l->onError(*error);
  }
}

namespace {

// Owns the port. cancel closes it but keeps the object; destroying the subscription destroys the
// port, which is what turns the QPointer held by subscribe to null.
class Subscription final : public EngineSubscription {
 public:
  explicit Subscription(std::unique_ptr<EventPort> port) : port_(std::move(port)) {}
  void cancel() override { port_->cancel(); }

 private:
  std::unique_ptr<EventPort> port_;
};

// The events call of one subscription, after the one before it has been answered: the
// library runs them on a pool in any order, and the last subscription must be the one
// that stays. One cancelled meanwhile makes no call.
QCoro::Task<void> subscribe(const CoreLibrary& lib, std::uint64_t handle, KivoPort port, QPointer<EventPort> watch,
                            std::shared_ptr<QCoro::Task<void>> previous) {
  // If A and then B subscribe, B's frame waits here until A's call is answered. A's failure does
  // not surface here, because A's own task catches it and gives it to A's listener.
  if (previous) co_await *previous;
  // Lets go of the finished predecessor now, so it is not kept for as long as this call takes.
  previous.reset();
  // watch is null when the subscription was destroyed during the wait, and the port is closed when
  // it was cancelled. Either way its id must no longer be handed to the core.
  if (!watch || !watch->isOpen()) co_return;
  std::optional<EngineError> failed;
  try {
    auto task = ask<KIVO_FN_EVENTS>(lib, schema::Handle{handle}, schema::Port{port});
    co_await task;
  } catch (...) {
    failed = streamError(std::current_exception());
  }
  // watch is tested again because the subscription may have been destroyed while the call was in
  // flight. The report is made outside the catch block, so the listener does not run inside an
  // active handler.
  if (failed && watch) watch->fail(*failed);
}

}  // namespace

// ---- the engine ----

NativeEngine::NativeEngine(CoreLibrary& lib, std::uint64_t handle, std::shared_ptr<PlatformKeys> keys,
                           std::unique_ptr<KeyService> service)
    : lib_(lib), handle_(handle), keys_(std::move(keys)), service_(std::move(service)) {}

// Defined here, where KeyService is a complete type; the header only declares it. The key ports
// close before the handle is released, so no new key request is taken for an engine that is
// already let go. Serves already running finish with their own share of the keys.
NativeEngine::~NativeEngine() {
  service_.reset();
  lib_.release(handle_);
}

QCoro::Task<std::shared_ptr<NativeEngine>> NativeEngine::start(QString libraryPath, EngineConfig config,
                                                               std::shared_ptr<PlatformKeys> keys) {
  try {
    CoreLibrary& lib = CoreLibrary::load(libraryPath);
    auto init = lib.initialise();
    co_await init;
    // Served from now on: the start unwraps the stored items through them.
    auto service = std::make_unique<KeyService>(lib, keys);
    const auto p = service->ports();
    // The four ports are positional and of one type, so a swapped pair would still compile and
    // send requests to the wrong decoder.
    auto started = ask<KIVO_FN_INIT_ENGINE_PLATFORM_KEYS>(lib, kivoConfig(config), p[0], p[1], p[2], p[3]);
    const schema::Handle h = co_await started;
    // The constructor is private, which rules out make_shared. From here the engine owns the
    // handle: should the info call below throw, its destructor closes the ports and releases the
    // handle.
    std::shared_ptr<NativeEngine> engine(new NativeEngine(lib, h.id, std::move(keys), std::move(service)));
    engine->reattached_ = askSync<KIVO_FN_INFO>(lib, h).reattached;
    co_return engine;
  } catch (...) {
    rethrowGuarded(std::current_exception());
  }
}

QCoro::Task<EngineSnapshot> NativeEngine::snapshot() {
  // Taken into the frame before the wait below, because the engine may be destroyed meanwhile and
  // its members must not be read afterwards.
  const CoreLibrary& lib = lib_;
  const schema::Handle h{handle_};
  // The local share keeps the awaited task alive even if a new subscription replaces subscribing_
  // during the wait. A subscription made after this point is not waited for.
  if (auto pending = subscribing_) co_await *pending;
  auto task = call<KIVO_FN_SNAPSHOT>(lib, mapping::snapshot, h);
  co_return co_await task;
}

std::unique_ptr<EngineSubscription> NativeEngine::events(EngineListener listener) {
  auto port = std::make_unique<EventPort>(std::move(listener));
  // The old task is moved into the new one as its predecessor before the member is overwritten,
  // which builds the chain. With nothing to wait for, the events call goes out before this method
  // returns, so a failure to send it can reach onError that early.
  subscribing_ = std::make_shared<QCoro::Task<void>>(
      subscribe(lib_, handle_, port->id(), QPointer<EventPort>(port.get()), std::move(subscribing_)));
  return std::make_unique<Subscription>(std::move(port));
}

UsernameCheck NativeEngine::validateUsername(QString name) {
  try {
    // Synchronous and outside the guard: a std::exception is logged and turned into a default
    // UsernameCheck, so the caller gets no error to handle.
    return mapping::usernameCheck(askSync<KIVO_FN_VALIDATE_USERNAME>(lib_, u8(name)));
  } catch (const std::exception& e) {
    qWarning().noquote() << "Kivo: the username check failed (" << e.what() << ")";
    return UsernameCheck{};
  }
}

QCoro::Task<Identity> NativeEngine::registerUsername(QString username, DeviceDescriptor device) {
  // The pattern of the methods below: not a coroutine itself, it converts the arguments, copies
  // the handle and returns call's task. Nothing in that task refers to the engine, so it may
  // outlive it.
  return call<KIVO_FN_REGISTER>(lib_, mapping::identity, schema::Handle{handle_}, u8(username),
                                mapping::deviceDescriptor(device));
}

QCoro::Task<Identity> NativeEngine::recoverUsername(QString username, DeviceDescriptor device) {
  return call<KIVO_FN_RECOVER_USERNAME>(lib_, mapping::identity, schema::Handle{handle_}, u8(username),
                                        mapping::deviceDescriptor(device));
}

QCoro::Task<RecoveryProgress> NativeEngine::recoveryStatus() {
  return call<KIVO_FN_RECOVERY_STATUS>(lib_, mapping::recoveryProgress, schema::Handle{handle_});
}

QCoro::Task<RecoveryProgress> NativeEngine::cancelRecovery() {
  return call<KIVO_FN_CANCEL_RECOVERY>(lib_, mapping::recoveryProgress, schema::Handle{handle_});
}

QCoro::Task<Identity> NativeEngine::checkAccountStatus() {
  return call<KIVO_FN_CHECK_ACCOUNT_STATUS>(lib_, mapping::identity, schema::Handle{handle_});
}

QCoro::Task<IdentityWipe> NativeEngine::wipeIdentity() {
  // A share of its own, because the engine may be destroyed while the wipe is awaited and keys_
  // would go with it.
  auto keys = keys_;
  auto wiped = call<KIVO_FN_WIPE_IDENTITY>(lib_, mapping::identity, schema::Handle{handle_});
  // A failed wipe throws out of here, before the key deletion is tried.
  Identity identity = co_await wiped;
  IdentityWipe out{std::move(identity), std::nullopt};
  // The identity is gone whatever the platform does with its key now.
  try {
    auto deleting = keys->deleteDeviceKey();
    const DeviceKeyDeletion d = co_await deleting;
    if (!d.deleted) out.keyProblem = d.detail.value_or(QStringLiteral("the platform kept the device key"));
  } catch (const std::exception& e) {
    const QString what = QString::fromStdString(e.what());
    // An exception with an empty text is reported by its type name, so the problem is still
    // described.
    out.keyProblem = what.isEmpty() ? currentExceptionTypeName() : what;
  } catch (...) {
    out.keyProblem = currentExceptionTypeName();
  }
  co_return out;
}

QCoro::Task<AddContactResult> NativeEngine::addContact(QString username) {
  return call<KIVO_FN_ADD_CONTACT>(lib_, mapping::addContactResult, schema::Handle{handle_}, u8(username));
}

QCoro::Task<void> NativeEngine::removeContact(QString username) {
  return call<KIVO_FN_REMOVE_CONTACT>(lib_, nothing, schema::Handle{handle_}, u8(username));
}

QCoro::Task<void> NativeEngine::setMyDevice(QString username, bool myDevice) {
  return call<KIVO_FN_SET_MY_DEVICE>(lib_, nothing, schema::Handle{handle_}, u8(username), myDevice);
}

QCoro::Task<Invite> NativeEngine::createInvite() {
  return call<KIVO_FN_CREATE_INVITE>(lib_, mapping::invite, schema::Handle{handle_});
}

QCoro::Task<void> NativeEngine::cancelInvite(QString identifier) {
  return call<KIVO_FN_CANCEL_INVITE>(lib_, nothing, schema::Handle{handle_}, u8(identifier));
}

QCoro::Task<InvitePreview> NativeEngine::previewInvite(QString codeOrLink) {
  // The text goes out as it was entered; whether it is a code or a link is not decided here.
  return call<KIVO_FN_PREVIEW_INVITE>(lib_, mapping::invitePreview, schema::Handle{handle_}, u8(codeOrLink));
}

QCoro::Task<Contact> NativeEngine::acceptInvite(QString codeOrLink) {
  return call<KIVO_FN_ACCEPT_INVITE>(lib_, mapping::contact, schema::Handle{handle_}, u8(codeOrLink));
}

QCoro::Task<QString> NativeEngine::send(QString peer, QStringList paths, QList<std::optional<QString>> names,
                                        std::optional<QString> note, std::optional<QString> albumId) {
  // Built by hand because u8 has no overload for a list of optionals. Positions are kept:
  // {"a.txt", nullopt} gives two entries, the second still absent.
  std::vector<std::optional<std::string>> newNames;
  newNames.reserve(static_cast<std::size_t>(names.size()));
  for (const auto& n : names) newNames.push_back(u8(n));
  return call<KIVO_FN_SEND>(lib_, qtext, schema::Handle{handle_}, u8(peer), u8(paths), std::move(newNames), u8(note),
                            u8(albumId));
}

QCoro::Task<QString> NativeEngine::sendAgain(QString transferId) {
  return call<KIVO_FN_SEND_AGAIN>(lib_, qtext, schema::Handle{handle_}, u8(transferId));
}

QCoro::Task<void> NativeEngine::accept(QString transferId) {
  return call<KIVO_FN_ACCEPT>(lib_, nothing, schema::Handle{handle_}, u8(transferId));
}

QCoro::Task<void> NativeEngine::pause(QString transferId) {
  return call<KIVO_FN_PAUSE>(lib_, nothing, schema::Handle{handle_}, u8(transferId));
}

QCoro::Task<void> NativeEngine::resume(QString transferId) {
  return call<KIVO_FN_RESUME>(lib_, nothing, schema::Handle{handle_}, u8(transferId));
}

QCoro::Task<void> NativeEngine::cancel(QString transferId) {
  return call<KIVO_FN_CANCEL>(lib_, nothing, schema::Handle{handle_}, u8(transferId));
}

QCoro::Task<void> NativeEngine::retry(QString transferId) {
  return call<KIVO_FN_RETRY>(lib_, nothing, schema::Handle{handle_}, u8(transferId));
}

QCoro::Task<void> NativeEngine::pauseAll() { return call<KIVO_FN_PAUSE_ALL>(lib_, nothing, schema::Handle{handle_}); }

QCoro::Task<void> NativeEngine::resumeAll() {
  return call<KIVO_FN_RESUME_ALL>(lib_, nothing, schema::Handle{handle_});
}

QCoro::Task<quint32> NativeEngine::deleteHistory(QStringList transferIds) {
  // The task's type follows what the map returns, so the lambda fixes it at quint32; both types
  // have 32 bits and no count is cut off.
  return call<KIVO_FN_DELETE_HISTORY>(lib_, [](std::uint32_t n) { return quint32(n); }, schema::Handle{handle_},
                                      u8(transferIds));
}

QCoro::Task<TransferDetails> NativeEngine::transferDetails(QString transferId) {
  return call<KIVO_FN_TRANSFER_DETAILS>(lib_, mapping::transferDetails, schema::Handle{handle_}, u8(transferId));
}

QCoro::Task<Album> NativeEngine::createAlbum(QString name, QStringList members) {
  return call<KIVO_FN_CREATE_ALBUM>(lib_, mapping::album, schema::Handle{handle_}, u8(name), u8(members));
}

QCoro::Task<Album> NativeEngine::renameAlbum(QString albumId, QString name) {
  // The id and the name are both strings and are encoded by position, so swapping them would
  // compile without complaint.
  return call<KIVO_FN_RENAME_ALBUM>(lib_, mapping::album, schema::Handle{handle_}, u8(albumId), u8(name));
}

QCoro::Task<Album> NativeEngine::setAlbumMembers(QString albumId, QStringList members) {
  // The list is passed in the given order; an empty list or a repeated member is not filtered
  // here.
  return call<KIVO_FN_SET_ALBUM_MEMBERS>(lib_, mapping::album, schema::Handle{handle_}, u8(albumId), u8(members));
}

QCoro::Task<Album> NativeEngine::setAlbumPinned(QString albumId, bool pinned) {
  return call<KIVO_FN_SET_ALBUM_PINNED>(lib_, mapping::album, schema::Handle{handle_}, u8(albumId), pinned);
}

QCoro::Task<void> NativeEngine::leaveAlbum(QString albumId) {
  return call<KIVO_FN_LEAVE_ALBUM>(lib_, nothing, schema::Handle{handle_}, u8(albumId));
}

QCoro::Task<GuestLink> NativeEngine::guestStart() {
  return call<KIVO_FN_GUEST_START>(lib_, mapping::guestLink, schema::Handle{handle_});
}

QCoro::Task<void> NativeEngine::guestStop() { return call<KIVO_FN_GUEST_STOP>(lib_, nothing, schema::Handle{handle_}); }

QCoro::Task<GuestStatus> NativeEngine::guestStatus() {
  return call<KIVO_FN_GUEST_STATUS>(lib_, mapping::guestStatus, schema::Handle{handle_});
}

QCoro::Task<void> NativeEngine::guestAllow(QString batchId) {
  return call<KIVO_FN_GUEST_ALLOW>(lib_, nothing, schema::Handle{handle_}, u8(batchId));
}

QCoro::Task<void> NativeEngine::guestDecline(QString batchId) {
  return call<KIVO_FN_GUEST_DECLINE>(lib_, nothing, schema::Handle{handle_}, u8(batchId));
}

QCoro::Task<void> NativeEngine::networkChanged() {
  return call<KIVO_FN_NETWORK_CHANGED>(lib_, nothing, schema::Handle{handle_});
}

QCoro::Task<void> NativeEngine::setMetered(bool metered) {
  return call<KIVO_FN_SET_METERED>(lib_, nothing, schema::Handle{handle_}, metered);
}

QCoro::Task<void> NativeEngine::setCompression(bool compress) {
  return call<KIVO_FN_SET_COMPRESSION>(lib_, nothing, schema::Handle{handle_}, compress);
}

QCoro::Task<void> NativeEngine::setPushToken(QString token) {
  // The first string is a fixed label sent with each token, whatever system this runs on; the
  // token itself comes second.
  return call<KIVO_FN_SET_PUSH_TOKEN>(lib_, nothing, schema::Handle{handle_}, std::string("android_fcm"), u8(token));
}

}  // namespace kivo::ui
