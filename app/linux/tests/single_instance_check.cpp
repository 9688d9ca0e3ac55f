// One instance per user: the hand-over's frame and its limits, a later launch handing its
// URLs to the first over the socket (also the real executable), the first taking over a
// socket file nobody answers on, and the socket's user-only access.
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

#include <atomic>
#include <stdexcept>

#include "app/linux/shell.hpp"
#include "app/linux/single_instance.hpp"
#include "app/platform/kivo_platform.hpp"
#include "fakes.hpp"
#include "kivo-platform-keys/key_store.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo;
using namespace kivo::shell;
using namespace kivo::shell::testing;
using kivo::uitest::wait;

namespace single_instance_check {

// Runs handOver off the UI thread (the server answers on it) and waits for it.
HandOver handOverFromAnotherThread(const QString& path, const QStringList& urls) {
  std::atomic<bool> done{false};
  HandOver result = HandOver::noInstance;
  QThread* t = QThread::create([&] {
    result = handOver(path, urls);
    done = true;
  });
  t->start();
  if (!QTest::qWaitFor([&] { return done.load(); }, 30000)) qFatal("the hand-over did not end");
  t->wait();
  delete t;
  return result;
}

}  // namespace single_instance_check

using namespace single_instance_check;

class SingleInstanceCheck : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theFrameCarriesTheUrlsInOrder() {
    const QStringList urls{QStringLiteral("kivo://i/abc"), QString(), QStringLiteral("https://é.example/i/x")};
    const QByteArray frame = handOverFrame(urls);
    QCOMPARE(readHandOver(frame), std::optional<QStringList>(urls));
    for (qsizetype cut = 0; cut < frame.size(); ++cut) QCOMPARE(readHandOver(frame.left(cut)), std::nullopt);
    QCOMPARE(readHandOver(handOverFrame({})), std::optional<QStringList>(QStringList{}));
  }

  void framesBeyondTheLimitsAreRefused() {
    QByteArray tooMany = handOverFrame({});
    tooMany[3] = char(kMaxUrls + 1);
    tooMany[2] = char((kMaxUrls + 1) >> 8);
    QVERIFY_THROWS_EXCEPTION(std::length_error, readHandOver(tooMany));
    QByteArray tooLong = handOverFrame({QStringLiteral("x")});
    tooLong[5] = char(0x01);  // length 65536 + 1
    tooLong[6] = char(0x00);
    tooLong[7] = char(0x01);
    QVERIFY_THROWS_EXCEPTION(std::length_error, readHandOver(tooLong));
    QVERIFY_THROWS_EXCEPTION(std::length_error, readHandOver(handOverFrame({QStringLiteral("x")}) + "extra"));
  }

  void aLaterLaunchHandsItsUrlsToTheFirst() {
    QTemporaryDir runtime;
    const QString path = runtime.filePath(QStringLiteral("kivo-instance.sock"));
    QCOMPARE(handOverFromAnotherThread(path, {QStringLiteral("kivo://i/x")}), HandOver::noInstance);
    InstanceServer server;
    QSignalSpy opened(&server, &InstanceServer::opened);
    QVERIFY(server.listen(path));
    struct stat st {};
    QCOMPARE(::stat(path.toLocal8Bit().constData(), &st), 0);
    QCOMPARE(st.st_mode & 0077, 0u);

    QCOMPARE(handOverFromAnotherThread(path, {QStringLiteral("kivo://i/a"), QStringLiteral("mailto:b")}),
             HandOver::delivered);
    QTRY_COMPARE(opened.size(), 1);
    QCOMPARE(opened[0][0].toStringList(), (QStringList{QStringLiteral("kivo://i/a"), QStringLiteral("mailto:b")}));

    // A second server on the same path: refused while the first answers.
    InstanceServer second;
    QVERIFY(!second.listen(path));
  }

  void aSocketFileNobodyAnswersOnIsTakenOver() {
    QTemporaryDir runtime;
    const QString path = runtime.filePath(QStringLiteral("kivo-instance.sock"));
    {
      InstanceServer gone;
      QVERIFY(gone.listen(path));
    }
    // A crashed instance leaves its file behind.
    QFile stale(path);
    if (!stale.exists()) {
      QVERIFY(stale.open(QIODevice::WriteOnly));
      stale.close();
    }
    InstanceServer server;
    QVERIFY(server.listen(path));
    QSignalSpy opened(&server, &InstanceServer::opened);
    QCOMPARE(handOverFromAnotherThread(path, {}), HandOver::delivered);
    QTRY_COMPARE(opened.size(), 1);
  }

  void aSecondKivoRaisesTheFirstsWindowAndDeliversItsLink() {
    QTemporaryDir runtime;
    FakeInhibitor inhibitor;
    FakeSleep sleep;
    FakeFiles files;
    FakeFolders folders;
    NoPrompt prompt;
    platform_keys::NoKeyStore store;
    platform_keys::PlatformKeysPlugin keys(store, prompt);
    ShellChannels channels;
    Shell first(channels, ShellServices{inhibitor, sleep, files, folders}, keys);
    ui::ChannelKivoPlatform ui(channels.platform.ui());
    QList<ui::PlatformEntry> entries;
    QObject::connect(&ui, &ui::KivoPlatform::entries, [&](const ui::PlatformEntry& e) { entries.append(e); });
    QCOMPARE(wait(ui.takeEntries()), QList<ui::PlatformEntry>{});

    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    InstanceServer server;
    QObject::connect(&server, &InstanceServer::opened, &first, &Shell::openUrls);
    QVERIFY(server.listen(instanceSocketPath()));
    QVERIFY(!first.window().isVisible());

    QProcess second;
    second.start(QStringLiteral(KIVO_EXECUTABLE), {QStringLiteral("kivo://i/abc")});
    QVERIFY(second.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 30000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QTRY_COMPARE(entries, QList<ui::PlatformEntry>{ui::InviteLinkEntry{QStringLiteral("kivo://i/abc")}});
    QVERIFY(first.window().isVisible());
  }
};

QTEST_MAIN(SingleInstanceCheck)
#include "single_instance_check.moc"
