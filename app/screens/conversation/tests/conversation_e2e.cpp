// A send between two real UI cores in one process, over the in-process account server and
// relay, each side on its conversation screen: anna picks two files, renames one and adds
// a note; bruno's bubbles reach "Saved" with the note on the last, the renamed file lands
// under its new name, and anna's bubbles show the delivered tick.
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "app/boot/engine_scope.hpp"
#include "conversation_rig.hpp"
#include "testing/ui_rig/two_screens/two_screens.hpp"

using namespace kivo::ui;
using namespace kivo::uitest;
using namespace conversation_rig;

class ConversationE2e : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void aRenamedFileAndANoteReachTheOtherSide() {
    TwoScreens two;
    two.meet();
    if (QTest::currentTestFailed()) return;
    auto& [cores, anna, bruno, annaRig, brunoRig] = two;
    QVERIFY(ScreenRig::waitFor([&] { return annaRig.scope()->contacts().byUsername(bruno.name).has_value(); }, 60000));
    Bench annaSide(annaRig);
    Bench brunoSide(brunoRig);
    QVERIFY(annaSide.host(bruno.name));
    QVERIFY(brunoSide.host(anna.name));

    const QString report = cores.file(QStringLiteral("report.pdf"), std::vector<std::uint8_t>(200'000, 7));
    const QString photo = cores.file(QStringLiteral("photo.jpg"), std::vector<std::uint8_t>(50'000, 9));
    annaSide.toPick = {PickedFile{report, QStringLiteral("report.pdf"), 200'000},
                       PickedFile{photo, QStringLiteral("photo.jpg"), 50'000}};
    QVERIFY(ScreenRig::waitFor([&] {
      auto* attach = annaSide.shown(QStringLiteral("attachButton"));
      return attach && attach->isEnabled();
    }, 60000));
    QVERIFY(annaRig.click(annaSide.shown(QStringLiteral("attachButton"))));
    QVERIFY(ScreenRig::waitFor([&] { return annaSide.draft(bruno.name)->fileCount() == 2; }));
    annaSide.view()->rename(0, QStringLiteral("summary"));
    annaSide.view()->setNote(QStringLiteral("  the numbers  "));
    QVERIFY(ScreenRig::waitFor([&] { return annaSide.view()->canSend(); }));
    QVERIFY(annaRig.click(annaSide.shown(QStringLiteral("sendButton"))));
    QVERIFY(ScreenRig::waitFor([&] { return annaSide.draft(bruno.name)->fileCount() == 0; }, 60000));
    QVERIFY(annaSide.toasts.isEmpty());

    // Bruno: two bubbles, both saved, the note on the second only.
    QString id;
    QVERIFY(ScreenRig::waitFor([&] {
      const auto list = brunoRig.scope()->transfers().toList();
      if (list.isEmpty()) return false;
      id = list.last().id;
      return list.last().status.phase == TransferPhase::saved;
    }, 120000));
    const auto state = [&](Bench& side, int index) {
      QQuickItem* row = side.shown(id + QLatin1Char('/') + QString::number(index));
      return row ? side.textWithin(row, QStringLiteral("bubbleState")) : QStringLiteral("<no bubble>");
    };
    QVERIFY2(ScreenRig::waitFor([&] { return state(brunoSide, 0) == QStringLiteral("Saved") && state(brunoSide, 1) == QStringLiteral("Saved"); }),
             qPrintable(state(brunoSide, 0) + QLatin1Char(' ') + state(brunoSide, 1)));
    const auto note = [&](Bench& side, int index) {
      QQuickItem* row = side.shown(id + QLatin1Char('/') + QString::number(index));
      const auto found = row ? side.within(row, QStringLiteral("bubbleNote")) : QList<QQuickItem*>{};
      return !found.isEmpty() && found.first()->isVisible() ? found.first()->property("text").toString() : QString();
    };
    QCOMPARE(note(brunoSide, 0), QString());
    QCOMPARE(note(brunoSide, 1), QStringLiteral("the numbers"));

    // The renamed file landed under its new name.
    const Transfer received = brunoRig.scope()->transfers().toList().last();
    QCOMPARE(received.files.size(), 2);
    QCOMPARE(received.files[0].name, QStringLiteral("summary.pdf"));
    QVERIFY(received.files[0].savedPath.has_value());
    QCOMPARE(QFileInfo(*received.files[0].savedPath).fileName(), QStringLiteral("summary.pdf"));
    QCOMPARE(QFileInfo(*received.files[0].savedPath).size(), 200'000);
    QCOMPARE(QFileInfo(*received.files[1].savedPath).fileName(), QStringLiteral("photo.jpg"));

    // Anna: the same transfer's bubbles show the delivered tick.
    const auto ticked = [&](int index) {
      QQuickItem* row = annaSide.shown(id + QLatin1Char('/') + QString::number(index));
      if (!row) return false;
      const auto tick = annaSide.within(row, QStringLiteral("bubbleTick:delivered"));
      return !tick.isEmpty() && tick.first()->isVisible();
    };
    QVERIFY(ScreenRig::waitFor([&] { return ticked(0) && ticked(1); }, 60000));
    QCOMPARE(annaSide.textWithin(annaSide.shown(id + QStringLiteral("/0")), QStringLiteral("bubbleName")),
             QStringLiteral("summary.pdf"));
  }
};

KIVO_UI_RIG_MAIN(ConversationE2e)
#include "conversation_e2e.moc"
