// The set-up, status and you screens over real cores, the in-process account server and
// software keys, each screen loaded in a rig of its own: Continue signs once and the new
// account waits for approval (Check again keeps it waiting) until the server approves; a
// taken name is recovered through the recovery screen; a reset leaves no device key, and
// one whose key deletion failed is told by the set-up screen that follows; and the code
// sheet's QR code, read back by zbarimg, lets another device connect, which the sheet then
// marks as this user's device.
#include <QProcess>
#include <QQuickItem>
#include <QStandardPaths>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

#include "app/components/overlays/kivo_overlays.hpp"
#include "app/components/overlays/toast_host.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/screens/setup/setup_services.hpp"
#include "app/state/recovery.hpp"
#include "app/state/shell_state.hpp"
#include "testing/qt/core_rig/ui_core_rig.hpp"
#include "testing/ui_rig/ui_rig.hpp"

// Drives one QML frame per device through a ScreenRig and compares what it shows with the engine's
// identity and the server's state. The frame derives its body from the identity, while the tests
// set its `you`, `recovering` and `recovery` properties by hand, standing in for the root. Screens
// ties rig, services and frame together: start() must succeed before type(), tap() or toast() have
// a frame to work on. Engine and server work ends asynchronously, so steps that depend on it poll
// with a timeout before the next assertion reads the result.
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_NavigationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_BubblesPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_PeoplePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_SetupPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;

namespace setup_e2e {

// The screen the identity calls for, as the root picks it, with the toasts on top.
constexpr auto kFrame = R"(
import QtQuick
import QtQuick.Controls
import Kivo.Navigation
import Kivo.Overlays
import Kivo.Setup
import Kivo.Theme

Rectangle {
    id: frame
    required property SetupServices services
    required property ShellNotifier shell
    property bool you: false
    readonly property var identity: frame.services.scope.identity
    // IdentityKind registered is 1; AccountStatus unknown 0 and approved 2 may use the app.
    readonly property string body: frame.you ? "you"
        : identity.kind === 1 ? (identity.accountStatus === 0 || identity.accountStatus === 2 ? "shell" : "account")
        : frame.recovering ? "recovery" : "setUp"
    property bool recovering: false
    property var recovery: null
    color: KivoTheme.pageBackground

    StackView { id: nav; anchors.fill: parent; initialItem: Item {} }
    Loader {
        anchors.fill: parent
        sourceComponent: frame.body === "setUp" ? setUp : frame.body === "account" ? account
                       : frame.body === "recovery" ? recovery : frame.body === "you" ? you : shell
    }
    Component { id: setUp; SetUpScreen { services: frame.services } }
    Component {
        id: account
        AccountStatusScreen { services: frame.services; status: frame.identity.accountStatus; username: frame.services.username }
    }
    Component { id: recovery; RecoveryStatusScreen { services: frame.services; pendingRecovery: frame.recovery } }
    Component { id: you; YouScreen { services: frame.services; scope: frame.services.scope } }
    Component { id: shell; Item { objectName: "appShell" } }
    ToastLayer { anchors.fill: parent; z: 10 }
    Connections {
        target: frame.services
        function onToast(text) { KivoOverlays.showKivoToast(text) }
    }
    Component.onCompleted: Navigation.install(nav, null, frame.shell, frame.services.scope, null)
}
)";

// One device's screens over its real engine.
struct Screens {
  explicit Screens(std::shared_ptr<NativeEngine> engine) : rig(std::make_unique<ScreenRig>(engine)) {}
  // The frame's bindings read `services` and `shell`, which are destroyed before `rig`. Deleting
  // the root first ends those bindings while both objects still exist. The root is null when
  // start() was not called or the load failed.
  ~Screens() {
    if (rig && rig->root()) delete rig->root();
  }

  bool start() {
    if (!rig->start(60000)) return false;
    // Device info, settings, save folder and lifecycle stay null, so compress reads true, there is
    // no folder panel and no check runs on resume. The recovery poll keeps its default interval.
    SetupServices::Parts parts;
    parts.scope = rig->scope();
    parts.recoveryNotice = rig->app().recoveryNotice();
    // The services' now() follows the rig's clock, not the system's.
    parts.clock = rig->clock.clock();
    services = std::make_unique<SetupServices>(parts);
    // Both are required properties of the frame, so they have to be there when it is created;
    // setting them afterwards would be too late.
    return rig->load(QString::fromLatin1(kFrame), {1180, 780},
                     {{QStringLiteral("services"), QVariant::fromValue(services.get())},
                      {QStringLiteral("shell"), QVariant::fromValue(&shell)}}) != nullptr;
  }

  // Sends the text to whatever has keyboard focus, so the field's inner controller item is focused
  // first. A failed QVERIFY leaves only this helper: the test is marked failed, but its caller
  // runs on.
  void type(const QString& text) {
    auto* field = rig->byObjectName(QStringLiteral("usernameField"));
    QVERIFY(field);
    field->property("controller").value<QQuickItem*>()->forceActiveFocus();
    rig->type(text);
  }
  // Clicks the item once it stands still inside the window (a sheet slides and resizes).
  bool tap(const QString& name) {
    // No real centre is expected here, so the first look never counts as still. With centres at y
    // 700, 640, 610 and 610, the click comes on the fourth look.
    QPointF last(-1, -1);
    return ScreenRig::waitFor(
        [&] {
          auto* item = rig->byObjectName(name);
          if (!item) item = rig->byAccessibleName(name);
          // Also waits out layout problems. Such a look leaves `last` untouched, so stillness is
          // judged against the last good look.
          if (!item || !item->isVisible() || !rig->layoutProblems().isEmpty()) return false;
          const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
          const bool still = at == last;
          last = at;
          if (!still) {
            // Runs the event loop so that an animation can move on. Two looks without a pause
            // could fall in the same frame and take a sliding item for a still one.
            QTest::qWait(50);
            return false;
          }
          // A click that reports false is tried again until the time is up.
          return rig->click(item);
        },
        30000);
  }
  QString toast() { return KivoOverlays::of(&rig->qml())->toasts()->text(); }
  const Identity& identity() const { return rig->scope()->identity(); }

  // Declared first so that it is destroyed last: the services hold the scope and the recovery
  // notice taken from it, and both must outlive them.
  std::unique_ptr<ScreenRig> rig;
  ShellNotifier shell;
  std::unique_ptr<SetupServices> services;
};

// Dereferences the parse result unchecked, so it is only for literals that are valid usernames.
kivo::Username user(const char* name) { return *kivo::Username::parse(name); }

// The visible dialog button named so (the last one, above the screen's own).
QQuickItem* dialogButton(ScreenRig& rig, const QString& name) {
  // Stays null while no such button is visible, which lets QTRY_VERIFY poll until the dialog is
  // open.
  QQuickItem* found = nullptr;
  for (auto* item : rig.items()) {
    if (ScreenRig::accessibleName(item) == name && item->isVisible()) found = item;
  }
  return found;
}

}  // namespace setup_e2e

using namespace setup_e2e;

// Each test makes its own CoreRig, so accounts and keys do not carry over. The CoreRig is declared
// before the Screens, so the screens go first at the end of a test.
class SetupE2e : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void continueWaitsForApproval() {
    CoreRig cores;
    auto keys = std::make_shared<SoftwareKeys>();
    Screens blue(cores.start(cores.config(QStringLiteral("blue")), keys));
    QVERIFY(blue.start());
    QCOMPARE(blue.identity().kind, IdentityKind::unregistered);
    // Typed in mixed case on purpose: the identity must come back with the normalised "blue_fox".
    blue.type(QStringLiteral("Blue_Fox"));
    QVERIFY(blue.tap(QStringLiteral("continueButton")));
    QTRY_VERIFY_WITH_TIMEOUT(blue.identity().kind == IdentityKind::registered, 60000);
    QCOMPARE(keys->calls(SoftwareKeys::Sign), 1);
    QCOMPARE(blue.identity().username, std::optional<QString>(QStringLiteral("blue_fox")));
    QTRY_VERIFY(blue.rig->byObjectName(QStringLiteral("appShell")));

    // Approval required: the account status screen waits until the server approves and
    // Check again is pressed.
    cores.accounts.set_status(user("blue_fox"), kivo::api::AccountStatus::Pending);
    // Nothing is pressed between the server's change and this wait, so the new status has to reach
    // the identity without the user.
    QTRY_VERIFY_WITH_TIMEOUT(blue.identity().accountStatus == AccountStatus::pending, 60000);
    QTRY_VERIFY(blue.rig->byObjectName(QStringLiteral("AccountStatusScreen")));
    QCOMPARE(blue.rig->byObjectName(QStringLiteral("statusTitle"))->property("text").toString(),
             QStringLiteral("Waiting for approval"));
    // Check again while still pending changes nothing and shows nothing.
    QVERIFY(blue.tap(QStringLiteral("checkAgain")));
    // The button is disabled while a check runs. Waiting for it to be actionable again keeps the
    // assertions below from looking in mid-check.
    QTRY_VERIFY(blue.rig->byObjectName(QStringLiteral("checkAgain"))->property("actionable").toBool());
    QVERIFY(blue.rig->byObjectName(QStringLiteral("AccountStatusScreen")));
    QCOMPARE(blue.toast(), QString());
    // The server approves (its event stream tells the core at once; Check again asks too).
    cores.accounts.set_status(user("blue_fox"), kivo::api::AccountStatus::Approved);
    // The event stream may already have replaced the screen, so the button can be gone or hidden.
    // The click's result is dropped because either route may bring the approval.
    if (auto* again = blue.rig->byObjectName(QStringLiteral("checkAgain")); again && again->isVisible()) {
      (void)blue.rig->click(again);
    }
    QTRY_VERIFY_WITH_TIMEOUT(blue.identity().canUseApp(), 60000);
    QTRY_VERIFY(blue.rig->byObjectName(QStringLiteral("appShell")));
    QCOMPARE(blue.toast(), QString());
  }

  void aTakenNameIsRecovered() {
    CoreRig cores;
    // This first device holds the name, which is why Continue on the second one finds it taken.
    cores.device(QStringLiteral("anna"));
    auto keys = std::make_shared<SoftwareKeys>();
    Screens second(cores.start(cores.config(QStringLiteral("second")), keys));
    QVERIFY(second.start());
    second.type(QStringLiteral("anna"));
    QVERIFY(second.tap(QStringLiteral("continueButton")));
    QTRY_VERIFY_WITH_TIMEOUT(second.rig->byObjectName(QStringLiteral("recoverButton")) &&
                                 second.rig->byObjectName(QStringLiteral("recoverButton"))->isVisible(),
                             60000);
    QCOMPARE(second.rig->byObjectName(QStringLiteral("errorLine"))->property("text").toString(),
             QStringLiteral("@anna is taken."));
    QVERIFY(second.tap(QStringLiteral("recoverButton")));
    QTRY_VERIFY(dialogButton(*second.rig, QStringLiteral("Send request")));
    QVERIFY(second.rig->click(dialogButton(*second.rig, QStringLiteral("Send request"))));
    QTRY_VERIFY_WITH_TIMEOUT(second.identity().pendingRecovery.has_value(), 60000);
    // Set before `recovering`, because that flag makes the Loader create the recovery screen,
    // which would otherwise start with a null pendingRecovery.
    second.rig->root()->setProperty("recovery", QVariant::fromValue(*second.identity().pendingRecovery));
    second.rig->root()->setProperty("recovering", true);
    QTRY_VERIFY(second.rig->byObjectName(QStringLiteral("RecoveryStatusScreen")));
    QVERIFY(second.rig->byObjectName(QStringLiteral("statusBody"))->property("text").toString().contains(
        QStringLiteral("@anna")));

    cores.accounts.decide_recovery(cores.accounts.recoveries().back().id, kivo::api::RecoveryStatus::Approved);
    QVERIFY(second.tap(QStringLiteral("checkAgain")));
    QTRY_VERIFY_WITH_TIMEOUT(second.identity().kind == IdentityKind::registered, 60000);
    QCOMPARE(second.identity().username, std::optional<QString>(QStringLiteral("anna")));
    // `recovering` is still true here, but the frame's body tests for a registered identity first,
    // so the shell wins.
    QTRY_VERIFY(second.rig->byObjectName(QStringLiteral("appShell")));
  }

  void resetLeavesNoDeviceKey() {
    CoreRig cores;
    auto& anna = cores.device(QStringLiteral("anna"));
    Screens screens(anna.engine);
    QVERIFY(screens.start());
    // `you` outranks the identity in the frame's body, so the you screen stays up even after the
    // reset, until the test clears it.
    screens.rig->root()->setProperty("you", true);
    QVERIFY(screens.tap(QStringLiteral("resetRow")));
    QVERIFY(screens.tap(QStringLiteral("resetConfirm")));
    QTRY_VERIFY_WITH_TIMEOUT(screens.identity().kind == IdentityKind::unregistered, 60000);
    QTRY_COMPARE(anna.keys->calls(SoftwareKeys::DeleteDeviceKey), 1);
    QCOMPARE(screens.toast(), QString());
    screens.rig->root()->setProperty("you", false);
    QTRY_VERIFY(screens.rig->byObjectName(QStringLiteral("SetUpScreen")));
    // The set-up screen raises a kept key's toast only once it has appeared. Comparing at once
    // could pass before a late toast shows.
    QTest::qWait(50);
    QCOMPARE(screens.toast(), QString());
  }

  void aKeptDeviceKeyIsToldOnSetUp() {
    CoreRig cores;
    auto& anna = cores.device(QStringLiteral("anna"));
    // Has to be set before the reset. The reset still leaves the identity unregistered; only the
    // key's deletion reports a problem, with this detail.
    anna.keys->setDeletion(SoftwareKeys::Deletion::kept, QStringLiteral("the keyring kept the key"));
    Screens screens(anna.engine);
    QVERIFY(screens.start());
    screens.rig->root()->setProperty("you", true);
    QVERIFY(screens.tap(QStringLiteral("resetRow")));
    QVERIFY(screens.tap(QStringLiteral("resetConfirm")));
    QTRY_VERIFY_WITH_TIMEOUT(screens.identity().kind == IdentityKind::unregistered, 60000);
    QTRY_COMPARE(anna.keys->calls(SoftwareKeys::DeleteDeviceKey), 1);
    screens.rig->root()->setProperty("you", false);
    QTRY_VERIFY(screens.rig->byObjectName(QStringLiteral("SetUpScreen")));
    QTRY_VERIFY(!screens.toast().isEmpty());
    // startsWith is case-sensitive, so the raw detail, "the keyring kept the key", would not pass:
    // the toast has to open as a sentence.
    QVERIFY2(screens.toast().startsWith(QStringLiteral("The")), qPrintable(screens.toast()));
  }

  void theCodeSheetConnectsMyOtherDevice() {
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) QSKIP("no zbarimg");
    CoreRig cores;
    auto& anna = cores.device(QStringLiteral("anna"));
    // Exists before the sheet opens but is not yet anna's contact, so accepting the invite makes
    // it new since the opening, which is what the sheet asks about.
    auto& phone = cores.device(QStringLiteral("annas_phone"));
    Screens screens(anna.engine);
    QVERIFY(screens.start());
    screens.rig->root()->setProperty("you", true);
    QVERIFY(screens.tap(QStringLiteral("showCode")));
    QTRY_VERIFY_WITH_TIMEOUT(screens.rig->byObjectName(QStringLiteral("inviteLink")) &&
                                 screens.rig->byObjectName(QStringLiteral("inviteLink"))->isVisible(),
                             60000);
    QTRY_VERIFY(screens.rig->layoutProblems().isEmpty());
    // Gives the settled sheet time to be drawn before the picture is taken.
    QTest::qWait(30);
    const QString file = QStringLiteral(QT_TESTCASE_BUILDDIR "/setup_e2e_code.png");
    QVERIFY(screens.rig->grab(QStringLiteral("code")).save(file));
    QProcess zbar;
    // --raw leaves out the symbol type before the data and -q the statistics, so only the link and
    // a line end remain, which trimmed() removes.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    QVERIFY(zbar.waitForFinished(20000));
    const QString link = QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
    // The QR code and the written link must carry the same text.
    QCOMPARE(link, screens.rig->byObjectName(QStringLiteral("inviteLink"))->property("text").toString());

    // The phone opens the link; the sheet asks about it, and Yes marks it as my device.
    const Contact added = CoreRig::wait(phone.engine->acceptInvite(link));
    QCOMPARE(added.username, QStringLiteral("anna"));
    QTRY_VERIFY_WITH_TIMEOUT(screens.rig->byObjectName(QStringLiteral("deviceQuestion")) &&
                                 screens.rig->byObjectName(QStringLiteral("deviceQuestion"))->isVisible(),
                             60000);
    QCOMPARE(screens.rig->byObjectName(QStringLiteral("deviceQuestion"))->property("text").toString(),
             QStringLiteral("Is @annas_phone your device?"));
    QVERIFY(screens.tap(QStringLiteral("deviceYes")));
    // The core holds the mark, and the screen's state follows it.
    QTRY_VERIFY(!screens.rig->byObjectName(QStringLiteral("inviteCodeSheet")));
    // The sheet also closes when marking fails, so its closing proves nothing. A fresh snapshot on
    // each poll asks the core itself; a contact that is absent counts as unmarked.
    const auto coreMarked = [&] {
      const EngineSnapshot now = CoreRig::wait(anna.engine->snapshot());
      const auto held = now.state.contacts.byUsername(QStringLiteral("annas_phone"));
      return held && held->myDevice;
    };
    QVERIFY(ScreenRig::waitFor(coreMarked, 30000));
    // Reads the scope's own contacts, which can lag behind the core. Checking them second shows on
    // which side a failure lies, and the message prints the toast a failed marking would leave.
    const auto marked = [&] {
      const auto c = screens.rig->scope()->contacts().byUsername(QStringLiteral("annas_phone"));
      return c && c->myDevice;
    };
    QVERIFY2(ScreenRig::waitFor(marked, 30000), qPrintable(screens.toast()));
    QTRY_VERIFY(!screens.rig->byObjectName(QStringLiteral("inviteCodeSheet")));
    QTRY_VERIFY(screens.rig->byObjectName(QStringLiteral("device:annas_phone")));
  }
};

// The .moc include below is needed because this Q_OBJECT class is defined in a source file, not a
// header.
KIVO_UI_RIG_MAIN(SetupE2e)
#include "setup_e2e.moc"
