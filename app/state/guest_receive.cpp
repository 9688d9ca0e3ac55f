/*
 * Keeps one GuestReceiveState and changes it by building a modified copy with copyWith and handing
 * that to update, which stores it and signals only a real difference. Changes come from two sides:
 * repository events through onEvent, and the answers to core calls made by restore, start, stop,
 * allow and decline. The coroutines hold a QPointer to the notifier and test it after an await
 * before they touch members. They also read state_ afresh at that point, because events may have
 * changed it during the wait.
 */
#include "app/state/guest_receive.hpp"

#include <QMetaObject>
#include <QtGlobal>

#include <utility>
#include <variant>

#include "app/engine/error_text.hpp"
#include "app/engine/repositories.hpp"

namespace kivo::ui {

namespace {

// Merges several lambdas into one callable by inheriting their call operators, so that std::visit
// picks the lambda by the event's type. An event type that no lambda accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Counts the lifetime as seconds from the clock's time at this call: a lifetime of 600 read at
// 12:00:00 ends at 12:10:00.
QDateTime endOf(const Clock& clock, const GuestLink& link) {
  return clock().addSecs(static_cast<qint64>(link.lifetime.count()));
}

}  // namespace

QList<Transfer> guestTransfers(const TransferList& transfers) {
  QList<Transfer> out;
  for (const Transfer& t : transfers) {
    if (t.fromGuest && t.live) out.append(t);
  }
  // Cuts from the front, where the earlier ones in state order are: with 13 matches remove(0, 3)
  // leaves the last 10.
  if (out.size() > kGuestTransfersShown) out.remove(0, out.size() - kGuestTransfersShown);
  return out;
}

// An empty optional in the change means keep, so it can't be used to erase a field; that is what
// the clear flags are for. They are applied after the replacements, which is why they win. Offers
// have no flag and are emptied by passing an empty list.
GuestReceiveState GuestReceiveState::copyWith(GuestReceiveChange change) const {
  GuestReceiveState s = *this;
  if (change.link) s.link = std::move(change.link);
  if (change.endsAt) s.endsAt = std::move(change.endsAt);
  if (change.offers) s.offers = std::move(*change.offers);
  if (change.starting) s.starting = *change.starting;
  if (change.problem) s.problem = change.problem;
  if (change.problemText) s.problemText = std::move(change.problemText);
  if (change.ended) s.ended = *change.ended;
  if (change.declined) s.declined = std::move(change.declined);
  if (change.clearLink) {
    s.link.reset();
    s.endsAt.reset();
  }
  if (change.clearProblem) {
    s.problem.reset();
    s.problemText.reset();
  }
  if (change.clearDeclined) s.declined.reset();
  return s;
}

bool GuestReceiveState::expiredAt(const QDateTime& now) const {
  if (ended) return true;
  if (!endsAt) return false;
  // The end itself already counts as expired: with endsAt 12:10:00, a now of 12:10:00 gives true
  // and 12:09:59 gives false.
  return !(now < *endsAt);
}

GuestReceiveNotifier::GuestReceiveNotifier(GuestRepository* repository, Clock clock, ToastSink toast,
                                           QObject* parent)
    : QObject(parent), repository_(repository), clock_(std::move(clock)), toast_(std::move(toast)) {
  if (repository) connect(repository, &GuestRepository::events, this, &GuestReceiveNotifier::onEvent);
  // Right after the build; the task ends on its own.
  QMetaObject::invokeMethod(
      this, [this] { (void)restore(); }, Qt::QueuedConnection);
}

QCoro::Task<> GuestReceiveNotifier::restore() {
  QPointer<GuestReceiveNotifier> self(this);
  if (!repository_) co_return;
  auto repository = repository_;
  std::optional<GuestStatus> status;
  try {
    auto call = repository->status();
    GuestStatus got = co_await call;
    status = std::move(got);
  } catch (const EngineError&) {
    qWarning("Kivo: reading the guest receive status failed (EngineError)");
  } catch (...) {
    qWarning("Kivo: reading the guest receive status failed (unknown)");
  }
  // A failed read leaves status empty and the state as it was; the user sees nothing of it.
  if (!self || !status) co_return;
  adopt(*status);
}

void GuestReceiveNotifier::adopt(const GuestStatus& status) {
  // A link already in the state wins, since a start may have finished while the status was being
  // read.
  if (!status.link || state_.link) return;
  update(state_.copyWith({.link = status.link, .endsAt = endOf(clock_, *status.link), .offers = status.offers}));
}

void GuestReceiveNotifier::onEvent(const GuestEvent& event) {
  std::visit(Overloaded{
                 [&](const GuestWaiting& e) {
                   QList<GuestOffer> offers = state_.offers;
                   // Removing the old entry first keeps batch ids unique in the list, which allow
                   // and decline rely on when they remove by id.
                   offers.removeIf([&](const GuestOffer& o) { return o.batchId == e.offer.batchId; });
                   offers.append(e.offer);
                   update(state_.copyWith({.offers = std::move(offers), .clearDeclined = true}));
                 },
                 [&](const GuestGone& e) { removeOffer(e.batchId); },
                 [&](const GuestEnded&) {
                   // The offers are emptied explicitly because clearLink touches only link and
                   // endsAt. A problem or a declined offer stays.
                   update(state_.copyWith(
                       {.offers = QList<GuestOffer>{}, .starting = false, .ended = true, .clearLink = true}));
                 },
             },
             event);
}

QCoro::Task<> GuestReceiveNotifier::start() {
  if (state_.starting || !repository_) co_return;
  QPointer<GuestReceiveNotifier> self(this);
  auto repository = repository_;
  // Set before the first await, so that a second start during the wait returns at the check above.
  update(state_.copyWith({.starting = true, .ended = false, .clearProblem = true, .clearDeclined = true}));
  std::optional<GuestLink> link;
  std::optional<EngineError> error;
  try {
    auto call = repository->start();
    GuestLink got = co_await call;
    link = std::move(got);
  } catch (const EngineError& e) {
    error = e;
  } catch (...) {
    // Not left starting: a later start must still run.
    if (self) update(state_.copyWith({.starting = false}));
    throw;
  }
  if (!self) co_return;
  if (link) {
    // The link and the end of starting go into one update, so listeners get one signal and see no
    // state between the two.
    update(state_.copyWith({.link = link, .endsAt = endOf(clock_, *link), .starting = false}));
    co_return;
  }
  // The error is set here: the call gave either a link, handled above, or an EngineError, since
  // anything else was rethrown.
  const GuestProblem problem =
      error->code() == EngineErrorCode::noLocalNetwork ? GuestProblem::noNetwork : GuestProblem::failed;
  update(state_.copyWith({.starting = false, .problem = problem, .problemText = error->message()}));
}

QCoro::Task<> GuestReceiveNotifier::stop() {
  QPointer<GuestReceiveNotifier> self(this);
  // Copied before the clearing below, as the last resort when neither the stop nor the status read
  // succeeds.
  const GuestReceiveState before = state_;
  update(state_.copyWith({.offers = QList<GuestOffer>{},
                          .starting = false,
                          .ended = false,
                          .clearLink = true,
                          .clearProblem = true,
                          .clearDeclined = true}));
  if (!repository_) co_return;
  auto repository = repository_;
  std::optional<EngineError> failure;
  try {
    auto call = repository->stop();
    co_await call;
  } catch (const EngineError& e) {
    // Only an EngineError leads to the recovery below. Another exception leaves the coroutine here
    // with the state already cleared.
    failure = e;
  }
  if (!self || !failure) co_return;

  // The link may still be open: say so, and take the state again from the core.
  if (toast_) toast_(errorSentence(failure->message()));
  std::optional<GuestStatus> status;
  if (repository) {
    try {
      auto call = repository->status();
      GuestStatus got = co_await call;
      status = std::move(got);
    } catch (const EngineError&) {
      qWarning("Kivo: reading the guest receive status failed (EngineError)");
    }
  }
  if (!self) co_return;
  if (status) {
    // When the core reports no link, adopt does nothing and the state stays cleared, which is then
    // correct.
    adopt(*status);
  } else if (before.link && !state_.link) {
    // Reached only when the status could not be read. A link that appeared during the waits is
    // newer and is not overwritten by the old one.
    update(state_.copyWith({.link = before.link, .endsAt = before.endsAt, .offers = before.offers}));
  }
}

// The offer is taken by value so that it lives in the coroutine's frame; a reference could dangle
// once the caller moves on during the await.
QCoro::Task<std::optional<EngineError>> GuestReceiveNotifier::allow(GuestOffer offer) {
  if (!repository_) co_return std::nullopt;
  QPointer<GuestReceiveNotifier> self(this);
  auto repository = repository_;
  std::optional<EngineError> error;
  try {
    auto call = repository->allow(offer.batchId);
    co_await call;
  } catch (const EngineError& e) {
    error = e;
  }
  if (!self) co_return error;
  // Any other error leaves the offer in the list, so the user can still answer it.
  if (!error || error->code() == EngineErrorCode::notAllowed || error->code() == EngineErrorCode::unknownTransfer) {
    removeOffer(offer.batchId);
  }
  co_return error;
}

QCoro::Task<> GuestReceiveNotifier::decline(GuestOffer offer) {
  QPointer<GuestReceiveNotifier> self(this);
  if (auto repository = repository_) {
    try {
      auto call = repository->decline(offer.batchId);
      co_await call;
    } catch (const EngineError&) {
      qWarning("Kivo: declining a guest batch failed (EngineError)");
    }
  }
  if (!self) co_return;
  // The list is read after the await, so offers that came meanwhile stay. Removal and declined are
  // written together, giving one signal where removeOffer and a second update would give two.
  QList<GuestOffer> offers = state_.offers;
  offers.removeIf([&](const GuestOffer& o) { return o.batchId == offer.batchId; });
  update(state_.copyWith({.offers = std::move(offers), .declined = std::move(offer)}));
}

void GuestReceiveNotifier::removeOffer(const QString& batchId) {
  QList<GuestOffer> offers = state_.offers;
  // An unknown id is normal here, as the batch may already have gone through GuestGone or an
  // earlier answer.
  if (offers.removeIf([&](const GuestOffer& o) { return o.batchId == batchId; }) == 0) return;
  update(state_.copyWith({.offers = std::move(offers)}));
}

void GuestReceiveNotifier::update(GuestReceiveState next) {
  if (next == state_) return;
  // The new state is stored before the signal, so listeners that read state() see it.
  state_ = std::move(next);
  Q_EMIT stateChanged();
}

}  // namespace kivo::ui
