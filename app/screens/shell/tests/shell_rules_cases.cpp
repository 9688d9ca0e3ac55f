// The shell's rules without a window: the sidebar's width, the you row's title, the
// summary row's title from counts and speeds, the summary over a scope whose details
// arrive late, fail or stop with the transfer, the sidebar's search, and the pane's row,
// replaced exactly when the pane shows another screen.
#include <QSignalSpy>
#include <QTest>

#include <QCoroSignal>

#include "app/boot/engine_scope.hpp"
#include "app/engine/selections.hpp"
#include "app/screens/navigation/navigation.hpp"
#include "app/screens/shell/search_state.hpp"
#include "app/screens/shell/shell_rules.hpp"
#include "app/screens/shell/shell_view.hpp"
#include "app/screens/shell/transfers_summary.hpp"
#include "testing/qt/fake_engine.hpp"

using namespace kivo::ui;
using kivo::ui::fakes::FakeEngine;
using kivo::ui::fakes::snapshotOf;

namespace shell_rules_cases {

class Gate : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void opened();
};

// Details with the speeds the test sets; while held, every fetch waits for the gate.
class DetailsEngine : public FakeEngine {
 public:
  QCoro::Task<TransferDetails> transferDetails(QString transferId) override {
    ++fetches;
    if (held) co_await qCoro(&gate, &Gate::opened);
    if (failing.contains(transferId)) throw EngineError(EngineErrorCode::unknownTransfer, QStringLiteral("gone"));
    TransferDetails d;
    if (speeds.contains(transferId)) d.speed = speeds.value(transferId);
    co_return d;
  }

  QHash<QString, double> speeds;
  QSet<QString> failing;
  bool held = false;
  int fetches = 0;
  Gate gate;
};

Transfer transfer(const char* id, TransferPhase phase, TransferDirection direction = TransferDirection::outgoing) {
  return Transfer{.id = QString::fromLatin1(id),
                  .peer = QStringLiteral("anna"),
                  .direction = direction,
                  .status = TransferStatus{.phase = phase},
                  .created = QDateTime::fromMSecsSinceEpoch(1000),
                  .updated = QDateTime::fromMSecsSinceEpoch(1000),
                  .live = true};
}

Transfer waitingForWifi(const char* id) {
  Transfer t = transfer(id, TransferPhase::receiving, TransferDirection::incoming);
  t.status.waitingForWifi = true;
  return t;
}

TransferCounts counts(QStringList moving, int waiting, int finished = 0) {
  return TransferCounts{std::move(moving), waiting, finished};
}

}  // namespace shell_rules_cases

using namespace shell_rules_cases;

class ShellRulesCases : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theLayoutMeasures() {
    const std::pair<qreal, qreal> widths[] = {{1200, 260}, {1000, 250}, {800, 210}, {720, 210}, {2000, 260}, {900, 225}};
    for (const auto& [shell, sidebar] : widths) QCOMPARE(sidebarWidth(shell), sidebar);
    const std::pair<qreal, bool> wide[] = {{720, true}, {719, false}, {719.5, false}, {1000, true}, {0, false}};
    for (const auto& [width, isWide] : wide) QCOMPARE(isDesktopWidth(width), isWide);
    QCOMPARE(ShellLayout::youPaneWidth(940), 560.0);
    QCOMPARE(ShellLayout::youPaneWidth(470), 470.0);
  }

  void theYouRowsTitle() {
    QCOMPARE(youRowTitle(QStringLiteral("anna")), QStringLiteral("@anna"));
    QCOMPARE(youRowTitle(QString()), QStringLiteral("@"));
  }

  void theSummaryTitles() {
    struct Case {
      TransferCounts counts;
      std::optional<double> speed;
      const char* title;
    };
    const Case cases[] = {
        {counts({}, 0), std::nullopt, "No transfers"},
        // Finished transfers are transfers: the row does not deny the list beside it.
        {counts({}, 0, 3), std::nullopt, "Nothing moving"},
        {counts({}, 2, 3), std::nullopt, "2 waiting"},
        {counts({}, 2), std::nullopt, "2 waiting"},
        {counts({"a"}, 0), 1'500'000.0, "1 active · 1.5 MB/s"},
        {counts({"a"}, 3), 1'500'000.0, "1 active · 1.5 MB/s"},  // waiting ones are not named
        {counts({"a"}, 0), std::nullopt, "1 active"},
        {counts({"a", "b"}, 0), 0.0, "2 active"},
        {counts({"a"}, 0), 999.4, "1 active · 999 B/s"},  // rounded to whole bytes
    };
    for (const auto& c : cases) {
      QCOMPARE(transfersSummaryTitle(shellTable(), c.counts, c.speed), QString::fromUtf8(c.title));
    }
  }

  // Over a scope: the counts of the list (an incoming receive waiting for Wi-Fi waits), the
  // speed once the details arrive, none after they fail, details only while a transfer
  // moves, and "No transfers" only once the finished one is gone too.
  void theSummaryOverAScope() {
    auto engine = std::make_shared<DetailsEngine>();
    engine->held = true;
    engine->speeds.insert(QStringLiteral("a"), 1'000'000);
    engine->speeds.insert(QStringLiteral("b"), 500'000);
    engine->scriptSnapshot(snapshotOf(1, {transfer("a", TransferPhase::sending), waitingForWifi("w"),
                                          transfer("p", TransferPhase::paused),
                                          transfer("d", TransferPhase::delivered)}));
    EngineScope scope(StartedEngine{engine, QStringLiteral("/save")}, nullptr);
    QTRY_VERIFY(scope.ready());
    TransfersSummary summary;
    QSignalSpy titles(&summary, &TransfersSummary::titleChanged);
    summary.setScope(&scope);
    QCOMPARE(summary.counts(), counts({"a"}, 2, 1));
    QCOMPARE(summary.title(), QStringLiteral("1 active"));  // the details have not arrived
    QCOMPARE(engine->fetches, 1);

    Q_EMIT engine->gate.opened();
    QTRY_COMPARE(summary.title(), QStringLiteral("1 active · 1 MB/s"));

    // A second mover adds its speed; a progress event of the first refetches only its own.
    engine->held = false;
    engine->push(EngineEvent{2, TransferUpdated{transfer("b", TransferPhase::receiving, TransferDirection::incoming)}});
    QTRY_COMPARE(summary.title(), QStringLiteral("2 active · 1.5 MB/s"));
    const int before = engine->fetches;
    Transfer moved = transfer("a", TransferPhase::sending);
    moved.bytesDone = 10;
    engine->push(EngineEvent{3, TransferUpdated{moved}});
    QTRY_COMPARE(engine->fetches, before + 1);
    QCOMPARE(summary.title(), QStringLiteral("2 active · 1.5 MB/s"));

    // Its details fail: its speed is left out, the counts stay.
    engine->failing.insert(QStringLiteral("a"));
    moved.bytesDone = 20;
    engine->push(EngineEvent{4, TransferUpdated{moved}});
    QTRY_COMPARE(summary.title(), QStringLiteral("2 active · 500 KB/s"));

    // b stops waiting for Wi-Fi: it waits, and its details are dropped.
    engine->push(EngineEvent{5, TransferUpdated{waitingForWifi("b")}});
    QTRY_COMPARE(summary.title(), QStringLiteral("1 active"));
    QCOMPARE(summary.counts(), counts({"a"}, 3, 1));
    QCOMPARE(summary.findChildren<TransferDetailsValue*>().size(), 1);

    // Everything finished.
    engine->push(EngineEvent{6, TransferRemoved{QStringLiteral("a")}});
    engine->push(EngineEvent{7, TransferRemoved{QStringLiteral("b")}});
    engine->push(EngineEvent{8, TransferRemoved{QStringLiteral("w")}});
    engine->push(EngineEvent{9, TransferRemoved{QStringLiteral("p")}});
    // The delivered one is still listed.
    QTRY_COMPARE(summary.title(), QStringLiteral("Nothing moving"));
    engine->push(EngineEvent{10, TransferRemoved{QStringLiteral("d")}});
    QTRY_COMPARE(summary.title(), QStringLiteral("No transfers"));
    QVERIFY(summary.findChildren<TransferDetailsValue*>().isEmpty());
    QVERIFY(titles.size() >= 5);
    engine->failWaiting();
  }

  void theSidebarsSearch() {
    SidebarSearch search;
    QVERIFY(!search.isOpen());
    QCOMPARE(search.query(), QString());
    search.toggle();
    QVERIFY(search.isOpen());
    search.setQuery(QStringLiteral("an"));
    search.toggle();  // closing clears the query
    QVERIFY(!search.isOpen());
    QCOMPARE(search.query(), QString());
    search.toggle();
    QVERIFY(search.isOpen());
    QCOMPARE(search.query(), QString());
  }

  // The pane's one row is replaced when another screen shows, and only then.
  void thePanesRow() {
    ShellNotifier shell;
    ShellView view;
    view.setShell(&shell);
    PaneModel* pane = view.pane();
    QSignalSpy removed(pane, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(pane, &QAbstractItemModel::rowsInserted);
    auto row = [&] {
      return std::pair(pane->data(pane->index(0), PaneModel::KindRole).toString(),
                       pane->data(pane->index(0), PaneModel::KeyRole).toString());
    };
    QCOMPARE(pane->rowCount(), 1);
    QCOMPARE(row(), std::pair(QStringLiteral("empty"), QString()));

    struct Step {
      DesktopPane pane;
      std::optional<KivoTab> tab;
      const char* kind;
      const char* key;
      int replacements;  // in total so far
    };
    const Step steps[] = {
        {ChatPane{"anna"}, {}, "chat", "anna", 1},
        {ChatPane{"anna"}, {}, "chat", "anna", 1},             // the same chat: kept
        {ChatPane{"anna"}, KivoTab::you, "chat", "anna", 1},   // another tab: kept
        {ChatPane{"#guest"}, {}, "chat", "#guest", 2},         // another chat: anew
        {AlbumPane{"A1"}, {}, "album", "A1", 3},
        {AddPersonPane{}, {}, "addPerson", "", 4},
        {EmptyPane{}, {}, "empty", "", 5},
        {TransfersPane{}, {}, "transfers", "", 6},
        {YouPane{}, {}, "you", "", 7},
    };
    for (const auto& s : steps) {
      if (s.tab) shell.selectTab(*s.tab);
      shell.showPane(s.pane);
      QCOMPARE(row(), std::pair(QString::fromLatin1(s.kind), QString::fromLatin1(s.key)));
      QCOMPARE(removed.size(), s.replacements);
      QCOMPARE(inserted.size(), s.replacements);
      QCOMPARE(pane->rowCount(), 1);
    }
    QCOMPARE(view.tab(), QStringLiteral("you"));
    view.selectTab(QStringLiteral("transfers"));
    QCOMPARE(shell.tab(), KivoTab::transfers);
    view.selectTab(QStringLiteral("nowhere"));
    QCOMPARE(shell.tab(), KivoTab::transfers);
    QCOMPARE(shell.state().pane, DesktopPane(YouPane{}));
  }
};

QTEST_GUILESS_MAIN(ShellRulesCases)
#include "shell_rules_cases.moc"
