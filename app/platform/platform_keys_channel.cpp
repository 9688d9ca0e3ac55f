/*
 * Turns each key operation into one method call on the channel, reduces whatever comes back to a
 * NativeAnswer, and maps its status and fields to a typed result. callNative is the path they
 * share: callOnce converts replies and exceptions, and a call with a bound also races a timer
 * through a shared Race. The ChannelPlatformKeys methods report success only after checking the
 * payload that goes with the status, and turn a status they don't know into a failure.
 */
#include "app/platform/platform_keys_channel.hpp"

#include <QTimer>

#include <coroutine>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>


namespace kivo::ui {

// A namespace of their own: a unity build puts these beside other files' helpers.
namespace native_keys {
namespace {

NativeAnswer failedAnswer(QString detail) { return NativeAnswer{QStringLiteral("failed"), std::move(detail), {}}; }


// The two failure alternatives are ruled out before std::get takes the value. Types are compared
// exactly, with no conversion: a status of 5 is malformed, though toString() would make "5" of it.
NativeAnswer answerOf(const ChannelReply& reply) {
  if (std::holds_alternative<ChannelNotImplemented>(reply)) return failedAnswer(QStringLiteral("no native key plugin"));
  if (const auto* e = std::get_if<ChannelPlatformError>(&reply)) {
    return failedAnswer(QStringLiteral("platform error ") + e->code);
  }
  const QVariant& v = std::get<QVariant>(reply);
  if (v.metaType() != QMetaType::fromType<QVariantMap>()) return failedAnswer(QStringLiteral("malformed answer"));
  QVariantMap map = v.toMap();
  const QVariant status = map.value(QStringLiteral("status"));
  if (status.metaType() != QMetaType::fromType<QString>()) return failedAnswer(QStringLiteral("malformed answer"));
  NativeAnswer out{status.toString(), std::nullopt, {}};
  // A missing detail, or one that is not a text, leaves out.detail empty but does not spoil the
  // answer; only the status is required.
  const QVariant detail = map.value(QStringLiteral("detail"));
  if (detail.metaType() == QMetaType::fromType<QString>()) out.detail = detail.toString();
  out.map = std::move(map);
  return out;
}

// The method and arguments are taken by value, so they live in the coroutine's frame across the
// await. The try covers both starting the call and awaiting it, and the exception's type name has
// to be read inside the handler, while that exception is current.
QCoro::Task<NativeAnswer> callOnce(MethodChannel& channel, QString method, QVariantMap arguments) {
  try {
    auto call = channel.invokeMethod(std::move(method), QVariant(std::move(arguments)));
    const ChannelReply reply = co_await call;
    co_return answerOf(reply);
  } catch (...) {
    co_return failedAnswer(currentExceptionTypeName());
  }
}

// The first of a call's answer and its bound; what comes second is dropped.
struct Race {
  // Also the mark that the race is over: once set it is never replaced.
  std::optional<NativeAnswer> answer;
  // Null until callNative suspends on the race, and null again once it is resumed.
  std::coroutine_handle<> waiter;
  QTimer timer;

  // The answer is stored before the waiter resumes, because callNative reads it at once, inside
  // resume(). With a bound of 119 s, a timeout settles the race as "failed"; a "ready" that comes
  // at 125 s finds an answer and returns at the first line.
  void settle(NativeAnswer a) {
    if (answer) return;
    timer.stop();
    answer = std::move(a);
    // The handle is cleared before it is resumed, so it cannot be resumed twice.
    if (auto h = std::exchange(waiter, {})) h.resume();
  }

  // The awaiter for one waiter. await_ready covers a call that was settled before callNative got
  // to await it: nobody would resume a coroutine that suspended then. await_resume moves the value
  // out but leaves the optional engaged, so a late settle still sees a finished race.
  struct Arrival {
    Race& race;
    bool await_ready() const noexcept { return race.answer.has_value(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { race.waiter = h; }
    NativeAnswer await_resume() { return std::move(*race.answer); }
  };
  Arrival operator co_await() noexcept { return Arrival{*this}; }
};

// Detached: runs until the channel answers, however long the race lasts.
QCoro::Task<void> runCall(std::shared_ptr<Race> race, MethodChannel& channel, QString method, QVariantMap arguments) {
  // The shared pointer in this frame keeps the Race alive after callNative has given up and
  // returned, so the late settle below still has an object to look at.
  auto call = callOnce(channel, std::move(method), std::move(arguments));
  NativeAnswer a = co_await call;
  race->settle(std::move(a));
}

// Only an absent detail gives the fallback; one that is present but empty is kept.
std::optional<QString> detailOr(const NativeAnswer& a, const char* fallback) {
  return a.detail ? *a.detail : QString::fromLatin1(fallback);
}



}  // namespace
}  // namespace native_keys

// ---- answers ----

std::optional<QByteArray> NativeAnswer::bytes(const QString& key) const { return field<QByteArray>(key); }

// One element of another type voids the whole list, since skipping it would shift the later
// signatures against their messages. An empty list is a valid answer with no signatures.
std::optional<QList<QByteArray>> NativeAnswer::byteList() const {
  const auto list = field<QVariantList>(QStringLiteral("signatures"));
  if (!list) return std::nullopt;
  QList<QByteArray> out;
  out.reserve(list->size());
  for (const QVariant& v : *list) {
    if (v.metaType() != QMetaType::fromType<QByteArray>()) return std::nullopt;
    out.append(v.toByteArray());
  }
  return out;
}

QVariantMap promptArguments(const PromptText& prompt) {
  QVariantMap arguments{{QStringLiteral("title"), prompt.title}, {QStringLiteral("reason"), prompt.reason}};
  if (!prompt.action.isEmpty()) arguments.insert(QStringLiteral("action"), prompt.action);
  return arguments;
}

// Without a bound this waits as long as the channel takes, with no Race or timer.
QCoro::Task<NativeAnswer> callNative(MethodChannel& channel, QString method, QVariantMap arguments,
                                     std::optional<std::chrono::milliseconds> within) {
  if (!within) {
    auto call = native_keys::callOnce(channel, std::move(method), std::move(arguments));
    NativeAnswer a = co_await call;
    co_return a;
  }
  auto race = std::make_shared<native_keys::Race>();
  race->timer.setSingleShot(true);
  // Captures a plain pointer: the timer is part of the Race, so a shared pointer held by its own
  // connection would be a cycle and the Race would never be freed.
  QObject::connect(&race->timer, &QTimer::timeout, [r = race.get()] {
    r->settle(native_keys::failedAnswer(QStringLiteral("the platform did not answer in time")));
  });
  // Started before the call, so that a reply arriving while runCall is still on the stack finds a
  // running timer to stop.
  race->timer.start(*within);
  // A QCoro task starts at once and runs on when its Task object is dropped, which is what
  // detaches the call from this coroutine.
  native_keys::runCall(race, channel, std::move(method), std::move(arguments));
  NativeAnswer a = co_await *race;
  co_return a;
}

// ---- the plug-in's methods ----

ChannelPlatformKeys::ChannelPlatformKeys(MethodChannel& channel, PromptText registerPrompt, PromptText rotatePrompt,
                                         KeyWaits waits)
    : channel_(channel),
      registerPrompt_(std::move(registerPrompt)),
      rotatePrompt_(std::move(rotatePrompt)),
      waits_(waits) {}

QCoro::Task<DeviceKeyResult> ChannelPlatformKeys::deviceKey(bool create) {
  const QVariantMap arguments{{QStringLiteral("create"), create}};
  auto call = callNative(channel_, QStringLiteral("deviceKey"), arguments, waits_.deviceKey);
  const NativeAnswer a = co_await call;
  if (a.status == QLatin1String("ready")) {
    const auto key = a.bytes(QStringLiteral("publicKey"));
    // The size is tested first, so at(0) is not reached on an empty array.
    if (key && key->size() == 65 && static_cast<unsigned char>(key->at(0)) == 0x04) {
      co_return DeviceKeyResult{DeviceKeyStatus::ready, *key, std::nullopt};
    }
    co_return DeviceKeyResult{DeviceKeyStatus::failed, std::nullopt,
                              QStringLiteral("the platform returned a malformed public key")};
  }
  if (a.status == QLatin1String("missing")) co_return DeviceKeyResult{DeviceKeyStatus::missing, std::nullopt, std::nullopt};
  if (a.status == QLatin1String("invalidated")) {
    co_return DeviceKeyResult{DeviceKeyStatus::invalidated, std::nullopt, a.detail};
  }
  if (a.status == QLatin1String("unavailable")) {
    co_return DeviceKeyResult{DeviceKeyStatus::unavailable, std::nullopt, a.detail};
  }
  // callNative's own failures end here too, with their detail; "unexpected answer" is for a status
  // without one.
  co_return DeviceKeyResult{DeviceKeyStatus::failed, std::nullopt, native_keys::detailOr(a, "unexpected answer")};
}

// messages stays in the frame across the await because its size is compared with the number of
// signatures afterwards.
QCoro::Task<SignResult> ChannelPlatformKeys::sign(SignPurpose purpose, QList<QByteArray> messages) {
  const PromptText& prompt = purpose == SignPurpose::rotateKeys ? rotatePrompt_ : registerPrompt_;
  QVariantList list;
  list.reserve(messages.size());
  for (const QByteArray& m : messages) list.append(m);
  QVariantMap arguments = promptArguments(prompt);
  arguments.insert(QStringLiteral("messages"), list);
  auto call = callNative(channel_, QStringLiteral("sign"), arguments, waits_.sign);
  const NativeAnswer a = co_await call;
  if (a.status == QLatin1String("signed")) {
    auto signatures = a.byteList();
    // Two signatures for three messages fail, and so does a list that byteList refused. No
    // messages and an empty list pass.
    if (signatures && signatures->size() == messages.size()) {
      co_return SignResult{SignStatus::signed_, std::move(signatures), std::nullopt};
    }
    co_return SignResult{SignStatus::failed, std::nullopt, QStringLiteral("wrong number of signatures")};
  }
  if (a.status == QLatin1String("cancelled")) co_return SignResult{SignStatus::cancelled, std::nullopt, std::nullopt};
  if (a.status == QLatin1String("invalidated")) co_return SignResult{SignStatus::invalidated, std::nullopt, a.detail};
  if (a.status == QLatin1String("unavailable")) co_return SignResult{SignStatus::unavailable, std::nullopt, a.detail};
  co_return SignResult{SignStatus::failed, std::nullopt, native_keys::detailOr(a, "unexpected answer")};
}

// Not a coroutine itself: it hands on the task of secret(), which owns the data from here.
QCoro::Task<SecretResult> ChannelPlatformKeys::wrap(QByteArray data) {
  return secret(QStringLiteral("wrap"), std::move(data));
}

QCoro::Task<SecretResult> ChannelPlatformKeys::unwrap(QByteArray data) {
  return secret(QStringLiteral("unwrap"), std::move(data));
}

QCoro::Task<SecretResult> ChannelPlatformKeys::secret(QString method, QByteArray data) {
  const QVariantMap arguments{{QStringLiteral("data"), std::move(data)}};
  auto call = callNative(channel_, std::move(method), arguments, waits_.secret);
  const NativeAnswer a = co_await call;
  if (a.status == QLatin1String("ok")) {
    auto bytes = a.bytes(QStringLiteral("bytes"));
    // An empty byte array still counts as ok; only a missing or wrongly typed entry fails.
    if (bytes) co_return SecretResult{SecretStatus::ok, std::move(bytes), std::nullopt};
    co_return SecretResult{SecretStatus::failed, std::nullopt, QStringLiteral("no bytes in the answer")};
  }
  if (a.status == QLatin1String("unavailable")) co_return SecretResult{SecretStatus::unavailable, std::nullopt, a.detail};
  if (a.status == QLatin1String("invalidated")) co_return SecretResult{SecretStatus::invalidated, std::nullopt, a.detail};
  co_return SecretResult{SecretStatus::failed, std::nullopt, native_keys::detailOr(a, "unexpected answer")};
}

// Runs without a bound, so it ends only when the channel answers. A failure may come back with no
// detail, as no fallback text is put in.
QCoro::Task<DeviceKeyDeletion> ChannelPlatformKeys::deleteDeviceKey() {
  auto call = callNative(channel_, QStringLiteral("deleteDeviceKey"), {});
  const NativeAnswer a = co_await call;
  if (a.status == QLatin1String("ok")) co_return DeviceKeyDeletion{true, std::nullopt};
  co_return DeviceKeyDeletion{false, a.detail};
}

}  // namespace kivo::ui
