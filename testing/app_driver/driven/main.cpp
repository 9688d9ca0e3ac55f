// kivo-driven: kivo-local with the in-process driver on the socket named by
// KIVO_DRIVER_SOCKET, and a password prompt whose check accepts only the password in
// KIVO_DRIVER_PASSWORD. Everything else is the real app. Test and demo fixture; never
// installed. With KIVO_DRIVER_PHYSICAL_INTERFACE, over the test library (test_library.hpp).
#include <QCoreApplication>
#include <QDebug>
#include <QtQml/QQmlExtensionPlugin>

#include <utility>

#include "app/linux/desktop_app.hpp"
#include "app/root/kivo_app.hpp"
#include "driver_server.hpp"
#include "test_library.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_RootPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)

namespace {
constexpr int kPamAuthErr = 7;  // PAM_AUTH_ERR: the password is not the user's
}  // namespace

int main(int argc, char** argv) {
  // Qt's own file dialog, whatever the desktop, so the driver can choose in it.
  QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);

  kivo::shell::DesktopHooks hooks;
  const auto testLibrary = kivo::driver::testLibraryFromEnvironment();
  if (!testLibrary) {
    qCritical().noquote() << "kivo-driven:" << testLibrary.error();
    return 1;
  }
  if (*testLibrary) hooks.libraryPath = **testLibrary;
  hooks.build = kivo::ui::BuildSettings{QStringLiteral(KIVO_LOCAL_SERVER_URL), QStringLiteral(KIVO_LOCAL_RELAY_URL),
                                        QStringLiteral(KIVO_LOCAL_SERVICE_DOMAIN), true};
  hooks.passwordCheck = [expected = qgetenv("KIVO_DRIVER_PASSWORD")](const QString&, const QByteArray& password) {
    return !expected.isEmpty() && password == expected ? 0 : kPamAuthErr;
  };
  hooks.started = [](kivo::shell::DesktopApp app) {
    const QString path = qEnvironmentVariable("KIVO_DRIVER_SOCKET");
    if (path.isEmpty()) {
      qWarning().noquote() << "kivo-driven: KIVO_DRIVER_SOCKET is not set; nothing drives this app";
      return;
    }
    auto* driver = new kivo::driver::DriverServer(app, &app.app);
    if (!driver->listen(path))
      qWarning().noquote() << "kivo-driven: cannot listen at" << path << ":" << driver->errorString();
  };
  return kivo::shell::runDesktopApp(argc, argv, std::move(hooks));
}
