#pragma once
// The network the device is on, as the core's hints need it: its kind and whether it is
// metered. The platform integration follows a NetworkSource; tests give their own.
//
// ConnectivityNetworkSource: the kind is QNetworkInformation's transport medium and
// reachability (its NetworkManager backend); metered is NetworkManager's "Metered"
// property over D-Bus, the one metered source of the app. Without NetworkManager on the
// bus the state is unknown. Everything runs on the UI thread.

#include <QDBusConnection>
#include <QDebug>
#include <QNetworkInformation>
#include <QObject>
#include <QVariantMap>

#include <QCoroTask>

#include <optional>

class QDBusServiceWatcher;

namespace kivo::ui {

namespace network_enums {
Q_NAMESPACE

enum class NetworkKind { wifi, ethernet, cellular, other, none, unknown };
Q_ENUM_NS(NetworkKind)

}  // namespace network_enums

using network_enums::NetworkKind;

struct NetworkState {
  NetworkKind kind = NetworkKind::unknown;
  bool metered = false;  // NetworkManager says (or guesses) the connection is metered

  // What the core is told: a cellular network, or one NetworkManager calls metered.
  bool isMetered() const { return kind == NetworkKind::cellular || metered; }

  bool operator==(const NetworkState&) const = default;
};
QDebug operator<<(QDebug d, const NetworkState& s);

class NetworkSource : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The state now; never throws (a failure is the unknown state).
  virtual QCoro::Task<NetworkState> current() = 0;

 Q_SIGNALS:
  // Each later state that differs from the one before.
  void changed(const kivo::ui::NetworkState& state);
};

// The kind for what QNetworkInformation reports: unknown without a backend or while its
// reachability is unknown, none while disconnected, else by the medium (Bluetooth and an
// unknown medium are other).
NetworkKind networkKindOf(bool backend, QNetworkInformation::Reachability reachability,
                          QNetworkInformation::TransportMedium medium);

// NetworkManager's NMMetered: yes (1) and guess-yes (3) are metered.
bool meteredOf(uint nmMetered);

class ConnectivityNetworkSource final : public NetworkSource {
  Q_OBJECT

 public:
  // bus: where NetworkManager is asked (the system bus in the app). Loads
  // QNetworkInformation's NetworkManager backend when none is loaded.
  explicit ConnectivityNetworkSource(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
  ~ConnectivityNetworkSource() override;

  QCoro::Task<NetworkState> current() override;

 private Q_SLOTS:
  // org.freedesktop.DBus.Properties.PropertiesChanged of NetworkManager's object.
  void onProperties(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

 private:
  // Reads "Metered" again and takes the state it gives.
  QCoro::Task<void> refresh();
  // Follows QNetworkInformation once its NetworkManager backend is loaded.
  void attachInformation();
  void take(NetworkState next);
  NetworkKind kind() const;

  QDBusConnection bus_;
  QDBusServiceWatcher* watcher_ = nullptr;
  bool informationAttached_ = false;
  // The last state read; none until the first read.
  std::optional<NetworkState> state_;
  // NetworkManager's metered value; none while NetworkManager is not there.
  std::optional<bool> metered_;
};

}  // namespace kivo::ui
