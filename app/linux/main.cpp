// The Linux shell's entry: the desktop app with the build's own settings.
#include <QtQml/QQmlExtensionPlugin>

#include "app/linux/desktop_app.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_RootPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)

int main(int argc, char** argv) { return kivo::shell::runDesktopApp(argc, argv); }
