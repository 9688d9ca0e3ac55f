#pragma once
// What the conversation's QML tests share: the QML modules the screen imports (linked in
// statically; one source of a program includes this header), an engine that records the
// whole of each send and can hold it, and a bench: a screen rig over that engine with the
// transfer services, the drafts, the waiting sends and a picker, and the screen loaded in
// a frame with the toast layer.
#include <QCoroTask>
#include <QDateTime>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>

#include <coroutine>
#include <memory>

#include "app/boot/engine_scope.hpp"
#include "app/screens/conversation/conversation_view.hpp"
#include "app/screens/transfers/transfer_services.hpp"
#include "app/state/drafts.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/state/pending_sends.hpp"
#include "app/state/send_sources.hpp"
#include "testing/qt/fake_engine.hpp"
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

namespace conversation_rig {

using namespace kivo::ui;

// Records each send as "send <peer> <paths> album=<id> names=<n|-,...> note=<note|->";
// while holding, a send waits until release().
class SendEngine : public fakes::FakeEngine {
 public:
  bool hold = false;

  QCoro::Task<QString> send(QString peer, QStringList paths, QList<std::optional<QString>> names,
                            std::optional<QString> note, std::optional<QString> albumId) override {
    QStringList n;
    for (const auto& name : names) n.append(name.value_or(QStringLiteral("-")));
    sends.append(QStringLiteral("send %1 %2 album=%3 names=%4 note=%5")
                     .arg(peer, paths.join(QLatin1Char(',')), albumId.value_or(QStringLiteral("-")),
                          n.join(QLatin1Char(',')), note.value_or(QStringLiteral("-"))));
    if (hold) {
      Held h;
      held_.append(&h);
      co_await Wait{&h};
    }
    auto plain = fakes::FakeEngine::send(peer, paths, names, note, albumId);
    co_return co_await plain;
  }

  int waiting() const { return static_cast<int>(held_.size()); }
  void release() {
    const auto held = std::exchange(held_, {});
    for (Held* h : held) h->caller.resume();
  }

  QStringList sends;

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

inline const QDateTime kNow(QDate(2026, 12, 29), QTime(15, 30));

inline Contact person(const QString& name, bool online = true, ContactStatus status = ContactStatus::connected) {
  return Contact{name, online, false, status, kNow.addDays(-10)};
}

inline Transfer transfer(const QString& id, const QString& peer, QDateTime created, QStringList files = {QStringLiteral("a.txt")},
                         TransferPhase phase = TransferPhase::saved,
                         TransferDirection direction = TransferDirection::outgoing) {
  Transfer t;
  t.id = id;
  t.peer = peer;
  t.direction = direction;
  t.status.phase = phase;
  for (int i = 0; i < files.size(); ++i) t.files.append(TransferFile{quint32(i), files[i], 1000, phase});
  t.bytesTotal = 1000 * files.size();
  t.created = created;
  t.updated = created;
  t.live = true;
  return t;
}

inline EngineSnapshot snapshot(QList<Contact> contacts, QList<Transfer> transfers = {}, QList<Album> albums = {}) {
  auto s = fakes::snapshotOf(1, std::move(transfers));
  s.state.identity.kind = IdentityKind::registered;
  s.state.identity.username = QStringLiteral("me");
  s.state.contacts.contacts = std::move(contacts);
  s.state.albums = std::move(albums);
  s.state.link.connection = LinkConnection::online;
  return s;
}

// The frame around the screen: the screen, then the toast layer.
inline constexpr char kFrame[] = R"(
import QtQuick
import Kivo.Conversation
import Kivo.Navigation
import Kivo.Overlays
import Kivo.Transfers

Item {
    id: frame
    required property EngineScope scope
    required property TransferServices services
    required property string peer
    ConversationScreen {
        objectName: "screenUnderTest"
        anchors.fill: parent
        scope: frame.scope
        services: frame.services
        peer: frame.peer
    }
    Connections {
        target: frame.services
        function onToast(text) { KivoOverlays.showKivoToast(text) }
    }
    ToastLayer { anchors.fill: parent; z: 10 }
}
)";

// The screen's host: the transfer services (with the drafts, a picker that counts its
// runs and gives toPick, and the waiting sends) over a rig's scope, and the screen loaded
// in the frame. The rig is the bench's own over a SendEngine, or another one (a real core).
struct Bench {
  std::shared_ptr<SendEngine> engine;
  std::unique_ptr<kivo::uitest::ScreenRig> ownRig;
  kivo::uitest::ScreenRig* rig = nullptr;
  Drafts drafts;
  QList<PickedFile> toPick;
  int picks = 0;
  QStringList toasts;
  std::unique_ptr<TransferServices> services;
  std::unique_ptr<ChannelKivoPlatform> platform;
  std::shared_ptr<SendSources> sources;
  std::unique_ptr<PendingSends> pending;

  Bench()
      : engine(std::make_shared<SendEngine>()),
        ownRig(std::make_unique<kivo::uitest::ScreenRig>(engine)),
        rig(ownRig.get()) {}
  // Over a started rig of someone else's.
  explicit Bench(kivo::uitest::ScreenRig& other) : rig(&other) {}
  ~Bench() {
    if (!engine) return;
    engine->release();
    engine->failWaiting();
  }

  // Boots over the snapshot and loads the conversation with peer in a window of size.
  bool open(const EngineSnapshot& s, const QString& peer, QSize size = {1180, 780}, QDateTime now = kNow) {
    rig->clock.set(now);
    engine->scriptSnapshot(s);
    if (!rig->start()) return false;
    return host(peer, size);
  }

  // Loads the conversation with peer over the started rig.
  bool host(const QString& peer, QSize size = {1180, 780}) {
    TransferServices::Parts parts;
    parts.scope = rig->scope();
    parts.clock = rig->clock.clock();
    parts.desktop = true;
    parts.drafts = &drafts;
    parts.picker = [this]() -> QCoro::Task<QList<PickedFile>> {
      ++picks;
      co_return QList<PickedFile>(toPick);
    };
    services = std::make_unique<TransferServices>(std::move(parts));
    QObject::connect(services.get(), &TransferServices::toast, [this](const QString& t) { toasts.append(t); });
    platform = std::make_unique<ChannelKivoPlatform>(rig->platform.ui());
    sources = std::make_shared<SendSources>(rig->preferences(), *platform, false, false, rig->clock.clock());
    pending = std::make_unique<PendingSends>(rig->preferences(), sources, rig->scope()->transfersRepository(),
                                             rig->scope()->metered());
    services->setPendingSends(pending.get());
    return rig->load(QString::fromLatin1(kFrame), size,
                     {{QStringLiteral("scope"), QVariant::fromValue(rig->scope())},
                      {QStringLiteral("services"), QVariant::fromValue(services.get())},
                      {QStringLiteral("peer"), peer}}) != nullptr;
  }

  QQuickItem* screen() const { return rig->byObjectName(QStringLiteral("screenUnderTest")); }
  conversation::ConversationView* view() const {
    return screen()->property("view").value<conversation::ConversationView*>();
  }
  DraftNotifier* draft(const QString& peer = QStringLiteral("ana")) { return drafts.of(peer); }
  // The text of the item named name below root, or "<none>".
  QString textWithin(QQuickItem* root, const QString& name) const {
    const auto found = within(root, name);
    return found.isEmpty() ? QStringLiteral("<none>") : found.first()->property("text").toString();
  }
  // The item named name below the screen that is visible in the window, or null.
  QQuickItem* shown(const QString& name) const {
    for (auto* item : rig->items()) {
      if (item->objectName() == name && item->isVisible()) return item;
    }
    return nullptr;
  }
  // The items named name below root.
  QList<QQuickItem*> within(QQuickItem* root, const QString& name) const {
    QList<QQuickItem*> out;
    for (auto* item : rig->items()) {
      if (item->objectName() != name) continue;
      for (auto* p = item; p; p = p->parentItem()) {
        if (p == root) {
          out.append(item);
          break;
        }
      }
    }
    return out;
  }
};

}  // namespace conversation_rig
