#pragma once
// What the guest sheets act through, one per engine scope: the scope's guest receive
// notifier (made with the services, so every opener of the sheets and the approval host
// share one state), the clock the sheets read, and the QML side of the notifier's calls.
// Toasts leave through the toast signal; the QML singleton Guests connects it to the
// overlays' toasts of its engine.
//
//   GuestServices* services = GuestServices::of(scope);   // made on first request
//   services->setClock(clock);                            // the rig's clock in tests
//
// Guests (QML singleton): Guests.of(scope) gives the scope's services (null for null), and
// Guests.showGuestReceiveSheet(context, scope) opens the guest receive sheet.

#include <QDateTime>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "app/boot/engine_scope.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/platform/platform_info.hpp"
#include "app/state/guest_receive.hpp"

class QQmlComponent;
class QQmlEngine;
class QJSEngine;

namespace kivo::ui {

namespace guest_case_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(GuestCase)

// The case the guest receive sheet shows. Capitalised because QML reads only enumerators
// that are.
enum class GuestCase { NoNetwork, Failed, Ended, Starting, Live };
Q_ENUM_NS(GuestCase)
}  // namespace guest_case_enum

using guest_case_enum::GuestCase;

class OverlayRoute;

class GuestServices : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Guests.of(scope) gives a scope's services.")
  // Bumped on every change of the guest state: bindings that call the invokables below
  // use it (a bare read may be compiled away) to follow the state.
  Q_PROPERTY(int revision READ revision NOTIFY changed FINAL)
  // The link's text; empty while there is none.
  Q_PROPERTY(QString link READ link NOTIFY changed FINAL)
  Q_PROPERTY(bool hasEnd READ hasEnd NOTIFY changed FINAL)
  // The declined line; empty when no declined batch is kept.
  Q_PROPERTY(QString declinedLine READ declinedLine NOTIFY changed FINAL)
  // errorSentence of the failed start's message (empty without one).
  Q_PROPERTY(QString problemSentence READ problemSentence NOTIFY changed FINAL)
  // Waiting batches, and the oldest one's id (empty when none waits).
  Q_PROPERTY(int waiting READ waiting NOTIFY waitingChanged FINAL)
  Q_PROPERTY(QString oldestWaiting READ oldestWaiting NOTIFY changed FINAL)
  // The receive sheet's case, read at the time of reading.
  Q_PROPERTY(kivo::ui::GuestCase sheetCase READ sheetCase NOTIFY changed FINAL)

 public:
  // The scope's services, made on first request as a child of the scope; null for null.
  static GuestServices* of(EngineScope* scope);

  ~GuestServices() override;

  GuestReceiveNotifier& notifier() const { return *notifier_; }
  const GuestReceiveState& state() const;
  void setClock(Clock clock) { clock_ = std::move(clock); }
  QDateTime now() const { return clock_(); }
  const AppLocalizations& table() const { return *table_; }

  int revision() const { return revision_; }
  QString link() const { return state().address(); }
  bool hasEnd() const { return state().endsAt.has_value(); }
  QString declinedLine() const;
  QString problemSentence() const;
  int waiting() const { return static_cast<int>(state().offers.size()); }
  QString oldestWaiting() const;

  GuestCase sheetCase() const;
  // timeLeft of the time from now to the link's end ("0:00 left" without one).
  Q_INVOKABLE QString countdownText() const;

  // Starts receiving without waiting; does nothing while a start is under way.
  Q_INVOKABLE void start();
  // Starts when there is no link: what opening the receive sheet does first.
  Q_INVOKABLE void startUnlessLinked();
  // Stops without waiting (the state clears at once).
  Q_INVOKABLE void stop();
  // Awaits the stop when there is a link, then starts.
  Q_INVOKABLE void newLink();
  // Puts the link on the clipboard, then toasts "Link copied" while the context is shown.
  Q_INVOKABLE void copyLink(QQuickItem* context);

  // The waiting batch's approval: {"found": bool, "rows": [{label, value}] for the key-value
  // grid, "files": [{name, size}] of the listed files, "more": text}.
  Q_INVOKABLE QVariantMap approval(const QString& batchId) const;
  Q_INVOKABLE bool isWaiting(const QString& batchId) const;
  // An "Allow" of the batch is awaiting the core (its buttons are disabled meanwhile).
  Q_INVOKABLE bool isAllowing(const QString& batchId) const { return allowing_.contains(batchId); }
  // Allows the batch; a failure toasts its text while the context is shown.
  Q_INVOKABLE void allow(const QString& batchId, QQuickItem* context);
  // Declines the batch (any error of the core is ignored).
  Q_INVOKABLE void decline(const QString& batchId);

 Q_SIGNALS:
  void changed();
  void waitingChanged();
  void toast(const QString& text);

 private:
  explicit GuestServices(EngineScope* scope);
  static QCoro::Task<void> allowBatch(QPointer<GuestServices> self, GuestOffer offer, QPointer<QObject> context);
  std::optional<GuestOffer> offer(const QString& batchId) const;
  void stateChanged();
  void setAllowing(const QString& batchId, bool on);

  Clock clock_ = systemClockNow;
  std::unique_ptr<AppLocalizations> table_;
  GuestReceiveNotifier* notifier_ = nullptr;
  int revision_ = 0;
  int lastWaiting_ = 0;
  QSet<QString> allowing_;
};

// The QML door to the services, one per QML engine: of(scope) also sends that services'
// toasts to the engine's overlays (once per services).
class Guests : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_MOC_INCLUDE("app/components/overlays/overlay_route.hpp")
  // The services of the receive sheet opened last (the sheet's own).
  Q_PROPERTY(kivo::ui::GuestServices* opening READ opening NOTIFY openingChanged FINAL)

 public:
  explicit Guests(QQmlEngine* engine, QObject* parent = nullptr);
  static Guests* create(QQmlEngine* engine, QJSEngine*) { return new Guests(engine); }

  Q_INVOKABLE kivo::ui::GuestServices* of(kivo::ui::EngineScope* scope);

  // Opens the guest receive sheet over the context's window for the scope: it starts
  // receiving when there is no link (without waiting; a failed start shows in the sheet),
  // then opens the sheet, which may be dismissed. Receiving goes on after it closes. The
  // route completes when the sheet closes (at once, with none, without a scope).
  Q_INVOKABLE kivo::ui::OverlayRoute* showGuestReceiveSheet(QQuickItem* context, kivo::ui::EngineScope* scope);

  GuestServices* opening() const { return opening_; }

  // The engine's singleton; null for a null engine.
  static Guests* forEngine(QQmlEngine* engine);

  // Runs fn once the events queued now have been handled (the current frame's work among
  // them); never once the item is gone.
  Q_INVOKABLE void later(QQuickItem* item, const QJSValue& fn);

 Q_SIGNALS:
  void openingChanged();

 private:
  QPointer<QQmlEngine> engine_;
  QPointer<GuestServices> opening_;
  QQmlComponent* receiveSheet_ = nullptr;
  QList<QPointer<GuestServices>> connected_;
};

}  // namespace kivo::ui

namespace kivo::ui {

// Guests.showGuestReceiveSheet for C++ callers: through the context's QML engine.
OverlayRoute* showGuestReceiveSheet(QQuickItem* context, EngineScope* scope);

}  // namespace kivo::ui
