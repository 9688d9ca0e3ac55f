#pragma once
// The state types the chats screens are given that no other module names.

#include <QObject>
#include <QtQml/qqml.h>

#include "app/state/drafts.hpp"

namespace kivo::ui::chats_qml {

struct DraftsForeign {
  Q_GADGET
  QML_FOREIGN(kivo::ui::Drafts)
  QML_NAMED_ELEMENT(Drafts)
  QML_UNCREATABLE("The app keeps the drafts of every conversation.")
};

}  // namespace kivo::ui::chats_qml
