#pragma once
// The question asked once per incoming transfer held back on a metered network: download
// it now on mobile data, or wait for Wi-Fi.
//
// MobileDataAsker is the rule: at most one question at a time; each check walks the list
// in order, passes over outgoing and finished transfers and those that do not wait for
// Wi-Fi, and takes the first one not asked about yet (it is then marked asked for good).
// An open question whose transfer no longer waits (it went on, ended or is gone) is
// withdrawn by the next check.
//
// MobileDataPrompt runs it over an engine scope: it checks at every change of the transfer
// list and signals ask(), or withdrawn() for a question that no longer holds (then asks
// about the next waiting transfer at once); answer() ends the question, accepts the
// transfer on "Download now" and, once that has succeeded and the prompt still exists,
// checks again at once so that the next waiting transfer follows. The accept runs through
// runTransferCall: a failure shows the error's sentence as a toast and does not check
// again.

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

#include "app/boot/engine_scope.hpp"
#include "app/engine/transfer_list.hpp"

namespace kivo::ui::chats {

class MobileDataAsker {
 public:
  // The transfer to ask about now, which is marked asked and opens the question; none
  // while a question is open or when nothing waits that was not asked about.
  std::optional<Transfer> next(const TransferList& transfers);
  // The question closed.
  void closed() { open_.reset(); }
  // Closes the open question when its transfer no longer waits in the list; whether it did.
  bool withdraw(const TransferList& transfers);
  bool asking() const { return open_.has_value(); }
  bool asked(const QString& id) const { return asked_.contains(id); }

 private:
  QSet<QString> asked_;
  std::optional<QString> open_;  // the transfer of the open question
};

// QML's MobileDataPrompt is the wrapper around the shell; this is its question.
class MobileDataPrompt : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(MobileDataQuestion)
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged)
  Q_PROPERTY(bool asking READ asking NOTIFY askingChanged)
  // The open question's transfer and title ("Download 1.5 MB on mobile data?").
  Q_PROPERTY(QString transferId READ transferId NOTIFY askingChanged)
  Q_PROPERTY(QString title READ title NOTIFY askingChanged)

 public:
  explicit MobileDataPrompt(QObject* parent = nullptr);

  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);
  bool asking() const { return asker_.asking(); }
  const QString& transferId() const { return transferId_; }
  const QString& title() const { return title_; }

  // The answer to the question about the transfer: true for "Download now". An answer to
  // a question that is no longer open (withdrawn, or answered) is ignored.
  Q_INVOKABLE void answer(const QString& transferId, bool download);
  // Checks the current list (the list's changes do so on their own).
  Q_INVOKABLE void check();

 Q_SIGNALS:
  void scopeChanged();
  void askingChanged();
  // Show the question for the open transfer.
  void ask(const QString& transferId, const QString& title);
  // Close the question about the transfer: it no longer waits for Wi-Fi.
  void withdrawn(const QString& transferId);
  void toast(const QString& text);

 private:
  static QCoro::Task<void> download(QPointer<MobileDataPrompt> self, QString transferId);

  QPointer<EngineScope> scope_;
  MobileDataAsker asker_;
  QString transferId_;
  QString title_;
};

}  // namespace kivo::ui::chats
