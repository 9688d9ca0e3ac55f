// kivo-local: the desktop app over the local stand-in server on 127.0.0.1 (its URLs from
// the build), trusting the system's certificate store, so SSL_CERT_FILE can name the
// stand-in's CA.
#include <QtQml/QQmlExtensionPlugin>

#include <utility>

#include "app/linux/desktop_app.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_RootPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)

int main(int argc, char** argv) {
  kivo::shell::DesktopHooks hooks;
  hooks.build = kivo::ui::BuildSettings{QStringLiteral(KIVO_LOCAL_SERVER_URL), QStringLiteral(KIVO_LOCAL_RELAY_URL),
                                        QStringLiteral(KIVO_LOCAL_SERVICE_DOMAIN), true};
  return kivo::shell::runDesktopApp(argc, argv, std::move(hooks));
}
