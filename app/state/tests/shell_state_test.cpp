// The shell's tab and pane: each change gives the new state and tells watchers only when
// the state differs; reset goes back to chats and the empty pane.
#include <QSignalSpy>
#include <QTest>

#include "app/state/shell_state.hpp"

using namespace kivo::ui;

// Each test makes its own ShellNotifier, so states and signal counts start afresh.
class ShellStateTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void startsOnChatsWithTheEmptyPane() {
    ShellNotifier shell;
    QCOMPARE(shell.state(), (ShellState{KivoTab::chats, EmptyPane{}}));
    QCOMPARE(shell.paneKind(), PaneKind::empty);
  }

  void eachChangeKeepsTheOtherHalf() {
    ShellNotifier shell;
    // selectTab and showPane return the whole new state, so each comparison also shows that the
    // half not named in the call was kept.
    QCOMPARE(shell.selectTab(KivoTab::transfers), (ShellState{KivoTab::transfers, EmptyPane{}}));
    QCOMPARE(shell.showPane(AlbumPane{QStringLiteral("alb1")}),
             (ShellState{KivoTab::transfers, AlbumPane{QStringLiteral("alb1")}}));
    QCOMPARE(shell.selectTab(KivoTab::you), (ShellState{KivoTab::you, AlbumPane{QStringLiteral("alb1")}}));
    QCOMPARE(shell.paneKind(), PaneKind::album);
    QCOMPARE(shell.paneKey(), QStringLiteral("alb1"));
    shell.showPane(ChatPane{QStringLiteral("bo")});
    QCOMPARE(shell.paneKind(), PaneKind::chat);
    QCOMPARE(shell.paneKey(), QStringLiteral("bo"));
    shell.showPane(AddPersonPane{});
    QCOMPARE(shell.paneKind(), PaneKind::addPerson);
    // A pane without an id has an empty key; the "bo" of the chat before it must not linger.
    QCOMPARE(shell.paneKey(), QString());
  }

  void theSameStateTellsNoOne() {
    ShellNotifier shell;
    QSignalSpy changed(&shell, &ShellNotifier::changed);
    const ShellState shown = shell.showPane(ChatPane{QStringLiteral("anna")});
    QCOMPARE(changed.count(), 1);
    // Panes are compared by value: a newly built ChatPane with the same text is the same state.
    QCOMPARE(shell.showPane(ChatPane{QStringLiteral("anna")}), shown);
    // Chats is already the starting tab, so this is no change either.
    shell.selectTab(KivoTab::chats);
    QCOMPARE(changed.count(), 1);
    shell.showPane(ChatPane{QStringLiteral("bo")});
    QCOMPARE(changed.count(), 2);
    // Panes of different kinds with the same key differ.
    shell.showPane(AlbumPane{QStringLiteral("bo")});
    QCOMPARE(changed.count(), 3);
    shell.showPane(TransfersPane{});
    shell.showPane(TransfersPane{});
    // Only the first of the two TransfersPane calls counts, taking the total from 3 to 4.
    QCOMPARE(changed.count(), 4);
  }

  void resetGoesBack() {
    ShellNotifier shell;
    QSignalSpy changed(&shell, &ShellNotifier::changed);
    QCOMPARE(shell.reset(), ShellState{});
    // A fresh shell is already in the reset state, so the signal stays silent.
    QCOMPARE(changed.count(), 0);
    shell.selectTab(KivoTab::you);
    shell.showPane(YouPane{});
    QCOMPARE(shell.reset(), (ShellState{KivoTab::chats, EmptyPane{}}));
    QCOMPARE(shell.state(), ShellState{});
    // One signal each for the tab, the pane and the reset, which changes both halves but tells
    // watchers once.
    QCOMPARE(changed.count(), 3);
  }
};

QTEST_GUILESS_MAIN(ShellStateTest)
#include "shell_state_test.moc"
