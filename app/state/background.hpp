#pragma once
// While the engine runs, the UI keeps the platform and the core in step:
// - EngineLifecycle: the platform hints that reach the engine (network changed, metered,
//   push token).
// - The background status: what the shell's status-bar menu and its keep-awake activity
//   show while transfers keep the app busy (backgroundStatusOf), pushed by
//   BackgroundBridge with "setBackground" only when it changed, which also carries out the
//   menu's "Pause all".
// The integration that runs them for each booted engine is in platform_integration.hpp.
// Everything runs on the UI thread.

#include <QDebug>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/engine/engine_backend.hpp"
#include "app/engine/models.hpp"
#include "app/engine/transfer_list.hpp"
#include "app/platform/network_source.hpp"
#include "app/platform/platform_info.hpp"

namespace kivo::ui {

class AppContext;
class EngineScope;
class EngineStore;
class KivoPlatform;
class MobileHooks;
class TransfersRepository;

// The platform hints as they reach the engine.
class EngineLifecycle {
 public:
  // The store's resync follows every setMetered; it may be gone (then there is none).
  EngineLifecycle(std::shared_ptr<EngineBackend> engine, QPointer<EngineStore> store);

  QCoro::Task<void> networkChanged();
  QCoro::Task<void> setPushToken(QString token);
  // The engine's set-metered, then the store's resynchronisation: no event carries the
  // flag, the snapshot does.
  QCoro::Task<void> setMetered(bool metered);

 private:
  std::shared_ptr<EngineBackend> engine_;
  QPointer<EngineStore> store_;
};

// Whether a transfer keeps the app busy: live and unfinished, and sending or receiving,
// or an incoming held transfer paused by something other than the user that does not
// wait for Wi-Fi.
bool keepsBackgroundAlive(const Transfer& t);

struct BackgroundLabels {
  QString channelName{};
  QString pauseAllLabel{};
  QString openLabel{};
  QString quitLabel{};

  bool operator==(const BackgroundLabels&) const = default;
};

struct BackgroundStatus {
  bool active = false;
  QString title{};
  QString text{};
  std::optional<int> progress{};  // whole percent, 0 to 100
  QString menuTitle{};
  BackgroundLabels labels{};

  // Not active, no progress, every text empty.
  static BackgroundStatus inactive() { return {}; }
  // What "setBackground" carries: "active", "title", "text", "progress" (null when none),
  // "menuTitle", "channelName", "pauseAllLabel", "openLabel", "quitLabel".
  QVariantMap toMap() const;

  bool operator==(const BackgroundStatus&) const = default;
};
size_t qHash(const BackgroundStatus& s, size_t seed = 0);
// "BackgroundStatus(<active>, <title>, <text>, <menuTitle>)"
QDebug operator<<(QDebug d, const BackgroundStatus& s);

// The texts the status is made of: the message table's entries and its byte formatter.
class BackgroundTexts {
 public:
  virtual ~BackgroundTexts() = default;
  virtual QString fileCount(qint64 files) const = 0;           // "1 file", "4 files"
  virtual QString percent(qint64 wholePercent) const = 0;      // "25%"
  virtual QString bytes(qint64 count) const = 0;               // "1.5 KB"
  virtual QString speed(const QString& size) const = 0;        // "1.5 KB/s"
  virtual QString transfersActive(qint64 count) const = 0;     // "2 active"
  virtual QString transfersWaiting(qint64 count) const = 0;    // "1 waiting"
  virtual QString bgSending(const QString& files) const = 0;   // "Sending 4 files"
  virtual QString bgReceiving(const QString& files) const = 0; // "Receiving 1 file"
};

// done × 100 / total with the remainder dropped, within 0 to 100; 0 for a total of 0 or
// less.
int backgroundPercent(qint64 done, qint64 total);

// The status for a transfer list and the summed speed of its moving transfers (bytes per
// second; none where speeds are not looked up): inactive when no transfer keeps the app
// busy; else the sending line as the title and the receiving line as the text (the
// receiving line is the title when nothing is sent), progress over all busy transfers
// (none for a total below 1), and the menu title "<n> active", with " · <speed>/s" for a
// speed of 1 B/s or more, or "<n> waiting" when nothing moves.
BackgroundStatus backgroundStatusOf(const BackgroundTexts& texts, const QList<Transfer>& transfers,
                                    std::optional<double> speed);

// A transfer's current speed in bytes per second, or none.
using SpeedLookup = std::function<QCoro::Task<std::optional<double>>(QString transferId)>;

// Keeps the shell's status-bar menu and keep-awake activity in step with the transfers.
// While some transfer keeps the app busy the status is made every tick (and at once when
// the app becomes busy) and sent when it differs from the last one sent; otherwise the
// timer stops and the inactive status is sent. The menu's "Pause all" runs pauseAll; a
// failure only writes "Kivo: pause all failed (<type>)".
class BackgroundBridge : public QObject {
  Q_OBJECT

 public:
  // texts and platform outlive the bridge. speed may be empty: no speed is shown.
  BackgroundBridge(const BackgroundTexts& texts, std::function<QCoro::Task<void>()> pauseAll, KivoPlatform& platform,
                   SpeedLookup speed, std::chrono::milliseconds tick = std::chrono::seconds(1),
                   QObject* parent = nullptr);
  ~BackgroundBridge() override;

  void update(QList<Transfer> transfers);
  // Makes the status of the last list and sends it when it changed; nothing once disposed.
  QCoro::Task<void> tick();
  // Stops; the inactive status is sent without waiting. Idempotent.
  void dispose();

  bool ticking() const { return timer_.isActive(); }
  bool isDisposed() const { return disposed_; }
  const std::optional<BackgroundStatus>& lastPushed() const { return last_; }

 private:
  static QCoro::Task<void> runTick(QPointer<BackgroundBridge> self);
  static QCoro::Task<void> runPauseAll(std::function<QCoro::Task<void>()> pauseAll);
  void push(const BackgroundStatus& status);

  const BackgroundTexts& texts_;
  std::function<QCoro::Task<void>()> pauseAll_;
  KivoPlatform& platform_;
  SpeedLookup speed_;
  QList<Transfer> transfers_;
  std::optional<BackgroundStatus> last_;
  QTimer timer_;
  QMetaObject::Connection commands_;
  bool disposed_ = false;
};

}  // namespace kivo::ui
