// The shell as a whole, offscreen: the window's size and its close without a tray, quitting
// through the UI's shutdown once while the channels still answer, opened URLs, the status
// menu's actions, and which URL texts become invite entries.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <QCoroTask>
#include <QCoroTimer>

#include "app/linux/folder_dialog.hpp"
#include "app/linux/main_window.hpp"
#include "app/linux/shell.hpp"
#include "app/linux/url_entries.hpp"
#include "app/platform/kivo_platform.hpp"
#include "shell_rig.hpp"
#include "kivo-platform-keys/answers.hpp"
#include "kivo-platform-keys/key_store.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo;
using namespace kivo::shell;
using namespace kivo::shell::testing;
using kivo::uitest::wait;

namespace shell_check {

using Rig = ShellRig;

// std::get throws std::bad_variant_access on an entry of another kind, so a files entry in the
// list fails the calling test instead of being skipped.
QStringList links(const QList<ui::PlatformEntry>& entries) {
  QStringList out;
  for (const auto& e : entries) out.append(std::get<ui::InviteLinkEntry>(e).link);
  return out;
}

}  // namespace shell_check

using namespace shell_check;

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one it is named after. The tests share no members; each builds the rig, window or dialog it
// needs, so they can run alone or in a different order.
class ShellCheck : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theWindowStartsAt1180By780AndNeverGetsSmallerThan1000By680() {
    Rig rig;
    MainWindow& w = rig.shell.window();
    QCOMPARE(w.size(), kWindowSize);
    QCOMPARE(w.minimumSize(), kWindowMinimum);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // QWidget clamps a resize to its minimum size, so asking for 600 by 400 must leave the window
    // at the minimum.
    w.resize(600, 400);
    QCOMPARE(w.size(), kWindowMinimum);
  }

  void centringAWindowInAnArea_data() {
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QPoint>("corner");
    // Half of the free space goes on each side: (1920 - 1180) / 2 = 370 and (1080 - 780) / 2 =
    // 150.
    QTest::newRow("inside") << QSize(1180, 780) << QRect(0, 0, 1920, 1080) << QPoint(370, 150);
    // The area's own origin is added: 1920 + (2560 - 1180) / 2 = 2610 and 32 + (1408 - 780) / 2 =
    // 346.
    QTest::newRow("offset area") << QSize(1180, 780) << QRect(1920, 32, 2560, 1408) << QPoint(2610, 346);
    // Plain centring would give -190 and -90 here. The expected corner is the area's own, so the
    // window's top left stays on the screen.
    QTest::newRow("larger than the area") << QSize(1180, 780) << QRect(0, 0, 800, 600) << QPoint(0, 0);
  }
  void centringAWindowInAnArea() {
    QFETCH(QSize, frame);
    QFETCH(QRect, area);
    QFETCH(QPoint, corner);
    QCOMPARE(centredIn(frame, area), corner);
  }

  void closingWithoutATrayQuitsThroughTheUisShutdownOnce() {
    Rig rig;
    // Precondition for the rest: with a tray shown, a close hides the window instead of quitting.
    QVERIFY(!rig.shell.trayShown());
    int shutdowns = 0;
    QString answeredDuringShutdown;
    // The coroutine refers to this test's locals, so the test has to wait for rig.exits before
    // they go out of scope.
    rig.shell.setShutdown([&]() -> QCoro::Task<void> {
      ++shutdowns;
      // The channels still answer while the UI shuts down (the core's key calls).
      const ui::ChannelReply r =
          co_await rig.channels.keys.ui().invokeMethod(QStringLiteral("deviceInfo"), QVariantMap{});
      answeredDuringShutdown = std::get<QVariant>(r).toMap().value(QStringLiteral("status")).toString();
      // Suspending here keeps the shutdown unfinished after close() returns, so the visibility
      // check and the repeated quits below fall in the middle of it.
      co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    });
    MainWindow& w = rig.shell.window();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.close();
    QVERIFY(w.isVisible());  // stays until the UI has shut down
    // Two more requests, by other routes, while the first is still pending. They must join it:
    // shutdowns and rig.exits both end at 1.
    rig.shell.quit();
    rig.shell.menu().activate(StatusMenu::Item::quit);
    QTRY_COMPARE(rig.exits, 1);
    QCOMPARE(shutdowns, 1);
    QCOMPARE(answeredDuringShutdown, QStringLiteral("ok"));
    QVERIFY(!w.isVisible());
    // One more pass of the event loop, so that a second exit still queued would be counted.
    QTest::qWait(0);
    QCOMPARE(rig.exits, 1);
  }

  void aFailingShutdownStillEndsTheProcess() {
    Rig rig;
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception then travels in the task and surfaces where the task is awaited, not at the call.
    rig.shell.setShutdown([]() -> QCoro::Task<void> {
      throw std::runtime_error("engine gone");
      co_return;
    });
    // Has to be registered before the quit. The test also fails if this exact warning never comes.
    QTest::ignoreMessage(QtWarningMsg, "Kivo: the UI's shutdown failed: engine gone");
    rig.shell.menu().activate(StatusMenu::Item::quit);
    QTRY_COMPARE(rig.exits, 1);
  }

  void closingWhileATrayShowsHidesTheWindow() {
    MainWindow w;
    int quits = 0;
    QObject::connect(&w, &MainWindow::quitRequested, [&] { ++quits; });
    // The predicate plays the tray's part, so this needs no shell: true means that a close only
    // hides the window.
    w.setKeepOnClose([] { return true; });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(w.close());
    QVERIFY(!w.isVisible());
    QCOMPARE(quits, 0);
    w.raiseToFront();
    QVERIFY(w.isVisible());
  }

  void openedUrlsBecomeEntriesAndRaiseTheWindow() {
    Rig rig;
    MainWindow& w = rig.shell.window();
    QVERIFY(!w.isVisible());
    rig.shell.openUrls({QStringLiteral("kivo://i/abc"), QStringLiteral("mailto:ada@example.org"),
                        QStringLiteral("https://anything.example/x?y#z")});
    QVERIFY(w.isVisible());
    // Entries that arrive before the UI first takes them are held for this call; later ones come
    // through the signal that fills rig.entries. The mailto URL yields no entry, and the https
    // link keeps its query and fragment.
    QCOMPARE(links(wait(rig.ui.takeEntries())),
             (QStringList{QStringLiteral("kivo://i/abc"), QStringLiteral("https://anything.example/x?y#z")}));
    // Hidden again so that the next check proves a raise by the second call, even though that call
    // brings no invite.
    w.hide();
    // Neither path may exist on the test machine: a files entry would reach rig.entries and make
    // links() throw.
    rig.shell.openUrls({QStringLiteral("file:///home/ada/a.txt"), QStringLiteral("/home/ada/b.txt")});
    QVERIFY(w.isVisible());
    rig.shell.openUrls({QStringLiteral("kivo://i/later")});
    QTRY_COMPARE(links(rig.entries), QStringList{QStringLiteral("kivo://i/later")});
  }

  void openedFilesBecomeOneFilesEntryAfterTheInvites() {
    Rig rig;
    QTemporaryDir dir;
    // The blank in the name checks the decoding: the URL carries it as %20, while the entry must
    // hold the real path.
    QFile a(dir.filePath(QStringLiteral("a b.txt")));
    QVERIFY(a.open(QIODevice::WriteOnly));
    a.write("abc");
    a.close();
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    auto url = [&](const char* name) { return QUrl::fromLocalFile(dir.filePath(QString::fromLatin1(name))).toString(QUrl::FullyEncoded); };
    // The folder and the missing file are left out, and the same file given again as a plain path
    // adds no second item. The invite is fourth here yet comes first in the result.
    rig.shell.openUrls({url("a b.txt"), url("folder"), url("missing"), QStringLiteral("kivo://i/abc"), dir.filePath(QStringLiteral("a b.txt"))});
    QCOMPARE(wait(rig.ui.takeEntries()),
             (QList<ui::PlatformEntry>{ui::InviteLinkEntry{QStringLiteral("kivo://i/abc")},
                                       ui::SharedFilesEntry{{{dir.filePath(QStringLiteral("a b.txt")), QStringLiteral("a b.txt"), 3}}}}));
  }

  void theStatusMenuOpensPausesAndQuits() {
    Rig rig;
    StatusMenu& menu = rig.shell.menu();
    QCOMPARE(menu.rowCount(), 4);
    menu.activate(StatusMenu::Item::pauseAll);  // disabled while idle
    menu.activate(StatusMenu::Item::open);
    QVERIFY(rig.shell.window().isVisible());
    // Reporting active work enables the pause item. The single command expected below also shows
    // that the earlier activation, made while idle, sent nothing.
    wait(rig.ui.setBackground({{QStringLiteral("active"), true}, {QStringLiteral("menuTitle"), QStringLiteral("1 active")}}));
    menu.activate(StatusMenu::Item::pauseAll);
    QTRY_COMPARE(rig.commands, QList<ui::PlatformCommand>{ui::PlatformCommand::pauseAll});
    QCOMPARE(rig.exits, 0);
    menu.activate(StatusMenu::Item::quit);
    QTRY_COMPARE(rig.exits, 1);
  }

  void theFolderDialogAnswersOnceWhicheverWayItEnds() {
    FolderDialog chooser;
    QTemporaryDir dir;
    // A list rather than one value, so that a second answer for the same dialog would show as an
    // extra element.
    QList<std::optional<QString>> answers;
    auto record = [&](std::optional<QString> path) { answers.append(std::move(path)); };

    chooser.choose(nullptr, record);
    // QPointer turns null when the dialog is deleted, which is how the test sees that an ended
    // dialog does not linger.
    QPointer<QFileDialog> d = chooser.dialog();
    QVERIFY(d && d->isVisible());
    QCOMPARE(d->windowModality(), Qt::ApplicationModal);
    QCOMPARE(d->fileMode(), QFileDialog::Directory);
    d->setDirectory(dir.path());
    d->selectFile(dir.path());
    // accept() is protected in QFileDialog but public in QDialog; the call through the base is
    // virtual and still reaches the override.
    static_cast<QDialog*>(d.data())->accept();  // QFileDialog::accept, as the Choose button does
    QTRY_VERIFY(!d);
    QCOMPARE(answers, QList<std::optional<QString>>{dir.path()});

    QWidget window;
    window.show();
    chooser.choose(&window, record);
    d = chooser.dialog();
    // Over a visible window the dialog blocks that window only; without a parent it was modal to
    // the application.
    QCOMPARE(d->windowModality(), Qt::WindowModal);
    d->reject();
    QTRY_VERIFY(!d);
    QCOMPARE(answers.size(), 2);
    // Cancelling answers with nullopt, which the caller can tell apart from a path.
    QCOMPARE(answers[1], std::nullopt);
  }

  // The UI's chooser: the files accepted in the dialog, in order; nothing when cancelled.
  void theFilesChooserGivesTheChosenFilesOrNone() {
    FilesDialog dialogs;
    QWidget window;
    QTemporaryDir dir;
    QStringList made;
    for (const char* name : {"a.txt", "b.txt"}) {
      QFile f(dir.filePath(QString::fromLatin1(name)));
      QVERIFY(f.open(QIODevice::WriteOnly));
      made.append(f.fileName());
    }
    const ui::FileChooser choose = filesChooser(dialogs, window);

    // The dialog is already open when this call returns; the task completes only once the dialog
    // ends.
    auto picked = choose();
    QPointer<QFileDialog> d = dialogs.dialog();
    QVERIFY(d && d->isVisible());
    QCOMPARE(d->fileMode(), QFileDialog::ExistingFiles);
    QCOMPARE(d->windowModality(), Qt::ApplicationModal);  // the window is hidden
    d->setDirectory(dir.path());
    // Quoted names separated by a blank are how QFileDialog's name field takes several files.
    d->selectFile(QStringLiteral("\"a.txt\" \"b.txt\""));
    static_cast<QDialog*>(d.data())->accept();
    QCOMPARE(kivo::uitest::wait(std::move(picked)), made);
    QTRY_VERIFY(!d);

    // Over the shown window; once it ends, the window's content has the focus again.
    QWidget* content = new QWidget(&window);
    content->setFocusPolicy(Qt::StrongFocus);
    // Focus given to the window goes on to its content, which is where it has to return.
    window.setFocusProxy(content);
    window.show();
    // A widget has the keyboard focus only in the active window, so the focus checks need this
    // first.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto cancelled = choose();
    d = dialogs.dialog();
    QCOMPARE(d->windowModality(), Qt::WindowModal);
    // Shows that the dialog really took the focus; otherwise the last check could pass without
    // anything being restored.
    QTRY_VERIFY(!content->hasFocus());
    d->reject();
    QCOMPARE(kivo::uitest::wait(std::move(cancelled)), QStringList{});
    QTRY_VERIFY(content->hasFocus());
  }

  void whichUrlsAreInvites_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("invite");
    QTest::newRow("kivo") << "kivo://i/abc" << true;
    QTest::newRow("kivo with a query") << "kivo://i/abc?x=1#f" << true;
    QTest::newRow("any https") << "https://example.org/anything" << true;
    QTest::newRow("http") << "http://example.org/i/abc" << false;
    // The scheme is matched on the text as given. QUrl would turn it to lower case and hide the
    // difference.
    QTest::newRow("upper-case scheme") << "KIVO://i/abc" << false;
    QTest::newRow("mail") << "mailto:ada@example.org" << false;
    QTest::newRow("file") << "file:///tmp/a" << false;
    // The path contains kivo: but does not start with it.
    QTest::newRow("path") << "/tmp/kivo:x" << false;
    QTest::newRow("no scheme") << "i/abc" << false;
    QTest::newRow("empty") << "" << false;
  }
  void whichUrlsAreInvites() {
    QFETCH(QString, url);
    QFETCH(bool, invite);
    const auto entry = inviteEntryOf(url);
    QCOMPARE(entry.has_value(), invite);
    if (entry) {
      // The link must be the input text unchanged, so the row with a query and a fragment keeps
      // both.
      QCOMPARE(*entry, (QVariantMap{{QStringLiteral("type"), QStringLiteral("invite")}, {QStringLiteral("link"), url}}));
    }
  }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(ShellCheck)
#include "shell_check.moc"
