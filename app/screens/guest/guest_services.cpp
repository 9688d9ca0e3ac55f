/*
 * Gives each engine scope one services object and turns the guest sheets' calls into calls on its
 * receive notifier. The sheet's case, countdown and approval are worked out from the notifier's
 * state whenever they are read, and a state change bumps the revision so that bindings read again.
 * Work that awaits the core runs as detached coroutines holding a QPointer, because the services
 * can go while one is suspended. The QML singleton connects each services' toasts to its engine's
 * overlays and starts a link before it opens the receive sheet.
 */
#include "app/screens/guest/guest_services.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>
#include <QTimer>

#include <utility>

#include "app/components/overlays/kivo_overlays.hpp"
#include "app/engine/error_text.hpp"
#include "app/engine/repositories.hpp"
#include "app/screens/guest/guest_rules.hpp"
#include "app/screens/transfers/transfer_services.hpp"

namespace kivo::ui {

namespace {

constexpr const char* kServicesName = "kivoGuestServices";

QCoro::Task<void> replaceLink(QPointer<GuestServices> self) {
  if (!self) co_return;
  if (self->state().link) {
    auto stopping = self->notifier().stop();
    co_await stopping;
    // The services may have been destroyed during the await, so the pointer is tested again before
    // the start.
    if (!self) co_return;
  }
  auto starting = self->notifier().start();
  co_await starting;
}

}  // namespace

// The parameters are taken by value because the caller returns at the first suspension while the
// coroutine still needs them. The allowing mark is set before the call and cleared after it, on
// success and failure alike.
QCoro::Task<void> GuestServices::allowBatch(QPointer<GuestServices> self, GuestOffer offer, QPointer<QObject> context) {
  if (!self) co_return;
  // Copied first, since the offer is moved into the call below and the id is still needed to clear
  // the mark.
  const QString id = offer.batchId;
  self->setAllowing(id, true);
  auto call = self->notifier().allow(std::move(offer));
  const std::optional<EngineError> error = co_await call;
  if (!self) co_return;
  self->setAllowing(id, false);
  if (error && isShown(context)) Q_EMIT self->toast(allowFailureText(self->table(), *error));
}

void GuestServices::setAllowing(const QString& batchId, bool on) {
  // Returns when the mark is already as wanted, so a repeated call emits nothing.
  if (on ? allowing_.contains(batchId) : !allowing_.contains(batchId)) return;
  if (on) {
    allowing_.insert(batchId);
  } else {
    allowing_.remove(batchId);
  }
  // The marks are not part of the notifier's state, so the revision is bumped here for bindings
  // that call isAllowing.
  ++revision_;
  Q_EMIT changed();
}

GuestServices* GuestServices::of(EngineScope* scope) {
  if (!scope) return nullptr;
  for (QObject* child : scope->children()) {
    if (auto* s = qobject_cast<GuestServices*>(child); s && s->objectName() == QLatin1String(kServicesName)) return s;
  }
  return new GuestServices(scope);
}

GuestServices::GuestServices(EngineScope* scope) : QObject(scope), table_(lookupAppLocalizations(u"en")) {
  setObjectName(QLatin1String(kServicesName));
  QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
  // The clock is wrapped in a lambda that reads clock_ on each call, so a later setClock reaches
  // the notifier too.
  notifier_ = new GuestReceiveNotifier(
      scope->guestRepository(), [this] { return clock_(); },
      [this](const QString& text) { Q_EMIT toast(text); }, this);
  connect(notifier_, &GuestReceiveNotifier::stateChanged, this, &GuestServices::stateChanged);
}

GuestServices::~GuestServices() = default;

const GuestReceiveState& GuestServices::state() const { return notifier_->state(); }

void GuestServices::stateChanged() {
  ++revision_;
  Q_EMIT changed();
  // Compares counts only: one batch replaced by another in a single change emits changed but not
  // waitingChanged.
  if (waiting() != lastWaiting_) {
    lastWaiting_ = waiting();
    Q_EMIT waitingChanged();
  }
}

QString GuestServices::declinedLine() const { return kivo::ui::declinedLine(*table_, state()); }

QString GuestServices::problemSentence() const { return errorSentence(state().problemTextOrEmpty()); }

QString GuestServices::oldestWaiting() const {
  return state().offers.isEmpty() ? QString() : state().offers.first().batchId;
}

GuestCase GuestServices::sheetCase() const {
  switch (guestSheetCaseOf(state(), now())) {
    case GuestSheetCase::noNetwork: return GuestCase::NoNetwork;
    case GuestSheetCase::failed: return GuestCase::Failed;
    case GuestSheetCase::ended: return GuestCase::Ended;
    case GuestSheetCase::starting: return GuestCase::Starting;
    case GuestSheetCase::live: break;
  }
  return GuestCase::Live;
}

QString GuestServices::countdownText() const {
  // One reading serves as both now and the fallback end, so without an end the difference is
  // exactly zero.
  const QDateTime t = now();
  return kivo::ui::countdownText(*table_, t, state().endsAt.value_or(t));
}

void GuestServices::start() { (void)notifier_->start(); }

void GuestServices::startUnlessLinked() {
  if (!state().link) start();
}

void GuestServices::stop() { (void)notifier_->stop(); }

void GuestServices::newLink() { (void)replaceLink(this); }

void GuestServices::copyLink(QQuickItem* context) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(link());
  if (isShown(QPointer<QObject>(context))) Q_EMIT toast(table_->guestLinkCopied());
}

std::optional<GuestOffer> GuestServices::offer(const QString& batchId) const {
  for (const GuestOffer& o : state().offers) {
    if (o.batchId == batchId) return o;
  }
  return std::nullopt;
}

bool GuestServices::isWaiting(const QString& batchId) const { return offer(batchId).has_value(); }

QVariantMap GuestServices::approval(const QString& batchId) const {
  const std::optional<GuestOffer> o = offer(batchId);
  // A batch that no longer waits yields only the found key; callers must test it before reading
  // the others.
  if (!o) return {{QStringLiteral("found"), false}};
  const GuestApproval a = guestApprovalOf(*table_, *o);
  const auto row = [](const QString& label, const QString& value) {
    return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
  };
  QVariantList files;
  // The two lists run in parallel. For seven files, five are listed here and the more text counts
  // the other two.
  for (qsizetype i = 0; i < a.listed.size(); ++i) {
    files.append(QVariantMap{{QStringLiteral("name"), a.listed[i].name}, {QStringLiteral("size"), a.listedSizes[i]}});
  }
  return {{QStringLiteral("found"), true},
          {QStringLiteral("rows"), QVariantList{row(table_->guestSaysItIs(), a.saysItIs),
                                                row(table_->guestAddress(), a.address),
                                                row(table_->guestFiles(), a.files)}},
          {QStringLiteral("files"), files},
          {QStringLiteral("more"), a.more}};
}

void GuestServices::allow(const QString& batchId, QQuickItem* context) {
  // Ignores a second tap while the first still awaits the core.
  if (isAllowing(batchId)) return;
  if (auto o = offer(batchId)) (void)allowBatch(this, *o, QPointer<QObject>(context));
}

void GuestServices::decline(const QString& batchId) {
  if (auto o = offer(batchId)) (void)notifier_->decline(*o);
}

Guests::Guests(QQmlEngine* engine, QObject* parent) : QObject(parent), engine_(engine) {}

GuestServices* Guests::of(EngineScope* scope) {
  GuestServices* services = GuestServices::of(scope);
  if (!services) return nullptr;
  // Services destroyed with their scope leave null pointers behind; these are dropped before the
  // search.
  connected_.removeAll(QPointer<GuestServices>());
  // Without this check each call would add another connection, and one toast would be shown
  // several times.
  if (!connected_.contains(services)) {
    connected_.append(services);
    QPointer<QQmlEngine> engine = engine_;
    connect(services, &GuestServices::toast, this, [engine](const QString& text) {
      if (KivoOverlays* overlays = KivoOverlays::of(engine)) overlays->showKivoToast(text);
    });
  }
  return services;
}

Guests* Guests::forEngine(QQmlEngine* engine) {
  if (!engine) return nullptr;
  int type = qmlTypeId("Kivo.Guest", 1, 0, "Guests");
  if (type < 0) {
    // The module's types are registered when it is first imported.
    QQmlComponent importer(engine);
    importer.setData("import QtQml\nimport Kivo.Guest\nQtObject {}", QUrl());
    type = qmlTypeId("Kivo.Guest", 1, 0, "Guests");
  }
  return type < 0 ? nullptr : engine->singletonInstance<Guests*>(type);
}

OverlayRoute* Guests::showGuestReceiveSheet(QQuickItem* context, EngineScope* scope) {
  KivoOverlays* overlays = KivoOverlays::of(engine_);
  if (!overlays) return nullptr;
  GuestServices* services = of(scope);
  if (!services) return overlays->showKivoSheet(context, nullptr);
  services->startUnlessLinked();
  if (opening_ != services) {
    // Set before the sheet is made, because its services binding reads Guests.opening.
    opening_ = services;
    Q_EMIT openingChanged();
  }
  // The component names no scope, so one is made on first use and serves every later opening.
  if (!receiveSheet_) {
    receiveSheet_ = new QQmlComponent(engine_, this);
    receiveSheet_->setData("import Kivo.Guest\nGuestReceiveSheet { services: Guests.opening }",
                           QUrl(QStringLiteral("qrc:/qt-project.org/imports/Kivo/Guest/opener.qml")));
  }
  return overlays->showKivoSheet(context, receiveSheet_);
}

OverlayRoute* showGuestReceiveSheet(QQuickItem* context, EngineScope* scope) {
  Guests* guests = Guests::forEngine(context ? qmlEngine(context) : nullptr);
  return guests ? guests->showGuestReceiveSheet(context, scope) : nullptr;
}

void Guests::later(QQuickItem* item, const QJSValue& fn) {
  // hadItem tells a null item, for which fn still runs, from one destroyed in the meantime, which
  // cancels it. With this as the timer's context, nothing runs once the singleton is gone.
  QTimer::singleShot(0, this, [fn, alive = QPointer<QQuickItem>(item), hadItem = item != nullptr]() mutable {
    if (hadItem && !alive) return;
    if (fn.isCallable()) fn.call();
  });
}

}  // namespace kivo::ui
