// The transfer list model over the engine store: row signals for an update in place, an
// insertion at the sorted place and a removal, a reset only when a snapshot loads, and
// the roles the screens read.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "app/engine/engine_store.hpp"
#include "app/engine/transfers_model.hpp"
#include "testing/qt/fake_engine.hpp"

using namespace kivo::ui;
using kivo::ui::fakes::FakeEngine;
using kivo::ui::fakes::snapshotOf;

namespace model_test {

// Only one letter varies: 1 gives B, 3 gives D. Numbers from 0 to 25 stay within the capital
// letters.
QString idOf(int n) { return QStringLiteral("AAAAAAAAAAAAAAAAAAAA%1A").arg(QChar(u'A' + n)); }

// The creation time decides the row a transfer sorts to, and the total of 200 gives round progress
// values, such as 50 / 200 = 0.25.
Transfer transfer(int n, qint64 createdMs) {
  Transfer t;
  t.id = idOf(n);
  t.created = QDateTime::fromMSecsSinceEpoch(createdMs);
  t.bytesTotal = 200;
  return t;
}

// Each signal of the model, in order, as text.
struct Recorder {
  QStringList seen;
  // The lambdas keep this recorder's address while the connections last as long as the model, so
  // the recorder must stay in place and must not go away while the model can still signal.
  explicit Recorder(QAbstractItemModel* m) {
    QObject::connect(m, &QAbstractItemModel::dataChanged, m, [this](const QModelIndex& a, const QModelIndex& b) {
      seen.append(QStringLiteral("changed %1-%2").arg(a.row()).arg(b.row()));
    });
    QObject::connect(m, &QAbstractItemModel::rowsInserted, m, [this](const QModelIndex&, int a, int b) {
      seen.append(QStringLiteral("inserted %1-%2").arg(a).arg(b));
    });
    QObject::connect(m, &QAbstractItemModel::rowsRemoved, m, [this](const QModelIndex&, int a, int b) {
      seen.append(QStringLiteral("removed %1-%2").arg(a).arg(b));
    });
    QObject::connect(m, &QAbstractItemModel::modelReset, m, [this] { seen.append(QStringLiteral("reset")); });
    // The tests expect no layout change; recording it makes one show up as an extra entry in the
    // compared list.
    QObject::connect(m, &QAbstractItemModel::layoutChanged, m, [this] { seen.append(QStringLiteral("layout")); });
  }
};

QStringList idsIn(const QAbstractItemModel& m) {
  QStringList out;
  for (int r = 0; r < m.rowCount(); ++r) out.append(m.data(m.index(r, 0), TransfersModel::IdRole).toString());
  return out;
}

}  // namespace model_test

using namespace model_test;

class TransfersModelTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void rowsFollowTheFolds() {
    auto engine = std::make_shared<FakeEngine>();
    EngineStore store(engine);
    TransfersModel model(&store);
    // The tester checks that the model stays consistent around the changes it signals, and reports
    // a breach as a test failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    Recorder rec(&model);
    QCOMPARE(model.rowCount(), 0);

    store.start();
    // Rows appear only with this answer, as one reset. The snapshot is numbered 1, so the events
    // below go on from 2.
    engine->answerSnapshot(snapshotOf(1, {transfer(1, 100), transfer(3, 300)}));
    QCOMPARE(rec.seen, QStringList{QStringLiteral("reset")});
    QCOMPARE(idsIn(model), (QStringList{idOf(1), idOf(3)}));

    // The id and creation time stay the same, so the row keeps its place and only its data
    // changes.
    auto moved = transfer(1, 100);
    moved.bytesDone = 50;
    engine->push({2, TransferUpdated{moved}});
    engine->push({3, TransferUpdated{transfer(2, 200)}});
    // Created at 50, before the first row's 100, so it goes in at row 0 and moves the others down.
    // The rows are then 4, 1, 2, 3, which is why removing 3 reports row 3.
    engine->push({4, TransferUpdated{transfer(4, 50)}});
    engine->push({5, TransferRemoved{idOf(3)}});
    QCOMPARE(rec.seen,
             (QStringList{QStringLiteral("reset"), QStringLiteral("changed 0-0"), QStringLiteral("inserted 1-1"),
                          QStringLiteral("inserted 0-0"), QStringLiteral("removed 3-3")}));
    QCOMPARE(idsIn(model), (QStringList{idOf(4), idOf(1), idOf(2)}));
    QCOMPARE(model.data(model.index(1), TransfersModel::ProgressRole).toDouble(), 0.25);
    QCOMPARE(model.data(model.index(1), TransfersModel::TransferRole).value<Transfer>(), moved);

    // A resync resets once, whatever the held-back events did.
    engine->push({6, ResyncNeeded{}});
    // Event 8 arrives while the snapshot is still awaited. The snapshot covers events up to 7, so
    // 8 is applied on top and transfer 5 is among the rows, yet the signals grow only from five to
    // six.
    engine->push({8, TransferUpdated{transfer(5, 500)}});
    engine->answerSnapshot(snapshotOf(7, {transfer(1, 100)}));
    QCOMPARE(rec.seen.size(), 6);
    QCOMPARE(rec.seen.last(), QStringLiteral("reset"));
    QCOMPARE(idsIn(model), (QStringList{idOf(1), idOf(5)}));
    QCOMPARE(model.transfers(), store.state().transfers);
  }

  void rolesNameTheFields() {
    auto engine = std::make_shared<FakeEngine>();
    Transfer t = transfer(1, 100);
    t.peer = QStringLiteral("alice");
    t.direction = TransferDirection::incoming;
    t.status.phase = TransferPhase::saved;
    t.note = QStringLiteral("<b>hi</b>");
    t.finished = QDateTime::fromMSecsSinceEpoch(700);
    t.albumId = QStringLiteral("album");
    t.albumOnly = true;
    t.bytesDone = 200;
    // The answer is set before the store starts, so the model built afterwards has its rows from
    // the outset.
    engine->scriptSnapshot(snapshotOf(0, {t, transfer(2, 200)}));
    EngineStore store(engine);
    store.start();
    TransfersModel model(&store);
    const auto names = model.roleNames();
    auto role = [&](const char* name) {
      // The lookup goes from name to number; the default of -1 turns a missing name into an abort
      // that tells which one, not a null value compared further on.
      const int r = names.key(name, -1);
      if (r < 0) qFatal("no role %s", name);
      return model.data(model.index(0), r);
    };
    QCOMPARE(role("transferId").toString(), t.id);
    QCOMPARE(role("peer").toString(), QStringLiteral("alice"));
    QCOMPARE(role("direction").value<TransferDirection>(), TransferDirection::incoming);
    QCOMPARE(role("phase").value<TransferPhase>(), TransferPhase::saved);
    QCOMPARE(role("progress").toDouble(), 1.0);
    QCOMPARE(role("bytesDone").toLongLong(), 200);
    QCOMPARE(role("bytesTotal").toLongLong(), 200);
    QCOMPARE(role("note").toString(), QStringLiteral("<b>hi</b>"));
    QCOMPARE(role("created").toDateTime(), t.created);
    QCOMPARE(role("finished").toDateTime(), *t.finished);
    QCOMPARE(role("albumId").toString(), QStringLiteral("album"));
    QCOMPARE(role("albumOnly").toBool(), true);
    QCOMPARE(role("transfer").value<Transfer>(), t);
    // Absent values are null, not empty texts.
    const QModelIndex second = model.index(1);
    QVERIFY(model.data(second, TransfersModel::PeerRole).isNull());
    QVERIFY(model.data(second, TransfersModel::NoteRole).isNull());
    QVERIFY(model.data(second, TransfersModel::FinishedRole).isNull());
    QVERIFY(model.data(second, TransfersModel::AlbumIdRole).isNull());
    QCOMPARE(model.data(second, TransfersModel::ProgressRole).toDouble(), 0.0);
  }
};

QTEST_GUILESS_MAIN(TransfersModelTest)
#include "transfers_model_test.moc"
