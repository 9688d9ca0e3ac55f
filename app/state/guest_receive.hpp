#pragma once
// Guest receive as the UI keeps it: whether a receive link is open and until when, the
// browser batches waiting for the user's answer, and why the last start failed. The
// notifier folds the store's guest events (through GuestRepository) and calls the core;
// the guest receive sheet and the approval sheet read its state and call it. A browser's
// label, address and file names are plain strings, shown as plain text.
//
// Link: none -> starting -> open (link and endsAt) -> none by stop, or ended (GuestEnded:
// the core ended it) -> starting again. A failed start leaves no link and a problem. An
// offer that arrives again with the same batch id replaces the earlier one at the end.
//
// Contract of the notifier:
// - Thread: the UI thread only. Guest events may arrive while a call awaits the core;
//   each step reads the state at the moment it writes, so what was folded meanwhile stays.
// - Made per repository (one per engine boot): it subscribes to the repository's events
//   and, right after it is made, picks up a link opened before it existed from the core's
//   status.
// - stop clears the state at once. When the core call fails the link may still be open:
//   the error's sentence goes to the toast sink and the state is taken again from the
//   core's status (or, when that fails too, the link and offers are put back).
// - Failures the state absorbs (decline, the status read after a build) write
//   "Kivo: <what> failed (<type>)" to the log. An exception that is not an EngineError is
//   passed on to the caller.
// - Tasks still awaiting the core when the notifier goes end without touching it.

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include "app/engine/engine_error.hpp"
#include "app/engine/engine_state.hpp"
#include "app/engine/models.hpp"
#include "app/engine/transfer_list.hpp"
#include "app/platform/platform_info.hpp"

namespace kivo::ui {

class GuestRepository;

namespace guest_enums {
Q_NAMESPACE

// Why the last start failed: no usable local network, or any other failure of the core.
enum class GuestProblem { noNetwork, failed };
Q_ENUM_NS(GuestProblem)

}  // namespace guest_enums
using guest_enums::GuestProblem;

// Guest receive is offered in this build.
inline constexpr bool guestReceiveEnabled = true;

// The live transfers received from browsers, in state order: at most the last this many.
inline constexpr qsizetype kGuestTransfersShown = 10;
QList<Transfer> guestTransfers(const TransferList& transfers);

struct GuestReceiveState;

// The parts copyWith replaces (an absent one is kept) and the three it clears: clearLink
// drops link and endsAt, clearProblem drops problem and problemText, clearDeclined drops
// declined. A clear wins over a value given with it.
struct GuestReceiveChange {
  std::optional<GuestLink> link{};
  std::optional<QDateTime> endsAt{};
  std::optional<QList<GuestOffer>> offers{};
  std::optional<bool> starting{};
  std::optional<GuestProblem> problem{};
  std::optional<QString> problemText{};
  std::optional<bool> ended{};
  std::optional<GuestOffer> declined{};
  bool clearLink = false;
  bool clearProblem = false;
  bool clearDeclined = false;
};

struct GuestReceiveState {
  Q_GADGET
  Q_PROPERTY(bool open READ open CONSTANT)
  // The link's text (it carries the page's key); empty while none is open.
  Q_PROPERTY(QString address READ address CONSTANT)
  Q_PROPERTY(QDateTime endsAt READ endsAtOrNull CONSTANT)
  Q_PROPERTY(QList<kivo::ui::GuestOffer> offers MEMBER offers CONSTANT)
  Q_PROPERTY(bool starting MEMBER starting CONSTANT)
  Q_PROPERTY(bool hasProblem READ hasProblem CONSTANT)
  // noNetwork while there is none; read with hasProblem.
  Q_PROPERTY(kivo::ui::GuestProblem problem READ problemOrNoNetwork CONSTANT)
  Q_PROPERTY(QString problemText READ problemTextOrEmpty CONSTANT)
  Q_PROPERTY(bool ended MEMBER ended CONSTANT)
  Q_PROPERTY(bool hasDeclined READ hasDeclined CONSTANT)
  Q_PROPERTY(kivo::ui::GuestOffer declined READ declinedOrEmpty CONSTANT)

 public:
  std::optional<GuestLink> link{};    // the open receive link
  std::optional<QDateTime> endsAt{};  // when its lifetime runs out, as this device reckons
  QList<GuestOffer> offers{};         // waiting for the user's answer, oldest first
  bool starting = false;              // a start is in progress
  std::optional<GuestProblem> problem{};  // why the last start failed
  std::optional<QString> problemText{};   // the core's message for that failure
  bool ended = false;                     // the core ended the link itself
  std::optional<GuestOffer> declined{};   // the offer the user declined last

  GuestReceiveState copyWith(GuestReceiveChange change) const;

  // True when ended; otherwise false without endsAt; otherwise whether now is not before
  // endsAt. Screens show a link as expired with it before the core's GuestEnded comes.
  bool expiredAt(const QDateTime& now) const;

  bool open() const { return link.has_value(); }
  QString address() const { return link ? link->address : QString(); }
  QDateTime endsAtOrNull() const { return endsAt.value_or(QDateTime()); }
  bool hasProblem() const { return problem.has_value(); }
  GuestProblem problemOrNoNetwork() const { return problem.value_or(GuestProblem::noNetwork); }
  QString problemTextOrEmpty() const { return problemText.value_or(QString()); }
  bool hasDeclined() const { return declined.has_value(); }
  GuestOffer declinedOrEmpty() const { return declined.value_or(GuestOffer{}); }

  bool operator==(const GuestReceiveState&) const = default;
};

class GuestReceiveNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(kivo::ui::GuestReceiveState state READ state NOTIFY stateChanged)

 public:
  // Shows a sentence to the user (the toasts).
  using ToastSink = std::function<void(const QString&)>;

  GuestReceiveNotifier(GuestRepository* repository, Clock clock, ToastSink toast, QObject* parent = nullptr);

  const GuestReceiveState& state() const { return state_; }

  // Opens a receive link; does nothing while a start is in progress. A failure becomes
  // the state's problem: noNetwork for noLocalNetwork, else failed, with the message.
  QCoro::Task<> start();
  // Closes the link.
  QCoro::Task<> stop();
  // Accepts the batch: none, or the core's error for the screen to show. An error meaning
  // the batch is gone or no longer allowed (notAllowed, unknownTransfer) removes the offer
  // as a success does.
  QCoro::Task<std::optional<EngineError>> allow(GuestOffer offer);
  // Refuses the batch: the offer goes and is kept as declined, whatever the core answers.
  QCoro::Task<> decline(GuestOffer offer);

 Q_SIGNALS:
  // Only when the state changes.
  void stateChanged();

 private:
  void onEvent(const GuestEvent& event);
  QCoro::Task<> restore();
  // When the status has a link and the state has none: that link and its offers.
  void adopt(const GuestStatus& status);
  void removeOffer(const QString& batchId);
  void update(GuestReceiveState next);

  QPointer<GuestRepository> repository_;
  Clock clock_;
  ToastSink toast_;
  GuestReceiveState state_;
};

}  // namespace kivo::ui
