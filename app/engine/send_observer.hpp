#pragma once
// What the transfers repository tells about each send it started, so that the files'
// sources can be read again later (after a restart, or to send again).

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace kivo::ui {

// Both calls run on the UI thread after the engine has given the new transfer's id; an
// implementation reports its own failures and does not throw.
class SendObserver {
 public:
  virtual ~SendObserver() = default;
  // A send started as transferId with these source paths, in the send's order.
  virtual QCoro::Task<void> sent(QString transferId, QStringList paths) = 0;
  // The transfer oldId was sent again as newId.
  virtual QCoro::Task<void> sentAgain(QString oldId, QString newId) = 0;
};

}  // namespace kivo::ui
