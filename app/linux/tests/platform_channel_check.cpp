// The shell's ends of the three channels, driven through the UI's own clients: entries
// before and after the UI takes them, setBackground's menu, title and inhibitor, wake and
// Pause all, the downloads folder, bookmarks, the folder chooser, reveal, and the
// platform-keys plug-in as the UI's unlocker and key client see it.
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include "app/platform/platform_keys_channel.hpp"
#include "app/linux/bookmarks.hpp"
#include "app/linux/file_actions_channel.hpp"
#include "app/linux/keys_channel.hpp"
#include "app/linux/platform_channel.hpp"
#include "app/lock/unlocker.hpp"
#include "app/platform/device_info.hpp"
#include "app/platform/file_actions.hpp"
#include "app/platform/kivo_platform.hpp"
#include "fakes.hpp"
#include "kivo-platform-keys/answers.hpp"
#include "kivo-platform-keys/key_store.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo;
using namespace kivo::shell;
using namespace kivo::shell::testing;
using kivo::uitest::wait;

namespace platform_channel_check {

// Both ends of one in-process channel: shell is the real PlatformChannel over fake services, and
// ui is the client the app uses. The member order matters: shell and ui are built from the
// channel, the menu and the fakes above them, and because members are destroyed in reverse, they
// also go before what they refer to. A test acts on one end and reads the effect on the other.
struct Rig {
  ui::LocalChannel channel{QStringLiteral("kivo/platform")};
  StatusMenu menu;
  FakeInhibitor inhibitor;
  FakeSleep sleep;
  FakeFolders folders;
  std::optional<QString> downloads = QStringLiteral("/home/ada/Downloads");
  // The lambda reads downloads at each call, so a test can change the field after the rig is built
  // and the next lookup sees it.
  PlatformChannel shell{channel.shell(), menu, PlatformServices{inhibitor, sleep, folders, [this] { return downloads; }}};
  ui::ChannelKivoPlatform ui{channel.ui()};
  QList<ui::PlatformEntry> entries;
  QList<ui::PlatformCommand> commands;

  // The lambdas capture this, so a Rig has to stay where it was built. From here on, whatever the
  // client signals is kept in arrival order.
  Rig() {
    QObject::connect(&ui, &ui::KivoPlatform::entries, [this](const ui::PlatformEntry& e) { entries.append(e); });
    QObject::connect(&ui, &ui::KivoPlatform::commands, [this](ui::PlatformCommand c) { commands.append(c); });
  }
  // Bypasses the typed client, so a test can send malformed arguments and see the raw reply.
  // std::get throws when the reply is an error or "not implemented", so a call that returns has
  // also succeeded.
  QVariant call(const QString& method, QVariant arguments = {}) {
    return std::get<QVariant>(wait(channel.ui().invokeMethod(method, std::move(arguments))));
  }
  // Waits for the reply, so the menu and the inhibitor can be checked right after it.
  void background(QVariantMap status) { wait(ui.setBackground(std::move(status))); }
};

// The map form in which the shell delivers an invite; inviteEntry gives the value the UI's client
// should decode from it.
QVariantMap invite(const char* link) {
  return {{QStringLiteral("type"), QStringLiteral("invite")}, {QStringLiteral("link"), QString::fromLatin1(link)}};
}
ui::PlatformEntry inviteEntry(const char* link) { return ui::InviteLinkEntry{QString::fromLatin1(link)}; }

// Without labels the label keys are still sent, as empty strings, which is a different case from a
// missing key or a value of the wrong type. The menu title is read as UTF-8 because one test has a
// "·" in it.
QVariantMap status(bool active, const char* menuTitle, bool labels) {
  QVariantMap m{{QStringLiteral("active"), active},
                {QStringLiteral("title"), QString()},
                {QStringLiteral("text"), QString()},
                {QStringLiteral("progress"), QVariant()},
                {QStringLiteral("menuTitle"), QString::fromUtf8(menuTitle)},
                {QStringLiteral("channelName"), labels ? QStringLiteral("Transfers") : QString()},
                {QStringLiteral("pauseAllLabel"), labels ? QStringLiteral("Pause everything") : QString()},
                {QStringLiteral("openLabel"), labels ? QStringLiteral("Show Kivo") : QString()},
                {QStringLiteral("quitLabel"), labels ? QStringLiteral("Quit Kivo") : QString()}};
  return m;
}

}  // namespace platform_channel_check

using namespace platform_channel_check;

// The class has no fields, so nothing carries over from one test to the next. Replies are awaited
// with wait; signals and callbacks that may need the event loop are polled with QTRY macros.
class PlatformChannelCheck : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void entriesQueueUntilTakenThenGoOutOneByOne() {
    Rig rig;
    rig.shell.deliver(invite("kivo://i/one"));
    rig.shell.deliver(invite("https://example.org/i/two"));
    // Nothing may be signalled before the UI has asked: these entries have to come out of
    // takeEntries, in the order they were delivered.
    QVERIFY(rig.entries.isEmpty());
    QCOMPARE(wait(rig.ui.takeEntries()), (QList<ui::PlatformEntry>{inviteEntry("kivo://i/one"),
                                                                    inviteEntry("https://example.org/i/two")}));
    // The first take emptied the queue, so no entry is handed over twice.
    QCOMPARE(wait(rig.ui.takeEntries()), QList<ui::PlatformEntry>{});
    rig.shell.deliver(invite("kivo://i/three"));
    QTRY_COMPARE(rig.entries, QList<ui::PlatformEntry>{inviteEntry("kivo://i/three")});
    // Once the UI has taken entries, a new one goes out as a signal and is not queued as well;
    // otherwise a later take would repeat it.
    QVERIFY(rig.shell.pending().isEmpty());
  }

  // Uses the raw call to tell an empty list from null. Taking nothing still marks the UI as ready.
  void nothingQueuedTakesAnEmptyList() {
    Rig rig;
    QCOMPARE(rig.call(QStringLiteral("takeEntries")), QVariant(QVariantList{}));
    QVERIFY(rig.shell.uiReady());
  }

  void anActiveStatusHoldsOneInhibitorAndEnablesPauseAll() {
    Rig rig;
    QVERIFY(!rig.menu.enabled(StatusMenu::Item::pauseAll));
    rig.background(status(true, "2 active", true));
    QCOMPARE(rig.inhibitor.holds, 1);
    QCOMPARE(rig.inhibitor.reason, QStringLiteral("Kivo is sending or receiving files"));
    QVERIFY(rig.menu.enabled(StatusMenu::Item::pauseAll));
    QCOMPARE(rig.menu.statusTitle(), QStringLiteral("2 active"));
    QCOMPARE(rig.menu.title(StatusMenu::Item::open), QStringLiteral("Show Kivo"));
    QCOMPARE(rig.menu.title(StatusMenu::Item::pauseAll), QStringLiteral("Pause everything"));
    QCOMPARE(rig.menu.title(StatusMenu::Item::quit), QStringLiteral("Quit Kivo"));

    // A second active status changes the title but must not hold again: holds stays at 1, so a
    // single release is enough to end it.
    rig.background(status(true, "1 active · 2 MB/s", true));
    QCOMPARE(rig.inhibitor.holds, 1);
    QCOMPARE(rig.menu.statusTitle(), QStringLiteral("1 active · 2 MB/s"));

    // The idle status: labels empty, titles kept.
    rig.background(status(false, "", false));
    QCOMPARE(rig.inhibitor.releases, 1);
    QVERIFY(!rig.inhibitor.on);
    QVERIFY(!rig.menu.enabled(StatusMenu::Item::pauseAll));
    QCOMPARE(rig.menu.statusTitle(), QString());
    // An empty label leaves the earlier title in place, whereas the empty menu title above does
    // clear the status line.
    QCOMPARE(rig.menu.title(StatusMenu::Item::open), QStringLiteral("Show Kivo"));
    QCOMPARE(rig.menu.title(StatusMenu::Item::quit), QStringLiteral("Quit Kivo"));
    // Only the change from active to idle releases, so repeating the idle status leaves the count
    // at 1.
    rig.background(status(false, "", false));
    QCOMPARE(rig.inhibitor.releases, 1);
  }

  void backgroundValuesOfTheWrongTypeCountAsMissing() {
    Rig rig;
    QVariantMap s = status(true, "3 waiting", false);
    // QVariant would convert the string "true" to a true bool and 7 to the text "7", so this fails
    // if the shell converts values instead of checking their type.
    s.insert(QStringLiteral("active"), QStringLiteral("true"));
    s.insert(QStringLiteral("openLabel"), 7);
    rig.background(s);
    QVERIFY(!rig.inhibitor.on);
    QVERIFY(!rig.menu.enabled(StatusMenu::Item::pauseAll));
    // "3 waiting" was a valid string, but the status does not count as active, so its title is not
    // shown.
    QCOMPARE(rig.menu.statusTitle(), QString());
    // No valid label has arrived yet, so the menu still has its built-in title.
    QCOMPARE(rig.menu.title(StatusMenu::Item::open), QStringLiteral("Open Kivo"));
    // Active without a menu title: an empty status title.
    rig.background(status(true, "", false));
    QVERIFY(rig.inhibitor.on);
    QCOMPARE(rig.menu.statusTitle(), QString());
    // An argument that is not a map is answered with null, not an error, and acts as an idle
    // status: the inhibitor held since the previous call is let go.
    QCOMPARE(rig.call(QStringLiteral("setBackground"), QStringLiteral("not a map")), QVariant());
    QVERIFY(!rig.inhibitor.on);
  }

  // Two wakes give two commands; they are not merged. The UI has not called takeEntries here, so
  // commands, unlike entries, do not wait for it.
  void wakeAndPauseAllBecomeCommands() {
    Rig rig;
    rig.sleep.wake();
    rig.sleep.wake();
    QTRY_COMPARE(rig.commands.size(), 2);
    rig.shell.sendCommand(QStringLiteral("pauseAll"));
    QTRY_COMPARE(rig.commands, (QList<ui::PlatformCommand>{ui::PlatformCommand::wake, ui::PlatformCommand::wake,
                                                           ui::PlatformCommand::pauseAll}));
  }

  void downloadsDirIsTheLookupsOrNull() {
    Rig rig;
    QCOMPARE(wait(rig.ui.downloadsDir()), std::optional<QString>(QStringLiteral("/home/ada/Downloads")));
    // The second answer differs only because the lookup runs again for each request; a cached
    // folder would fail here.
    rig.downloads.reset();
    QCOMPARE(wait(rig.ui.downloadsDir()), std::nullopt);
  }

  void theXdgDownloadFolderIsTheUsers() {
    QTemporaryDir config;
    QFile dirs(config.filePath(QStringLiteral("user-dirs.dirs")));
    QVERIFY(dirs.open(QIODevice::WriteOnly));
    // $HOME is written literally, as in a real user-dirs.dirs, so the lookup has to expand it:
    // with the home folder /home/ada the result is /home/ada/Incoming.
    dirs.write("XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    dirs.close();
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    // The result is kept and compared only after the variable is set back, because a failing
    // QCOMPARE returns from the test at once and would skip that step.
    const auto dir = xdgDownloadsDir();
    qputenv("XDG_CONFIG_HOME", old);
    QCOMPARE(dir, std::optional<QString>(QDir::homePath() + QStringLiteral("/Incoming")));
  }

  void bookmarksResolveWhileTheirPathExists() {
    Rig rig;
    QTemporaryDir dir;
    // The space and the é show that the path goes through the bookmark as UTF-8.
    const QString path = dir.filePath(QStringLiteral("photo é.jpg"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const auto bookmark = wait(rig.ui.bookmark(path));
    QVERIFY(bookmark);
    // A bookmark is the base64 of the four bytes KVB1 followed by the path, so it carries the path
    // itself and needs no table in the shell.
    QCOMPARE(QByteArray::fromBase64(bookmark->toLatin1()), QByteArray("KVB1") + path.toUtf8());
    QCOMPARE(wait(rig.ui.resolveBookmark(*bookmark)), std::optional<QString>(path));
    // Resolving does not use a bookmark up.
    QCOMPARE(wait(rig.ui.resolveBookmark(*bookmark)), std::optional<QString>(path));
    QVERIFY(QFile::remove(path));
    // The same text now gives null, because the path's existence is checked at each resolve.
    QCOMPARE(wait(rig.ui.resolveBookmark(*bookmark)), std::nullopt);

    // This decodes cleanly and holds a path, so only the wrong prefix can make it fail. The loop
    // also tries empty text, text that is not base64, and the prefix with no path after it.
    const QString notBookmark = QString::fromLatin1(QByteArray("XXXX/tmp").toBase64());
    for (const QString& text : {QString(), QStringLiteral("%%%not base64"), notBookmark,
                                QString::fromLatin1(QByteArray("KVB1").toBase64())}) {
      QCOMPARE(wait(rig.ui.resolveBookmark(text)), std::nullopt);
    }
    QCOMPARE(wait(rig.ui.bookmark(QString())), std::nullopt);
    // The file was removed above, and a path that does not exist gets no bookmark.
    QCOMPARE(wait(rig.ui.bookmark(path)), std::nullopt);
    QCOMPARE(rig.call(QStringLiteral("bookmark"), QVariantMap{{QStringLiteral("path"), 4}}), QVariant());
  }

  // The reply to chooseFolder stays open until the chooser calls back. The fake keeps that
  // callback in pending, so the test decides when and how often it is answered.
  void chooseFolderAnswersOnceWhenTheChooserCloses() {
    Rig rig;
    QTemporaryDir dir;
    QWidget window;
    rig.shell.setWindow(&window);

    auto chosen = rig.ui.chooseFolder();
    QTRY_COMPARE(rig.folders.shown, 1);
    QCOMPARE(rig.folders.parent, nullptr);  // the window is hidden: on its own
    QVERIFY(!chosen.isReady());
    // A copy of the callback, so that the same request can be answered twice.
    auto done = rig.folders.pending;
    done(dir.path());
    done(QStringLiteral("/again"));  // a second answer is dropped
    const auto folder = wait(std::move(chosen));
    QVERIFY(folder);
    QCOMPARE(folder->path, dir.path());
    // Checks the bookmark with the shell's own function, without going through the channel.
    QCOMPARE(resolveBookmark(folder->bookmark), std::optional<QString>(dir.path()));

    window.show();
    // The chooser gets the window as its parent only while the window is visible, so it has to be
    // on screen before the next request.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto cancelled = rig.ui.chooseFolder();
    QTRY_COMPARE(rig.folders.shown, 2);
    QCOMPARE(rig.folders.parent, &window);
    rig.folders.pending(std::nullopt);
    QCOMPARE(wait(std::move(cancelled)), std::nullopt);

    // A folder that is gone by then cannot be bookmarked: null.
    auto gone = rig.ui.chooseFolder();
    QTRY_COMPARE(rig.folders.shown, 3);
    rig.folders.pending(dir.filePath(QStringLiteral("missing")));
    QCOMPARE(wait(std::move(gone)), std::nullopt);
  }

  void otherMethodsAreNotImplemented() {
    Rig rig;
    // "TakeEntries" differs from a served method only in its first letter, so it shows that names
    // are matched by case.
    for (const char* method : {"pickFiles", "pickMedia", "cancelPick", "shareFile", "openFile", "publishDownload",
                               "pruneCopies", "pushToken", "freeSpace", "TakeEntries"}) {
      const ui::ChannelReply r = wait(rig.channel.ui().invokeMethod(QString::fromLatin1(method), QVariantMap{}));
      QVERIFY2(std::holds_alternative<ui::ChannelNotImplemented>(r), method);
    }
  }

  void revealShowsTheFileOrAnswersBadArguments() {
    ui::LocalChannel channel{QStringLiteral("kivo/file_actions")};
    FakeFiles files;
    FileActionsChannel shell(channel.shell(), files);
    // Only there because PlatformFileActions also takes a platform client; reveal itself goes over
    // the file actions channel.
    Rig platform;
    ui::PlatformFileActions actions(true, platform.ui, channel.ui());
    wait(actions.reveal(QStringLiteral("/home/ada/Kivo/a.txt")));
    QCOMPARE(files.revealed, QStringList{QStringLiteral("/home/ada/Kivo/a.txt")});
    // The client turns the channel's error into an exception, which wait rethrows. QFAIL is
    // reached only if no exception came.
    try {
      wait(actions.reveal(QString()));
      QFAIL("an empty path was revealed");
    } catch (const ui::RevealFailed& e) {
      QCOMPARE(e.code(), QStringLiteral("bad_arguments"));
      QCOMPARE(e.message(), QStringLiteral("path missing"));
    }
    // The raw channel is needed for these: the typed client takes a QString, so it cannot leave
    // the path out or send a number.
    for (const QVariant& arguments : {QVariant(), QVariant(QVariantMap{{QStringLiteral("path"), 3}})}) {
      const ui::ChannelReply r = wait(channel.ui().invokeMethod(QStringLiteral("reveal"), arguments));
      QCOMPARE(std::get<ui::ChannelPlatformError>(r),
               (ui::ChannelPlatformError{QStringLiteral("bad_arguments"), QStringLiteral("path missing"), {}}));
    }
    QVERIFY(std::holds_alternative<ui::ChannelNotImplemented>(wait(channel.ui().invokeMethod(QStringLiteral("open")))));
    // Still the one path from the first call, so none of the refused requests reached the file
    // manager.
    QCOMPARE(files.revealed.size(), 1);
  }

  void theKeysChannelServesThePlugIn() {
    ui::LocalChannel channel{QString(ui::kPlatformKeysChannel)};
    // The UI and the plug-in each have their own constant for this name, and they have to be equal
    // for the two to meet.
    QCOMPARE(channel.ui().name(), QString(platform_keys::kChannelName));
    NoPrompt prompt;
    platform_keys::NoKeyStore store;
    platform_keys::PlatformKeysPlugin plugin(store, prompt);
    KeysChannel shell(channel.shell(), plugin);

    // Unknown methods reach the UI as "not implemented": its client reads "no native key plugin".
    const ui::NativeAnswer unknown = wait(ui::callNative(channel.ui(), QStringLiteral("openAppSettings"), {}));
    QCOMPARE(unknown.status, QStringLiteral("failed"));
    QCOMPARE(unknown.detail, std::optional<QString>(QStringLiteral("no native key plugin")));

    ui::DeviceInfoSource info(channel.ui());
    const ui::DeviceInfo facts = wait(info.info());
    QCOMPARE(facts.platform, QStringLiteral("linux"));
    QCOMPARE(facts.biometricKind, ui::BiometricKind::unknown);
    // The name depends on the machine, so it is only required not to be empty.
    QVERIFY(!facts.name.isEmpty());

    ui::ChannelPlatformKeys keys(channel.ui(), {QStringLiteral("Create your Kivo identity"), QStringLiteral("create your Kivo identity")},
                                 {QStringLiteral("Renew your Kivo keys"), QStringLiteral("renew your Kivo keys")});
    QCOMPARE(wait(keys.sign(ui::SignPurpose::registration, {})).status, ui::SignStatus::signed_);
    QCOMPARE(wait(keys.deviceKey(false)).status, ui::DeviceKeyStatus::missing);

    ui::ChannelUnlocker unlocker(channel.ui(), {QStringLiteral("Unlock Kivo"), QStringLiteral("unlock Kivo")});
    // Not awaited yet: NoPrompt only stores the callback, so this unlock stays open while the
    // second one is tried.
    auto first = unlocker.unlock();
    QTRY_VERIFY(bool(prompt.pending));
    QCOMPARE(wait(unlocker.unlock()), ui::UnlockOutcome::failed);  // another prompt is open
    // Answers the first prompt, with a null context since nothing was unlocked. Its outcome is
    // cancelled, so the refused second attempt did not replace or end it.
    prompt.pending(platform_keys::status(QStringLiteral("cancelled")), nullptr);
    QCOMPARE(wait(std::move(first)), ui::UnlockOutcome::cancelled);
  }
};

// The tests use a QWidget, so the application object made here has to be one that supports
// widgets.
QTEST_MAIN(PlatformChannelCheck)
#include "platform_channel_check.moc"
