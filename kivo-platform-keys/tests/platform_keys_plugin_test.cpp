// The platform-keys plug-in's channel: what each method answers, that no answer comes inside
// the call, that key work runs on the worker one job at a time in order, the one-prompt rule
// across unlock and sign, the prompt reason, and the device's facts.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kivo-platform-keys/answers.hpp"
#include "kivo-platform-keys/platform_keys_plugin.hpp"

using namespace kivo::platform_keys;

namespace platform_keys_plugin_test {

// Builds the expected maps. Tests compare whole maps, so a wrong status, a wrong detail or an
// extra key all fail.
QVariantMap answer(const char* s, std::optional<QString> detail = std::nullopt) {
  return status(QString::fromLatin1(s), detail);
}

// A prompt the test ends by hand.
struct FakeAuthenticator final : Authenticator {
  // When set, the answer that says no prompt can be shown; empty means prompting is possible.
  std::optional<QVariantMap> cannot;
  QList<PromptRequest> prompts;
  // The callback of the open prompt. It is empty when none is open, which is what waitForPrompt()
  // goes by.
  PromptDone pending;

  std::optional<QVariantMap> unavailable() override { return cannot; }
  void prompt(const PromptRequest& request, PromptDone done) override {
    prompts.append(request);
    // Only the latest callback is kept; that is enough while the plug-in opens one prompt at a
    // time.
    pending = std::move(done);
  }
  bool biometrics() const override { return false; }

  // Ends the open prompt, later, as a real one does.
  void end(QVariantMap a, bool withContext) {
    // The callback is taken out at once, although it runs later. So a waitForPrompt() after this
    // call waits for the next prompt and does not take the ended one for it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [done = std::exchange(pending, {}), a, withContext] {
          // A null context goes along when withContext is false, even with an unlocked answer, so
          // a test can pair the two wrongly on purpose.
          done(a, withContext ? std::make_shared<AuthContext>() : nullptr);
        },
        Qt::QueuedConnection);
  }
};

// Records each operation, the thread it ran on and whether two ever overlapped.
struct FakeStore final : KeyStore {
  std::mutex mutex;
  QStringList log;
  // How many operations are in progress; more than one at a time breaks the worker's promise.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> onMainThread{false};
  // What signCheck answers; "ok" lets a sign call go on to the prompt, anything else set by a test
  // should stop it.
  QVariantMap check = answer("ok");
  QList<QByteArray> signedMessages;

  QVariantMap record(const QString& what, QVariantMap out) {
    // fetch_add gives the count from before: a lone job sees 0, while one that enters before
    // another has left sees 1 and raises the flag. The flag stays up, so a test can read it once
    // at the end.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // The plug-in lives on the application's main thread here, so a store call on that thread
    // means the worker was bypassed.
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) onMainThread = true;
    // Long enough for a second job to start beside this one if the worker let it.
    QThread::msleep(2);
    {
      std::lock_guard lock(mutex);
      log.append(what);
    }
    inside.fetch_sub(1);
    return out;
  }
  QVariantMap deviceKey(bool create) override {
    // The two forms get different log entries, so a test can tell whether create came through as
    // true.
    return record(create ? QStringLiteral("deviceKey create") : QStringLiteral("deviceKey"), answer("missing"));
  }
  QVariantMap deleteDeviceKey() override { return record(QStringLiteral("delete"), answer("ok")); }
  QVariantMap signCheck() override { return record(QStringLiteral("check"), check); }
  QVariantMap signAll(const QList<QByteArray>& messages, const AuthContext&) override {
    signedMessages = messages;
    QVariantMap out = answer("signed");
    QVariantList sigs;
    // A signature carries its message, so order and content can be checked: "a" and "b" give
    // "sig:a" and "sig:b".
    for (const QByteArray& m : messages) sigs.append(QByteArray("sig:" + m));
    out.insert(QStringLiteral("signatures"), sigs);
    return record(QStringLiteral("signAll"), out);
  }
  QVariantMap wrap(const QByteArray& d) override {
    QVariantMap out = answer("ok");
    out.insert(QStringLiteral("bytes"), QByteArray("w:" + d));
    return record(QStringLiteral("wrap ") + QString::fromLatin1(d), out);
  }
  QVariantMap unwrap(const QByteArray& d) override {
    // A refusal with a detail, to show that the store's answer reaches the UI unchanged.
    return record(QStringLiteral("unwrap ") + QString::fromLatin1(d), answer("invalidated", QStringLiteral("x")));
  }
};

// One call's reply, once it has come.
struct Reply {
  // Shared between this object and the callback, so a Reply can be returned and copied before its
  // answer has come. The optional inside stays empty until then.
  std::shared_ptr<std::optional<PluginReply>> value = std::make_shared<std::optional<PluginReply>>();
  bool arrived() const { return value->has_value(); }
  // Call it only after arrived() is true, and only for a method that exists: std::get throws when
  // the reply is NotImplemented.
  QVariantMap map() const { return std::get<QVariantMap>(**value); }
};

struct Rig {
  // The authenticator and the store stand before the plug-in, so they are destroyed after it; the
  // plug-in holds references to both.
  FakeAuthenticator authenticator;
  FakeStore store;
  QTemporaryDir root;
  // The temporary folder takes the place of the file system's root and the host name is fixed, so
  // the device's facts do not depend on the machine that runs the test.
  PlatformKeysPlugin plugin{store, authenticator, DeviceFacts{root.path(), [] { return QStringLiteral("desk"); }}};

  // Sends a call; checks that nothing answers inside it.
  Reply send(const QString& method, QVariant arguments = QVariantMap{}) {
    Reply r;
    // The callback captures the shared slot and not the local Reply, which has been returned by
    // the time the answer comes.
    plugin.handle(method, arguments, [v = r.value](PluginReply p) {
      if (v->has_value()) qFatal("answered twice");
      *v = std::move(p);
    });
    // No events are processed between the call and this line, so an answer that came through the
    // event loop cannot be here yet.
    if (r.arrived()) qFatal("answered inside the call");
    return r;
  }
  QVariantMap call(const QString& method, QVariant arguments = QVariantMap{}) {
    Reply r = send(method, std::move(arguments));
    // The wait runs the event loop, which delivers the reply. Calls that open a prompt need send()
    // instead: nothing would end the prompt here, and the wait would run out.
    if (!QTest::qWaitFor([&] { return r.arrived(); }, 20000)) qFatal("no answer to %s", qPrintable(method));
    return r.map();
  }
  void waitForPrompt() {
    // A prompt need not be open when send() returns: for sign, the key check on the worker comes
    // first.
    if (!QTest::qWaitFor([&] { return bool(authenticator.pending); }, 20000)) qFatal("no prompt");
  }
};

QVariantMap args(std::initializer_list<std::pair<QString, QVariant>> entries) { return QVariantMap(entries); }

void writeFile(const QString& root, const QString& path, const QByteArray& content) {
  // The path has to be relative, such as etc/os-release: QDir::filePath returns an absolute one as
  // it is, and the file would land outside the test's folder.
  const QString full = QDir(root).filePath(path);
  QDir().mkpath(QFileInfo(full).path());
  QFile f(full);
  if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(full));
  f.write(content);
}

}  // namespace platform_keys_plugin_test

using namespace platform_keys_plugin_test;

class PlatformKeysPluginTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void unknownMethodsAreNotImplemented() {
    Rig rig;
    // The last name differs from a real method only in its first letter, so names must match
    // exactly; the empty name is unknown too.
    for (const char* method : {"openAppSettings", "", "DeviceKey"}) {
      Reply r = rig.send(QString::fromLatin1(method));
      QTRY_VERIFY(r.arrived());
      QVERIFY(std::holds_alternative<NotImplemented>(**r.value));
    }
  }

  void signWithNoMessagesAnswersSignedWithoutPromptOrStore() {
    Rig rig;
    // One element of the wrong type spoils the whole list: it counts as no messages, and "a" is
    // not signed on its own.
    const QVariantList bytesAndText{QByteArray("a"), QStringLiteral("b")};
    // Four forms of "nothing to sign": no list, an empty list, a mixed list, and arguments that
    // are not a map.
    for (const QVariant& arguments : {QVariant(QVariantMap{}), QVariant(args({{QStringLiteral("messages"), QVariantList{}}})),
                                      QVariant(args({{QStringLiteral("messages"), bytesAndText}})),
                                      QVariant(QStringLiteral("not a map"))}) {
      QVariantMap expected = answer("signed");
      expected.insert(QStringLiteral("signatures"), QVariantList{});
      QCOMPARE(rig.call(QStringLiteral("sign"), arguments), expected);
    }
    QVERIFY(rig.authenticator.prompts.isEmpty());
    // An empty log means that not even the key check ran.
    QVERIFY(rig.store.log.isEmpty());
  }

  void wrapWithoutBytesFailsWithNoData() {
    Rig rig;
    for (const char* method : {"wrap", "unwrap"}) {
      // The invalid value stands for leaving the key out; the text and the number are present but
      // of the wrong type. All three must answer alike.
      for (const QVariant& data : {QVariant(), QVariant(QStringLiteral("text")), QVariant(3)}) {
        QVariantMap arguments;
        if (data.isValid()) arguments.insert(QStringLiteral("data"), data);
        QCOMPARE(rig.call(QString::fromLatin1(method), arguments), answer("failed", QStringLiteral("no data")));
      }
    }
    // The arguments are judged before any work is posted, so the store sees none of these calls.
    QVERIFY(rig.store.log.isEmpty());
  }

  void keyWorkRunsOnTheWorkerOneJobAtATimeInOrder() {
    Rig rig;
    QList<Reply> replies;
    // In the third call create is the text "yes". QVariant would convert that to true, but a value
    // of the wrong type counts as missing, so the log below must show a plain "deviceKey" and no
    // key is created.
    QList<std::pair<QString, QVariantMap>> calls{
        {QStringLiteral("deviceKey"), args({{QStringLiteral("create"), true}})},
        {QStringLiteral("wrap"), args({{QStringLiteral("data"), QByteArray("1")}})},
        {QStringLiteral("deviceKey"), args({{QStringLiteral("create"), QStringLiteral("yes")}})},
        {QStringLiteral("unwrap"), args({{QStringLiteral("data"), QByteArray("2")}})},
        {QStringLiteral("deleteDeviceKey"), {}},
        {QStringLiteral("deviceKey"), {}},
    };
    QList<int> order;
    // All six calls are made before the event loop runs again, so jobs pile up behind the first,
    // and a worker that ran them side by side would be caught by the store's overlap flag.
    for (qsizetype i = 0; i < calls.size(); ++i) {
      Reply r;
      rig.plugin.handle(calls[i].first, calls[i].second, [v = r.value, &order, i](PluginReply p) {
        *v = std::move(p);
        order.append(int(i));
      });
      replies.append(r);
    }
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), calls.size(), 20000);
    // Replies come back in the order of the calls, and the log shows that the jobs also ran in
    // that order.
    QCOMPARE(order, (QList<int>{0, 1, 2, 3, 4, 5}));
    QCOMPARE(rig.store.log, (QStringList{QStringLiteral("deviceKey create"), QStringLiteral("wrap 1"),
                                         QStringLiteral("deviceKey"), QStringLiteral("unwrap 2"),
                                         QStringLiteral("delete"), QStringLiteral("deviceKey")}));
    QVERIFY(!rig.store.overlapped);
    QVERIFY(!rig.store.onMainThread);
    QVariantMap wrapped = answer("ok");
    wrapped.insert(QStringLiteral("bytes"), QByteArray("w:1"));
    QCOMPARE(replies[1].map(), wrapped);
    QCOMPARE(replies[3].map(), answer("invalidated", QStringLiteral("x")));
  }

  void unlockAnswersWhatThePromptGives_data() {
    QTest::addColumn<QVariantMap>("given");
    // Whether the prompt hands over an AuthContext along with its answer.
    QTest::addColumn<bool>("context");
    QTest::addColumn<QVariantMap>("expected");
    QTest::newRow("unlocked") << answer("unlocked") << true << answer("unlocked");
    // A cancelled prompt answers with the bare status, whatever detail the authenticator gave;
    // unavailable and failed keep theirs.
    QTest::newRow("cancelled drops its detail") << answer("cancelled", QStringLiteral("PAM error 5")) << false
                                                << answer("cancelled");
    QTest::newRow("unavailable") << answer("unavailable", QStringLiteral("PAM error 9")) << false
                                 << answer("unavailable", QStringLiteral("PAM error 9"));
    QTest::newRow("failed") << answer("failed", QStringLiteral("PAM error 7")) << false
                            << answer("failed", QStringLiteral("PAM error 7"));
    // The status alone is not enough: an unlock without a context is turned into a failure.
    QTest::newRow("unlocked without a context") << answer("unlocked") << false
                                                << answer("failed", QStringLiteral("unlock failed"));
  }
  void unlockAnswersWhatThePromptGives() {
    QFETCH(QVariantMap, given);
    QFETCH(bool, context);
    QFETCH(QVariantMap, expected);
    Rig rig;
    Reply r = rig.send(QStringLiteral("unlock"), args({{QStringLiteral("title"), QStringLiteral("Unlock Kivo")}}));
    rig.waitForPrompt();
    QVERIFY(rig.plugin.promptOpen());
    rig.authenticator.end(given, context);
    QTRY_VERIFY(r.arrived());
    QCOMPARE(r.map(), expected);
    // The prompt must count as closed once its answer has arrived, or the next unlock would be
    // refused.
    QVERIFY(!rig.plugin.promptOpen());
  }

  void aSecondPromptWhileOneIsOpenFails() {
    Rig rig;
    Reply first = rig.send(QStringLiteral("unlock"));
    rig.waitForPrompt();
    const QVariantMap busy = answer("failed", QStringLiteral("another unlock prompt is open"));
    // Both methods are tried against the open prompt, because they share the one-prompt rule.
    QCOMPARE(rig.call(QStringLiteral("unlock")), busy);
    QCOMPARE(rig.call(QStringLiteral("sign"), args({{QStringLiteral("messages"), QVariantList{QByteArray("m")}}})),
             busy);
    // Still one prompt and no answer to the first call: the refused requests neither opened a
    // second prompt nor ended the open one.
    QCOMPARE(rig.authenticator.prompts.size(), 1);
    QVERIFY(!first.arrived());
    rig.authenticator.end(answer("unlocked"), true);
    QTRY_VERIFY(first.arrived());
    QCOMPARE(first.map(), answer("unlocked"));
    // Closed again: the next unlock prompts.
    Reply next = rig.send(QStringLiteral("unlock"));
    rig.waitForPrompt();
    // Two in total: the first and this one. The refused requests left no trace.
    QCOMPARE(rig.authenticator.prompts.size(), 2);
    rig.authenticator.end(answer("cancelled"), false);
    QTRY_VERIFY(next.arrived());
  }

  void noPromptWhereTheSystemCannotAuthenticate() {
    Rig rig;
    rig.authenticator.cannot = answer("unavailable", QStringLiteral("unlock is not available"));
    QCOMPARE(rig.call(QStringLiteral("unlock")), answer("unavailable", QStringLiteral("unlock is not available")));
    QVERIFY(rig.authenticator.prompts.isEmpty());
    // An unlock that is refused up front must not leave the prompt marked as open, which would
    // block later ones.
    QVERIFY(!rig.plugin.promptOpen());
  }

  void thePromptReasonFallsBackToTheTitleThenUnlockKivo_data() {
    QTest::addColumn<QVariantMap>("arguments");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("title");
    const QString t = QStringLiteral("Renew your Kivo keys");
    const QString r = QStringLiteral("renew your Kivo keys");
    QTest::newRow("reason") << args({{QStringLiteral("title"), t}, {QStringLiteral("reason"), r}}) << r << t;
    QTest::newRow("title") << args({{QStringLiteral("title"), t}}) << t << t;
    // A number as reason counts as missing, so the title takes its place, just as in the row
    // before.
    QTest::newRow("reason not a text") << args({{QStringLiteral("title"), t}, {QStringLiteral("reason"), 4}}) << t << t;
    // Only the reason has a default text; a missing title is passed on as an empty string.
    QTest::newRow("neither") << QVariantMap{} << QStringLiteral("unlock Kivo") << QString();
  }
  void thePromptReasonFallsBackToTheTitleThenUnlockKivo() {
    QFETCH(QVariantMap, arguments);
    QFETCH(QString, reason);
    QFETCH(QString, title);
    Rig rig;
    Reply r = rig.send(QStringLiteral("unlock"), arguments);
    rig.waitForPrompt();
    QCOMPARE(rig.authenticator.prompts.front().reason, reason);
    QCOMPARE(rig.authenticator.prompts.front().title, title);
    // The prompt is ended even though its answer does not matter here, so the call is finished
    // before the rig goes away.
    rig.authenticator.end(answer("cancelled"), false);
    QTRY_VERIFY(r.arrived());
  }

  void signChecksTheKeyThenPromptsThenSigns() {
    Rig rig;
    const QVariantMap arguments{{QStringLiteral("messages"), QVariantList{QByteArray("a"), QByteArray("b")}},
                                {QStringLiteral("title"), QStringLiteral("Create your Kivo identity")},
                                {QStringLiteral("reason"), QStringLiteral("create your Kivo identity")}};
    Reply r = rig.send(QStringLiteral("sign"), arguments);
    rig.waitForPrompt();
    // When the prompt opens only the check has run: the owner is not asked to unlock for a key
    // that cannot be used, and nothing is signed before the unlock.
    QCOMPARE(rig.store.log, QStringList{QStringLiteral("check")});
    QCOMPARE(rig.authenticator.prompts.front().reason, QStringLiteral("create your Kivo identity"));
    rig.authenticator.end(answer("unlocked"), true);
    QTRY_VERIFY_WITH_TIMEOUT(r.arrived(), 20000);
    QVariantMap expected = answer("signed");
    expected.insert(QStringLiteral("signatures"), QVariantList{QByteArray("sig:a"), QByteArray("sig:b")});
    QCOMPARE(r.map(), expected);
    QCOMPARE(rig.store.log, (QStringList{QStringLiteral("check"), QStringLiteral("signAll")}));
    // The messages reach the store in one call and in the order given, which is also the order of
    // the signatures above.
    QCOMPARE(rig.store.signedMessages, (QList<QByteArray>{"a", "b"}));
  }

  void signStopsAtAFailedCheckOrAFailedPrompt() {
    const QVariantMap arguments{{QStringLiteral("messages"), QVariantList{QByteArray("a")}}};
    {
      Rig rig;
      // The check's own answer is passed on as it is, detail included, and the owner is never
      // asked.
      rig.store.check = answer("invalidated", QStringLiteral("the key is gone"));
      QCOMPARE(rig.call(QStringLiteral("sign"), arguments), answer("invalidated", QStringLiteral("the key is gone")));
      QVERIFY(rig.authenticator.prompts.isEmpty());
    }
    {
      Rig rig;
      Reply r = rig.send(QStringLiteral("sign"), arguments);
      rig.waitForPrompt();
      rig.authenticator.end(answer("cancelled"), false);
      QTRY_VERIFY(r.arrived());
      QCOMPARE(r.map(), answer("cancelled"));
      // After a cancelled prompt signAll must not have been called.
      QCOMPARE(rig.store.log, QStringList{QStringLiteral("check")});
    }
  }

  void withoutAKeyStoreNothingIsKeptOrSigned() {
    FakeAuthenticator authenticator;
    NoKeyStore store;
    PlatformKeysPlugin plugin(store, authenticator);
    // Capturing the local result by reference works because the lambda waits for the reply before
    // it returns.
    auto call = [&](const char* method, QVariantMap arguments) {
      std::optional<PluginReply> out;
      plugin.handle(QString::fromLatin1(method), arguments, [&](PluginReply p) { out = std::move(p); });
      if (!QTest::qWaitFor([&] { return out.has_value(); }, 20000)) qFatal("no answer");
      return std::get<QVariantMap>(*out);
    };
    const QVariantMap none = answer("failed", QStringLiteral("no key store"));
    // With nothing stored, asking for the key answers missing and deleting succeeds; the calls
    // that would have to make or use a key answer "no key store".
    QCOMPARE(call("deviceKey", {}), answer("missing"));
    QCOMPARE(call("deviceKey", args({{QStringLiteral("create"), true}})), none);
    QCOMPARE(call("deleteDeviceKey", {}), answer("ok"));
    QCOMPARE(call("sign", args({{QStringLiteral("messages"), QVariantList{QByteArray("m")}}})), none);
    QCOMPARE(call("wrap", args({{QStringLiteral("data"), QByteArray("s")}})), none);
    QCOMPARE(call("unwrap", args({{QStringLiteral("data"), QByteArray("s")}})), none);
    // The sign call above failed at its key check, so no prompt was opened for it.
    QVERIFY(authenticator.prompts.isEmpty());
  }

  void deviceInfoDescribesTheMachine() {
    Rig rig;
    // This file and the next end in a newline, which must not show up in stableId or model.
    writeFile(rig.root.path(), QStringLiteral("etc/machine-id"), "0123456789abcdef0123456789abcdef\n");
    writeFile(rig.root.path(), QStringLiteral("sys/class/dmi/id/product_name"), "ThinkPad X1 Carbon\n");
    writeFile(rig.root.path(), QStringLiteral("etc/os-release"),
              "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    const QVariantMap expected{{QStringLiteral("status"), QStringLiteral("ok")},
                               {QStringLiteral("name"), QStringLiteral("desk")},
                               {QStringLiteral("biometrics"), false},
                               {QStringLiteral("platform"), QStringLiteral("linux")},
                               {QStringLiteral("stableId"), QStringLiteral("0123456789abcdef0123456789abcdef")},
                               {QStringLiteral("model"), QStringLiteral("ThinkPad X1 Carbon")},
                               {QStringLiteral("osVersion"), QStringLiteral("Debian GNU/Linux 12")}};
    QCOMPARE(rig.call(QStringLiteral("deviceInfo")), expected);
    // biometricKind has a meaning only with biometrics, so the key is left out when there are
    // none.
    QVERIFY(!rig.call(QStringLiteral("deviceInfo")).contains(QStringLiteral("biometricKind")));
  }

  void deviceFactsFallBack_data() {
    QTest::addColumn<QString>("osRelease");
    QTest::addColumn<QString>("libOsRelease");
    QTest::addColumn<QString>("expected");
    // Without VERSION_ID the name stands alone, with no trailing space.
    QTest::newRow("name alone") << "NAME=Arch Linux\n" << "" << "Arch Linux";
    // Without NAME the pretty name is used; single quotes are taken off like double ones.
    QTest::newRow("pretty name") << "PRETTY_NAME='Some OS'\n" << "" << "Some OS";
    // In the file the value reads "A \"B\"" with backslashes: the outer quotes go, the escaped
    // ones stay. The version has no quotes and is taken as it is.
    QTest::newRow("escapes") << "NAME=\"A \\\"B\\\"\"\nVERSION_ID=1.2\n" << "" << "A \"B\" 1.2";
    // The copy under usr/lib is read when the one under etc does not exist.
    QTest::newRow("usr/lib") << "" << "NAME=Fedora Linux\nVERSION_ID=40\n" << "Fedora Linux 40";
    QTest::newRow("nothing") << "" << "" << "Linux";
  }
  void deviceFactsFallBack() {
    QFETCH(QString, osRelease);
    QFETCH(QString, libOsRelease);
    QFETCH(QString, expected);
    QTemporaryDir root;
    // An empty column means that the file is not written at all, so these rows test a missing file
    // and not an empty one.
    if (!osRelease.isEmpty()) writeFile(root.path(), QStringLiteral("etc/os-release"), osRelease.toUtf8());
    if (!libOsRelease.isEmpty()) writeFile(root.path(), QStringLiteral("usr/lib/os-release"), libOsRelease.toUtf8());
    // A host name of blanks only counts as none, and name() falls back to "Linux".
    DeviceFacts facts{root.path(), [] { return QStringLiteral("  "); }};
    QCOMPARE(facts.osVersion(), expected);
    QCOMPARE(facts.name(), QStringLiteral("Linux"));
    // Facts with no source file come back as empty strings; there is no fallback text for them.
    QCOMPARE(facts.stableId(), QString());
    QCOMPARE(facts.model(), QString());
  }

  void pamCodesBecomeAnswers_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QVariantMap>("expected");
    // The codes fall into three groups: 0 unlocks; 8, 9 and 10 say that this account cannot be
    // checked and become unavailable; 7 and 11 are refusals and become failed. The detail keeps
    // the number.
    QTest::newRow("success") << 0 << answer("unlocked");
    QTest::newRow("refused") << 7 << answer("failed", QStringLiteral("PAM error 7"));
    QTest::newRow("no credentials") << 8 << answer("unavailable", QStringLiteral("PAM error 8"));
    QTest::newRow("no auth info") << 9 << answer("unavailable", QStringLiteral("PAM error 9"));
    QTest::newRow("unknown user") << 10 << answer("unavailable", QStringLiteral("PAM error 10"));
    QTest::newRow("too many tries") << 11 << answer("failed", QStringLiteral("PAM error 11"));
  }
  void pamCodesBecomeAnswers() {
    QFETCH(int, code);
    QFETCH(QVariantMap, expected);
    QCOMPARE(pamAnswer(code), expected);
  }
};

// No display is needed, since the authenticator is a fake without windows. The core application it
// builds still provides the event loop that the queued replies depend on.
QTEST_GUILESS_MAIN(PlatformKeysPluginTest)
#include "platform_keys_plugin_test.moc"
