// Two real UI cores in one process, each with its own data folder and software keys,
// meeting through the in-process account server and relay: each has a screen rig over its
// engine; a send from one with a hostile name and note shows on the other's screen as plain
// text, fetching nothing.
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app/engine/repositories.hpp"
#include "app/engine/transfers_model.hpp"
#include "testing/ui_rig/two_screens/two_screens.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;

class UiRigE2e : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void sendShowsOnTheOtherScreen() {
    TwoScreens two;
    two.meet();
    if (QTest::currentTestFailed()) return;
    auto& [cores, anna, bruno, annaRig, brunoRig] = two;
    QCOMPARE(annaRig.scope()->identity().username, std::optional(QStringLiteral("anna")));
    QVERIFY(brunoRig.scope()->contacts().byUsername(QStringLiteral("anna")));

    const QVariantMap props{{QStringLiteral("plainName"), QStringLiteral("a")},
                            {QStringLiteral("defaultName"), QStringLiteral("Back")},
                            {QStringLiteral("transfers"), QVariant::fromValue(brunoRig.scope()->transfersModel())}};
    QVERIFY(brunoRig.load(QStringLiteral(KIVO_UI_RIG_SCREEN), {1180, 780}, props));

    RequestListener listener;
    const QString note = hostile::markup() + hostile::image(listener, QStringLiteral("e2e.png"));
    const QString name = hostile::emoji();  // ends in ".png", as the file it names
    const QString path = cores.file(QStringLiteral("party.png"), std::vector<std::uint8_t>(4096, 7));
    const QString id = CoreRig::wait(
        annaRig.scope()->transfersRepository()->send(bruno.name, {path}, std::nullopt, {name}, note));

    QVERIFY(ScreenRig::waitFor([&] { return brunoRig.byObjectName(QStringLiteral("note:") + id) != nullptr; }, 60000));
    QQuickItem* row = brunoRig.byObjectName(QStringLiteral("note:") + id);
    QCOMPARE(row->property("text").toString(), note);
    const auto got = brunoRig.scope()->state().transfer(id);
    QVERIFY(got);
    QCOMPARE(got->files.front().name, name);

    brunoRig.markState(brunoRig.scope()->state());
    QCOMPARE(brunoRig.outsideTextProblems(), QStringList());
    QCOMPARE(brunoRig.layoutProblems(), QStringList());
    QVERIFY(brunoRig.fetchBarrier(listener));
    QCOMPARE(listener.requestsFor(QStringLiteral("e2e.png")), 0);
  }
};

KIVO_UI_RIG_MAIN(UiRigE2e)
#include "ui_rig_e2e.moc"
