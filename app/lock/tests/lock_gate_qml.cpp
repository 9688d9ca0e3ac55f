// The lock gate in a window: while locked, keys and clicks never reach a text field of the
// content, which keeps its text through the lock; the lock screen shows the lock's state
// and its button asks for the prompt. In the screen rig: the lock page in the theme, used
// by keys alone, and the field that asked for the focus under the lock has it once open.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <QCoroSignal>
#include <QCoroTask>

#include <memory>

#include "app/lock/app_lock.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/text_styles.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)

using namespace kivo::ui;
using namespace std::chrono_literals;

namespace lock_gate_qml {

// The plug-in's end: holds each "unlock" prompt open until the test answers it.
class Plugin : public QObject {
  Q_OBJECT
 public:
  explicit Plugin(MethodChannel& shell) {
    shell.setMethodCallHandler([this](QString method, QVariant) { return handle(method); });
  }
  void answer(const QString& status) {
    QVERIFY(open);
    Q_EMIT answered(QVariantMap{{QStringLiteral("status"), status}});
  }

  int prompts = 0;
  bool open = false;

 Q_SIGNALS:
  void answered(QVariant reply);

 private:
  QCoro::Task<ChannelReply> handle(QString method) {
    if (method != QStringLiteral("unlock")) co_return ChannelNotImplemented{};
    ++prompts;
    open = true;
    const QVariant reply = co_await qCoro(this, &Plugin::answered);
    open = false;
    co_return reply;
  }
};

class Lifecycle : public LifecycleSource {
 public:
  std::unique_ptr<LifecycleListener> listen(std::function<void(LifecycleState)> changed) override {
    changed_ = std::move(changed);
    return std::make_unique<LifecycleListener>();
  }
  void set(LifecycleState s) { changed_(s); }

 private:
  std::function<void(LifecycleState)> changed_;
};

constexpr auto content = R"(
import QtQuick
import QtQuick.Controls
import Kivo.Lock

AppLockGate {
    width: 480
    height: 360
    TextField {
        objectName: "field"
        x: 20
        y: 20
        width: 200
    }
}
)";

// The set-up screen's case: a field that asks for the focus as it appears, under the lock.
constexpr auto themed = R"(
import QtQuick
import Kivo.Components
import Kivo.Lock

AppLockGate {
    KivoTextField {
        objectName: "username"
        x: 20
        y: 20
        width: 240
        autofocus: true
    }
}
)";

}  // namespace lock_gate_qml

class LockGateQml : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void theContentTakesNoInputWhileLocked() {
    LocalChannel channel{QString(kPlatformKeysChannel)};
    lock_gate_qml::Plugin plugin(channel.shell());
    auto lifecycle = std::make_shared<lock_gate_qml::Lifecycle>();
    std::chrono::microseconds now = 1'000'000'000'000us;
    AppLock lock(std::make_shared<ChannelUnlocker>(channel.ui(), PromptText{"Unlock Kivo", "unlock Kivo"}), lifecycle,
                 [&now] { return now; });

    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(lock_gate_qml::content, QUrl(QStringLiteral("qrc:/lock_gate_qml/Content.qml")));
    std::unique_ptr<QObject> root(component.createWithInitialProperties({{"lock", QVariant::fromValue(&lock)}}));
    QVERIFY2(root, qPrintable(component.errorString()));
    auto* gate = qobject_cast<QQuickItem*>(root.get());
    QVERIFY(gate);

    QQuickWindow window;
    window.resize(480, 360);
    gate->setParentItem(window.contentItem());
    window.show();
    window.requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    auto* field = root->findChild<QQuickItem*>("field");
    auto* screen = root->findChild<QQuickItem*>("lockScreen");
    auto* button = root->findChild<QQuickItem*>("unlockButton");
    auto* notice = root->findChild<QQuickItem*>("noScreenLockNotice");
    auto* title = root->findChild<QQuickItem*>("lockTitle");
    QVERIFY(field && screen && button && notice && title);
    const QPoint fieldAt = field->mapToScene(QPointF(field->width() / 2, field->height() / 2)).toPoint();
    const auto buttonAt = [&] { return button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint(); };
    const auto text = [&] { return field->property("text").toString(); };
    const auto typeIntoField = [&](const QString& keys) {
      QTest::mouseClick(&window, Qt::LeftButton, {}, fieldAt);
      for (const QChar c : keys) QTest::keyClick(&window, c.toLatin1());
      QTest::keyClick(&window, Qt::Key_Backspace);
    };

    // Locked at start, with the prompt open: the button waits.
    lock.start();
    QTRY_VERIFY(plugin.open);
    QVERIFY(screen->isVisible());
    QCOMPARE(title->property("text").toString(), QString("Kivo"));
    QCOMPARE(button->property("label").toString(), QString("Unlock"));
    QVERIFY(!button->isEnabled());
    QVERIFY(!notice->isVisible());
    typeIntoField("abc");
    QCOMPARE(text(), QString());

    // Cancelled: "Unlock" asks again.
    plugin.answer("cancelled");
    QTRY_VERIFY(button->isEnabled());
    QTest::mouseClick(&window, Qt::LeftButton, {}, buttonAt());
    QTRY_COMPARE(plugin.prompts, 2);
    QVERIFY(!button->isEnabled());

    // Unavailable: the notice and "Try again".
    plugin.answer("unavailable");
    QTRY_VERIFY(!button->isVisible());
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->property("text").toString(), QString("Set a password for your user account to use Kivo."));
    QVERIFY(!button->isVisible());
    auto* tryAgain = root->findChild<QQuickItem*>("tryAgainButton");
    QVERIFY(tryAgain && tryAgain->isVisible());
    QCOMPARE(tryAgain->property("label").toString(), QString("Try again"));
    typeIntoField("abc");
    QCOMPARE(text(), QString());
    QTest::mouseClick(&window, Qt::LeftButton, {},
                      tryAgain->mapToScene(QPointF(tryAgain->width() / 2, tryAgain->height() / 2)).toPoint());
    QTRY_COMPARE(plugin.prompts, 3);
    plugin.answer("unlocked");
    QTRY_VERIFY(!screen->isVisible());

    // Unlocked: the field takes what is typed.
    typeIntoField("hello!");
    QCOMPARE(text(), QString("hello"));

    // Back after 300 s: locked again, and nothing reaches the field.
    lifecycle->set(LifecycleState::hidden);
    now += 300s;
    lifecycle->set(LifecycleState::resumed);
    QVERIFY(screen->isVisible());
    QTRY_VERIFY(plugin.open);
    typeIntoField("xyz");
    QTest::mouseClick(&window, Qt::LeftButton, {}, fieldAt);
    QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_Delete);
    QCOMPARE(text(), QString("hello"));

    // Unlocked: the same field, with its text, takes input again.
    plugin.answer("unlocked");
    QTRY_VERIFY(!screen->isVisible());
    QCOMPARE(text(), QString("hello"));
    typeIntoField("!?");
    QCOMPARE(text(), QString("hello!"));
  }

  // The page in the theme: the page colour, the app mark, "Kivo" in the hero style, the
  // accent fingerprint, the password line and a primary "Unlock" that has the focus, with
  // a ring that shows on its fill. Enter and Space press it, Tab keeps the focus on it;
  // unavailable, "Try again" has the focus. Once open, the field that asked for the focus
  // under the lock has it and takes what is typed.
  void theLockPageIsThemedAndWorksByKeys() {
    LocalChannel channel{QString(kPlatformKeysChannel)};
    lock_gate_qml::Plugin plugin(channel.shell());
    auto lifecycle = std::make_shared<lock_gate_qml::Lifecycle>();
    AppLock lock(std::make_shared<ChannelUnlocker>(channel.ui(), PromptText{"Unlock Kivo", "unlock Kivo"}), lifecycle,
                 [] { return 1'000'000'000'000us; });
    kivo::uitest::ScreenRig rig;  // its window goes before the lock it shows
    QVERIFY(rig.load(QString::fromLatin1(lock_gate_qml::themed), {480, 640}, {{"lock", QVariant::fromValue(&lock)}}));
    lock.start();
    QTRY_VERIFY(plugin.open);
    const auto focused = [&](const char* name) {
      QQuickItem* item = rig.byObjectName(QString::fromLatin1(name));
      return item && item->hasActiveFocus();
    };

    QCOMPARE(rig.pixel({2, 2}), QColor::fromRgba(palette::pageBackground));
    QVERIFY(rig.byObjectName("lockMark")->isVisible());
    QQuickItem* title = rig.byObjectName("lockTitle");
    QCOMPARE(title->property("text").toString(), QString("Kivo"));
    QCOMPARE(title->property("font").value<QFont>(), KivoText::hero().font);
    QVERIFY(rig.byObjectName("lockIcon")->isVisible());
    QCOMPARE(rig.byObjectName("lockIcon")->property("color").value<QColor>(), QColor::fromRgba(palette::accent));
    QCOMPARE(rig.byObjectName("lockPasswordLine")->property("text").toString(),
             QString("Kivo asks for this computer's login password."));
    QQuickItem* unlock = rig.byObjectName("unlockButton");
    QCOMPARE(unlock->property("label").toString(), QString("Unlock"));
    QVERIFY(!unlock->isEnabled());  // the prompt is open
    rig.grab(QStringLiteral("lock-prompting"));

    plugin.answer("cancelled");
    QTRY_VERIFY(focused("unlockButton"));
    QVERIFY2(rig.layoutProblems().isEmpty(), qPrintable(rig.layoutProblems().join(QLatin1Char('\n'))));
    // The ring: the accent at the pill's top edge, the page colour just inside it.
    const QPoint top = unlock->mapToScene(QPointF(unlock->width() / 2, 0)).toPoint();
    QCOMPARE(rig.pixel(top + QPoint(0, 1)), QColor::fromRgba(palette::accent));
    QCOMPARE(rig.pixel(top + QPoint(0, 3)), QColor::fromRgba(palette::pageBackground));
    QCOMPARE(rig.pixel(top + QPoint(0, 8)), QColor::fromRgba(palette::primary));
    rig.grab(QStringLiteral("lock-focused"));
    rig.key(Qt::Key_Tab);
    QVERIFY(focused("unlockButton"));
    rig.key(Qt::Key_Return);
    QTRY_COMPARE(plugin.prompts, 2);
    plugin.answer("cancelled");
    QTRY_VERIFY(focused("unlockButton"));
    rig.key(Qt::Key_Space);
    QTRY_COMPARE(plugin.prompts, 3);

    plugin.answer("unavailable");
    QTRY_VERIFY(focused("tryAgainButton"));
    QVERIFY(rig.byObjectName("noScreenLockNotice")->isVisible());
    QVERIFY(!rig.byObjectName("lockIcon")->isVisible());
    rig.grab(QStringLiteral("lock-unavailable"));
    rig.key(Qt::Key_Enter);
    QTRY_COMPARE(plugin.prompts, 4);

    plugin.answer("unlocked");
    QTRY_VERIFY(!rig.byObjectName("lockScreen")->isVisible());
    QTRY_VERIFY(rig.byObjectName("input")->hasActiveFocus());
    rig.type(QStringLiteral("anna"));
    QCOMPARE(rig.byObjectName("input")->property("text").toString(), QString("anna"));
  }
};

KIVO_UI_RIG_MAIN(LockGateQml)
#include "lock_gate_qml.moc"
