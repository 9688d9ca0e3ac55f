/*
 * Merges two reports into one NetworkState: the kind from QNetworkInformation and the metered flag
 * from NetworkManager, read by an asynchronous D-Bus Get. Bus events lead to refresh(), which
 * stores metered_; a change of reachability or medium reuses that stored value. The routes meet in
 * take(), the one place that writes state_ and emits changed. While there is no metered value the
 * whole state is unknown, even if the kind could be told.
 */
#include "app/platform/network_source.hpp"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QPointer>

#include <QCoroSignal>

#include <utility>

namespace kivo::ui {

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kPath = QStringLiteral("/org/freedesktop/NetworkManager");
// The same text as kService, but used as the name of the interface that has the property.
const QString kManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kMetered = QStringLiteral("Metered");

}  // namespace

QDebug operator<<(QDebug d, const NetworkState& s) {
  // Restores the caller's spacing when it goes out of scope, so nospace() does not leak into the
  // rest of the line.
  QDebugStateSaver saver(d);
  d.nospace() << "NetworkState(" << s.kind << ", metered " << s.metered << ")";
  return d;
}

NetworkKind networkKindOf(bool backend, QNetworkInformation::Reachability reachability,
                          QNetworkInformation::TransportMedium medium) {
  using R = QNetworkInformation::Reachability;
  using M = QNetworkInformation::TransportMedium;
  // Reachability is judged before the medium: WiFi while disconnected gives none, not wifi.
  if (!backend || reachability == R::Unknown) return NetworkKind::unknown;
  if (reachability == R::Disconnected) return NetworkKind::none;
  switch (medium) {
    case M::WiFi: return NetworkKind::wifi;
    case M::Ethernet: return NetworkKind::ethernet;
    case M::Cellular: return NetworkKind::cellular;
    case M::Bluetooth:
    case M::Unknown: break;
  }
  return NetworkKind::other;
}

bool meteredOf(uint nmMetered) { return nmMetered == 1 || nmMetered == 3; }

ConnectivityNetworkSource::ConnectivityNetworkSource(QDBusConnection bus, QObject* parent)
    : NetworkSource(parent), bus_(std::move(bus)) {
  // The constructor starts no read of "Metered"; state_ stays empty until current() is called or
  // the bus reports something.
  attachInformation();
  // Any sender: QtDBus drops a named sender's signals until it has learnt the name's new
  // owner, so a change right after NetworkManager starts would be lost. The signal only
  // asks for a fresh read from NetworkManager itself.
  bus_.connect(QString(), kPath, kProperties, QStringLiteral("PropertiesChanged"), this,
               SLOT(onProperties(QString, QVariantMap, QStringList)));
  watcher_ = new QDBusServiceWatcher(kService, bus_,
                                     QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
                                     this);
  connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] {
    // The attach comes first, so that the refresh can already take the kind from the loaded
    // backend.
    attachInformation();
    refresh();
  });
  connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
    // Cleared before take(), so that a later report from QNetworkInformation cannot bring back the
    // old metered value.
    metered_.reset();
    take(NetworkState{});
  });
}

void ConnectivityNetworkSource::attachInformation() {
  // Called from the constructor, on registration and after each successful read; the flag keeps
  // the signals below from being connected twice.
  if (informationAttached_) return;
  // The backend refuses to load while NetworkManager is not there; it is tried again when
  // NetworkManager appears.
  if (!QNetworkInformation::instance()) QNetworkInformation::loadBackendByName(u"networkmanager");
  auto* info = QNetworkInformation::instance();
  if (!info) return;
  informationAttached_ = true;
  const auto onInfo = [this] {
    // Before the first state there is nothing to update. Without this test an early report would
    // store the unknown state as the first one, and the first real read would then emit changed.
    if (state_) take(metered_ ? NetworkState{kind(), *metered_} : NetworkState{});
  };
  connect(info, &QNetworkInformation::reachabilityChanged, this, onInfo);
  connect(info, &QNetworkInformation::transportMediumChanged, this, onInfo);
}

ConnectivityNetworkSource::~ConnectivityNetworkSource() {
  // Repeats the arguments of the constructor's connect, since QtDBus finds the connection to
  // remove by them.
  bus_.disconnect(QString(), kPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                  SLOT(onProperties(QString, QVariantMap, QStringList)));
}

QCoro::Task<NetworkState> ConnectivityNetworkSource::current() {
  // Becomes null if this object is deleted while the coroutine is suspended, so after the await
  // members are reached only through self.
  QPointer<ConnectivityNetworkSource> self(this);
  co_await refresh();
  if (!self || !self->state_) co_return NetworkState{};
  co_return *self->state_;
}

QCoro::Task<void> ConnectivityNetworkSource::refresh() {
  QPointer<ConnectivityNetworkSource> self(this);
  QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"));
  get << kManager << kMetered;
  // The watcher lives in the coroutine's frame without a parent, so it outlasts this object if
  // that goes while the reply is pending.
  QDBusPendingCallWatcher call(bus_.asyncCall(get));
  if (!call.isFinished()) co_await qCoro(&call, &QDBusPendingCallWatcher::finished);
  if (!self) co_return;
  const QDBusMessage reply = call.reply();
  std::optional<bool> metered;
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    // Get wraps the property in a D-Bus variant, which is unwrapped before the number is read: a 3
    // inside gives true. An error reply skips this and leaves metered empty.
    metered = meteredOf(reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt());
  }
  self->metered_ = metered;
  // NetworkManager answered: its backend can load now, whether or not its registration
  // was seen yet.
  if (metered) self->attachInformation();
  // kind() is asked after the attach, so a backend loaded just above already counts.
  self->take(metered ? NetworkState{self->kind(), *metered} : NetworkState{});
}

void ConnectivityNetworkSource::onProperties(const QString& interface, const QVariantMap& changed,
                                             const QStringList& invalidated) {
  Q_UNUSED(invalidated);
  // The subscription accepts any sender and every interface of the object, so others are sorted
  // out here.
  if (interface != kManager) return;
  if (!changed.contains(kMetered)) return;
  // The task is not awaited: a QCoro task starts at once and runs on after the returned object is
  // dropped.
  refresh();
}

void ConnectivityNetworkSource::take(NetworkState next) {
  // An empty state_ equals no state, so the first one is stored even when it is the unknown state.
  if (state_ == next) return;
  const bool first = !state_.has_value();
  state_ = next;
  // The first state is stored silently. If wifi unmetered comes first, then wifi metered twice,
  // changed is emitted once, for the second. state_ is already set, so a slot sees the new state.
  if (!first) Q_EMIT changed(next);
}

NetworkKind ConnectivityNetworkSource::kind() const {
  const auto* info = QNetworkInformation::instance();
  if (!info) return networkKindOf(false, {}, {});
  return networkKindOf(true, info->reachability(), info->transportMedium());
}

}  // namespace kivo::ui
