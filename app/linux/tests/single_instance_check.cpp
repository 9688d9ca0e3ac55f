// One instance per user: the hand-over's frame and its limits, what a launch hands over
// from its command line, a later launch handing its URLs to the first over the socket
// (also the real executable), the first taking over a socket file nobody answers on, the
// socket's user-only access, and the lock on the data folder: the real executable beside a
// process holding it never runs as a second app, whether the holder does not answer or the
// link is too long to hand over, and hands its files to the running instance's share
// target.
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QThread>

#include <sys/stat.h>

#include <atomic>
#include <stdexcept>

#include "app/linux/shell.hpp"
#include "app/linux/single_instance.hpp"
#include "app/state/entry_router.hpp"
#include "app/platform/kivo_platform.hpp"
#include "shell_rig.hpp"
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

// The runtime and data folders of one instance, for the real executable's environment.
struct Folders {
  QTemporaryDir root;
  QString runtime = root.filePath(QStringLiteral("runtime"));
  QString dataHome = root.filePath(QStringLiteral("data"));

  Folders() {
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  QString socket() const { return runtime + QStringLiteral("/kivo-instance.sock"); }
  // The folder the app keeps its data in under this data home.
  QString lock() const { return instanceLockPath(dataHome + QStringLiteral("/Kivo")); }

  // A start of the real executable with these folders; offscreen, so that a start that
  // wrongly runs the app does not need a display.
  void start(QProcess& p, const QStringList& arguments) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KIVO_EXECUTABLE), arguments);
  }
};

// Waits for the start to end while the event loop runs (the instance answers on it); false
// when it did not end, and then it is killed.
bool ended(QProcess& p) {
  if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 60000)) {
    p.kill();
    p.waitForFinished();
    return false;
  }
  return p.exitStatus() == QProcess::NormalExit;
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

  void aLaunchHandsOverItsLinksAndFiles() {
    QTemporaryDir here;
    QFile named(here.filePath(QStringLiteral("kivo:a.txt")));  // an existing file that looks like a link
    QVERIFY(named.open(QIODevice::WriteOnly));
    named.close();
    auto fileUrl = [](const QString& path) { return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded); };
    const QString tooLong = QStringLiteral("kivo://i/") + QString(int(kMaxUrlBytes), QLatin1Char('x'));
    const LaunchArguments got = launchArguments(
        {QStringLiteral("kivo://i/abc"), QStringLiteral("--style=x"), QStringLiteral("b c.txt"),
         QStringLiteral("../up/c.txt"), QStringLiteral("/abs/d.txt"), QStringLiteral("kivo:a.txt"),
         QStringLiteral("file:///tmp/e.txt"), tooLong, QStringLiteral("mailto:ada@example.org")},
        here.path());
    QCOMPARE(got.urls,
             (QStringList{QStringLiteral("kivo://i/abc"), fileUrl(here.filePath(QStringLiteral("b c.txt"))),
                          fileUrl(QDir::cleanPath(here.path() + QStringLiteral("/../up/c.txt"))),
                          QStringLiteral("file:///abs/d.txt"), fileUrl(here.filePath(QStringLiteral("kivo:a.txt"))),
                          QStringLiteral("file:///tmp/e.txt"), QStringLiteral("mailto:ada@example.org")}));
    QCOMPARE(got.refused, QStringList{tooLong});
    QStringList many;
    for (quint32 i = 0; i <= kMaxUrls; ++i) many.append(QStringLiteral("kivo://i/%1").arg(i));
    const LaunchArguments capped = launchArguments(many, here.path());
    QCOMPARE(quint32(capped.urls.size()), kMaxUrls);
    QCOMPARE(capped.refused, QStringList{many.last()});
  }

  void theLockIsHeldByOneProcessAtATime() {
    Folders folders;
    InstanceLock held = InstanceLock::take(folders.lock());
    QCOMPARE(held.state(), InstanceLock::State::held);
    // Another open of the file, as another process makes it, finds it taken.
    QCOMPARE(InstanceLock::take(folders.lock()).state(), InstanceLock::State::busy);
    held = InstanceLock::take(folders.lock() + QStringLiteral(".other"));
    QCOMPARE(InstanceLock::take(folders.lock()).state(), InstanceLock::State::held);
    QFile blocker(folders.root.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const InstanceLock failed = InstanceLock::take(folders.root.filePath(QStringLiteral("file/instance.lock")));
    QCOMPARE(failed.state(), InstanceLock::State::failed);
    QVERIFY(!failed.error().isEmpty());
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
    ShellRig instance;
    Shell& first = instance.shell;
    ui::ChannelKivoPlatform& ui = instance.ui;
    const QList<ui::PlatformEntry>& entries = instance.entries;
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

  // The first holds the lock and its socket, but its event loop is stuck: the second start
  // waits for it a while, then ends with a message instead of opening the data folder.
  void aSecondStartEndsWhenTheFirstDoesNotAnswer() {
    Folders folders;
    const InstanceLock lock = InstanceLock::take(folders.lock());
    QCOMPARE(lock.state(), InstanceLock::State::held);
    InstanceServer server;
    QSignalSpy opened(&server, &InstanceServer::opened);
    QVERIFY(server.listen(folders.socket()));
    QProcess second;
    folders.start(second, {QStringLiteral("kivo://i/abc")});
    QVERIFY(second.waitForStarted());
    // No event loop here until it ends: nobody answers the hand-over.
    const bool finished = second.waitForFinished(60000);
    if (!finished) second.kill();
    second.waitForFinished();
    QVERIFY2(finished, "the second start ran as a second app");
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(second.readAllStandardError().contains("another Kivo is running"), "no message");
    QCOMPARE(opened.size(), 0);
  }

  // A link beyond the hand-over's limit is refused by the second start itself; the rest is
  // handed over and the start ends.
  void anOverLongLinkIsRefusedByTheSecondStart() {
    Folders folders;
    const InstanceLock lock = InstanceLock::take(folders.lock());
    InstanceServer server;
    QSignalSpy opened(&server, &InstanceServer::opened);
    QVERIFY(server.listen(folders.socket()));
    QProcess second;
    folders.start(second, {QStringLiteral("kivo://i/") + QString(int(kMaxUrlBytes), QLatin1Char('x')),
                           QStringLiteral("kivo://i/ok")});
    QVERIFY(second.waitForStarted());
    QVERIFY2(ended(second), "the second start ran as a second app");
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.readAllStandardError().contains("Kivo: not opening \"kivo://i/xxx"));
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened[0][0].toStringList(), QStringList{QStringLiteral("kivo://i/ok")});
  }

  // "Open with Kivo" on files: a start with file arguments (relative to its own working
  // folder or absolute) hands them to the running instance, whose UI offers them in its
  // share target; folders and missing files are left out.
  void filesOfASecondStartReachTheRunningShareTarget() {
    ShellRig instance;
    Shell& first = instance.shell;
    ui::PendingShare share;
    QStringList invites;
    ui::EntryRouter router(instance.ui, [&](const QString& link) { invites.append(link); }, share);

    Folders folders;
    const InstanceLock lock = InstanceLock::take(folders.lock());
    InstanceServer server;
    QObject::connect(&server, &InstanceServer::opened, &first, &Shell::openUrls);
    QVERIFY(server.listen(folders.socket()));

    QTemporaryDir shared;
    auto write = [&](const QString& name, const QByteArray& bytes) {
      QFile f(shared.filePath(name));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(bytes);
    };
    write(QStringLiteral("photo one.jpg"), "12345");
    write(QStringLiteral("notes.txt"), "ab");
    QVERIFY(QDir(shared.path()).mkdir(QStringLiteral("folder")));
    QProcess second;
    second.setWorkingDirectory(shared.path());
    folders.start(second, {QStringLiteral("photo one.jpg"), QStringLiteral("folder"), QStringLiteral("missing.txt"),
                           shared.filePath(QStringLiteral("notes.txt")), QStringLiteral("kivo://i/abc")});
    QVERIFY(second.waitForStarted());
    QVERIFY2(ended(second), "the second start ran as a second app");
    QCOMPARE(second.exitCode(), 0);
    QTRY_VERIFY(share.pending());
    QCOMPARE(*share.files(), (QList<ui::PickedFile>{{shared.filePath(QStringLiteral("photo one.jpg")), QStringLiteral("photo one.jpg"), 5},
                                                {shared.filePath(QStringLiteral("notes.txt")), QStringLiteral("notes.txt"), 2}}));
    QCOMPARE(invites, QStringList{QStringLiteral("kivo://i/abc")});
    QVERIFY(first.window().isVisible());
  }
};

QTEST_MAIN(SingleInstanceCheck)
#include "single_instance_check.moc"
