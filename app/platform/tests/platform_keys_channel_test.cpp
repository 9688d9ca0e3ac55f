// The platform-keys client: what each kind of reply of the plug-in becomes, the bound on
// a call, and the key callbacks' answer records, which never carry an exception.
#include <QTest>

#include <QCoroTask>

#include <coroutine>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "app/engine/key_callbacks.hpp"
#include "app/platform/platform_keys_channel.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::uitest::wait;
namespace schema = kivo::schema;

namespace kivo::ui {
// QCOMPARE finds this overload by argument-dependent lookup, so it has to sit in the namespace of
// the result type. The text is allocated with qstrdup because QTest frees it with delete[]. An
// absent key prints as "-", which keeps it apart from an empty one.
char* toString(const DeviceKeyResult& r) {
  return qstrdup(QStringLiteral("DeviceKeyResult(%1, %2, %3)")
                     .arg(int(r.status))
                     .arg(r.publicKey ? QString::fromLatin1(r.publicKey->toHex()) : QStringLiteral("-"))
                     .arg(r.detail.value_or(QStringLiteral("-")))
                     .toUtf8());
}
// Prints how many signatures there are, not their bytes, so "signed_" with two signatures shows
// the number 2 and an absent list shows "-".
char* toString(const SignResult& r) {
  return qstrdup(QStringLiteral("SignResult(%1, %2, %3)")
                     .arg(int(r.status))
                     .arg(r.signatures ? QString::number(r.signatures->size()) : QStringLiteral("-"))
                     .arg(r.detail.value_or(QStringLiteral("-")))
                     .toUtf8());
}
// The bytes are printed as hex because they need not be text; absent bytes print as "-", empty
// bytes as nothing.
char* toString(const SecretResult& r) {
  return qstrdup(QStringLiteral("SecretResult(%1, %2, %3)")
                     .arg(int(r.status))
                     .arg(r.bytes ? QString::fromLatin1(r.bytes->toHex()) : QStringLiteral("-"))
                     .arg(r.detail.value_or(QStringLiteral("-")))
                     .toUtf8());
}
}  // namespace kivo::ui

namespace platform_keys_channel_test {

// Has no std::exception base, so a handler for std::exception misses it. It lives in a named
// namespace, which makes the type name expected in the failure detail predictable.
struct NotAnException {};

// The plug-in's end: answers every call with one scripted reply (or throws) and keeps
// what it was asked.
struct Plugin {
  enum class Throw { no, runtimeError, other };

  LocalChannel channel{QString(kPlatformKeysChannel)};
  ChannelReply reply = QVariant(QVariantMap{{QStringLiteral("status"), QStringLiteral("ok")}});
  // Takes precedence over `reply`: while it is not `no`, the scripted reply stays set but is not
  // sent.
  Throw throws = Throw::no;
  QString method;
  QVariantMap arguments;
  int calls = 0;

  // The handler captures `this`, so a Plugin must stay where it was built and must not be copied
  // or moved while the channel may call it.
  Plugin() { install(); }
  // Can be called again to put the scripted handler back after a test has replaced or removed it.
  void install() {
    // The lambda is a plain function that starts a static coroutine. Parameters are copied into
    // the coroutine frame, while captures of a coroutine lambda would live in the lambda object
    // and could dangle after a suspension.
    channel.shell().setMethodCallHandler([this](QString m, QVariant a) { return answer(this, std::move(m), a); });
  }
  void answerMap(QVariantMap map) { reply = QVariant(std::move(map)); }

  static QCoro::Task<ChannelReply> answer(Plugin* p, QString m, QVariant a) {
    // The call is recorded before a throw can happen, so method, arguments and count are also
    // right for a call that fails.
    p->method = std::move(m);
    p->arguments = a.toMap();
    ++p->calls;
    // Thrown inside a coroutine body, so the exception is stored in the task and comes out where
    // the task is awaited, not where the handler is called.
    if (p->throws == Throw::runtimeError) throw std::runtime_error("boom");
    if (p->throws == Throw::other) throw NotAnException{};
    co_return p->reply;
  }
};

// A reply held back until released; `answered` counts the replies it let go.
// (Awaited through a small awaiter: GCC 12 copies an awaitable lvalue that QCoro hands back.)
struct Gate {
  // Room for one suspended coroutine: a second one waiting at the same time would overwrite the
  // first handle, which would then never be resumed.
  std::coroutine_handle<> waiter;
  bool open = false;
  int answered = 0;
  struct Awaiter {
    Gate& gate;
    // An open gate does not suspend at all, so a reply behind it goes through without a release.
    bool await_ready() const noexcept { return gate.open; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { gate.waiter = h; }
    void await_resume() const noexcept {}
  };
  Awaiter operator co_await() noexcept { return Awaiter{*this}; }
  // True just between the suspension and the release, since release() clears the handle.
  bool held() const { return bool(waiter); }
  // Sets `open` first so that later awaits pass, and empties `waiter` before resuming so that a
  // second release cannot resume the same handle twice. The coroutine runs inside resume() up to
  // its next suspension or its end, so its effects are visible when this returns.
  void release() {
    open = true;
    if (auto h = std::exchange(waiter, {})) h.resume();
  }
};

// The gate is held by pointer and must outlive the coroutine; the reply map is a by-value
// parameter and lives in the coroutine frame while the gate is shut.
QCoro::Task<ChannelReply> heldReply(Gate* gate, QVariantMap reply) {
  co_await *gate;
  // Stands after the await, so a reply still held at the gate is not counted.
  ++gate->answered;
  co_return QVariant(reply);
}

// Without a detail the key is left out of the map altogether, which lets tests tell "no detail"
// from an empty one.
QVariantMap status(const char* s, std::optional<QString> detail = std::nullopt) {
  QVariantMap m{{QStringLiteral("status"), QString::fromLatin1(s)}};
  if (detail) m.insert(QStringLiteral("detail"), *detail);
  return m;
}

// Works on its own copy of the map and returns it, so calls can be nested around status(). An
// existing entry under the same key is replaced.
QVariantMap with(QVariantMap m, const char* key, QVariant v) {
  m.insert(QString::fromLatin1(key), std::move(v));
  return m;
}

// Gives `size` bytes of 0x11 with the first one replaced: key(65, '\x04') is 04 followed by 64
// times 11.
QByteArray key(int size, char first) {
  QByteArray k(size, '\x11');
  // An empty array has no element 0 to write, so size 0 returns it unchanged.
  if (size > 0) k[0] = first;
  return k;
}

// Title and reason differ in their first letter, so a client that swapped the two would fail the
// exact comparison of the arguments.
const PromptText registerPrompt{QStringLiteral("Create your Kivo identity"), QStringLiteral("create your Kivo identity")};
const PromptText rotatePrompt{QStringLiteral("Renew your Kivo keys"), QStringLiteral("renew your Kivo keys")};

std::shared_ptr<ChannelPlatformKeys> keysOver(Plugin& p, KeyWaits waits = {}) {
  return std::make_shared<ChannelPlatformKeys>(p.channel.ui(), registerPrompt, rotatePrompt, waits);
}

// Keys whose every method gives a set result or throws.
class ScriptedKeys final : public PlatformKeys {
 public:
  DeviceKeyResult deviceKeyResult;
  SignResult signResult;
  SecretResult secretResult;
  bool throwRuntime = false;
  bool throwOther = false;
  // Empty until deviceKey() runs, so "never asked" differs from "asked with false".
  std::optional<bool> create;
  std::optional<SignPurpose> purpose;
  QList<QByteArray> messages;

  QCoro::Task<DeviceKeyResult> deviceKey(bool c) override {
    create = c;
    // The argument is stored before the throw, so a test can still see what was asked when the
    // call fails.
    failIfAsked();
    co_return deviceKeyResult;
  }
  QCoro::Task<SignResult> sign(SignPurpose p, QList<QByteArray> m) override {
    purpose = p;
    messages = m;
    failIfAsked();
    co_return signResult;
  }
  // Ignores its input and shares `secretResult` and the throw flags with unwrap(), so a test sets
  // one result for both.
  QCoro::Task<SecretResult> wrap(QByteArray) override {
    failIfAsked();
    co_return secretResult;
  }
  QCoro::Task<SecretResult> unwrap(QByteArray) override {
    failIfAsked();
    co_return secretResult;
  }
  // Succeeds whatever the throw flags say.
  QCoro::Task<DeviceKeyDeletion> deleteDeviceKey() override { co_return DeviceKeyDeletion{true, std::nullopt}; }

 private:
  // Called inside the coroutine bodies, so the exception travels in the returned task. The flag
  // `throwRuntime` raises std::logic_error and wins if both flags are set; `throwOther` raises a
  // plain int, which has no what().
  void failIfAsked() const {
    if (throwRuntime) throw std::logic_error("no");
    if (throwOther) throw 7;
  }
};

// The length comes from strlen, so the text ends at its first zero byte; use it for plain text and
// not for binary keys.
schema::Bytes raw(const char* s) { return schema::Bytes(s, s + std::strlen(s)); }

}  // namespace platform_keys_channel_test

using namespace platform_keys_channel_test;

// QTest runs each private slot as a test and takes the rows for a slot from the one with the same
// name plus "_data". Column names and types must match the QFETCH lines exactly. Every test or row
// builds its own plug-in or scripted keys, so no state passes between them.
class PlatformKeysChannelTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // ---- callNative ----

  void callNativeReadsTheReply_data() {
    QTest::addColumn<int>("kind");  // 0: reply, 1: no handler, 2: a handler that throws
    QTest::addColumn<QVariant>("replyValue");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");  // "-" for none
    QTest::addColumn<bool>("keepsMap");
    // Carries an extra entry, "x" = 1, so the map comparison also shows that entries other than
    // status and detail are passed through.
    const QVariantMap fine = with(status("signed", QStringLiteral("d")), "x", 1);
    QTest::newRow("status and detail") << 0 << QVariant(fine) << "signed" << "d" << true;
    // A detail of the wrong type is dropped by itself: the status stays "ok" and the map still
    // holds the number 3.
    QTest::newRow("detail not text") << 0 << QVariant(with(status("ok"), "detail", 3)) << "ok" << "-" << true;
    // Without a status the whole answer is rejected: the plug-in's own detail "d" is replaced by
    // "malformed answer" and the map comes back empty.
    QTest::newRow("no status") << 0 << QVariant(QVariantMap{{QStringLiteral("detail"), QStringLiteral("d")}})
                               << "failed" << "malformed answer" << false;
    QTest::newRow("status not text") << 0 << QVariant(QVariantMap{{QStringLiteral("status"), 1}}) << "failed"
                                     << "malformed answer" << false;
    // QVariant would convert these bytes to the text "ok" if asked for a string, so this row holds
    // the client to checking the actual type.
    QTest::newRow("status as bytes") << 0 << QVariant(QVariantMap{{QStringLiteral("status"), QByteArray("ok")}})
                                     << "failed" << "malformed answer" << false;
    QTest::newRow("not a map") << 0 << QVariant(QStringLiteral("ok")) << "failed" << "malformed answer" << false;
    QTest::newRow("null") << 0 << QVariant() << "failed" << "malformed answer" << false;
    QTest::newRow("no handler") << 1 << QVariant() << "failed" << "no native key plugin" << false;
  }
  void callNativeReadsTheReply() {
    QFETCH(int, kind);
    QFETCH(QVariant, replyValue);
    QFETCH(QString, status);
    QFETCH(QString, detail);
    QFETCH(bool, keepsMap);
    Plugin p;
    p.reply = replyValue;
    // An empty handler leaves the channel without a receiver, as on a platform that registers no
    // plug-in.
    if (kind == 1) p.channel.shell().setMethodCallHandler({});
    const NativeAnswer a = wait(callNative(p.channel.ui(), QStringLiteral("sign"), {{QStringLiteral("k"), 5}}));
    QCOMPARE(a.status, status);
    QCOMPARE(a.detail.value_or(QStringLiteral("-")), detail);
    QCOMPARE(a.map, keepsMap ? replyValue.toMap() : QVariantMap{});
    // Without a handler the plug-in is never reached and its recorded method and arguments stay
    // empty, so they are compared for kind 0 alone.
    if (kind == 0) {
      QCOMPARE(p.method, QStringLiteral("sign"));
      QCOMPARE(p.arguments, (QVariantMap{{QStringLiteral("k"), 5}}));
    }
  }

  void callNativeTurnsFailuresIntoDetails() {
    Plugin p;
    auto ask = [&] { return wait(callNative(p.channel.ui(), QStringLiteral("deviceKey"), {})); };

    // An explicit "not implemented" reply ends in the same detail as a channel with no handler, so
    // callers see one failure for both.
    p.reply = ChannelNotImplemented{};
    NativeAnswer a = ask();
    QCOMPARE(a.status, QStringLiteral("failed"));
    QCOMPARE(a.detail, QStringLiteral("no native key plugin"));

    // Just the code goes into the detail; the message "item not found" is left out.
    p.reply = ChannelPlatformError{QStringLiteral("-25300"), QStringLiteral("item not found"), {}};
    a = ask();
    QCOMPARE(a.status, QStringLiteral("failed"));
    QCOMPARE(a.detail, QStringLiteral("platform error -25300"));
    QVERIFY(a.map.isEmpty());

    p.throws = Plugin::Throw::runtimeError;
    a = ask();
    QCOMPARE(a.status, QStringLiteral("failed"));
    // The detail is the name of the exception's type, not its what() text, so "boom" does not
    // appear.
    QCOMPARE(a.detail, QStringLiteral("std::runtime_error"));

    p.throws = Plugin::Throw::other;
    a = ask();
    // A type outside std::exception is caught as well and still reported by name.
    QCOMPARE(a.detail, QStringLiteral("platform_keys_channel_test::NotAnException"));
  }

  void aCallPastItsBoundFailsAndItsLateReplyIsDropped() {
    Plugin p;
    Gate gate;
    p.channel.shell().setMethodCallHandler([&](QString, QVariant) { return heldReply(&gate, status("ok")); });
    const NativeAnswer a =
        wait(callNative(p.channel.ui(), QStringLiteral("wrap"), {}, std::chrono::milliseconds(1)));
    QCOMPARE(a.status, QStringLiteral("failed"));
    QCOMPARE(a.detail, QStringLiteral("the platform did not answer in time"));
    // release() resumes a coroutine only if it is already waiting, so the event loop runs until
    // the handler has reached the gate. Released earlier, the gate would merely be open and the
    // count below could still be 0.
    QTRY_VERIFY(gate.held());
    gate.release();
    // Needs no waiting: release() runs the held coroutine past the counter before it returns.
    QCOMPARE(gate.answered, 1);
    QTest::qWait(0);  // the late reply reaches the finished call and goes nowhere

    // Within the bound the reply is the answer.
    Gate open;
    // Opened in advance, so the handler replies without suspending and the one-hour bound is never
    // waited out.
    open.open = true;
    p.channel.shell().setMethodCallHandler([&](QString, QVariant) { return heldReply(&open, status("ok")); });
    QCOMPARE(wait(callNative(p.channel.ui(), QStringLiteral("wrap"), {}, std::chrono::hours(1))).status,
             QStringLiteral("ok"));
  }

  // Each method is bounded by its own wait: only that wait is short in each row.
  void eachMethodHasItsWait_data() {
    QTest::addColumn<QString>("method");
    QTest::newRow("deviceKey") << "deviceKey";
    QTest::newRow("sign") << "sign";
    QTest::newRow("wrap") << "wrap";
    QTest::newRow("unwrap") << "unwrap";
  }
  void eachMethodHasItsWait() {
    QFETCH(QString, method);
    using std::chrono::hours;
    using std::chrono::milliseconds;
    const milliseconds shortWait(1);
    // The other waits are an hour, so a method bound by the wrong one would not report lateness
    // after a millisecond. For "sign" the waits are one hour, 1 ms and one hour.
    KeyWaits waits{hours(1), hours(1), hours(1)};
    if (method == QLatin1String("deviceKey")) waits.deviceKey = shortWait;
    if (method == QLatin1String("sign")) waits.sign = shortWait;
    // wrap and unwrap share a single wait.
    if (method == QLatin1String("wrap") || method == QLatin1String("unwrap")) waits.secret = shortWait;
    Plugin p;
    Gate gate;
    p.channel.shell().setMethodCallHandler([&](QString, QVariant) { return heldReply(&gate, status("ok")); });
    auto keys = keysOver(p, waits);
    const QString late = QStringLiteral("the platform did not answer in time");
    if (method == QLatin1String("deviceKey")) {
      QCOMPARE(wait(keys->deviceKey(true)), (DeviceKeyResult{DeviceKeyStatus::failed, std::nullopt, late}));
    } else if (method == QLatin1String("sign")) {
      QCOMPARE(wait(keys->sign(SignPurpose::registration, {})), (SignResult{SignStatus::failed, std::nullopt, late}));
    } else {
      // The task is kept in a variable to choose between two methods, then moved into wait()
      // because a QCoro task cannot be copied.
      auto call = method == QLatin1String("wrap") ? keys->wrap("v") : keys->unwrap("v");
      QCOMPARE(wait(std::move(call)), (SecretResult{SecretStatus::failed, std::nullopt, late}));
    }
    // The held handler has to finish while the gate, a local of this test, still exists; the zero
    // wait afterwards lets the event loop deliver the late reply before the objects go.
    QTRY_VERIFY(gate.held());
    gate.release();
    QTest::qWait(0);
  }

  void theDefaultWaitsAreUnderTheCoresWaits() {
    const KeyWaits w;
    // The comparison is strict so that the client's own timeout fires first. The limits are
    // literals here, not linked to the core's values, so a change there has to be repeated in this
    // test.
    QVERIFY(w.deviceKey < std::chrono::seconds(120));
    QVERIFY(w.sign < std::chrono::seconds(600));
    QVERIFY(w.secret < std::chrono::seconds(30));
  }

  // ---- the plug-in's methods ----

  void deviceKeyChecksTheAnswer_data() {
    QTest::addColumn<QVariantMap>("reply");
    QTest::addColumn<DeviceKeyResult>("expected");
    // The accepted form: a byte array of exactly 65 bytes whose first byte is 0x04. The rows below
    // break one condition at a time, with lengths 64 and 66 on either side of the limit.
    const QByteArray good = key(65, '\x04');
    const QString malformed = QStringLiteral("the platform returned a malformed public key");
    QTest::newRow("ready") << with(status("ready"), "publicKey", good)
                           << DeviceKeyResult{DeviceKeyStatus::ready, good, std::nullopt};
    QTest::newRow("64 bytes") << with(status("ready"), "publicKey", key(64, '\x04'))
                              << DeviceKeyResult{DeviceKeyStatus::failed, std::nullopt, malformed};
    QTest::newRow("66 bytes") << with(status("ready"), "publicKey", key(66, '\x04'))
                              << DeviceKeyResult{DeviceKeyStatus::failed, std::nullopt, malformed};
    QTest::newRow("first byte 0x03") << with(status("ready"), "publicKey", key(65, '\x03'))
                                     << DeviceKeyResult{DeviceKeyStatus::failed, std::nullopt, malformed};
    // The hex text of a valid key is still refused, because the value must be a byte array.
    QTest::newRow("key as text") << with(status("ready"), "publicKey", QString::fromLatin1(good.toHex()))
                                 << DeviceKeyResult{DeviceKeyStatus::failed, std::nullopt, malformed};
    QTest::newRow("no key") << status("ready") << DeviceKeyResult{DeviceKeyStatus::failed, std::nullopt, malformed};
    // The detail "d" is dropped for a missing key, while the invalidated and failed rows keep
    // theirs.
    QTest::newRow("missing") << status("missing", QStringLiteral("d"))
                             << DeviceKeyResult{DeviceKeyStatus::missing, std::nullopt, std::nullopt};
    QTest::newRow("invalidated") << status("invalidated", QStringLiteral("biometry changed"))
                                 << DeviceKeyResult{DeviceKeyStatus::invalidated, std::nullopt,
                                                    QStringLiteral("biometry changed")};
    QTest::newRow("unavailable") << status("unavailable")
                                 << DeviceKeyResult{DeviceKeyStatus::unavailable, std::nullopt, std::nullopt};
    QTest::newRow("failed") << status("failed", QStringLiteral("keychain"))
                            << DeviceKeyResult{DeviceKeyStatus::failed, std::nullopt, QStringLiteral("keychain")};
    // "signed" is a status of another method, so here it counts as unknown and ends in failed.
    QTest::newRow("unknown status") << status("signed")
                                    << DeviceKeyResult{DeviceKeyStatus::failed, std::nullopt,
                                                       QStringLiteral("unexpected answer")};
  }
  void deviceKeyChecksTheAnswer() {
    QFETCH(QVariantMap, reply);
    QFETCH(DeviceKeyResult, expected);
    Plugin p;
    p.answerMap(reply);
    QCOMPARE(wait(keysOver(p)->deviceKey(true)), expected);
    QCOMPARE(p.method, QStringLiteral("deviceKey"));
    QCOMPARE(p.arguments, (QVariantMap{{QStringLiteral("create"), true}}));
    // The reply is ignored this time; the call is made to see that false is sent as an explicit
    // value and not left out.
    wait(keysOver(p)->deviceKey(false));
    QCOMPARE(p.arguments, (QVariantMap{{QStringLiteral("create"), false}}));
  }

  void signChecksTheAnswer_data() {
    QTest::addColumn<QVariantMap>("reply");
    QTest::addColumn<SignResult>("expected");
    const QByteArray s1("sig-1"), s2("sig-2");
    const QString wrong = QStringLiteral("wrong number of signatures");
    // The test always asks with two messages, so exactly two signatures are the right number,
    // returned in the order received.
    QTest::newRow("signed") << with(status("signed"), "signatures", QVariantList{s1, s2})
                            << SignResult{SignStatus::signed_, QList<QByteArray>{s1, s2}, std::nullopt};
    QTest::newRow("one for two") << with(status("signed"), "signatures", QVariantList{s1})
                                 << SignResult{SignStatus::failed, std::nullopt, wrong};
    QTest::newRow("three for two") << with(status("signed"), "signatures", QVariantList{s1, s2, s1})
                                   << SignResult{SignStatus::failed, std::nullopt, wrong};
    // The count is right but one element is text. The whole answer fails with the same detail as a
    // wrong count, and the one good signature is not returned.
    QTest::newRow("an element not bytes")
        << with(status("signed"), "signatures", QVariantList{s1, QString::fromLatin1(s2)})
        << SignResult{SignStatus::failed, std::nullopt, wrong};
    QTest::newRow("not a list") << with(status("signed"), "signatures", s1)
                                << SignResult{SignStatus::failed, std::nullopt, wrong};
    QTest::newRow("no signatures") << status("signed") << SignResult{SignStatus::failed, std::nullopt, wrong};
    // Cancelling is an outcome and not an error, so the detail "user" is dropped.
    QTest::newRow("cancelled") << status("cancelled", QStringLiteral("user"))
                               << SignResult{SignStatus::cancelled, std::nullopt, std::nullopt};
    QTest::newRow("invalidated") << status("invalidated", QStringLiteral("gone"))
                                 << SignResult{SignStatus::invalidated, std::nullopt, QStringLiteral("gone")};
    QTest::newRow("unavailable") << status("unavailable", QStringLiteral("locked"))
                                 << SignResult{SignStatus::unavailable, std::nullopt, QStringLiteral("locked")};
    // A failed answer without a reason gets the same detail as an unknown status, so a failed
    // result here still carries some text.
    QTest::newRow("failed without detail")
        << status("failed") << SignResult{SignStatus::failed, std::nullopt, QStringLiteral("unexpected answer")};
  }
  void signChecksTheAnswer() {
    QFETCH(QVariantMap, reply);
    QFETCH(SignResult, expected);
    Plugin p;
    p.answerMap(reply);
    QCOMPARE(wait(keysOver(p)->sign(SignPurpose::registration, {"m1", "m2"})), expected);
  }

  void signSendsTheMessagesAndThePurposesPrompt() {
    Plugin p;
    // No messages and no signatures match, 0 for 0, so the result is signed with a list that is
    // present but empty.
    p.answerMap(with(status("signed"), "signatures", QVariantList{}));
    auto keys = keysOver(p);
    QCOMPARE(wait(keys->sign(SignPurpose::registration, {})),
             (SignResult{SignStatus::signed_, QList<QByteArray>{}, std::nullopt}));
    QCOMPARE(p.calls, 1);  // an empty request still asks the plug-in
    QCOMPARE(p.arguments, (QVariantMap{{QStringLiteral("messages"), QVariantList{}},
                                       {QStringLiteral("title"), registerPrompt.title},
                                       {QStringLiteral("reason"), registerPrompt.reason}}));

    // One signature for the one message sent next, since the count must match for each call.
    p.answerMap(with(status("signed"), "signatures", QVariantList{QByteArray("s")}));
    wait(keys->sign(SignPurpose::rotateKeys, {"m"}));
    QCOMPARE(p.method, QStringLiteral("sign"));
    QCOMPARE(p.arguments, (QVariantMap{{QStringLiteral("messages"), QVariantList{QByteArray("m")}},
                                       {QStringLiteral("title"), rotatePrompt.title},
                                       {QStringLiteral("reason"), rotatePrompt.reason}}));
    // Each message goes as a byte array, not as text.
    QCOMPARE(p.arguments.value(QStringLiteral("messages")).toList().at(0).metaType(),
             QMetaType::fromType<QByteArray>());
  }

  void wrapAndUnwrapCheckTheAnswer_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("reply");
    QTest::addColumn<SecretResult>("expected");
    for (const char* m : {"wrap", "unwrap"}) {
      const QString method = QString::fromLatin1(m);
      // The return type is spelled out because plain deduction would drop the reference, and the
      // columns must be streamed into the row that QTest owns. Row names come out as "wrap ok" or
      // "unwrap failed".
      auto row = [&](const char* name) -> QTestData& { return QTest::addRow("%s %s", m, name); };
      row("ok") << method << with(status("ok"), "bytes", QByteArray("out"))
                << SecretResult{SecretStatus::ok, QByteArray("out"), std::nullopt};
      row("ok without bytes") << method << status("ok")
                              << SecretResult{SecretStatus::failed, std::nullopt, QStringLiteral("no bytes in the answer")};
      row("ok with text") << method << with(status("ok"), "bytes", QStringLiteral("out"))
                          << SecretResult{SecretStatus::failed, std::nullopt, QStringLiteral("no bytes in the answer")};
      row("unavailable") << method << status("unavailable", QStringLiteral("locked"))
                         << SecretResult{SecretStatus::unavailable, std::nullopt, QStringLiteral("locked")};
      row("invalidated") << method << status("invalidated")
                         << SecretResult{SecretStatus::invalidated, std::nullopt, std::nullopt};
      row("failed") << method << status("failed", QStringLiteral("not a wrapped item"))
                    << SecretResult{SecretStatus::failed, std::nullopt, QStringLiteral("not a wrapped item")};
      // sign() knows this status, but a secret result has no such outcome, so it is treated as an
      // unknown one.
      row("cancelled is unknown here") << method << status("cancelled")
                                       << SecretResult{SecretStatus::failed, std::nullopt,
                                                       QStringLiteral("unexpected answer")};
    }
  }
  void wrapAndUnwrapCheckTheAnswer() {
    QFETCH(QString, method);
    QFETCH(QVariantMap, reply);
    QFETCH(SecretResult, expected);
    Plugin p;
    p.answerMap(reply);
    auto keys = keysOver(p);
    auto call = method == QLatin1String("wrap") ? keys->wrap("in") : keys->unwrap("in");
    QCOMPARE(wait(std::move(call)), expected);
    QCOMPARE(p.method, method);
    // Both methods send their input under the same "data" key; the method name alone tells them
    // apart.
    QCOMPARE(p.arguments, (QVariantMap{{QStringLiteral("data"), QByteArray("in")}}));
  }

  void deleteDeviceKeyIsDeletedOnlyForOk() {
    Plugin p;
    auto keys = keysOver(p);
    p.answerMap(status("ok"));
    QCOMPARE(wait(keys->deleteDeviceKey()), (DeviceKeyDeletion{true, std::nullopt}));
    QCOMPARE(p.method, QStringLiteral("deleteDeviceKey"));
    QCOMPARE(p.arguments, QVariantMap{});
    // The plug-in's reason reaches the caller (the reset shows it).
    p.answerMap(status("failed", QStringLiteral("could not delete the device key: locked")));
    // On failure the detail is passed on unchanged, with no prefix or replacement text.
    QCOMPARE(wait(keys->deleteDeviceKey()),
             (DeviceKeyDeletion{false, QStringLiteral("could not delete the device key: locked")}));
    // A missing plug-in is reported as not deleted, so silence is never taken for success.
    p.channel.shell().setMethodCallHandler({});
    QCOMPARE(wait(keys->deleteDeviceKey()), (DeviceKeyDeletion{false, QStringLiteral("no native key plugin")}));
  }

  void transportFailuresEndInTheFailedRow() {
    Plugin p;
    auto keys = keysOver(p);
    const QString none = QStringLiteral("no native key plugin");
    p.channel.shell().setMethodCallHandler({});
    QCOMPARE(wait(keys->deviceKey(false)), (DeviceKeyResult{DeviceKeyStatus::failed, std::nullopt, none}));
    QCOMPARE(wait(keys->sign(SignPurpose::registration, {"m"})), (SignResult{SignStatus::failed, std::nullopt, none}));
    QCOMPARE(wait(keys->unwrap("x")), (SecretResult{SecretStatus::failed, std::nullopt, none}));
    // Brings back the scripted handler removed above; without it the throw set next would never be
    // reached.
    p.install();
    p.throws = Plugin::Throw::runtimeError;
    QCOMPARE(wait(keys->wrap("x")),
             (SecretResult{SecretStatus::failed, std::nullopt, QStringLiteral("std::runtime_error")}));
  }

  void aSecretResultPrintsNoBytes() {
    QString text;
    // The temporary QDebug is destroyed at the end of this statement, which flushes its text into
    // the string before the comparison.
    QDebug(&text) << SecretResult{SecretStatus::ok, QByteArray("plain-secret"), QStringLiteral("d")};
    // Neither the bytes nor the detail is printed. The trailing space is the one QDebug adds after
    // a streamed item.
    QCOMPARE(text, QStringLiteral("SecretResult(ok) "));
  }

  // ---- the key callbacks ----

  void theDeviceKeyCallbackAnswersByName() {
    auto keys = std::make_shared<ScriptedKeys>();
    const QByteArray k = key(65, '\x04');
    keys->deviceKeyResult = DeviceKeyResult{DeviceKeyStatus::ready, k, std::nullopt};
    schema::DeviceKeyAnswer a = wait(_deviceKey(keys, true));
    QCOMPARE(keys->create, true);
    QCOMPARE(int(a.state), int(schema::DeviceKeyState::Ready));
    QVERIFY(a.public_key && QByteArray(reinterpret_cast<const char*>(a.public_key->data()), 65) == k);
    QVERIFY(!a.detail);

    keys->deviceKeyResult = DeviceKeyResult{DeviceKeyStatus::invalidated, std::nullopt, QStringLiteral("gone")};
    a = wait(_deviceKey(keys, false));
    QCOMPARE(int(a.state), int(schema::DeviceKeyState::Invalidated));
    QCOMPARE(a.detail, std::optional<std::string>("gone"));

    // The scripted result still says invalidated, so the Failed state below can come only from the
    // exception.
    keys->throwRuntime = true;
    a = wait(_deviceKey(keys, false));
    QCOMPARE(int(a.state), int(schema::DeviceKeyState::Failed));
    QVERIFY(!a.public_key);
    QCOMPARE(a.detail, std::optional<std::string>("std::logic_error"));
  }

  void theSignCallbackAnswersByName() {
    auto keys = std::make_shared<ScriptedKeys>();
    keys->signResult = SignResult{SignStatus::signed_, QList<QByteArray>{"s1", "s2"}, std::nullopt};
    schema::SignAnswer a = wait(_sign(keys, schema::SignRequest{schema::SignPurposeKind::Register, {raw("a"), raw("b")}}));
    QCOMPARE(keys->purpose, SignPurpose::registration);
    // The messages arrive as byte arrays in the order of the request.
    QCOMPARE(keys->messages, (QList<QByteArray>{"a", "b"}));
    QCOMPARE(int(a.outcome), int(schema::SignOutcome::Signed));
    QVERIFY((a.signatures == std::vector<schema::Bytes>{raw("s1"), raw("s2")}));

    keys->signResult = SignResult{SignStatus::cancelled, std::nullopt, std::nullopt};
    a = wait(_sign(keys, schema::SignRequest{schema::SignPurposeKind::RotateKeys, {raw("a")}}));
    QCOMPARE(keys->purpose, SignPurpose::rotateKeys);
    QCOMPARE(int(a.outcome), int(schema::SignOutcome::Cancelled));
    // The record holds a plain vector, so a result without signatures becomes an empty one rather
    // than an absent one.
    QVERIFY(a.signatures.empty());
    QVERIFY(!a.detail);

    keys->throwOther = true;
    a = wait(_sign(keys, schema::SignRequest{schema::SignPurposeKind::Register, {}}));
    QCOMPARE(int(a.outcome), int(schema::SignOutcome::Failed));
    QVERIFY(a.signatures.empty());
    // The thrown value is the int 7; the detail names its type and not its value.
    QCOMPARE(a.detail, std::optional<std::string>("int"));
  }

  void theSecretCallbackAnswersByName() {
    auto keys = std::make_shared<ScriptedKeys>();
    keys->secretResult = SecretResult{SecretStatus::ok, QByteArray("wrapped"), std::nullopt};
    // The callback takes a function that starts the call, not the keys, so one callback serves
    // both wrap and unwrap. The lambda holds its own shared pointer to the keys.
    schema::SecretAnswer a = wait(_secret([keys] { return keys->wrap("plain"); }));
    QCOMPARE(int(a.outcome), int(schema::SecretOutcome::Ok));
    QVERIFY(a.bytes == raw("wrapped"));

    keys->secretResult = SecretResult{SecretStatus::unavailable, std::nullopt, QStringLiteral("locked")};
    a = wait(_secret([keys] { return keys->unwrap("w"); }));
    QCOMPARE(int(a.outcome), int(schema::SecretOutcome::Unavailable));
    QVERIFY(!a.bytes);
    QCOMPARE(a.detail, std::optional<std::string>("locked"));

    keys->throwRuntime = true;
    a = wait(_secret([keys] { return keys->unwrap("w"); }));
    QCOMPARE(int(a.outcome), int(schema::SecretOutcome::Failed));
    QCOMPARE(a.detail, std::optional<std::string>("std::logic_error"));

    // A call that throws before it is a task is caught too.
    a = wait(_secret([]() -> QCoro::Task<SecretResult> { throw std::out_of_range("x"); }));
    // The lambda above contains no co_await or co_return, so it is an ordinary function and throws
    // while being called, with no task to carry the exception. The callback therefore has to make
    // the call itself under its exception handling, not just the await.
    QCOMPARE(a.detail, std::optional<std::string>("std::out_of_range"));
  }

  // Over the channel: what the plug-in says reaches the core's record.
  void theCallbacksOverTheChannel() {
    Plugin p;
    auto keys = keysOver(p);
    // The detail "user" is dropped on the way, so the record shows the cancellation without a
    // reason.
    p.answerMap(status("cancelled", QStringLiteral("user")));
    const schema::SignAnswer s = wait(_sign(keys, schema::SignRequest{schema::SignPurposeKind::Register, {raw("m")}}));
    QCOMPARE(int(s.outcome), int(schema::SignOutcome::Cancelled));
    QVERIFY(!s.detail);

    // One byte short of the 65 needed: the client rejects the key, and its detail reaches the
    // record unchanged.
    p.answerMap(with(status("ready"), "publicKey", key(64, '\x04')));
    const schema::DeviceKeyAnswer d = wait(_deviceKey(keys, true));
    QCOMPARE(int(d.state), int(schema::DeviceKeyState::Failed));
    QCOMPARE(d.detail, std::optional<std::string>("the platform returned a malformed public key"));

    // Here the exception is turned into a failed result by the channel client, so the callback
    // sees a normal result; with the scripted keys it had to catch the exception itself.
    p.throws = Plugin::Throw::runtimeError;
    const schema::SecretAnswer w = wait(_secret([keys] { return keys->wrap("v"); }));
    QCOMPARE(int(w.outcome), int(schema::SecretOutcome::Failed));
    QCOMPARE(w.detail, std::optional<std::string>("std::runtime_error"));
  }
};

// Creates a QCoreApplication without a GUI, which gives the waits and timeouts an event loop. The
// moc output is included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(PlatformKeysChannelTest)
#include "platform_keys_channel_test.moc"
