#pragma once

#include <QtQml/qqmlextensionplugin.h>

// The QML modules of the root's screens, linked in statically: a program that shows the
// root's screens includes this in one source and links the modules' plugin targets.
// Kivo.Root, Kivo.Lock and Kivo.Theme are the program's own to import.
Q_IMPORT_QML_PLUGIN(Kivo_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_NavigationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_TransfersPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ConversationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_BubblesPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComposerPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_GuestPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_PeoplePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_SetupPlugin)
