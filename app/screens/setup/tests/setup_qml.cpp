// The set-up, account status, recovery status and you screens and the device code sheet
// in the screen rig, with the real QML over a scripted engine: the username field's icon,
// rule and Enter, the normalised name, one call while busy, the failure table on screen,
// the recover dialog, the recovery banner; the account and recovery screens' buttons,
// checks, toasts and notices; the you screen's rows, the folder panel and the reset; the
// code sheet's invites, days, QR code (decoded by zbarimg) and its new-device question;
// and pictures of each state. Built a second time as ui_setup_screenshot, which runs on
// an Xvfb display of its own and keeps the pictures beside the test.
#include <QDir>
#include <QProcess>
#include <QQuickItem>
#include <QStandardPaths>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <string>

#include "app/components/overlays/kivo_overlays.hpp"
#include "app/components/overlays/toast_host.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/lock/lifecycle.hpp"
#include "app/platform/device_info.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/screens/setup/setup_services.hpp"
#include "app/state/recovery.hpp"
#include "app/state/settings.hpp"
#include "app/state/shell_state.hpp"
#include "app/theme/palette.hpp"
#include "setup_fakes.hpp"
#include "testing/qt/support/xvfb.hpp"
#include "testing/ui_rig/ui_rig.hpp"

// Each test builds its own Bench, which scripts a fake engine, starts the rig and wires the set-up
// services by hand. The Bench then loads one QML frame that shows the screen named by its body
// property. Input goes in as clicks and keys on items found by object name; results come back as
// item properties, toasts and the engine's list of calls. Failures and held calls are set on the
// engine just before the action that meets them, so the steps within a test build on each other
// and their order matters. main() prepares the display and the environment before the Qt
// application exists.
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
using namespace std::chrono_literals;

namespace setup_qml {

// Why the tests can't run, or empty when they can. main() fills it from the virtual display's
// start, and init() turns a text here into a skip of each test.
std::string noDisplay;

// The page that every test loads. Its services and shell are required properties, so the load
// needs both from Bench::show(). The Loader swaps the screen by body, and status and recovery can
// be changed on the root while the screen stands. The toast connection is what carries a screen's
// message into KivoOverlays, where Bench::toast() reads it.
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
    property string body: "setUp"
    property int status: 1
    property var recovery: null
    color: KivoTheme.pageBackground

    StackView {
        id: nav
        anchors.fill: parent
        initialItem: Item {}
    }
    Loader {
        anchors.fill: parent
        sourceComponent: frame.body === "setUp" ? setUp : frame.body === "account" ? account
                       : frame.body === "recovery" ? recovery : frame.body === "you" ? you : null
    }
    Component { id: setUp; SetUpScreen { services: frame.services } }
    Component {
        id: account
        AccountStatusScreen { services: frame.services; status: frame.status; username: frame.services.username }
    }
    Component { id: recovery; RecoveryStatusScreen { services: frame.services; pendingRecovery: frame.recovery } }
    Component { id: you; YouScreen { services: frame.services; scope: frame.services.scope } }
    ToastLayer { anchors.fill: parent; z: 10 }
    Connections {
        target: frame.services
        function onToast(text) { KivoOverlays.showKivoToast(text) }
    }
    Component.onCompleted: Navigation.install(nav, null, frame.shell, frame.services.scope, null)
}
)";

// The fixed present of all tests. The rig's clock is set to it and expiries are counted from it,
// so captions such as the days left don't depend on the day the test runs.
const QDateTime kNow = QDateTime(QDate(2026, 12, 29), QTime(15, 30));

// A lifecycle the test drives.
class TestLifecycle final : public LifecycleSource {
 public:
  // Ends the subscription when it is destroyed: the callback is dropped, so a later set() does
  // nothing. It holds a plain pointer to its source, which must therefore outlive it.
  struct Listener final : LifecycleListener {
    TestLifecycle* source;
    ~Listener() override { source->changed_ = nullptr; }
  };
  // Keeps one callback at a time. A second listen() replaces the first, and the end of either
  // listener clears whichever callback is stored.
  std::unique_ptr<LifecycleListener> listen(std::function<void(LifecycleState)> changed) override {
    changed_ = std::move(changed);
    auto l = std::make_unique<Listener>();
    l->source = this;
    return l;
  }
  // Calls the listener directly, before returning. recoveryStatus() relies on this when it counts
  // the calls right after a resume without waiting.
  void set(LifecycleState s) {
    if (changed_) changed_(s);
  }

 private:
  std::function<void(LifecycleState)> changed_;
};

// The parameters are ordered mine, online, while Contact takes online before mine. So
// contact("tablet", true, false) is an own device that is offline, and contact("anna") is another
// person's, also offline.
Contact contact(const QString& name, bool mine = false, bool online = false) {
  return Contact{name, online, mine, ContactStatus::connected, kNow.addDays(-3)};
}

// The rig over the set-up engine with the screens' services.
struct Bench {
  // The members are destroyed in reverse order, so the services go first and the rig and engine
  // last. Keep what a member points to above it: the folder uses the platform, and the services
  // use the folder, the settings and the device info.
  std::shared_ptr<setup_fakes::SetupEngine> engine = std::make_shared<setup_fakes::SetupEngine>();
  std::unique_ptr<ScreenRig> rig = std::make_unique<ScreenRig>(engine);
  std::shared_ptr<TestLifecycle> lifecycle = std::make_shared<TestLifecycle>();
  ShellNotifier shell;
  std::unique_ptr<ChannelKivoPlatform> platform;
  std::unique_ptr<DeviceInfoSource> deviceInfo;
  std::unique_ptr<SettingsNotifier> settings;
  std::unique_ptr<ChosenSaveFolder> folder;
  std::unique_ptr<SetupServices> services;

  // The screens go before the services and channels they read.
  ~Bench() {
    // The destructor's body runs before any member is destroyed, so the QML tree goes while the
    // services and the shell it has raw pointers to still exist. The root is null when nothing was
    // loaded.
    if (rig && rig->root()) delete rig->root();
  }

  // Must succeed before show(), which hands the services to the page. The clock, the device name
  // and the snapshot are scripted before the rig starts, so that the first reads already find
  // them. The poll defaults to an hour so that timed recovery checks stay out of the tests that
  // don't ask for them.
  bool start(EngineSnapshot snapshot, QString deviceName = QStringLiteral("studio"),
             std::chrono::milliseconds poll = 1h) {
    rig->clock.set(kNow);
    // One minute short of 48 hours, so the invite's note must round up: 47 h 59 min reads as
    // "Expires in 2 days."
    engine->inviteExpires = kNow.addSecs(47 * 3600 + 59 * 60);
    rig->platformKeys.answer(QStringLiteral("deviceInfo"),
                             QVariant(QVariantMap{{QStringLiteral("status"), QStringLiteral("ok")},
                                                  {QStringLiteral("name"), deviceName}}));
    engine->scriptSnapshot(std::move(snapshot));
    if (!rig->start()) return false;
    // These are built only after the rig has started, each one before whatever takes its address.
    // The services come last because their parts point at all the others.
    platform = std::make_unique<ChannelKivoPlatform>(rig->platform.ui());
    deviceInfo = std::make_unique<DeviceInfoSource>(rig->platformKeys.ui());
    settings = std::make_unique<SettingsNotifier>(rig->preferences());
    folder = std::make_unique<ChosenSaveFolder>(rig->preferences(), *platform);
    SetupServices::Parts parts;
    parts.scope = rig->scope();
    parts.recoveryNotice = rig->app().recoveryNotice();
    parts.deviceInfo = deviceInfo.get();
    parts.settings = settings.get();
    parts.saveFolder = folder.get();
    parts.clock = rig->clock.clock();
    parts.recoveryPoll = poll;
    parts.lifecycle = lifecycle;
    services = std::make_unique<SetupServices>(parts);
    return true;
  }

  // Loads the frame with its properties and tells whether that worked. The three inserted here
  // replace any of the same name in the extra map, which is meant for status or recovery. The size
  // matters to the set-up screen, whose layout depends on the width.
  bool show(const QString& body, QSize size = {1180, 780}, QVariantMap more = {}) {
    more.insert(QStringLiteral("services"), QVariant::fromValue(services.get()));
    more.insert(QStringLiteral("shell"), QVariant::fromValue(&shell));
    more.insert(QStringLiteral("body"), body);
    return rig->load(QString::fromLatin1(kFrame), size, more) != nullptr;
  }

  // Reads the toast of this rig's own QML engine; the tests take an empty text to mean that no
  // toast was shown.
  QString toast() { return KivoOverlays::of(&rig->qml())->toasts()->text(); }
  // An item that doesn't exist counts as not shown, so a negative check holds both for a hidden
  // item and for one that was never created. Visibility includes the parents: an item in a hidden
  // parent is not shown.
  bool shown(const QString& name) {
    auto* item = rig->byObjectName(name);
    return item && item->isVisible();
  }
  QString text(const QString& name) {
    auto* item = rig->byObjectName(name);
    return item ? item->property("text").toString() : QStringLiteral("<none>");
  }
  // Reads the component's own actionable property, not the item's enabled flag. A missing item
  // counts as disabled.
  bool enabled(const QString& name) {
    auto* item = rig->byObjectName(name);
    return item && item->property("actionable").toBool();
  }
  // Types at the cursor without clearing first, so calls add up: "x_y" followed by "z" leaves
  // "x_yz". The focus goes to the item behind the field's controller property. The set-up screen
  // must be loaded, as the field is used without a check.
  void typeInto(const QString& text) {
    auto* field = rig->byObjectName(QStringLiteral("usernameField"));
    field->property("controller").value<QQuickItem*>()->forceActiveFocus();
    rig->type(text);
  }
  // Empties the field with select-all and Backspace, the way a user would, so the screen sees an
  // ordinary edit.
  void clearField() {
    auto* field = rig->byObjectName(QStringLiteral("usernameField"));
    field->property("controller").value<QQuickItem*>()->forceActiveFocus();
    rig->key(Qt::Key_A, Qt::ControlModifier);
    rig->key(Qt::Key_Backspace);
  }
  // Clicks the item once it stands still inside the window (a sheet slides and resizes).
  bool tap(const QString& name) {
    // The centre seen on the previous look. A click needs two looks in a row, 50 ms apart, with
    // the same centre and no layout problem. A sheet whose centre passes y 700, 640, 600 and 600
    // is clicked on the fourth look. A click that is refused is tried again on the next look.
    QPointF last(-1, -1);
    return ScreenRig::waitFor([&] {
      auto* item = rig->byObjectName(name);
      if (!item || !item->isVisible() || !rig->layoutProblems().isEmpty()) return false;
      const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
      const bool still = at == last;
      last = at;
      if (!still) {
        QTest::qWait(50);
        return false;
      }
      return rig->click(item);
    });
  }
  // Filters the engine's log by the start of the entry, in call order. Short prefixes match
  // several methods: "recover" finds recoverUsername and recoveryStatus alike, so comparing the
  // whole list also shows that no status check was made.
  QStringList calls(const QString& prefix) const {
    QStringList out;
    for (const auto& c : engine->calls) {
      if (c.startsWith(prefix)) out << c;
    }
    return out;
  }
  // Saves a picture (beside the test under Xvfb) and checks the layout.
  void picture(const QString& name) {
    // The layout gets time to settle here, and a failure at this point leaves no picture. A failed
    // check returns from picture() alone: the test is marked as failed, but its function goes on
    // with the next line.
    QTRY_VERIFY2(rig->layoutProblems().isEmpty(), qPrintable(rig->layoutProblems().join('\n')));
    QTest::qWait(30);
    const QImage shot = rig->grab(name);
    QVERIFY(!shot.isNull());
    QVERIFY(shot.save(QStringLiteral(KIVO_TEST_OUTPUT "/") + name + QStringLiteral(".png")));
    // Checked again after saving, so that the picture is on disk to look at when one of these two
    // checks fails.
    QVERIFY2(rig->layoutProblems().isEmpty(), qPrintable(rig->layoutProblems().join('\n')));
    QVERIFY2(rig->outsideTextProblems().isEmpty(), qPrintable(rig->outsideTextProblems().join('\n')));
  }
};

// A device without a username. The snapshots are made with 1, and the events that the tests push
// on top are numbered from 2 upwards.
EngineSnapshot unregistered() { return fakes::snapshotOf(1); }

// A device registered as blue_fox, approved and without contacts unless told otherwise. The
// account tests change the status, and the you screen takes its devices from the contacts marked
// as mine.
EngineSnapshot registered(QList<Contact> contacts = {}, AccountStatus status = AccountStatus::approved) {
  auto s = fakes::snapshotOf(1);
  s.state.identity.kind = IdentityKind::registered;
  s.state.identity.username = QStringLiteral("blue_fox");
  s.state.identity.accountStatus = status;
  s.state.contacts.contacts = std::move(contacts);
  return s;
}

// The item whose accessible name is `name` among the dialog's buttons.
QQuickItem* button(ScreenRig& rig, const QString& name) {
  // The last visible match wins and null means none. Hidden items don't count, so waiting for null
  // is waiting for a dialog to close. A screen button and a dialog button can share a name, as
  // "Cancel request" does, and the caller must then tell them apart.
  QQuickItem* found = nullptr;
  for (auto* item : rig.items()) {
    if (ScreenRig::accessibleName(item) == name && item->isVisible()) found = item;
  }
  return found;
}

// The text zbarimg reads from the image, or empty.
QString decodeQr(const QString& file) {
  // With --raw the tool prints the bare content without the code's type in front. The result is
  // also empty when the program can't start or takes longer than 20 seconds, so callers first look
  // whether it is installed.
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
  if (!zbar.waitForFinished(20000)) return {};
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

}  // namespace setup_qml

using namespace setup_qml;

// The private slots are the tests, which Qt Test finds through the meta-object and runs in the
// order written. They share no fixture, as each one creates its own Bench.
class SetupQml : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt Test runs this before each test, and a skip here keeps the test's body from running.
  // Without a display the run therefore reports skips, not failures.
  void init() {
    if (!noDisplay.empty()) QSKIP(noDisplay.c_str());
  }

  void setUpBasics() {
    Bench b;
    QVERIFY(b.start(unregistered()));
    QVERIFY(b.show(QStringLiteral("setUp")));
    QVERIFY(!b.shown(QStringLiteral("usernameValid")) && !b.shown(QStringLiteral("usernameInvalid")));
    QVERIFY(!b.shown(QStringLiteral("errorLine")));
    QVERIFY(!b.enabled(QStringLiteral("continueButton")));
    QCOMPARE(b.rig->byObjectName(QStringLiteral("continueButton"))->property("label").toString(),
             QStringLiteral("Continue"));
    // Blanks count as nothing typed, not as a wrong name: no icon appears and Enter makes no call.
    b.typeInto(QStringLiteral("   "));
    b.rig->key(Qt::Key_Return);
    QVERIFY(!b.shown(QStringLiteral("usernameInvalid")));
    QVERIFY(b.calls(QStringLiteral("register")).isEmpty());
    b.picture(QStringLiteral("setup_blank"));

    b.clearField();
    // Three characters pass the length check, so it is the "-" that fails here. The screen shows
    // one sentence for both rules.
    b.typeInto(QStringLiteral("a-b"));
    QTRY_VERIFY(b.shown(QStringLiteral("usernameInvalid")));
    QCOMPARE(b.text(QStringLiteral("errorLine")), QStringLiteral("3\u201324 characters: a\u2013z, 0\u20139, dot and underscore."));
    QVERIFY(!b.enabled(QStringLiteral("continueButton")));
    b.picture(QStringLiteral("setup_invalid"));

    b.clearField();
    // The engine's check trims this to "@Blue_Fox", drops the "@" and lower-cases the rest. The
    // registration below must then carry "blue_fox", not the text as typed.
    b.typeInto(QStringLiteral(" @Blue_Fox "));
    QTRY_VERIFY(b.shown(QStringLiteral("usernameValid")));
    QVERIFY(!b.shown(QStringLiteral("errorLine")));
    b.picture(QStringLiteral("setup_valid"));
    // Held: a second click while busy makes no second call.
    setup_fakes::Gate gate;
    // The first call takes the gate and clears hold, then waits before it reaches the base engine.
    // A second call would find no gate, run straight through and show up in the log as an extra
    // registration.
    b.engine->hold = &gate;
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("continueButton"))));
    QTRY_VERIFY(!b.enabled(QStringLiteral("continueButton")));
    // The rig's click reports false on the disabled button. Enter is tried as well, because it is
    // a second way to the same action.
    QVERIFY(!b.rig->click(b.rig->byObjectName(QStringLiteral("continueButton"))));
    b.rig->key(Qt::Key_Return);
    gate.open();
    QTRY_COMPARE(b.calls(QStringLiteral("register")), QStringList{QStringLiteral("registerUsername blue_fox")});
    QTRY_VERIFY(b.enabled(QStringLiteral("continueButton")));
    // Gives a late second call time to reach the log before the count is taken.
    QTest::qWait(20);
    QCOMPARE(b.calls(QStringLiteral("register")).size(), 1);
  }

  // Wide, the form and the buttons stand together in the middle; narrow, the buttons sit at
  // the bottom. The disabled Continue reads on its dimmed fill. A window resized across 720
  // changes the layout.
  void setUpLayoutByWidth() {
    Bench b;
    QVERIFY(b.start(unregistered()));
    QVERIFY(b.show(QStringLiteral("setUp"), {1180, 780}));
    auto* screen = b.rig->byObjectName(QStringLiteral("SetUpScreen"));
    QQuickItem* mark = nullptr;
    for (QQuickItem* item : b.rig->items()) {
      // Found by the start of the class name, since the name Qt generates for a QML type has a
      // suffix after the type's own name. The first match is kept.
      if (!mark && QString::fromLatin1(item->metaObject()->className()).startsWith(QStringLiteral("KivoAppMark"))) mark = item;
    }
    auto* button = b.rig->byObjectName(QStringLiteral("continueButton"));
    QVERIFY(screen && mark && button);
    const auto above = [&] { return mark->mapToScene(QPointF(0, 0)).y(); };
    // Below the action block (the button's column), which ends the content.
    QQuickItem* actions = button->parentItem();
    const auto below = [&] { return b.rig->window()->height() - actions->mapToScene(QPointF(0, actions->height())).y(); };
    QTRY_VERIFY(screen->property("wide").toBool());
    // Centred means that the gap above the mark equals the gap below the buttons to within a
    // pixel. The lower bound of 48 sets it apart from the narrow layout, where both gaps are 24.
    QVERIFY2(above() > 48 && qAbs(above() - below()) <= 1, qPrintable(QStringLiteral("%1 %2").arg(above()).arg(below())));
    QQuickItem* label = nullptr;
    for (QQuickItem* item : b.rig->items()) {
      // Other pills may have a label with this object name, so only one inside the Continue button
      // is taken.
      if (item->objectName() == QStringLiteral("pillLabel") && button->isAncestorOf(item)) label = item;
    }
    // Compares the drawn label with the fill at a point 30 pixels in from the button's left edge,
    // at half its height. The field is still empty here, so this is the disabled look.
    const double contrast = b.rig->drawnContrast(label, button->mapToScene(QPointF(30, button->height() / 2)));
    QVERIFY2(contrast >= kTextContrast, qPrintable(QString::number(contrast)));
    b.picture(QStringLiteral("setup_wide"));

    // 600 lies below the switch at 720 and 1180 above it. Going there and back shows that the
    // layout follows the window both ways, not just at loading.
    b.rig->resize({600, 780});
    QTRY_VERIFY(!screen->property("wide").toBool());
    QTRY_COMPARE(below(), 24.0);
    QCOMPARE(above(), 24.0);
    b.rig->resize({1180, 780});
    QTRY_VERIFY(screen->property("wide").toBool());
  }

  void setUpFailures() {
    Bench b;
    QVERIFY(b.start(unregistered()));
    QVERIFY(b.show(QStringLiteral("setUp")));
    b.typeInto(QStringLiteral("x_y"));
    // Scripts one failure, presses whichever button is on screen and waits until the engine has
    // used the failure up. Try again stands in for Continue while a key notice shows. Typing
    // doesn't use the failure up, as the fake's username check never looks at failNext. The short
    // wait afterwards lets the screen take in the answer.
    const auto runWith = [&](EngineErrorCode code, const QString& message) {
      b.engine->failNext = EngineError(code, message);
      QVERIFY(b.rig->click(b.rig->byObjectName(b.shown(QStringLiteral("tryAgain")) ? QStringLiteral("tryAgain")
                                                                                   : QStringLiteral("continueButton"))));
      QTRY_VERIFY(!b.engine->failNext);
      QTest::qWait(10);
    };

    runWith(EngineErrorCode::usernameTaken, QStringLiteral("taken"));
    QTRY_COMPARE(b.text(QStringLiteral("errorLine")), QStringLiteral("@x_y is taken."));
    QVERIFY(b.shown(QStringLiteral("recoverButton")));
    QCOMPARE(ScreenRig::accessibleName(b.rig->byObjectName(QStringLiteral("recoverButton"))),
             QStringLiteral("Recover @x_y"));
    QVERIFY(b.shown(QStringLiteral("usernameInvalid")));
    b.picture(QStringLiteral("setup_taken"));

    // The recover dialog: Cancel changes nothing; Send request asks for the name.
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("recoverButton"))));
    QTRY_VERIFY(button(*b.rig, QStringLiteral("Send request")));
    b.picture(QStringLiteral("setup_recover_dialog"));
    QVERIFY(b.rig->click(button(*b.rig, QStringLiteral("Cancel"))));
    QTRY_VERIFY(!button(*b.rig, QStringLiteral("Send request")));
    QVERIFY(b.calls(QStringLiteral("recover")).isEmpty());
    QCOMPARE(b.text(QStringLiteral("errorLine")), QStringLiteral("@x_y is taken."));
    // The request fails because the name turns out to be free. The screen then drops the "taken"
    // line and the recover button and offers Continue again, without another edit.
    b.engine->failNext = EngineError(EngineErrorCode::usernameNotTaken, QStringLiteral("not taken"));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("recoverButton"))));
    QTRY_VERIFY(button(*b.rig, QStringLiteral("Send request")));
    QVERIFY(b.rig->click(button(*b.rig, QStringLiteral("Send request"))));
    QTRY_COMPARE(b.calls(QStringLiteral("recover")), QStringList{QStringLiteral("recoverUsername x_y")});
    QTRY_VERIFY(!b.shown(QStringLiteral("errorLine")));
    QVERIFY(!b.shown(QStringLiteral("recoverButton")));
    QVERIFY(b.enabled(QStringLiteral("continueButton")));

    // Taken again, then typing clears it.
    runWith(EngineErrorCode::usernameTaken, QStringLiteral("taken"));
    QTRY_VERIFY(b.shown(QStringLiteral("recoverButton")));
    b.typeInto(QStringLiteral("z"));
    QTRY_VERIFY(!b.shown(QStringLiteral("recoverButton")));
    QVERIFY(!b.shown(QStringLiteral("errorLine")));
    QVERIFY(b.shown(QStringLiteral("usernameValid")));

    // A cancelled unlock is the user's own choice, so the screen goes back to its plain state
    // without any message.
    runWith(EngineErrorCode::unlockCancelled, QStringLiteral("cancelled"));
    QVERIFY(!b.shown(QStringLiteral("errorLine")) && !b.shown(QStringLiteral("keyNotice")));

    runWith(EngineErrorCode::keyUnavailable, QStringLiteral("no lock"));
    QTRY_VERIFY(b.shown(QStringLiteral("keyNotice")));
    QCOMPARE(b.text(QStringLiteral("keyNoticeText")), QStringLiteral("Set a password for your user account to use Kivo."));
    QVERIFY(b.shown(QStringLiteral("tryAgain")) && !b.shown(QStringLiteral("continueButton")));
    b.picture(QStringLiteral("setup_no_screen_lock"));

    // Pressed through Try again, as the previous notice still stands. The engine's message becomes
    // the detail line with a capital and a full stop: "the keyring is locked" reads "The keyring
    // is locked."
    runWith(EngineErrorCode::keyStore, QStringLiteral("the keyring is locked"));
    QTRY_COMPARE(b.text(QStringLiteral("keyNoticeText")), QStringLiteral("Kivo couldn't create its key on this computer."));
    QCOMPARE(b.text(QStringLiteral("keyNoticeDetail")), QStringLiteral("The keyring is locked."));
    b.picture(QStringLiteral("setup_key_failed"));

    // Typing clears the recovery banner, not the key notices.
    b.rig->app().recoveryNotice()->set(RecoveryState::rejected);
    QTRY_VERIFY(b.shown(QStringLiteral("noticeBanner")));
    QCOMPARE(b.text(QStringLiteral("noticeText")), QStringLiteral("The administrator did not approve this request."));
    b.picture(QStringLiteral("setup_recovery_rejected"));
    b.typeInto(QStringLiteral("q"));
    QTRY_VERIFY(!b.shown(QStringLiteral("noticeBanner")));
    QVERIFY(b.shown(QStringLiteral("keyNotice")));
    b.rig->app().recoveryNotice()->set(RecoveryState::closed);
    QTRY_COMPARE(b.text(QStringLiteral("noticeText")), QStringLiteral("This request ended. You can send a new one."));
    b.picture(QStringLiteral("setup_recovery_closed"));

    // Starts with both a key notice and a recovery banner on screen. The new attempt must clear
    // them and leave just the error line.
    runWith(EngineErrorCode::serverUnreachable, QStringLiteral("server unreachable"));
    QTRY_COMPARE(b.text(QStringLiteral("errorLine")), QStringLiteral("Server unreachable."));
    QVERIFY(!b.shown(QStringLiteral("keyNotice")));
    QVERIFY(!b.shown(QStringLiteral("noticeBanner")));
    b.picture(QStringLiteral("setup_error_line"));

    b.rig->resize({600, 900});
    b.picture(QStringLiteral("setup_narrow"));
  }

  void accountStatus() {
    Bench b;
    QVERIFY(b.start(registered({}, AccountStatus::pending)));
    // The status crosses into QML as a number, because the frame declares it as an int.
    QVERIFY(b.show(QStringLiteral("account"), {1180, 780}, {{QStringLiteral("status"), int(AccountStatus::pending)}}));
    QCOMPARE(b.text(QStringLiteral("statusTitle")), QStringLiteral("Waiting for approval"));
    QVERIFY(b.text(QStringLiteral("statusBody")).startsWith(QStringLiteral("@blue_fox is registered.")));
    QVERIFY(b.shown(QStringLiteral("checkAgain")) && !b.shown(QStringLiteral("resetDevice")));
    b.picture(QStringLiteral("account_pending"));
    setup_fakes::Gate gate;
    b.engine->hold = &gate;
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("checkAgain"))));
    QTRY_VERIFY(!b.enabled(QStringLiteral("checkAgain")));
    // Can still be set while the call waits at the gate, since the base engine is reached only
    // after the gate opens.
    b.engine->failNext = EngineError(EngineErrorCode::serverUnreachable, QStringLiteral("server unreachable"));
    gate.open();
    QTRY_COMPARE(b.toast(), QStringLiteral("Server unreachable."));
    QVERIFY(b.enabled(QStringLiteral("checkAgain")));
    QCOMPARE(b.calls(QStringLiteral("checkAccountStatus")).size(), 1);

    // Both states share one body text and differ in the title. The status is changed on the loaded
    // page, so this also covers a screen that is updated in place.
    for (const auto& [status, title] : {std::pair{AccountStatus::rejected, QStringLiteral("Not approved")},
                                        std::pair{AccountStatus::disabled, QStringLiteral("Account disabled")}}) {
      b.rig->root()->setProperty("status", int(status));
      QTRY_COMPARE(b.text(QStringLiteral("statusTitle")), title);
      QCOMPARE(b.text(QStringLiteral("statusBody")),
               QStringLiteral("This account was not approved. Ask the person running this Kivo server."));
      QVERIFY(!b.shown(QStringLiteral("checkAgain")) && !b.shown(QStringLiteral("updatesItself")));
      QVERIFY(b.shown(QStringLiteral("resetDevice")));
      b.picture(QStringLiteral("account_") + enumName(status));
    }
    // Reset this device opens the confirmation; Reset wipes.
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("resetDevice"))));
    QTRY_VERIFY(b.shown(QStringLiteral("resetSheet")));
    b.picture(QStringLiteral("account_reset_sheet"));
    QVERIFY(b.tap(QStringLiteral("resetConfirm")));
    QTRY_COMPARE(b.calls(QStringLiteral("wipeIdentity")).size(), 1);
  }

  void recoveryStatus() {
    Bench b;
    // A poll of 40 ms lets the timed checks come round several times within the test.
    QVERIFY(b.start(unregistered(), QStringLiteral("studio"), 40ms));
    PendingRecovery pending{QStringLiteral("blue_fox"), kNow.addSecs(36 * 3600)};
    QVERIFY(b.show(QStringLiteral("recovery"), {1180, 780}, {{QStringLiteral("recovery"), QVariant::fromValue(pending)}}));
    QCOMPARE(b.text(QStringLiteral("statusTitle")), QStringLiteral("Waiting for approval"));
    QVERIFY(b.text(QStringLiteral("statusBody")).startsWith(QStringLiteral("We asked the administrator to give @blue_fox")));
    // Days left are rounded down, unlike the invite's note, which rounds up: 36 hours give 1 more
    // day, 48 give 2, and 23 give no caption, which also hides the item.
    QCOMPARE(b.text(QStringLiteral("daysLeft")), QStringLiteral("Request kept for 1 more day"));
    b.picture(QStringLiteral("recovery_36h"));
    for (const auto& [hours, caption] : {std::pair{23, QString()}, std::pair{48, QStringLiteral("Request kept for 2 more days")}}) {
      b.rig->root()->setProperty("recovery", QVariant::fromValue(PendingRecovery{QStringLiteral("blue_fox"), kNow.addSecs(hours * 3600)}));
      QTRY_COMPARE(b.rig->byObjectName(QStringLiteral("daysLeft"))->property("text").toString(), caption);
      QCOMPARE(b.shown(QStringLiteral("daysLeft")), !caption.isEmpty());
    }
    // Polls on the interval and on resume, never toasting.
    b.engine->failNext = EngineError(EngineErrorCode::serverUnreachable, QStringLiteral("down"));
    // The first check uses up the scripted failure, so a second one shows that polling goes on
    // after an error.
    QTRY_VERIFY(b.calls(QStringLiteral("recoveryStatus")).size() >= 2);
    b.rig->window()->requestActivate();
    const auto before = b.calls(QStringLiteral("recoveryStatus")).size();
    // No event loop runs between reading the count and comparing it, so the poll timer can't have
    // added the extra call: it comes from the resume.
    b.lifecycle->set(LifecycleState::hidden);
    b.lifecycle->set(LifecycleState::resumed);
    QVERIFY(b.calls(QStringLiteral("recoveryStatus")).size() >= before + 1);
    QTest::qWait(50);
    QCOMPARE(b.toast(), QString());

    // Check again: a rejected answer sets the set-up screen's notice; noRecovery no toast.
    b.engine->progress = RecoveryState::rejected;
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("checkAgain"))));
    QTRY_VERIFY(b.rig->app().recoveryNotice()->present());
    QCOMPARE(b.rig->app().recoveryNotice()->stateOrPending(), RecoveryState::rejected);
    b.rig->app().recoveryNotice()->clear();
    // Set straight after the notice is cleared, and this time nothing is clicked: the poll alone
    // must bring the closed state to the notice.
    b.engine->progress = RecoveryState::closed;
    QTRY_COMPARE(b.rig->app().recoveryNotice()->stateOrPending(), RecoveryState::closed);
    b.rig->app().recoveryNotice()->clear();
    b.engine->progress = RecoveryState::pending;
    // Longer than one poll interval, so a check has come back as pending before the next failure
    // is scripted.
    QTest::qWait(60);
    b.engine->failNext = EngineError(EngineErrorCode::noRecovery, QStringLiteral("none"));
    QTRY_VERIFY(b.enabled(QStringLiteral("checkAgain")));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("checkAgain"))));
    // Either the click or a timed check may use up the failure, and neither may toast.
    QTRY_VERIFY(!b.engine->failNext);
    QTest::qWait(20);
    QCOMPARE(b.toast(), QString());

    // Cancel: Keep waiting changes nothing; Cancel request cancels and sets no notice.
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("cancelRequest"))));
    QTRY_VERIFY(button(*b.rig, QStringLiteral("Keep waiting")));
    b.picture(QStringLiteral("recovery_cancel_dialog"));
    QVERIFY(b.rig->click(button(*b.rig, QStringLiteral("Keep waiting"))));
    QTRY_VERIFY(!button(*b.rig, QStringLiteral("Keep waiting")));
    QVERIFY(b.calls(QStringLiteral("cancelRecovery")).isEmpty());
    QTRY_VERIFY(b.enabled(QStringLiteral("cancelRequest")));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("cancelRequest"))));
    // The screen's own button has the same name as the dialog's, so the wait ends only when the
    // one found is not the screen's. Without that, the click could land on the button behind the
    // dialog.
    QTRY_VERIFY(button(*b.rig, QStringLiteral("Cancel request")) &&
                button(*b.rig, QStringLiteral("Cancel request")) != b.rig->byObjectName(QStringLiteral("cancelRequest")));
    QVERIFY(b.rig->click(button(*b.rig, QStringLiteral("Cancel request"))));
    QTRY_COMPARE(b.calls(QStringLiteral("cancelRecovery")).size(), 1);
    QVERIFY(!b.rig->app().recoveryNotice()->present());
  }

  void youScreen() {
    Bench b;
    QVERIFY(b.start(registered({contact("anna"), contact("phone", true, true), contact("tablet", true, false)})));
    QVERIFY(b.show(QStringLiteral("you")));
    QTRY_COMPARE(b.text(QStringLiteral("profileSubtitle")), QStringLiteral("This device \u00b7 studio"));
    QCOMPARE(b.text(QStringLiteral("profileName")), QStringLiteral("@blue_fox"));
    auto* phone = b.rig->byObjectName(QStringLiteral("device:phone"));
    auto* tablet = b.rig->byObjectName(QStringLiteral("device:tablet"));
    // Only contacts marked as mine get a device row, so anna must have none.
    QVERIFY(phone && tablet && !b.rig->byObjectName(QStringLiteral("device:anna")));
    QCOMPARE(phone->property("subtitle").toString(), QStringLiteral("Online"));
    QCOMPARE(tablet->property("subtitle").toString(), QStringLiteral("Offline"));
    // A down server link is said as such, not as the devices being offline.
    LinkInfo down;
    down.connection = LinkConnection::offline;
    // Takes the server link down under unchanged contacts. Both rows must change their text, and
    // phone must read "Online" again once the link is back.
    b.engine->push(EngineEvent{.seq = 2, .kind = LinkChanged{down}});
    QTRY_COMPARE(phone->property("subtitle").toString(), QStringLiteral("No server connection"));
    QCOMPARE(tablet->property("subtitle").toString(), QStringLiteral("No server connection"));
    LinkInfo up;
    up.connection = LinkConnection::online;
    b.engine->push(EngineEvent{.seq = 3, .kind = LinkChanged{up}});
    QTRY_COMPARE(phone->property("subtitle").toString(), QStringLiteral("Online"));
    QVERIFY(!b.rig->find(QStringLiteral("Scan a code")) && !b.rig->find(QStringLiteral("Use mobile data")));
    QCOMPARE(b.rig->byObjectName(QStringLiteral("saveFolderRow"))->property("subtitle").toString(),
             QDir(b.rig->saveDir()).dirName().isEmpty() ? QString() : setup::shortPath(b.rig->saveDir()));
    b.picture(QStringLiteral("you"));

    // Save a device opens add person.
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("saveDevice"))));
    QTRY_COMPARE(b.shell.paneKind(), PaneKind::addPerson);

    // The folder panel: a cancelled one changes nothing; a chosen folder shows at once.
    const QString before = b.rig->byObjectName(QStringLiteral("saveFolderRow"))->property("subtitle").toString();
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("saveFolderRow"))));
    // No answer is scripted for the folder panel yet, and the screen must treat that like a
    // cancelled one. The wait is for the request to appear in the platform's log.
    QTRY_VERIFY(b.rig->platform.calls.contains(QStringLiteral("chooseFolder <nothing>")) ||
                !b.rig->platform.calls.filter(QStringLiteral("chooseFolder")).isEmpty());
    QTest::qWait(20);
    QCOMPARE(b.rig->byObjectName(QStringLiteral("saveFolderRow"))->property("subtitle").toString(), before);
    // The engine keeps its folder until the next start, and the row says so, in full.
    b.rig->platform.answer(QStringLiteral("chooseFolder"),
                           QVariant(QVariantMap{{QStringLiteral("path"), QStringLiteral("/home/me/Downloads/Kivo")},
                                                {QStringLiteral("bookmark"), QStringLiteral("Ym0=")}}));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("saveFolderRow"))));
    // The row shows the last two folders of the chosen path, then the note:
    // "/home/me/Downloads/Kivo" gives "Downloads / Kivo".
    QTRY_COMPARE(b.rig->byObjectName(QStringLiteral("saveFolderRow"))->property("subtitle").toString(),
                 QStringLiteral("Downloads / Kivo \u00b7 Used from the next start"));
    b.picture(QStringLiteral("you_folder_chosen"));

    // Compress: off at once and stored.
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("compressToggle"))));
    QTRY_VERIFY(!b.rig->byObjectName(QStringLiteral("compressToggle"))->property("value").toBool());
    QCOMPARE(b.rig->preferences()->value(kCompressKey).toBool(), false);

    // Reset: Cancel changes nothing; a failed reset toasts.
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("resetRow"))));
    QTRY_VERIFY(b.shown(QStringLiteral("resetSheet")));
    b.picture(QStringLiteral("you_reset_sheet"));
    QVERIFY(b.tap(QStringLiteral("resetCancel")));
    QTRY_VERIFY(!b.shown(QStringLiteral("resetSheet")));
    QVERIFY(b.calls(QStringLiteral("wipeIdentity")).isEmpty());
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("resetRow"))));
    QTRY_VERIFY(b.shown(QStringLiteral("resetConfirm")));
    // Set once the sheet is open, so that the wipe is the next call to meet it. The failed wipe
    // still counts in the log, and the single entry shows that Cancel made none.
    b.engine->failNext = EngineError(EngineErrorCode::storage, QStringLiteral("disk gone"));
    QVERIFY(b.tap(QStringLiteral("resetConfirm")));
    QTRY_COMPARE(b.toast(), QStringLiteral("Disk gone."));
    QCOMPARE(b.calls(QStringLiteral("wipeIdentity")).size(), 1);
  }

  void youWithoutDeviceNameAndManyDevices() {
    Bench b;
    QList<Contact> contacts;
    // Numbers are padded to two digits, from device_00 to device_29, and every third device is
    // online, ten in all.
    for (int i = 0; i < 30; ++i) contacts << contact(QStringLiteral("device_%1").arg(i, 2, 10, QLatin1Char('0')), true, i % 3 == 0);
    // Sixty of a wide letter make a device name too long for its line, which the picture's layout
    // and text checks then have to pass.
    QVERIFY(b.start(registered(contacts), QString(60, QLatin1Char('W'))));
    QVERIFY(b.show(QStringLiteral("you")));
    QTRY_VERIFY(b.text(QStringLiteral("profileSubtitle")).endsWith(QString(60, QLatin1Char('W'))));
    QCOMPARE(b.rig->byObjectName(QStringLiteral("deviceRows"))->childItems().size() > 0, true);
    b.picture(QStringLiteral("you_long_name_30_devices"));
    auto* flick = b.rig->byObjectName(QStringLiteral("youScroll"));
    // The largest scroll offset is the content's height less the visible height, which brings the
    // last rows into the picture.
    flick->setProperty("contentY", flick->property("contentHeight").toReal() - flick->height());
    b.picture(QStringLiteral("you_30_devices_end"));

    Bench empty;
    // Without a device name the subtitle must be the bare "This device", with no dot left hanging
    // after it. The wait below gives the platform's answer time to arrive first.
    QVERIFY(empty.start(registered(), QString()));
    QVERIFY(empty.show(QStringLiteral("you")));
    QTest::qWait(30);
    QCOMPARE(empty.text(QStringLiteral("profileSubtitle")), QStringLiteral("This device"));
  }

  void codeSheet() {
    Bench b;
    QVERIFY(b.start(registered({contact("anna")})));
    QVERIFY(b.show(QStringLiteral("you")));
    // Two openings make two invites.
    for (int i = 1; i <= 2; ++i) {
      QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("showCode"))));
      QTRY_COMPARE(b.text(QStringLiteral("inviteLink")), QStringLiteral("https://kivo.test/i/code%1").arg(i));
      QCOMPARE(b.text(QStringLiteral("inviteNote")), QStringLiteral("Works once. Expires in 2 days."));
      QCOMPARE(ScreenRig::accessibleName(b.rig->byObjectName(QStringLiteral("inviteQr"))),
               QStringLiteral("Invite code for @blue_fox"));
      if (i == 1) {
        b.picture(QStringLiteral("code_sheet"));
        const QString file = QStringLiteral(KIVO_TEST_OUTPUT "/code_sheet.png");
        // Reads the code back from the saved picture of the whole window. Where the tool isn't
        // installed this step is left out and the test goes on.
        if (!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) {
          QCOMPARE(decodeQr(file), QStringLiteral("https://kivo.test/i/code1"));
        }
      }
      b.rig->key(Qt::Key_Escape);
      // Waits for the sheet to be gone, not just hidden, so that the next click opens a new one.
      QTRY_VERIFY(!b.rig->byObjectName(QStringLiteral("inviteCodeSheet")));
    }
    QCOMPARE(b.calls(QStringLiteral("createInvite")).size(), 2);

    // Without a domain the app link shows; Copy puts it on the clipboard.
    b.engine->webLinks = false;
    b.engine->inviteExpires = kNow.addSecs(30 * 60);
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("showCode"))));
    QTRY_COMPARE(b.text(QStringLiteral("inviteLink")), QStringLiteral("kivo://i/code3"));
    QCOMPARE(b.text(QStringLiteral("inviteNote")), QStringLiteral("Works once. Expires in 1 day."));
    b.picture(QStringLiteral("code_sheet_app_link"));
    if (!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) {
      QCOMPARE(decodeQr(QStringLiteral(KIVO_TEST_OUTPUT "/code_sheet_app_link.png")), QStringLiteral("kivo://i/code3"));
    }

    // A contact new since opening: the question for the first in list order.
    ContactsState next;
    // Pushed while the code3 sheet is still open. anna was known before, tablet is new but already
    // marked as mine, and phone and laptop are both new and unmarked. phone comes first in the
    // list, so the question is about phone.
    next.contacts = {contact("anna"), contact("tablet", true), contact("phone"), contact("laptop")};
    b.engine->push(EngineEvent{2, ContactsChanged{next}});
    QTRY_VERIFY(b.shown(QStringLiteral("deviceQuestion")));
    QCOMPARE(b.text(QStringLiteral("deviceQuestion")), QStringLiteral("Is @phone your device?"));
    QVERIFY(!b.shown(QStringLiteral("inviteLink")));
    b.picture(QStringLiteral("code_sheet_question"));
    QVERIFY(b.tap(QStringLiteral("deviceYes")));
    QTRY_VERIFY(!b.rig->byObjectName(QStringLiteral("inviteCodeSheet")));
    QCOMPARE(b.calls(QStringLiteral("setMyDevice")), QStringList{QStringLiteral("setMyDevice phone true")});

    // Existing ones never ask; "No, it isn't" closes without marking.
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("showCode"))));
    QTRY_VERIFY(b.shown(QStringLiteral("inviteLink")));
    // The reopened sheet takes the contacts it finds as known, so the same list again asks
    // nothing, not even about laptop, which was passed over before. Only watch, added afterwards,
    // is new to it.
    b.engine->push(EngineEvent{3, ContactsChanged{next}});
    QTest::qWait(30);
    QVERIFY(!b.shown(QStringLiteral("deviceQuestion")));
    next.contacts.append(contact("watch"));
    b.engine->push(EngineEvent{4, ContactsChanged{next}});
    QTRY_COMPARE(b.text(QStringLiteral("deviceQuestion")), QStringLiteral("Is @watch your device?"));
    QVERIFY(b.tap(QStringLiteral("deviceNo")));
    QTRY_VERIFY(!b.rig->byObjectName(QStringLiteral("inviteCodeSheet")));
    // Still the one call from the earlier Yes.
    QCOMPARE(b.calls(QStringLiteral("setMyDevice")).size(), 1);

    // A failed invite shows its sentence.
    b.engine->failNext = EngineError(EngineErrorCode::serverUnreachable, QStringLiteral("server unreachable"));
    QVERIFY(b.rig->click(b.rig->byObjectName(QStringLiteral("showCode"))));
    QTRY_COMPARE(b.text(QStringLiteral("codeFailure")), QStringLiteral("Server unreachable."));
    b.picture(QStringLiteral("code_sheet_failed"));
  }
};

// The order matters: the rig's process set-up and the platform choice must come before the
// application object, which picks its platform plugin as it is constructed. The display is
// declared before the application and so outlives it.
int main(int argc, char** argv) {
  kivo::uitest::prepareRigProcess();
  kivo::uitest::VirtualDisplay display;
#ifdef KIVO_SETUP_ON_XVFB
  // An empty result means that the display runs, and Qt is then pointed at it through xcb.
  // Otherwise the reason is kept and init() skips the tests. In the build without this macro the
  // display isn't started and noDisplay stays empty, so nothing is skipped.
  noDisplay = display.start();
  if (noDisplay.empty()) qputenv("QT_QPA_PLATFORM", "xcb");
#endif
  QGuiApplication app(argc, argv);
  kivo::uitest::prepareRigApplication();
  SetupQml test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}

#include "setup_qml.moc"
