#pragma once
// The C++ types the lock's QML module names.

#include <QObject>
#include <QtQml/qqml.h>

#include "app/lock/app_lock.hpp"

namespace kivo::ui::lock_qml {

struct AppLockForeign {
  Q_GADGET
  QML_FOREIGN(kivo::ui::AppLock)
  QML_NAMED_ELEMENT(AppLock)
  QML_UNCREATABLE("The app makes its one lock.")
};

}  // namespace kivo::ui::lock_qml
