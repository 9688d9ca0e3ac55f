/*
 * Asks about incoming transfers that wait for Wi-Fi, one at a time, and accepts those wanted on
 * mobile data. A change of the scope's transfer list runs check, which first withdraws a stale
 * question and then looks for the next one. answer closes the question and either checks again or
 * starts download. transferId_ and title_ follow the asker's open question and are updated before
 * the signals go out.
 */
#include "app/screens/chats/mobile_data_prompt.hpp"

#include <utility>

#include "app/engine/engine_error.hpp"
#include "app/engine/repositories.hpp"
#include "app/engine/ui_mapping.hpp"
#include "app/l10n/formatters.hpp"
#include "app/screens/chats/chat_list_model.hpp"
#include "app/screens/transfers/transfer_services.hpp"

namespace kivo::ui::chats {

namespace {

bool waitsToDownload(const Transfer& t) {
  return t.direction != TransferDirection::outgoing && !isFinished(t.status.phase) && waitsForWifi(t);
}

}  // namespace

std::optional<Transfer> MobileDataAsker::next(const TransferList& transfers) {
  if (open_) return std::nullopt;
  for (const auto& t : transfers) {
    if (!waitsToDownload(t) || asked_.contains(t.id)) continue;
    asked_.insert(t.id);
    open_ = t.id;
    return t;
  }
  return std::nullopt;
}

bool MobileDataAsker::withdraw(const TransferList& transfers) {
  if (!open_) return false;
  // A transfer that is missing from the list falls through the loop like one that stopped waiting.
  // Its id stays in asked_, so it is not asked about again even if it waits once more.
  for (const auto& t : transfers)
    if (t.id == *open_ && waitsToDownload(t)) return false;
  open_.reset();
  return true;
}

MobileDataPrompt::MobileDataPrompt(QObject* parent) : QObject(parent) {}

void MobileDataPrompt::setScope(EngineScope* scope) {
  if (scope_ == scope) return;
  if (scope_) disconnect(scope_, nullptr, this, nullptr);
  scope_ = scope;
  // Transfers already waiting when the prompt appears are asked about at the first change.
  if (scope_) connect(scope_, &EngineScope::transfersChanged, this, &MobileDataPrompt::check);
  Q_EMIT scopeChanged();
}

void MobileDataPrompt::check() {
  if (!scope_) return;
  if (asker_.withdraw(scope_->transfers())) {
    // Taken out before the signals, so that their receivers already see an empty question while
    // withdrawn can still name the one to close.
    const QString id = std::exchange(transferId_, QString());
    title_.clear();
    Q_EMIT askingChanged();
    Q_EMIT withdrawn(id);
  }
  const auto t = asker_.next(scope_->transfers());
  if (!t) return;
  transferId_ = t->id;
  title_ = chatsTable().mobileDataReceiveTitle(formatBytes(chatsTable(), t->bytesTotal));
  Q_EMIT askingChanged();
  Q_EMIT ask(transferId_, title_);
}

void MobileDataPrompt::answer(const QString& transferId, bool download) {
  if (!asker_.asking() || transferId != transferId_) return;
  asker_.closed();
  const QString id = transferId_;
  transferId_.clear();
  title_.clear();
  Q_EMIT askingChanged();
  if (download) {
    MobileDataPrompt::download(this, id);
  } else {
    check();
  }
}

QCoro::Task<void> MobileDataPrompt::download(QPointer<MobileDataPrompt> self, QString transferId) {
  // A QCoro task starts at once, so this part still runs inside answer and self needs no check
  // until after the co_await.
  if (!self->scope_) co_return;
  auto repository = self->scope_->transfersRepository();
  bool failed = false;
  auto run = runTransferCall(
      self.data(),
      [repository, transferId, &failed]() -> QCoro::Task<void> {
        try {
          auto call = repository->accept(transferId);
          co_await call;
        } catch (const EngineError&) {
          failed = true;
          // Rethrown because runTransferCall shows the toast; the flag only stops the check below.
          throw;
        }
      },
      [self](const QString& text) {
        if (self) Q_EMIT self->toast(text);
      });
  co_await run;
  if (self && !failed) self->check();
}

}  // namespace kivo::ui::chats
