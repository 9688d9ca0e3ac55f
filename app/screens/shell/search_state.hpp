#pragma once
// The sidebar's search: closed with an empty query at first; toggling flips it, and
// closing clears the query, so the list shows everything again.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kivo::ui {

class SidebarSearch : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool open READ isOpen NOTIFY openChanged FINAL)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged FINAL)

 public:
  using QObject::QObject;

  bool isOpen() const { return open_; }
  const QString& query() const { return query_; }
  void setQuery(const QString& query);

  Q_INVOKABLE void toggle();

 Q_SIGNALS:
  void openChanged();
  void queryChanged();

 private:
  bool open_ = false;
  QString query_;
};

}  // namespace kivo::ui
