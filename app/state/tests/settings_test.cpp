// Settings and the save folder: defaults and what the store keeps across starts, the stored
// folder and when it counts, choosing a folder, the folder a start resolves, and the
// compression setting reaching each boot's engine.
#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <QCoroTask>

#include <deque>
#include <memory>

#include "app/boot/app_context.hpp"
#include "app/boot/compression_setting.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/state/settings.hpp"
#include "fake_shell.hpp"
#include "testing/qt/fake_engine.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::ui::fakes::FakeEngine;
using kivo::uitest::FakeShell;
using kivo::uitest::TempPrefs;
using kivo::uitest::wait;

// QTest's addColumn and QFETCH move values through QVariant, so the optional folder column used
// below needs this declared metatype.
Q_DECLARE_METATYPE(std::optional<kivo::ui::ChosenFolder>)

namespace settings_test {

// A QVariant holding nullptr is valid but null, which is different from the invalid QVariant()
// that the stored-folder rows use for an absent key.
QVariant null() { return QVariant::fromValue(nullptr); }

// The engine is taken by value, so the coroutine holds its own reference whatever happens to the
// caller's pointer. Each start reports the same folder, /save.
QCoro::Task<StartedEngine> startWith(std::shared_ptr<EngineBackend> engine) {
  co_return StartedEngine{std::move(engine), QStringLiteral("/save")};
}

// Boots with the engines in order.
EngineStarter starterOf(std::deque<std::shared_ptr<FakeEngine>>& engines) {
  // The deque is captured by reference, so it must outlive the starter and anything that keeps the
  // starter. Each call takes one engine off the front without checking for an empty deque, so a
  // test must supply one engine for each boot, a retry included.
  return [&engines] {
    auto e = engines.front();
    engines.pop_front();
    return startWith(std::move(e));
  };
}

// The fake records calls as texts such as "setCompression false". Filtering keeps their order and
// their arguments, so the comparisons below can check both without depending on other recorded
// calls.
QStringList compressionCalls(const FakeEngine& e) { return e.calls.filter(QStringLiteral("setCompression")); }

}  // namespace settings_test

using namespace settings_test;

// Qt Test runs each private slot as a test of its own, and a slot with a _data twin once for each
// row. The tests build their own TempPrefs, so nothing stored by one is seen by another.
class SettingsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void settingsDefaultToTrueAndSurviveAStart() {
    TempPrefs p;
    {
      SettingsNotifier settings(p.prefs);
      // With nothing stored, both values are true. The second member is the compression setting,
      // as the {true, false} after setCompress(false) shows.
      QCOMPARE(settings.settings(), (KivoSettings{true, true}));
      QSignalSpy changed(&settings, &SettingsNotifier::changed);
      settings.setCompress(false);
      // The state first, the write after it.
      QCOMPARE(settings.settings(), (KivoSettings{true, false}));
      QCOMPARE(changed.size(), 1);
      // Setting the value already held is no change, so the signal count stays at one.
      settings.setCompress(false);
      QCOMPARE(changed.size(), 1);
    }
    // The inner block has ended the first notifier, so this looks at what reached the file and not
    // at anything the notifier held.
    QVERIFY(p.fileText().contains("kivo.compress=false"));
    p.reopen();
    // The default for compression is true, so a false here can only have come from the store.
    SettingsNotifier later(p.prefs);
    QCOMPARE(later.settings(), (KivoSettings{true, false}));

    // Two quick changes are written in call order.
    later.setUseMobileData(false);
    // If the two writes landed in the wrong order, the store would end with false and the
    // comparison after the reopen would fail.
    later.setUseMobileData(true);
    later.setCompress(true);
    p.reopen();
    QCOMPARE(SettingsNotifier(p.prefs).settings(), (KivoSettings{true, true}));
  }

  // Each row but the last misses one condition and must give no folder: the text is cut off, is a
  // list and not an object, lacks the bookmark, or has a member that is not a string. The last row
  // has a comma and a space in its path and equals signs in its bookmark, which must come back
  // unchanged.
  void storedSaveFolderNeedsAPathAndABookmark_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<std::optional<ChosenFolder>>("folder");
    QTest::newRow("absent") << QVariant() << std::optional<ChosenFolder>();
    QTest::newRow("not JSON") << QVariant(QStringLiteral("{\"p\":")) << std::optional<ChosenFolder>();
    QTest::newRow("a list") << QVariant(QStringLiteral("[\"/a\",\"b\"]")) << std::optional<ChosenFolder>();
    QTest::newRow("no bookmark") << QVariant(QStringLiteral("{\"p\":\"/a\"}")) << std::optional<ChosenFolder>();
    QTest::newRow("bookmark not a text") << QVariant(QStringLiteral("{\"p\":\"/a\",\"b\":1}"))
                                         << std::optional<ChosenFolder>();
    QTest::newRow("path not a text") << QVariant(QStringLiteral("{\"p\":null,\"b\":\"x\"}"))
                                     << std::optional<ChosenFolder>();
    QTest::newRow("both") << QVariant(QStringLiteral("{\"p\":\"/a, b\",\"b\":\"x==\"}"))
                          << std::optional(ChosenFolder{QStringLiteral("/a, b"), QStringLiteral("x==")});
  }
  void storedSaveFolderNeedsAPathAndABookmark() {
    QFETCH(QVariant, stored);
    QFETCH(std::optional<ChosenFolder>, folder);
    TempPrefs p;
    // The "absent" row carries an invalid QVariant, so nothing is written and the key is really
    // missing.
    if (stored.isValid()) writePreference(*p.prefs, kSaveFolderKey, stored);
    p.reopen();
    QCOMPARE(storedSaveFolder(*p.prefs), folder);
  }

  // The You screen shows the new path at once; the engine saves into its folder until the
  // next start, which resolves the new one.
  void choosingStoresTheFolderForTheNextStart() {
    TempPrefs p;
    QTemporaryDir folders;
    const QString chosen = folders.filePath(QStringLiteral("chosen"));
    // The folder has to exist on disk, because resolveMacSaveDir passes over a bookmark that leads
    // to a missing folder, as the "folder gone" row below shows.
    QVERIFY(QDir().mkpath(chosen));
    FakeShell shell;
    shell.reply(QStringLiteral("chooseFolder"),
                QVariantMap{{QStringLiteral("path"), chosen}, {QStringLiteral("bookmark"), QStringLiteral("bm")}});
    // The handler gives the folder only for the bookmark "bm". The resolve after the reopen
    // therefore succeeds only if the bookmark that was stored is the one sent to the shell.
    shell.on(QStringLiteral("resolveBookmark"), [&](const QVariant& a) {
      return ChannelReply(a.toMap().value(QStringLiteral("bookmark")) == QStringLiteral("bm") ? QVariant(chosen)
                                                                                              : null());
    });
    auto engine = std::make_shared<FakeEngine>();
    engine->scriptSnapshot(fakes::snapshotOf(1));
    // This scope stands for the running engine. Its folder, /old, differs from the chosen one, so
    // a choice that leaked into the current run would show.
    EngineScope scope(StartedEngine{engine, QStringLiteral("/old")}, nullptr);

    ChosenSaveFolder folder(p.prefs, shell.platform());
    QCOMPARE(folder.path(), std::nullopt);
    QSignalSpy changed(&folder, &ChosenSaveFolder::changed);
    QCOMPARE(wait(folder.choose()), true);
    QCOMPARE(folder.path(), chosen);
    QCOMPARE(changed.size(), 1);
    // The placeholder has no quotes around it because json_text::of supplies the path as JSON
    // text, quotes included.
    QCOMPARE(p.text(kSaveFolderKey), QStringLiteral("{\"p\":%1,\"b\":\"bm\"}").arg(json_text::of(chosen)));
    QCOMPARE(scope.saveDir(), QStringLiteral("/old"));
    QVERIFY(engine->calls.isEmpty());

    p.reopen();
    // The path now comes from the stored entry by way of the shell's bookmark answer, not from the
    // ChosenSaveFolder above.
    QCOMPARE(wait(resolveMacSaveDir(p.prefs, shell.platform())), chosen);
    // A new run starts with nothing chosen.
    QCOMPARE(ChosenSaveFolder(p.prefs, shell.platform()).path(), std::nullopt);

    // A cancelled panel changes nothing.
    shell.reply(QStringLiteral("chooseFolder"), null());
    // A null reply makes choose() give false. Both the path in memory and the stored entry must
    // still be those of the earlier choice.
    QCOMPARE(wait(folder.choose()), false);
    QCOMPARE(folder.path(), chosen);
    QCOMPARE(storedSaveFolder(*p.prefs), (ChosenFolder{chosen, QStringLiteral("bm")}));
  }

  // The asked column fixes which shell methods are called and in what order. For "bookmark gone",
  // resolveBookmark answers null, then downloadsDir answers /dl, and the result is /dl/Kivo. A
  // folder that does resolve must end the search before downloadsDir is asked.
  void aStartResolvesTheStoredFolderElseDownloads_data() {
    QTest::addColumn<QString>("stored");    // "" for none
    QTest::addColumn<QString>("resolves");  // "dir": an existing folder, "gone": a missing one, "" nothing
    QTest::addColumn<QVariant>("downloads");
    QTest::addColumn<QString>("expected");  // "dir", a path, or "" for none
    QTest::addColumn<QStringList>("asked");
    const QString both = QStringLiteral("{\"p\":\"/x\",\"b\":\"bm\"}");
    const QStringList resolveThenDownloads{QStringLiteral("resolveBookmark"), QStringLiteral("downloadsDir")};
    QTest::newRow("stored folder") << both << "dir" << QVariant(QStringLiteral("/dl")) << "dir"
                                   << QStringList{QStringLiteral("resolveBookmark")};
    QTest::newRow("bookmark gone") << both << "" << QVariant(QStringLiteral("/dl")) << "/dl/Kivo"
                                   << resolveThenDownloads;
    QTest::newRow("folder gone") << both << "gone" << QVariant(QStringLiteral("/dl")) << "/dl/Kivo"
                                 << resolveThenDownloads;
    QTest::newRow("nothing resolves") << both << "" << null() << "" << resolveThenDownloads;
    // The shell would resolve a bookmark here, but an entry without one does not count as stored,
    // so resolveBookmark is never asked.
    QTest::newRow("no bookmark stored") << "{\"p\":\"/x\"}"
                                        << "dir" << QVariant(QStringLiteral("/dl")) << "/dl/Kivo"
                                        << QStringList{QStringLiteral("downloadsDir")};
    // An empty downloads path counts as no answer: the result is nothing, not /Kivo.
    QTest::newRow("empty downloads") << ""
                                     << "" << QVariant(QString()) << "" << QStringList{QStringLiteral("downloadsDir")};
  }
  void aStartResolvesTheStoredFolderElseDownloads() {
    QFETCH(QString, stored);
    QFETCH(QString, resolves);
    QFETCH(QVariant, downloads);
    QFETCH(QString, expected);
    QFETCH(QStringList, asked);
    TempPrefs p;
    QTemporaryDir folders;
    const QString dir = folders.path();
    if (!stored.isEmpty()) writePreference(*p.prefs, kSaveFolderKey, stored);
    FakeShell shell;
    // The "gone" path lies inside the temporary folder but is never created, so the bookmark
    // resolves to a folder that does not exist.
    shell.reply(QStringLiteral("resolveBookmark"), resolves == QLatin1String("dir") ? QVariant(dir)
                                                   : resolves == QLatin1String("gone")
                                                       ? QVariant(dir + QStringLiteral("/gone"))
                                                       : null());
    shell.reply(QStringLiteral("downloadsDir"), downloads);

    const auto got = wait(resolveMacSaveDir(p.prefs, shell.platform()));
    if (expected.isEmpty()) {
      QCOMPARE(got, std::nullopt);
    } else {
      // The temporary folder's path is known only at run time, so the rows write "dir" and it is
      // replaced here.
      QCOMPARE(got, expected == QLatin1String("dir") ? dir : expected);
    }
    QCOMPARE(shell.methods(), asked);
    // The stored entry stays whatever the shell makes of it.
    QCOMPARE(p.text(kSaveFolderKey), stored);
  }

  // After the first snapshot of every boot, and on each change, the core is told.
  void compressionReachesTheEngineOfEveryBoot() {
    TempPrefs p;
    // The stored false differs from the default, so the first engine can only be told false if the
    // stored value is used.
    writePreference(*p.prefs, kCompressKey, false);
    SettingsNotifier settings(p.prefs);
    auto first = std::make_shared<FakeEngine>();
    auto second = std::make_shared<FakeEngine>();
    // One engine serves boot() and the other retry().
    std::deque<std::shared_ptr<FakeEngine>> engines{first, second};
    AppContext context(starterOf(engines));
    CompressionSetting compression(context, settings);

    context.boot();
    QTRY_VERIFY(context.scope() != nullptr);
    // No snapshot is scripted, so the request stays open. That leaves a time when the scope exists
    // but is not ready, in which the engine must not be told anything.
    QCOMPARE(first->waitingSnapshots(), 1);
    settings.setCompress(false);
    QVERIFY(compressionCalls(*first).isEmpty());
    first->answerSnapshot(fakes::snapshotOf(1));
    QVERIFY(context.scope()->ready());
    QCOMPARE(compressionCalls(*first), QStringList{QStringLiteral("setCompression false")});
    settings.setCompress(true);
    settings.setCompress(true);  // no change: nothing sent
    settings.setCompress(false);
    // The first entry comes from the snapshot and the other two from real changes; the repeated
    // true adds none.
    QCOMPARE(compressionCalls(*first),
             (QStringList{QStringLiteral("setCompression false"), QStringLiteral("setCompression true"),
                          QStringLiteral("setCompression false")}));

    // A retried boot's engine is told once its first snapshot is in; the old one no more.
    context.retry();
    QTRY_VERIFY(context.scope() != nullptr);
    settings.setCompress(true);
    // The change to true comes while the second engine still waits for its snapshot, so it is held
    // back. Once the snapshot is in, the engine gets the value as it is then, in a single call.
    QVERIFY(compressionCalls(*second).isEmpty());
    second->answerSnapshot(fakes::snapshotOf(1));
    QCOMPARE(compressionCalls(*second), QStringList{QStringLiteral("setCompression true")});
    QCOMPARE(compressionCalls(*first).size(), 3);

    // A refused call is written and the next change still goes.
    second->failNext = EngineError(EngineErrorCode::engineNotRunning, QStringLiteral("the engine is not running"));
    // The expected message has to be announced before the call that writes it, and the test fails
    // if it does not appear.
    QTest::ignoreMessage(QtWarningMsg, "Kivo: setting compression failed (kivo::ui::EngineError)");
    settings.setCompress(false);
    settings.setCompress(true);
    // The fake lists the refused false as well, so the list shows that the failure did not stop
    // the true after it.
    QCOMPARE(compressionCalls(*second),
             (QStringList{QStringLiteral("setCompression true"), QStringLiteral("setCompression false"),
                          QStringLiteral("setCompression true")}));
  }

  // A scope that was already ready when it came is told at once.
  void aReadyScopeIsToldAtOnce() {
    TempPrefs p;
    SettingsNotifier settings(p.prefs);
    auto engine = std::make_shared<FakeEngine>();
    // The scripted snapshot lets the scope become ready without an answerSnapshot call.
    engine->scriptSnapshot(fakes::snapshotOf(1));
    std::deque<std::shared_ptr<FakeEngine>> engines{engine};
    AppContext context(starterOf(engines));
    context.boot();
    QTRY_VERIFY(context.scope() != nullptr && context.scope()->ready());
    // The scope is ready before this object exists, so waiting for it to become ready would tell
    // the engine nothing. The next line checks without running the event loop, so the call must be
    // made during construction.
    CompressionSetting compression(context, settings);
    QCOMPARE(compressionCalls(*engine), QStringList{QStringLiteral("setCompression true")});
  }
};

// No window is needed, but the waits above need an event loop, which the core application of this
// macro provides.
QTEST_GUILESS_MAIN(SettingsTest)
#include "settings_test.moc"
