// The state's transfer list against a plain QList doing the same edits: contents, order,
// equality and hashes across different chunkings, and copies made before an edit keeping
// what they had.
#include <QRandomGenerator>
#include <QTest>

#include <vector>

#include "app/engine/transfer_list.hpp"

using namespace kivo::ui;

namespace list_test {

// The number goes into both the id and the byte count, so transfers made from different numbers
// never compare equal.
Transfer transfer(int n) {
  Transfer t;
  t.id = QString::number(n);
  t.bytesDone = n;
  return t;
}

QList<Transfer> transfers(int from, int count) {
  QList<Transfer> out;
  for (int i = 0; i < count; ++i) out.append(transfer(from + i));
  return out;
}

}  // namespace list_test

using namespace list_test;

class TransferListTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void editsMatchAPlainList_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("edits");
    QTest::addColumn<int>("inserts");   // percent of the edits
    QTest::addColumn<int>("removals");  // percent; the rest replace
    QTest::newRow("empty, mostly inserts") << 0 << 2000 << 70 << 20;
    QTest::newRow("long, even") << 1000 << 3000 << 34 << 33;
    // Over 3000 edits, 60% removals against 10% inserts take away about 1500 transfers, the
    // starting length, so chunks shrink, merge and go as the list runs down.
    QTest::newRow("long, draining") << 1500 << 3000 << 10 << 60;
  }
  void editsMatchAPlainList() {
    QFETCH(int, start);
    QFETCH(int, edits);
    QFETCH(int, inserts);
    QFETCH(int, removals);
    // The seed comes from the row's own numbers (1000 * 7 + 3000 = 10000 for the even row), so a
    // failing run repeats edit for edit.
    QRandomGenerator random(static_cast<quint32>(start * 7 + edits));
    QList<Transfer> plain = transfers(0, start);
    TransferList list = plain;
    std::vector<std::pair<QList<Transfer>, TransferList>> kept;
    for (int i = 0; i < edits; ++i) {
      const int pick = static_cast<int>(random.bounded(100));
      const qsizetype size = plain.size();
      // Ids from 100000 up are clear of the starting ones, so an edit at the wrong index shows in
      // the comparison.
      Transfer t = transfer(100000 + i);
      // An empty list takes an insert whatever the pick, as the other branches need an existing
      // index to draw.
      if (size == 0 || pick < inserts) {
        const qsizetype at = random.bounded(static_cast<int>(size + 1));
        plain.insert(at, t);
        list.insert(at, t);
      } else if (pick < inserts + removals) {
        const qsizetype at = random.bounded(static_cast<int>(size));
        plain.removeAt(at);
        list.removeAt(at);
      } else {
        const qsizetype at = random.bounded(static_cast<int>(size));
        plain.replace(at, t);
        list.replace(at, t);
      }
      // Taken after the edit, so both copies must survive the later ones; 2000 edits keep 21
      // pairs, at 0, 97 and on to 1940.
      if (i % 97 == 0) kept.emplace_back(plain, list);
    }
    QCOMPARE(list.size(), plain.size());
    QVERIFY(list == plain);
    QCOMPARE(list.toList(), plain);
    for (qsizetype i = 0; i < plain.size(); ++i) QCOMPARE(list.at(i), plain.at(i));
    qsizetype walked = 0;
    for (const auto& t : list) QCOMPARE(t, plain.at(walked++));
    QCOMPARE(walked, plain.size());
    // Copies taken along the way still hold what they held.
    for (const auto& [p, l] : kept) QVERIFY(l == p);
    // The same transfers chunked differently compare and hash equal.
    const TransferList fresh = plain;
    // The fresh list is cut every 32 transfers, while edits can leave uneven chunks in the other.
    QVERIFY(fresh == list);
    QCOMPARE(qHash(fresh), qHash(list));
    if (!plain.isEmpty()) {
      TransferList other = list;
      other.replace(0, transfer(-1));
      QVERIFY(!(other == list));
      QVERIFY(qHash(other) != qHash(list));
    }
  }

  void theListViewFollowsEdits() {
    TransferList list = transfers(0, 3);
    const QList<Transfer>& before = list;
    QCOMPARE(before.size(), 3);
    // The copy shares the flat QList already made for the line above; the append drops only the
    // edited list's handle to it.
    const TransferList copy = list;
    list.append(transfer(3));
    const QList<Transfer>& after = list;
    QCOMPARE(after, transfers(0, 4));
    QCOMPARE(copy.toList(), transfers(0, 3));
  }
};

QTEST_GUILESS_MAIN(TransferListTest)
#include "transfer_list_test.moc"
