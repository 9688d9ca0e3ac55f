#pragma once
// The guest sheets' test rig: a screen rig over a fake engine whose guest calls answer a
// scripted link, can be held until released and fail once with a set error; the scope's
// guest services on the rig's clock; an app lock whose prompts wait for the test's
// answer; and the guest events pushed as the core sends them.
//
//   GuestRig g;
//   QVERIFY(g.start());
//   QVERIFY(g.loadPage());            // an item with openSheet(), over the rig's scope
//   QVERIFY(g.loadHost(true));        // GuestPromptHost with the lock and the scope
//   g.wait(batch("b1", 7));           // a batch waits

#include <QCoroTask>
#include <QDir>
#include <QProcess>
#include <QQuickItem>
#include <QTest>

#include <coroutine>
#include <map>
#include <memory>
#include <vector>

#include "app/components/overlays/kivo_overlays.hpp"
#include "app/engine/engine_state.hpp"
#include "app/lock/app_lock.hpp"
#include "app/screens/guest/guest_services.hpp"
#include "testing/qt/fake_engine.hpp"
#include "testing/ui_rig/ui_rig.hpp"

namespace guest_rig {

using namespace kivo::ui;
using namespace kivo::uitest;

class GuestEngine : public fakes::FakeEngine {
 public:
  enum Op { Start, Stop, Allow, Decline };

  GuestLink link{.address = QStringLiteral("http://10.77.0.1:41234/g/q8Zr1ePzVx2Lk0aB#k=Wm9kZXJuLWtleS1mb3ItdGVzdHMtb25seS0zMg"),
                 .lifetime = std::chrono::seconds(900)};
  std::map<Op, EngineError> fail;  // each taken by its next call

  void hold(Op op) { held_[op] = true; }
  void release(Op op) {
    held_[op] = false;
    auto waiting = std::exchange(waiting_[op], {});
    for (auto& w : waiting) w->resume();
  }
  qsizetype waiting(Op op) const {
    auto it = waiting_.find(op);
    return it == waiting_.end() ? 0 : static_cast<qsizetype>(it->second.size());
  }
  ~GuestEngine() override {
    for (Op op : {Start, Stop, Allow, Decline}) release(op);
  }

  QCoro::Task<GuestLink> guestStart() override {
    auto p = pass(Start, QStringLiteral("guestStart"));
    co_await p;
    GuestLink out = link;
    co_return out;
  }
  QCoro::Task<void> guestStop() override {
    auto p = pass(Stop, QStringLiteral("guestStop"));
    co_await p;
  }
  QCoro::Task<void> guestAllow(QString batchId) override {
    auto p = pass(Allow, QStringLiteral("guestAllow ") + batchId);
    co_await p;
  }
  QCoro::Task<void> guestDecline(QString batchId) override {
    auto p = pass(Decline, QStringLiteral("guestDecline ") + batchId);
    co_await p;
  }

 private:
  struct Suspend {
    std::shared_ptr<std::coroutine_handle<>> slot;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { *slot = h; }
    void await_resume() const noexcept {}
  };

  QCoro::Task<> pass(Op op, QString call) {
    calls.append(call);
    std::optional<EngineError> failure;
    if (auto it = fail.find(op); it != fail.end()) {
      failure = it->second;
      fail.erase(it);
    }
    if (held_[op]) {
      auto w = std::make_shared<std::coroutine_handle<>>();
      waiting_[op].push_back(w);
      Suspend suspend{w};
      co_await suspend;
    }
    if (failure) throw *failure;
  }

  std::map<Op, bool> held_;
  std::map<Op, std::vector<std::shared_ptr<std::coroutine_handle<>>>> waiting_;
};

// The platform's unlock prompt, open until the test answers it.
class HeldUnlocker : public Unlocker {
 public:
  QCoro::Task<UnlockOutcome> unlock() override {
    ++prompts;
    Wait w{this};
    co_await w;
    const UnlockOutcome outcome = outcome_;
    co_return outcome;
  }
  void answer(UnlockOutcome outcome) {
    outcome_ = outcome;
    if (auto h = std::exchange(waiting_, {})) h.resume();
  }
  int prompts = 0;

 private:
  struct Wait {
    HeldUnlocker* self;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { self->waiting_ = h; }
    void await_resume() const noexcept {}
  };
  std::coroutine_handle<> waiting_{};
  UnlockOutcome outcome_ = UnlockOutcome::cancelled;
};

class StillLifecycle : public LifecycleSource {
 public:
  std::unique_ptr<LifecycleListener> listen(std::function<void(LifecycleState)>) override {
    return std::make_unique<LifecycleListener>();
  }
};

// A batch of `files` files (file-1.jpg, … of 1000·i bytes) from a browser claiming `name`.
inline GuestOffer batch(const QString& id, qsizetype files, const QString& name = {}) {
  GuestOffer o{.batchId = id, .name = name, .address = QStringLiteral("10.77.0.2")};
  for (qsizetype i = 0; i < files; ++i) {
    o.files.append(GuestFile{.name = QStringLiteral("file-%1.jpg").arg(i + 1), .size = 1000 * (i + 1)});
    o.totalBytes += 1000 * (i + 1);
  }
  return o;
}

// The page: openSheet() opens the guest receive sheet over it for its scope.
inline constexpr auto kPage = R"(
import QtQuick
import Kivo.Navigation
import Kivo.Overlays
import Kivo.Guest

Item {
    id: page
    required property EngineScope scope
    function openSheet() { return Guests.showGuestReceiveSheet(page, page.scope) }
    ToastLayer { anchors.fill: parent }
}
)";

// The host around a page that can open the receive sheet too.
inline constexpr auto kHost = R"(
import QtQuick
import Kivo.Overlays
import Kivo.Guest

GuestPromptHost {
    id: host
    function openSheet() { return Guests.showGuestReceiveSheet(host, host.scope) }
    Rectangle { objectName: "appContent"; anchors.fill: parent; color: "#0B0F17" }
    ToastLayer { anchors.fill: parent }
}
)";

struct GuestRig {
  std::shared_ptr<GuestEngine> engine = std::make_shared<GuestEngine>();
  std::unique_ptr<ScreenRig> rig = std::make_unique<ScreenRig>(engine);
  std::shared_ptr<HeldUnlocker> unlocker = std::make_shared<HeldUnlocker>();
  std::unique_ptr<AppLock> lock;
  GuestServices* services = nullptr;
  qint64 seq = 1;

  bool start() {
    rig->clock.set(QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC));
    engine->scriptSnapshot(fakes::snapshotOf(1));
    if (!rig->start()) return false;
    services = GuestServices::of(rig->scope());
    services->setClock(rig->clock.clock());
    lock = std::make_unique<AppLock>(unlocker, std::make_shared<StillLifecycle>(), rig->clock.micros());
    QCoreApplication::processEvents();  // the notifier's restore
    return true;
  }

  QQuickItem* loadPage(QSize size = {600, 900}) {
    return rig->load(QString::fromUtf8(kPage), size, {{QStringLiteral("scope"), QVariant::fromValue(rig->scope())}});
  }
  // The host, engine running (the scope given) or not.
  QQuickItem* loadHost(bool engineRuns, QSize size = {600, 900}) {
    QVariantMap props{{QStringLiteral("lock"), QVariant::fromValue(lock.get())}};
    if (engineRuns) props.insert(QStringLiteral("scope"), QVariant::fromValue(rig->scope()));
    return rig->load(QString::fromUtf8(kHost), size, props);
  }

  // Opens the receive sheet from the loaded root; its route.
  OverlayRoute* openSheet() {
    QVariant route;
    if (!QMetaObject::invokeMethod(rig->root(), "openSheet", Q_RETURN_ARG(QVariant, route))) return nullptr;
    return qvariant_cast<OverlayRoute*>(route);
  }

  bool unlock() {
    lock->startUnlock();
    if (!ScreenRig::waitFor([&] { return lock->unlocking(); })) return false;
    unlocker->answer(UnlockOutcome::unlocked);
    return ScreenRig::waitFor([&] { return !lock->locked(); });
  }
  // Away for the relock delay: locked again, with a prompt open.
  bool relock() {
    lock->lifecycleChanged(LifecycleState::paused);
    rig->clock.advance(std::chrono::seconds(301));
    lock->lifecycleChanged(LifecycleState::resumed);
    return lock->locked();
  }

  void push(EngineEventKind kind) { engine->push(EngineEvent{.seq = ++seq, .kind = std::move(kind)}); }
  void wait(const GuestOffer& o) { push(GuestWaiting{o}); }
  void gone(const QString& id) { push(GuestGone{id}); }

  QString toast() const { return KivoOverlays::of(&rig->qml())->toasts()->text(); }

  // Visible items by object name.
  QList<QQuickItem*> all(const QString& name) const {
    QList<QQuickItem*> out;
    for (QQuickItem* item : rig->items()) {
      if (item->objectName() == name && item->isVisible()) out.append(item);
    }
    return out;
  }
  bool shown(const QString& name) const { return !all(name).isEmpty(); }
  QString text(const QString& name) const {
    const auto items = all(name);
    return items.isEmpty() ? QStringLiteral("<none: %1>").arg(name) : items.first()->property("text").toString();
  }
  QQuickItem* action(const QString& label) const {
    const auto items = all(QStringLiteral("guestAction:") + label);
    if (!items.isEmpty()) return items.first();
    for (QQuickItem* item : rig->items()) {
      if (item->isVisible() && item->inherits("kivo::ui::KivoTapTarget") && ScreenRig::accessibleName(item) == label) {
        return item;
      }
    }
    return rig->byAccessibleName(label);
  }
  // The action once a click reaches it: the sheet it is on has slid in, nothing covers it.
  QQuickItem* settledAction(const QString& label) const {
    return rig->settled([&] { return action(label); }, label);
  }
  // Approval sheets open now (visible bodies).
  int approvals() const { return static_cast<int>(all(QStringLiteral("guestApprovalSheet")).size()); }
  QString asking() const {
    const auto sheets = all(QStringLiteral("guestApprovalSheet"));
    return sheets.isEmpty() ? QString() : sheets.first()->property("batchId").toString();
  }
  // The visible texts under the item, in item order.
  static QStringList textsUnder(QQuickItem* item) {
    QStringList out;
    if (!item || !item->isVisible()) return out;
    if ((item->inherits("QQuickText")) && !item->property("text").toString().isEmpty()) {
      out.append(item->property("text").toString());
    }
    for (QQuickItem* child : item->childItems()) out += textsUnder(child);
    return out;
  }
};

// The text zbarimg reads from the image (saved under the name in the test's folder).
inline QString scanCode(const QImage& image, const QString& path) {
  if (!image.save(path)) return QStringLiteral("<not saved>");
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
  if (!zbar.waitForFinished(60'000) || zbar.exitCode() != 0) return QStringLiteral("<no code read>");
  QString out = QString::fromUtf8(zbar.readAllStandardOutput());
  if (out.endsWith(u'\n')) out.chop(1);
  return out;
}

}  // namespace guest_rig
