// The recovery notice: set by the status screen, kept until the set-up screen clears it,
// and signalled only when the outcome changes.
#include <QSignalSpy>
#include <QTest>

#include "app/state/recovery.hpp"

using namespace kivo::ui;

class RecoveryTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void theNoticeStaysUntilCleared() {
    RecoveryNotice notice;
    QSignalSpy changed(&notice, &RecoveryNotice::changed);
    QVERIFY(!notice.present());
    notice.set(RecoveryState::rejected);
    notice.set(RecoveryState::rejected);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(notice.state(), std::optional(RecoveryState::rejected));
    QCOMPARE(notice.property("state").value<RecoveryState>(), RecoveryState::rejected);
    notice.set(RecoveryState::closed);
    QCOMPARE(notice.state(), std::optional(RecoveryState::closed));
    notice.clear();
    notice.clear();
    QVERIFY(!notice.present());
    QCOMPARE(changed.count(), 3);
  }

  void thePollIntervalIsThirtySeconds() { QCOMPARE(recoveryPollInterval, std::chrono::seconds(30)); }
};

QTEST_GUILESS_MAIN(RecoveryTest)
#include "recovery_test.moc"
