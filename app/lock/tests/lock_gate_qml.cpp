// The lock gate in a window: while locked, keys and clicks never reach a text field of the
// content, which keeps its text through the lock; the lock screen shows the lock's state
// and its button asks for the prompt.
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

Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)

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
    QCOMPARE(button->property("text").toString(), QString("Unlock"));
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
    QTRY_VERIFY(button->isEnabled());
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->property("text").toString(), QString("Set a login password in System Settings to use Kivo."));
    QCOMPARE(button->property("text").toString(), QString("Try again"));
    typeIntoField("abc");
    QCOMPARE(text(), QString());
    QTest::mouseClick(&window, Qt::LeftButton, {}, buttonAt());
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
};

QTEST_MAIN(LockGateQml)
#include "lock_gate_qml.moc"
