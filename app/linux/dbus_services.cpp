/*
 * Talks to the desktop over asynchronous D-Bus calls whose answers come back through onReply. The
 * sleep inhibitor is a small state machine: wanted_ is what the caller last asked for, asking_
 * covers one request from the portal call through the logind fallback, and portalHandle_ or
 * login1Fd_ is what was obtained. Each successful answer is compared with wanted_ again, since
 * release() may have come meanwhile. The other two classes turn logind's sleep signal into woke()
 * and show a file, falling back to opening its folder.
 */
#include "app/linux/dbus_services.hpp"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QDesktopServices>
#include <QFileInfo>
#include <QVariantMap>

#include <utility>

namespace kivo::shell {

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kLogin1Path = QStringLiteral("/org/freedesktop/login1");
const QString kLogin1Manager = QStringLiteral("org.freedesktop.login1.Manager");
constexpr uint kInhibitSuspend = 4;

// Runs then(reply) on the watcher's thread once the call has answered.
template <class Then>
void onReply(QDBusPendingCall call, QObject* context, Then then) {
  // The context is both the watcher's parent and the receiver, so once it is destroyed the
  // callback no longer runs and a this captured in it is not used.
  auto* watcher = new QDBusPendingCallWatcher(call, context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, then]() mutable {
    // Deferred, because the watcher is still emitting its signal and then() reads it on the next
    // line.
    watcher->deleteLater();
    then(*watcher);
  });
}

}  // namespace

DbusSleepInhibitor::DbusSleepInhibitor(QDBusConnection session, QDBusConnection system, QObject* parent)
    : QObject(parent), session_(std::move(session)), system_(std::move(system)) {}

DbusSleepInhibitor::~DbusSleepInhibitor() { drop(); }

void DbusSleepInhibitor::hold(const QString& reason) {
  wanted_ = true;
  // One request at a time: hold(), release(), hold() before the answer sends a single portal call,
  // and its answer finds wanted_ true and is kept. The reason of the first hold() is the one sent.
  if (asking_ || inPlace()) return;
  askPortal(reason);
}

void DbusSleepInhibitor::release() {
  wanted_ = false;
  // An answer still on its way is dropped when it comes.
  if (!asking_) drop();
}

void DbusSleepInhibitor::askPortal(const QString& reason) {
  asking_ = true;
  QDBusMessage m = QDBusMessage::createMethodCall(kPortal, kPortalPath, QStringLiteral("org.freedesktop.portal.Inhibit"),
                                                  QStringLiteral("Inhibit"));
  m << QString() << kInhibitSuspend << QVariantMap{{QStringLiteral("reason"), reason}};
  onReply(session_.asyncCall(m), this, [this, reason](QDBusPendingCallWatcher& w) {
    QDBusPendingReply<QDBusObjectPath> reply = w;
    if (reply.isError()) {
      // asking_ stays true through the fallback, so a hold() in between does not start a second
      // request.
      askLogin1(reason);
      return;
    }
    asking_ = false;
    // The handle is the object path of the portal's request; drop() calls Close on it to end the
    // inhibitor.
    portalHandle_ = reply.value().path();
    if (!wanted_) drop();
    Q_EMIT changed();
  });
}

void DbusSleepInhibitor::askLogin1(const QString& reason) {
  QDBusMessage m = QDBusMessage::createMethodCall(kLogin1, kLogin1Path, kLogin1Manager, QStringLiteral("Inhibit"));
  m << QStringLiteral("idle") << QStringLiteral("Kivo") << reason << QStringLiteral("block");
  onReply(system_.asyncCall(m), this, [this](QDBusPendingCallWatcher& w) {
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = w;
    // Cleared on failure as well, or no later hold() could ask again.
    asking_ = false;
    if (reply.isError()) {
      // wanted_ is left as it is: held() reports the wish, inPlace() what the system granted.
      qWarning().noquote() << QStringLiteral("Kivo: the system may sleep while files move (%1)").arg(reply.error().name());
    } else {
      login1Fd_ = reply.value();
      if (!wanted_) drop();
    }
    Q_EMIT changed();
  });
}

// Can be called with nothing in place: an empty handle sends no call, and resetting an empty
// descriptor changes nothing.
void DbusSleepInhibitor::drop() {
  if (!portalHandle_.isEmpty()) {
    // The exchange empties the handle as it is used, so a second drop() does not close the same
    // request twice.
    QDBusMessage close = QDBusMessage::createMethodCall(kPortal, std::exchange(portalHandle_, {}),
                                                        QStringLiteral("org.freedesktop.portal.Request"),
                                                        QStringLiteral("Close"));
    session_.asyncCall(close);
  }
  // Closing the descriptor ends logind's inhibitor.
  login1Fd_ = QDBusUnixFileDescriptor();
}

Login1SleepWatcher::Login1SleepWatcher(QDBusConnection system, QObject* parent) : SleepWatcher(parent) {
  // The slot is looked up by its text, so its name and bool parameter must match prepareForSleep
  // under Q_SLOTS; a mismatch shows only at run time.
  if (!system.connect(kLogin1, kLogin1Path, kLogin1Manager, QStringLiteral("PrepareForSleep"), this,
                      SLOT(prepareForSleep(bool)))) {
    qWarning().noquote() << QStringLiteral("Kivo: system wakes are not seen (%1)").arg(system.lastError().name());
  }
}

void Login1SleepWatcher::prepareForSleep(bool starting) {
  if (!starting) Q_EMIT woke();
}

DbusFileManager::DbusFileManager(QDBusConnection session, std::function<bool(const QUrl&)> open, QObject* parent)
    : QObject(parent), session_(std::move(session)), open_(std::move(open)) {
  if (!open_) open_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

void DbusFileManager::reveal(const QString& path) {
  QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                  QStringLiteral("/org/freedesktop/FileManager1"),
                                                  QStringLiteral("org.freedesktop.FileManager1"),
                                                  QStringLiteral("ShowItems"));
  m << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
  onReply(session_.asyncCall(m), this, [this, path](QDBusPendingCallWatcher& w) {
    if (!w.isError()) {
      Q_EMIT revealed(path, true);
      return;
    }
    // For "/tmp/a/b.txt" this opens "/tmp/a". The opener's result is not looked at; revealed()
    // says false either way.
    open_(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
    Q_EMIT revealed(path, false);
  });
}

}  // namespace kivo::shell
