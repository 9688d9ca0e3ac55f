/*
 * Runs a D-Bus daemon and a gnome-keyring-daemon of its own in a temporary folder and points the
 * test process at them. start() comes first: it brings up the bus, sets address_ and the
 * environment, then calls startDaemon(), which the restart methods use again on the same bus and
 * folder. The other controls lock, unlock, freeze or stop the keyring to produce the states a
 * client must cope with. Methods that return a QString give an empty one on success and the reason
 * otherwise.
 */
#include "private_keyring.hpp"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <libsecret/secret.h>

#include <csignal>

#include <sys/prctl.h>
#include <sys/stat.h>

namespace kivo::platform_keys::testing {

namespace private_keyring {
namespace {

// Used by startDaemon() to unlock at start and by unlock() later; both must give the same password
// for the same stored keyring.
const QByteArray kPassword = "kivo-test-password";

// The daemons go with the test process, also when it crashes.
void dieWithParent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

// A connection of its own to the bus at `address`.
GDBusConnection* connectTo(const QString& address, GError** error) {
  // A private connection instead of GLib's shared one, so it can be closed after use without
  // affecting others. The flag for a message bus makes GLib send the initial Hello, without which
  // the bus accepts no calls.
  return g_dbus_connection_new_for_address_sync(
      address.toUtf8().constData(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

// True once the bus at `address` has an owner for the Secret Service's name.
bool secretsOnBus(const QString& address) {
  GError* error = nullptr;
  GDBusConnection* c = connectTo(address, &error);
  if (!c) {
    g_error_free(error);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (r) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    owned = b;
    g_variant_unref(r);
  } else {
    g_error_free(error);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

}  // namespace
}  // namespace private_keyring

PrivateKeyring::PrivateKeyring() = default;

PrivateKeyring::~PrivateKeyring() {
  // The keyring goes first, while the bus it is connected to still runs.
  stopDaemon();
  if (bus_) {
    bus_->kill();
    bus_->waitForFinished(5000);
  }
}

QString PrivateKeyring::start() {
  const QString busBin = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  const QString keyringBin = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
  if (busBin.isEmpty()) return QStringLiteral("dbus-daemon is not installed");
  if (keyringBin.isEmpty()) return QStringLiteral("gnome-keyring-daemon is not installed");
  if (!dir_.isValid()) return QStringLiteral("no temporary folder");
  for (const char* sub : {"home", "data", "run", "config"}) QDir(dir_.path()).mkpath(QLatin1String(sub));
  ::chmod(QFile::encodeName(dir_.filePath(QStringLiteral("run"))).constData(), 0700);

  const QString config = dir_.filePath(QStringLiteral("bus.conf"));
  QFile conf(config);
  if (!conf.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write the bus configuration");
  // %1 becomes the socket path inside the temporary folder. No service folders are configured, so
  // this bus cannot start a keyring by itself: while the daemon is stopped, the name is neither
  // owned nor startable.
  conf.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig><type>session</type><listen>unix:path=%1</listen>\n"
                            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                 .arg(dir_.filePath(QStringLiteral("bus")))
                 .toUtf8());
  conf.close();

  bus_ = std::make_unique<QProcess>();
  bus_->setChildProcessModifier(private_keyring::dieWithParent);
  // Standard output carries the address alone, and standard error stays apart for the failure
  // message.
  bus_->setProcessChannelMode(QProcess::SeparateChannels);
  // --nofork keeps the daemon as the process that QProcess watches and can kill; --print-address=1
  // writes the address to standard output.
  bus_->start(busBin, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
  if (!bus_->waitForStarted(5000)) return QStringLiteral("dbus-daemon does not start");
  // Output may arrive in pieces, so this waits for a whole line and not just for some bytes.
  while (!bus_->canReadLine()) {
    if (!bus_->waitForReadyRead(5000)) return QStringLiteral("dbus-daemon gives no address: ") + QString::fromUtf8(bus_->readAllStandardError());
  }
  address_ = QString::fromUtf8(bus_->readLine()).trimmed();
  // Changes the test process itself, so that libsecret here finds the private bus. GLib keeps its
  // shared session connection once made, so start() has to run before anything in the process uses
  // the session bus.
  qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
  qunsetenv("DISPLAY");
  qunsetenv("WAYLAND_DISPLAY");
  return startDaemon();
}

// Replaces keyring_, so a running daemon must be stopped first, as the restart methods do. With
// `unlocked` false the daemon gets no password and the stored collections stay locked.
QString PrivateKeyring::startDaemon(bool unlocked) {
  const QString keyringBin = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
  keyring_ = std::make_unique<QProcess>();
  keyring_->setChildProcessModifier(private_keyring::dieWithParent);
  QProcessEnvironment env = environment();
  // Home, data, config and runtime folders all lie in the temporary folder, so the user's own
  // keyrings are not touched, and items survive a restart within one fixture.
  env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("run")));
  keyring_->setProcessEnvironment(env);
  keyring_->setStandardOutputFile(QProcess::nullDevice());
  // Appending keeps the output of earlier daemons across restarts.
  keyring_->setStandardErrorFile(dir_.filePath(QStringLiteral("keyring.log")), QIODevice::Append);
  QStringList args{QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
  if (unlocked) args.append(QStringLiteral("--unlock"));
  keyring_->start(keyringBin, args);
  if (!keyring_->waitForStarted(5000)) {
    keyring_.reset();
    return QStringLiteral("gnome-keyring-daemon does not start");
  }
  // Without an event loop the password only goes out when waited for.
  if (unlocked) {
    keyring_->write(private_keyring::kPassword);
    keyring_->waitForBytesWritten(5000);
  }
  // The end of input tells the daemon that the password is complete.
  keyring_->closeWriteChannel();
  // 500 rounds with a pause of 20 ms make about 10 seconds, plus the time the bus checks take.
  for (int i = 0; i < 500; ++i) {
    if (private_keyring::secretsOnBus(address_)) return {};
    if (keyring_->state() == QProcess::NotRunning) break;
    QThread::msleep(20);
  }
  stopDaemon();
  QFile log(dir_.filePath(QStringLiteral("keyring.log")));
  log.open(QIODevice::ReadOnly);
  // Only the last 400 bytes of the log, where the reason for the failure is likeliest to be.
  return QStringLiteral("gnome-keyring-daemon does not come up on the bus (%1)").arg(QString::fromUtf8(log.readAll().right(400)).trimmed());
}

void PrivateKeyring::stopDaemon() {
  if (!keyring_) return;
  // A process halted by freeze() does not act on the terminate signal until it is continued;
  // without this the wait would run its full 5 seconds.
  thaw();
  keyring_->terminate();
  if (!keyring_->waitForFinished(5000)) {
    keyring_->kill();
    keyring_->waitForFinished(5000);
  }
  keyring_.reset();
}

// For child processes that must use the private bus; it is a copy, so changing it leaves the test
// process as it is.
QProcessEnvironment PrivateKeyring::environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
  env.remove(QStringLiteral("DISPLAY"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  return env;
}

void PrivateKeyring::freeze() {
  // A stopped process keeps its bus connection and its name but answers nothing, which is how a
  // test gets a keyring that is present yet silent.
  if (keyring_) ::kill(static_cast<pid_t>(keyring_->processId()), SIGSTOP);
}

void PrivateKeyring::thaw() {
  if (keyring_) ::kill(static_cast<pid_t>(keyring_->processId()), SIGCONT);
}

// The new daemon gets a new unique name on the same bus, so a client that remembers the former
// owner can notice the change.
QString PrivateKeyring::restart() {
  stopDaemon();
  return startDaemon();
}

QString PrivateKeyring::restartLocked() {
  stopDaemon();
  return startDaemon(false);
}

QString PrivateKeyring::lockAll() {
  GError* error = nullptr;
  // A service of its own: the shared one stays bound to a daemon that was restarted.
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (!service) {
    const QString why = QString::fromUtf8(error->message);
    g_error_free(error);
    return why;
  }
  GList* collections = secret_service_get_collections(service);
  // Returns how many collections were locked; 0 without an error is reported as a failure below.
  const gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  if (error) {
    const QString why = QString::fromUtf8(error->message);
    g_error_free(error);
    return why;
  }
  return locked > 0 ? QString() : QStringLiteral("nothing was locked");
}

// gnome-keyring's own call for unlocking with the password (what its prompt does), over a
// plain session so that the password goes as it is.
QString PrivateKeyring::unlock() {
  // Each step runs only if the one before succeeded, so `error` is still null whenever it is
  // passed on, and the single check at the end covers all three calls.
  GError* error = nullptr;
  GDBusConnection* c = private_keyring::connectTo(address_, &error);
  QString why;
  if (c) {
    GVariant* opened = g_dbus_connection_call_sync(
        c, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (opened) {
      GVariant* output = nullptr;
      const gchar* session = nullptr;
      // `output` is a new reference to release, while `session` points into `opened`, which
      // therefore has to outlive the secret built from it.
      g_variant_get(opened, "(v&o)", &output, &session);
      const QByteArray& pw = private_keyring::kPassword;
      // The Secret Service's secret structure: session path, parameters, value and content type. A
      // plain session has no parameters, hence the array of length 0.
      GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pw.constData(), pw.size(), 1),
                                       "text/plain");
      // The new floating variants are taken over by the call, so `secret` is not released here.
      // The path names the login collection, the only one this unlocks.
      GVariant* done = g_dbus_connection_call_sync(
          c, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
          "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (done) g_variant_unref(done);
      g_variant_unref(output);
      g_variant_unref(opened);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  if (error) {
    why = QString::fromUtf8(error->message);
    g_error_free(error);
  }
  return why;
}

}  // namespace kivo::platform_keys::testing
