#pragma once
// The status menu as the tray shows it: the rows "Open Kivo", "Pause all" (enabled only
// while files move), a separator and "Quit", and the status title, which the tray shows
// as its tooltip. setBackground steers it; activating a row asks for its action.

#include <QAbstractListModel>
#include <QString>

#include <array>

namespace kivo::shell {

class StatusMenu : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY statusTitleChanged)

 public:
  enum class Item { open, pauseAll, separator, quit };
  Q_ENUM(Item)
  enum Role { TitleRole = Qt::DisplayRole, EnabledRole = Qt::UserRole + 1, SeparatorRole, ItemRole };

  explicit StatusMenu(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString title(Item item) const;
  bool enabled(Item item) const;
  QString statusTitle() const { return statusTitle_; }

  // An empty title keeps the one the row has.
  void setTitle(Item item, const QString& title);
  void setPauseEnabled(bool enabled);
  void setStatusTitle(const QString& title);

  // The row's action: open, pause all or quit (a disabled row or the separator: nothing).
  void activate(Item item);

 Q_SIGNALS:
  void statusTitleChanged();
  void openRequested();
  void pauseAllRequested();
  void quitRequested();

 private:
  struct Row {
    Item item;
    QString title;
    bool enabled;
  };
  void changed(Item item);

  std::array<Row, 4> rows_;
  QString statusTitle_;
};

}  // namespace kivo::shell
