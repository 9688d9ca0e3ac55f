/*
 * Runs the app from the command line to the event loop's end. The instance claim comes first and
 * can end the process before any QApplication exists. After it come the services, the shell with
 * its channel handlers, the server for later launches, and last the UI, which talks to the shell
 * through the channels' UI ends. All of these are locals, destroyed in reverse order: the UI goes
 * before the shell, and the shell before the channels and services it refers to.
 */
#include "app/linux/desktop_app.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDebug>
#include <QDir>
#include <QLabel>
#include <QQuickView>

#include <utility>

#include "app/linux/dbus_services.hpp"
#include "app/linux/folder_dialog.hpp"
#include "app/linux/shell.hpp"
#include "app/linux/single_instance.hpp"
#include "app/root/kivo_app.hpp"
#include "app/theme/app_mark.hpp"
#include "app/theme/fonts.hpp"
#include "kivo-platform-keys/platform_keys_plugin.hpp"
#include "kivo-platform-keys/vault_key_store.hpp"

namespace kivo::shell {

namespace {

// The links and files on the command line (the desktop file passes them), as URLs.
LaunchArguments argumentsOf(int argc, char** argv) {
  QStringList arguments;
  // Starts at 1, since argv[0] is the program itself.
  for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
  LaunchArguments out = launchArguments(arguments, QDir::currentPath());
  for (const QString& refused : out.refused)
    qCritical().noquote().nospace() << "Kivo: not opening \"" << refused.left(80)
                                    << "\": a launch opens at most " << kMaxUrls << " links and files of at most "
                                    << kMaxUrlBytes << " bytes each";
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

int runDesktopApp(int argc, char** argv, DesktopHooks hooks) {
  // The data folder's name needs the application's.
  QApplication::setApplicationName(QStringLiteral("Kivo"));
  QApplication::setDesktopFileName(QString::fromLatin1(ui::appIconName));
  const LaunchArguments arguments = argumentsOf(argc, argv);
  const QStringList& urls = arguments.urls;
  // Used only when the URLs are handed over: with three links of which one is refused, the other
  // two go to the running instance and this process ends with 1. A launch that becomes the running
  // app returns the event loop's code instead.
  const int refusedExit = arguments.refused.isEmpty() ? 0 : 1;
  const QString socket = instanceSocketPath();
  const QString dataDir = ui::StartPaths::system().appData();
  // The claim stays a local until the end, which keeps its lock object alive for as long as the
  // app runs.
  InstanceClaim claim = claimInstance(socket, instanceLockPath(dataDir), urls);
  switch (claim.outcome) {
    case InstanceClaim::Outcome::handedOver: return refusedExit;
    case InstanceClaim::Outcome::busy:
      qCritical().noquote().nospace() << "Kivo: another Kivo is running on " << dataDir
                                      << " and did not answer; not starting a second one there";
      return 1;
    case InstanceClaim::Outcome::run: break;
  }
  // A lock that cannot be taken for a reason other than a running instance is only logged, and the
  // app still starts.
  if (claim.lock->state() == InstanceLock::State::failed)
    qWarning().noquote() << "Kivo: cannot lock the data folder:" << claim.lock->error();

  QApplication app(argc, argv);
  QApplication::setWindowIcon(ui::appMarkIcon());
  // The bundled Inter and JetBrains Mono, so the text looks the same with or without the
  // system's font packages.
  ui::registerKivoFonts();

  DbusSleepInhibitor inhibitor(QDBusConnection::sessionBus(), QDBusConnection::systemBus());
  Login1SleepWatcher sleep(QDBusConnection::systemBus());
  DbusFileManager files(QDBusConnection::sessionBus());
  FolderDialog folders;
  FilesDialog fileDialogs;
  const QString service(platform_keys::kServiceName);
  platform_keys::VaultKeyStore store(service, platform_keys::defaultVaultDirectory(service));
  // The check is moved out of hooks here, so hooks.passwordCheck must not be read further down.
  platform_keys::PasswordAuthenticator authenticator(std::move(hooks.passwordCheck));
  platform_keys::PlatformKeysPlugin keys(store, authenticator);

  ShellChannels channels;
  Shell kivoShell(channels, ShellServices{inhibitor, sleep, files, folders}, keys);
  // The authenticator is needed to build the shell, yet the window exists only once the shell
  // does, so it is set afterwards.
  authenticator.setWindow(&kivoShell.window());
  InstanceServer instance;
  // Connected before listen(), so that no launch handed over early is missed.
  QObject::connect(&instance, &InstanceServer::opened, &kivoShell, &Shell::openUrls);
  if (!instance.listen(socket)) qWarning().noquote() << "Kivo: links opened later will start another Kivo";

  // The UI comes after every handler of the shell and the plug-in; the shell runs its
  // shutdown before the process ends.
  ui::KivoOptions options;
  if (hooks.build) options.start.build = *hooks.build;
  if (hooks.libraryPath) options.start.libraryPath = *hooks.libraryPath;
  options.chooser = filesChooser(fileDialogs, kivoShell.window());
  auto kivoApp = ui::runKivo(ui::KivoChannels{&channels.platform.ui(), &channels.fileActions.ui(), &channels.keys.ui()},
                             std::move(options));
  if (kivoApp->view()) {
    // The view is a QWindow, not a widget; the container lets it sit in the window's layout and
    // take the focus as its content.
    kivoShell.window().setContent(QWidget::createWindowContainer(kivoApp->view()));
  } else {
    qWarning().noquote() << "Kivo: the UI's root view did not load";
    kivoShell.window().setContent(uiPlaceholder());
  }
  // The lambda holds a plain pointer, which is valid throughout app.exec() because kivoApp lives
  // until this function returns.
  kivoShell.setShutdown([app = kivoApp.get()] { return app->shutdown(); });
  kivoShell.installTray();
  // This launch's own URLs take the same path as those from later launches, now that the UI has
  // been started.
  kivoShell.openUrls(urls);
  // The references in DesktopApp end with this function, so the hook must not keep them beyond the
  // event loop.
  if (hooks.started) hooks.started(DesktopApp{*kivoApp, kivoShell, fileDialogs});
  return app.exec();
}

}  // namespace kivo::shell
