// The Linux shell's entry: hands the URLs to the running instance and exits when there is
// one; otherwise sets up the shell (every channel handler before the UI loads), shows the
// window and the tray icon, and runs the UI inside the window.
#include <QApplication>
#include <QDBusConnection>
#include <QDebug>
#include <QLabel>
#include <QQuickView>
#include <QtQml/QQmlExtensionPlugin>

#include <cstring>

#include "app/linux/dbus_services.hpp"
#include "app/linux/folder_dialog.hpp"
#include "app/linux/shell.hpp"
#include "app/linux/single_instance.hpp"
#include "app/root/kivo_app.hpp"
#include "kivo-platform-keys/password_prompt.hpp"
#include "kivo-platform-keys/platform_keys_plugin.hpp"
#include "kivo-platform-keys/vault_key_store.hpp"

namespace {

// The URLs on the command line (the desktop file passes one); options are the toolkit's.
QStringList urlsOf(int argc, char** argv) {
  QStringList out;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') out.append(QString::fromLocal8Bit(argv[i]));
  return out;
}

// What the window shows when the UI's root view does not load.
QWidget* uiPlaceholder() {
  auto* label = new QLabel(QStringLiteral("Kivo"));
  label->setObjectName(QStringLiteral("uiPlaceholder"));
  label->setAlignment(Qt::AlignCenter);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

Q_IMPORT_QML_PLUGIN(Kivo_RootPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)

int main(int argc, char** argv) {
  using namespace kivo;
  const QStringList urls = urlsOf(argc, argv);
  const QString socket = shell::instanceSocketPath();
  if (shell::handOver(socket, urls) == shell::HandOver::delivered) return 0;

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kivo"));
  QApplication::setDesktopFileName(QStringLiteral("app.kivo.Kivo"));

  shell::DbusSleepInhibitor inhibitor(QDBusConnection::sessionBus(), QDBusConnection::systemBus());
  shell::Login1SleepWatcher sleep(QDBusConnection::systemBus());
  shell::DbusFileManager files(QDBusConnection::sessionBus());
  shell::FolderDialog folders;
  shell::FilesDialog fileDialogs;
  const QString service(platform_keys::kServiceName);
  platform_keys::VaultKeyStore store(service, platform_keys::defaultVaultDirectory(service));
  platform_keys::PasswordAuthenticator authenticator;
  platform_keys::PlatformKeysPlugin keys(store, authenticator);

  shell::ShellChannels channels;
  shell::Shell kivoShell(channels, shell::ShellServices{inhibitor, sleep, files, folders}, keys);
  shell::InstanceServer instance;
  QObject::connect(&instance, &shell::InstanceServer::opened, &kivoShell, &shell::Shell::openUrls);
  if (!instance.listen(socket)) qWarning().noquote() << "Kivo: links opened later will start another Kivo";

  // The UI comes after every handler of the shell and the plug-in; the shell runs its
  // shutdown before the process ends.
  ui::KivoOptions options;
  options.chooser = shell::filesChooser(fileDialogs, kivoShell.window());
  auto kivoApp = ui::runKivo(ui::KivoChannels{&channels.platform.ui(), &channels.fileActions.ui(), &channels.keys.ui()},
                             std::move(options));
  if (kivoApp->view()) {
    kivoShell.window().setContent(QWidget::createWindowContainer(kivoApp->view()));
  } else {
    qWarning().noquote() << "Kivo: the UI's root view did not load";
    kivoShell.window().setContent(uiPlaceholder());
  }
  kivoShell.setShutdown([app = kivoApp.get()] { return app->shutdown(); });
  kivoShell.installTray();
  kivoShell.openUrls(urls);
  return app.exec();
}
