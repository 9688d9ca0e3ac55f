#pragma once
// What the chats screens' QML tests share: the QML modules the screens import, linked in
// statically (one source of a program includes this header), and page frames over an
// engine scope and the shell's notifier.
#include <QString>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Kivo_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_NavigationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_TransfersPlugin)

namespace chats_frame {

// The frame's imports and the opening of its root, up to its two required properties.
inline constexpr char kOpening[] = R"(
import QtQuick
import QtQuick.Controls
import Kivo.Chats
import Kivo.Navigation
import Kivo.Overlays
import Kivo.Theme
import Kivo.Transfers

Rectangle {
    id: frame
    required property EngineScope scope
    required property ShellNotifier shell)";

// The frame's QML: the opening, then `rest` (its own properties and items, and the closing
// brace).
inline QString frame(const char* rest) { return QString::fromLatin1(kOpening) + QString::fromLatin1(rest); }

}  // namespace chats_frame
