// The conversation screen with 5,000 transfers beside one with 10, in the screen rig
// (offscreen, software scene graph): the time from loading the screen to its first frame
// and the delegates the timeline made for it (its rows and the bubble states), the median
// of several loads each.
//
//   kivo_bench_ui_conversation [loads]
//
// The aims: the large conversation's first frame within 2 times the small one's, and its
// delegates bounded by the rows in view (the same count as the small one's once both fill
// the window).

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/engine/engine_state.hpp"
#include "app/screens/conversation/conversation_view.hpp"
#include "app/screens/transfers/transfer_services.hpp"
#include "app/state/drafts.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_ConversationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_BubblesPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComposerPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_TransfersPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_NavigationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;

namespace {

const QDateTime kNow(QDate(2026, 12, 29), QTime(15, 30));

Transfer saved(int i, int count) {
  Transfer t;
  t.id = QStringLiteral("t%1").arg(i, 4, 10, QLatin1Char('0'));
  t.peer = QStringLiteral("ana");
  t.direction = i % 2 ? TransferDirection::incoming : TransferDirection::outgoing;
  t.status.phase = TransferPhase::saved;
  t.files = {TransferFile{.index = 0, .name = t.id + QStringLiteral(".pdf"), .size = 1000000, .phase = TransferPhase::saved}};
  t.bytesTotal = 1000000;
  t.created = kNow.addSecs(-1800 * (count - i));
  t.updated = t.created;
  t.live = true;
  return t;
}

struct Result {
  double firstFrameMs = 0;
  qsizetype rows = 0;       // delegates in the timeline at the first frame
  qsizetype bubbles = 0;    // bubble states made
};

Result load(int count) {
  ScreenRig rig;
  QList<Transfer> list;
  for (int i = 0; i < count; ++i) list.append(saved(i, count));
  auto s = fakes::snapshotOf(1, list);
  s.state.identity.kind = IdentityKind::registered;
  s.state.identity.username = QStringLiteral("me");
  s.state.contacts.contacts = {Contact{QStringLiteral("ana"), true, false, ContactStatus::connected, kNow}};
  rig.clock.set(kNow);
  rig.engine->scriptSnapshot(s);
  if (!rig.start()) std::abort();
  Drafts drafts;
  TransferServices::Parts parts;
  parts.scope = rig.scope();
  parts.clock = rig.clock.clock();
  parts.drafts = &drafts;
  TransferServices services(std::move(parts));
  QElapsedTimer timer;
  timer.start();
  if (!rig.load(QStringLiteral("import Kivo.Conversation\nConversationScreen {}"), {1180, 780},
                {{QStringLiteral("scope"), QVariant::fromValue(rig.scope())},
                 {QStringLiteral("services"), QVariant::fromValue(&services)},
                 {QStringLiteral("peer"), QStringLiteral("ana")}})) {
    std::abort();
  }
  (void)rig.window()->grabWindow();
  Result r;
  r.firstFrameMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  QQuickItem* timeline = rig.byObjectName(QStringLiteral("timeline"));
  if (!timeline) std::abort();
  r.rows = timeline->property("contentItem").value<QQuickItem*>()->childItems().size();
  for (QQuickItem* item : rig.items()) {
    r.bubbles += item->findChildren<conversation::ConversationBubble*>(Qt::FindDirectChildrenOnly).size();
  }
  return r;
}

Result median(int count, int loads) {
  std::vector<Result> runs;
  for (int i = 0; i < loads; ++i) runs.push_back(load(count));
  std::sort(runs.begin(), runs.end(), [](const Result& a, const Result& b) { return a.firstFrameMs < b.firstFrameMs; });
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  prepareRigProcess();
  QGuiApplication app(argc, argv);
  prepareRigApplication();
  const int loads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  (void)load(10);  // warms the QML engine's caches
  const Result small = median(10, loads);
  const Result large = median(5000, loads);
  std::printf("conversation screen, median of %d loads, 1180 x 780\n", loads);
  std::printf("%13s %16s %14s %14s\n", "transfers", "first frame ms", "row delegates", "bubble states");
  std::printf("%13d %16.2f %14lld %14lld\n", 10, small.firstFrameMs, static_cast<long long>(small.rows),
              static_cast<long long>(small.bubbles));
  std::printf("%13d %16.2f %14lld %14lld\n", 5000, large.firstFrameMs, static_cast<long long>(large.rows),
              static_cast<long long>(large.bubbles));
  std::printf("first frame ratio: %.2f (aim: within 2)\n",
              small.firstFrameMs > 0 ? large.firstFrameMs / small.firstFrameMs : 0.0);
  return 0;
}
