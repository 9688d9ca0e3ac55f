// The engine store's fold of transfer updates: 10,000 TransferUpdated events into a state
// of 10,000 transfers, each folded by the store, followed by its list model and kept by a
// listener the way a provider keeps the latest state; beside it, the same updates made by
// copying a 10,000-element QList<Transfer> per event (a list copied whole on every change),
// measured in the same run.
//
//   kivo_bench_ui_store [transfers [events [rounds]]]
//
// Each round runs both once, in turn; best and median ns per event are printed, and the
// ratio of the medians.

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/engine/engine_store.hpp"
#include "app/engine/transfers_model.hpp"
#include "testing/qt/fake_engine.hpp"

using namespace kivo::ui;
using Clock = std::chrono::steady_clock;

namespace {

QString idOf(int n) {
  // 16 bytes as unpadded base64url, in created order like the core's list.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  QString id(22, QLatin1Char('A'));
  for (int i = 0; i < 5; ++i) id[i + 12] = QLatin1Char(alphabet[(n >> (6 * (4 - i))) & 63]);
  return id;
}

Transfer transferOf(int n) {
  Transfer t;
  t.id = idOf(n);
  t.peer = QStringLiteral("friend_%1").arg(n % 50);
  t.direction = n % 2 ? TransferDirection::incoming : TransferDirection::outgoing;
  t.status.phase = n % 2 ? TransferPhase::saved : TransferPhase::delivered;
  for (quint32 f = 0; f < 2; ++f) {
    TransferFile file;
    file.index = f;
    file.name = QStringLiteral("holiday photo %1-%2.jpg").arg(n).arg(f);
    file.size = 3'000'000;
    file.phase = t.status.phase;
    file.bytesDone = file.size;
    file.savedPath = QStringLiteral("/home/someone/Downloads/") + file.name;
    t.files.append(file);
  }
  t.note = QStringLiteral("the pictures from last weekend");
  t.route = TransferRoute::direct;
  t.bytesDone = 6'000'000;
  t.bytesTotal = 6'000'000;
  t.created = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000 + n);
  t.updated = t.created;
  t.finished = t.created.addSecs(5);
  return t;
}

double nsPerEvent(Clock::duration d, int events) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / events;
}

void print(const char* what, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  std::printf("%-34s best %10.0f ns/event  median %10.0f ns/event\n", what, t.front(), t[t.size() / 2]);
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int events = argc > 2 ? std::atoi(argv[2]) : 10'000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  QList<Transfer> all;
  for (int n = 0; n < count; ++n) all.append(transferOf(n));
  // The rows the events update, spread over the list; each event moves its transfer on.
  std::vector<Transfer> updates;
  for (int e = 0; e < events; ++e) {
    Transfer t = all.at(static_cast<qsizetype>((static_cast<long long>(e) * 7919) % count));
    t.bytesDone = e;
    t.live = true;
    t.status.phase = TransferPhase::sending;
    updates.push_back(std::move(t));
  }
  std::printf("%d transfers, %d updates per round, %d rounds\n", count, events, rounds);

  std::vector<double> store_ns;
  std::vector<double> copy_ns;
  long long checksum = 0;
  for (int r = 0; r < rounds; ++r) {
    {
      auto engine = std::make_shared<kivo::ui::fakes::FakeEngine>();
      engine->scriptSnapshot(kivo::ui::fakes::snapshotOf(0, all));
      EngineStore store(engine);
      TransfersModel model(&store);
      EngineState latest;  // what a provider keeps
      QObject::connect(&store, &EngineStore::stateChanged, &store, [&](const EngineState& s) { latest = s; });
      store.start();
      if (store.lastSequence() != 0 || model.rowCount() != count) {
        std::fprintf(stderr, "the store did not load\n");
        return 1;
      }
      const auto t0 = Clock::now();
      qint64 seq = 1;
      for (const auto& t : updates) engine->push(EngineEvent{seq++, TransferUpdated{t}});
      store_ns.push_back(nsPerEvent(Clock::now() - t0, events));
      if (latest != store.state() || store.lastSequence() != events) {
        std::fprintf(stderr, "the store missed updates\n");
        return 1;
      }
      checksum += latest.transfers.at(0).bytesDone;
    }
    {
      QList<Transfer> current = all;
      QList<Transfer> held;  // the earlier state, still held by a listener
      const auto t0 = Clock::now();
      for (const auto& t : updates) {
        const auto it = std::find_if(current.cbegin(), current.cend(), [&](const Transfer& x) { return x.id == t.id; });
        QList<Transfer> next = current;
        next[it - current.cbegin()] = t;  // detaches: every transfer is copied
        held = std::move(current);
        current = std::move(next);
      }
      copy_ns.push_back(nsPerEvent(Clock::now() - t0, events));
      checksum += current.at(0).bytesDone + held.size();
    }
  }
  print("store fold + model + kept state", store_ns);
  print("QList copy per event", copy_ns);
  std::printf("QList copy / store fold (median): %.1f\n", median(copy_ns) / median(store_ns));
  std::printf("(checksum %lld)\n", checksum);
  return 0;
}
