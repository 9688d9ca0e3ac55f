// The transfers screen with 50 active transfers, each updated at 10 Hz, beside the same
// screen idle, in the screen rig (offscreen, software scene graph): the core's details
// calls per second and the time of each frame (a grab after each tick), p50 and p95.
//
//   kivo_bench_ui_transfers [seconds]
//
// The aims: about one details call per transfer and update (never two in flight), and a
// p95 frame time within 2 times the idle one.

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/engine/engine_state.hpp"
#include "app/screens/transfers/transfer_services.hpp"
#include "app/state/drafts.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_TransfersPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;

namespace {

constexpr int kTransfers = 50;

Transfer moving(int i) {
  Transfer t;
  t.id = QStringLiteral("t%1").arg(i, 2, 10, QLatin1Char('0'));
  t.peer = QStringLiteral("ana");
  t.direction = i % 2 ? TransferDirection::incoming : TransferDirection::outgoing;
  t.status.phase = i % 2 ? TransferPhase::receiving : TransferPhase::sending;
  t.files = {TransferFile{.index = 0, .name = t.id + QStringLiteral(".mov"), .size = 1000000000}};
  t.bytesTotal = 1000000000;
  t.created = QDateTime(QDate(2026, 12, 29), QTime(9, 0)).addSecs(i);
  t.updated = t.created;
  t.live = true;
  return t;
}

struct Result {
  double callsPerSecond = 0;
  double p50 = 0;
  double p95 = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

Result run(bool updating, int seconds) {
  ScreenRig rig;
  QList<Transfer> list;
  for (int i = 0; i < kTransfers; ++i) list.append(moving(i));
  rig.engine->scriptSnapshot(fakes::snapshotOf(1, list));
  if (!rig.start()) std::abort();
  Drafts drafts;
  TransferServices::Parts parts;
  parts.scope = rig.scope();
  parts.clock = rig.clock.clock();
  parts.drafts = &drafts;
  TransferServices services(std::move(parts));
  if (!rig.load(QStringLiteral("import Kivo.Transfers\nTransfersScreen {}"), {1180, 780},
                {{QStringLiteral("services"), QVariant::fromValue(&services)}})) {
    std::abort();
  }
  rig.engine->calls.clear();
  std::vector<double> frames;
  qint64 seq = 2;
  QElapsedTimer wall;
  wall.start();
  const int ticks = seconds * 10;
  for (int tick = 0; tick < ticks; ++tick) {
    if (updating) {
      for (auto& t : list) {
        t.bytesDone = std::min(t.bytesTotal, t.bytesDone + 1000000);
        t.updated = t.updated.addMSecs(100);
        rig.engine->push(EngineEvent{seq++, TransferUpdated{t}});
      }
    }
    QElapsedTimer frame;
    frame.start();
    (void)rig.window()->grabWindow();
    frames.push_back(static_cast<double>(frame.nsecsElapsed()) / 1e6);
    // The rest of the 100 ms tick.
    const qint64 due = static_cast<qint64>(tick + 1) * 100;
    while (wall.elapsed() < due) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
  Result r;
  r.callsPerSecond = static_cast<double>(rig.engine->calls.filter(QStringLiteral("transferDetails")).size()) / elapsed;
  r.p50 = percentile(frames, 0.5);
  r.p95 = percentile(frames, 0.95);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  prepareRigProcess();
  QGuiApplication app(argc, argv);
  prepareRigApplication();
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const Result idle = run(false, seconds);
  const Result busy = run(true, seconds);
  std::printf("transfers screen, %d active transfers, %d s each\n", kTransfers, seconds);
  std::printf("idle:     %6.1f details calls/s, frame p50 %6.2f ms, p95 %6.2f ms\n", idle.callsPerSecond, idle.p50,
              idle.p95);
  std::printf("updating: %6.1f details calls/s (%.2f per transfer update), frame p50 %6.2f ms, p95 %6.2f ms\n",
              busy.callsPerSecond, busy.callsPerSecond / (kTransfers * 10.0), busy.p50, busy.p95);
  std::printf("p95 ratio: %.2f (aim: within 2)\n", idle.p95 > 0 ? busy.p95 / idle.p95 : 0.0);
  return 0;
}
