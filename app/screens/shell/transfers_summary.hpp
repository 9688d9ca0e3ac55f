#pragma once
// The transfers summary row's title over an engine scope: the counts of the transfer list
// (TransferCounts) and the speeds of the moving transfers. It follows the details of each
// moving transfer (fetched again whenever that transfer changes) for as long as it moves,
// and drops them when it stops; the title changes only when the counts or a speed do.
// A transfer whose details have not arrived, or whose last fetch failed, adds no speed;
// while a fetch runs again its last speed counts.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "app/boot/engine_scope.hpp"
#include "app/engine/models.hpp"

namespace kivo::ui {

class TransferDetailsValue;

class TransfersSummary : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged FINAL)
  Q_PROPERTY(QString title READ title NOTIFY titleChanged FINAL)

 public:
  explicit TransfersSummary(QObject* parent = nullptr);

  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);
  const QString& title() const { return title_; }
  const TransferCounts& counts() const { return counts_; }
  // The sum of the known speeds of the moving transfers; none when none is known.
  std::optional<double> totalSpeed() const;

 Q_SIGNALS:
  void scopeChanged();
  void titleChanged();

 private:
  void follow();
  void retitle();

  QPointer<EngineScope> scope_;
  TransferCounts counts_;
  QHash<QString, TransferDetailsValue*> details_;  // children, by moving transfer id
  QString title_;
};

}  // namespace kivo::ui
