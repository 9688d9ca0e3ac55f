// Two real UI cores in one process: anna sends a file to bruno; bruno's transfers screen
// shows the finished transfer, its details say where it was saved, how many parts were
// verified and the route, and "Open" hands that exact path to the desktop opener.
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

#include "app/engine/repositories.hpp"
#include "app/platform/file_actions.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/screens/transfers/transfer_services.hpp"
#include "app/state/drafts.hpp"
#include "testing/ui_rig/two_screens/two_screens.hpp"
#include "testing/ui_rig/ui_rig.hpp"

// Drives one transfer through two live cores and reads the result off the receiving screen.
// Bruno's rig loads the QML screen over a TransferServices built on his scope, and anna's side
// sends through her repository without a screen. The id returned by the send follows the transfer
// into bruno's state, to its row and to the details. Each stage arrives asynchronously, so the
// test polls for it before reading or clicking what depends on it.
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_TransfersPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;

class TransfersE2e : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void receivedTransferDetails() {
    TwoScreens two;
    two.meet();
    // A failed check inside meet() leaves only meet(), so the test has to stop itself here before
    // using cores that have not met.
    if (QTest::currentTestFailed()) return;
    auto& [cores, anna, bruno, annaRig, brunoRig] = two;

    ChannelKivoPlatform platform(brunoRig.platform.ui());
    QList<QUrl> opened;
    Drafts drafts;
    TransferServices::Parts parts;
    parts.scope = brunoRig.scope();
    // The callback stands in for the desktop opener: it notes the URL and reports success, so no
    // program starts. It captures opened by reference.
    parts.fileActions = std::make_shared<PlatformFileActions>(true, platform, brunoRig.fileActions.ui(),
                                                              PublishedLookup{}, [&](const QUrl& url) {
                                                                opened.append(url);
                                                                return true;
                                                              });
    // Passed as a pointer, so drafts is declared before services and outlives it.
    parts.drafts = &drafts;
    TransferServices services(std::move(parts));
    QVERIFY(brunoRig.load(QStringLiteral("import Kivo.Transfers\nTransfersScreen {}"), {1180, 780},
                          {{QStringLiteral("services"), QVariant::fromValue(&services)}}));

    const QString path = cores.file(QStringLiteral("party.png"), std::vector<std::uint8_t>(300000, 7));
    const QString id = CoreRig::wait(
        annaRig.scope()->transfersRepository()->send(bruno.name, {path}, std::nullopt, {std::nullopt}, std::nullopt));
    // The transfer is unknown to bruno's state at first, hence the test of t before its phase is
    // read.
    QVERIFY(ScreenRig::waitFor([&] {
      const auto t = brunoRig.scope()->state().transfer(id);
      return t && t->status.phase == TransferPhase::saved;
    }, 60000));
    // A missing path becomes an empty string, which the next check reports.
    const QString saved = brunoRig.scope()->state().transfer(id)->files.front().savedPath.value_or(QString());
    QVERIFY(!saved.isEmpty());

    QQuickItem* row = nullptr;
    QVERIFY(ScreenRig::waitFor([&] { return (row = brunoRig.byObjectName(QStringLiteral("transferRow:") + id)); }));
    QVERIFY(brunoRig.click(row));
    QVERIFY(ScreenRig::waitFor([&] {
      QQuickItem* s = brunoRig.byObjectName(QStringLiteral("detailsSaved"));
      return s && s->isVisible();
    }));
    QCOMPARE(brunoRig.byObjectName(QStringLiteral("detailsSaved"))->property("text").toString(), "Saved to " + saved);
    // Gives an empty string while the row or its value is absent or hidden, so the same lambda
    // serves for polling and for reading.
    const auto value = [&](const QString& label) {
      QQuickItem* r = brunoRig.byObjectName(QStringLiteral("gridRow:") + label);
      if (!r || !r->isVisible()) return QString();
      QQuickItem* v = r->findChild<QQuickItem*>(QStringLiteral("gridValue"));
      return v ? v->property("text").toString() : QString();
    };
    QVERIFY(ScreenRig::waitFor([&] { return !value(QStringLiteral("Verified")).isEmpty(); }, 20000));
    const QString verified = value(QStringLiteral("Verified"));
    // A text such as "40 of 40 parts" splits into four words, with the counts at 0 and 2.
    // Requiring more than zero rules out "0 of 0".
    const QStringList parts2 = verified.split(u' ');
    QCOMPARE(parts2.size(), 4);
    QCOMPARE(parts2[0], parts2[2]);
    QVERIFY(parts2[0].toInt() > 0);
    QVERIFY2(value(QStringLiteral("Route")).startsWith(QStringLiteral("Direct")), qPrintable(value(QStringLiteral("Route"))));

    QVERIFY(brunoRig.click(brunoRig.byObjectName(QStringLiteral("primaryAction"))));
    QVERIFY(ScreenRig::waitFor([&] { return !opened.isEmpty(); }));
    // Comparing the whole list also proves that the opener ran exactly once.
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(saved)});
    QCOMPARE(brunoRig.layoutProblems(), QStringList());
  }
};

KIVO_UI_RIG_MAIN(TransfersE2e)
#include "transfers_e2e.moc"
