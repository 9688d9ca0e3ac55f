#pragma once
// Fakes of the transfer screens' tests: an engine whose live figures the test scripts (a
// figure call may be held until the test lets it go), file actions and a picker that
// record what they were given, and transfers to start from.

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <coroutine>
#include <memory>
#include <optional>

#include "app/engine/models.hpp"
#include "app/platform/file_actions.hpp"
#include "app/platform/picked_file.hpp"
#include "testing/qt/fake_engine.hpp"

namespace transfers_fakes {

using namespace kivo::ui;

class FiguresEngine : public fakes::FakeEngine {
 public:
  QHash<QString, TransferDetails> figures;
  std::optional<EngineError> failFigures;
  int figureCalls = 0;
  // While set, figure calls wait until release().
  bool hold = false;

  QCoro::Task<TransferDetails> transferDetails(QString transferId) override {
    ++figureCalls;
    if (hold) {
      Held h;
      held_.append(&h);
      co_await Wait{&h};
    }
    if (failFigures) throw *failFigures;
    co_return TransferDetails(figures.value(transferId));
  }

  int waiting() const { return static_cast<int>(held_.size()); }
  // Lets every held call go.
  void release() {
    const auto held = std::exchange(held_, {});
    for (Held* h : held) h->caller.resume();
  }

 private:
  struct Held {
    std::coroutine_handle<> caller;
  };
  struct Wait {
    Held* held;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { held->caller = h; }
    void await_resume() const noexcept {}
  };
  QList<Held*> held_;
};

class RecordingFileActions : public FileActions {
 public:
  QStringList calls;
  QCoro::Task<bool> open(QString path) override {
    calls.append(QStringLiteral("open ") + path);
    co_return true;
  }
  QCoro::Task<void> reveal(QString path) override {
    calls.append(QStringLiteral("reveal ") + path);
    co_return;
  }
  QCoro::Task<void> share(QString path) override {
    calls.append(QStringLiteral("share ") + path);
    co_return;
  }
};

inline QDateTime at(int day, int h, int m, int s = 0) { return QDateTime(QDate(2026, 12, day), QTime(h, m, s)); }

inline Transfer transfer(const QString& id, TransferPhase phase,
                         TransferDirection direction = TransferDirection::incoming) {
  Transfer t;
  t.id = id;
  t.peer = QStringLiteral("ana");
  t.direction = direction;
  t.status.phase = phase;
  t.files = {TransferFile{.index = 0, .name = id + QStringLiteral(".jpg"), .size = 1000, .phase = phase}};
  t.bytesTotal = 1000;
  t.created = at(29, 9, 0);
  t.updated = t.created;
  t.live = true;
  return t;
}

inline Transfer finished(const QString& id, TransferPhase phase, QDateTime when,
                         TransferDirection direction = TransferDirection::incoming) {
  Transfer t = transfer(id, phase, direction);
  t.bytesDone = t.bytesTotal;
  t.finished = when;
  t.updated = when;
  return t;
}

}  // namespace transfers_fakes
