#pragma once
// QAbstractItemModel for the QML tools. Qt 6.4's type registrar describes a model's direct
// base (QAbstractListModel) but not that base's own, so qmllint could not tell that a model
// of ours is an object (nor place one in a default property). Kivo.Theme, which every
// screen imports, describes it once.

#include <QAbstractItemModel>
#include <QObject>
#include <QtQml/qqml.h>

namespace kivo::ui {

struct AbstractItemModelForeign {
  Q_GADGET
  QML_FOREIGN(QAbstractItemModel)
  QML_ANONYMOUS
};

}  // namespace kivo::ui
