#pragma once
// The platform integration of each booted engine:
// - PlatformIntegration: for one booted engine, follows the network (a first value only
//   sets metered; each later change sets it and tells the core the network changed;
//   unknown does neither), the shell's "wake" (network changed) and push tokens, runs the
//   bridge over the transfer list and prunes send sources when the list's signature
//   (ids, finished, resend flags) changes. A failed hint only writes
//   "Kivo: platform hint failed (<type>)".
// - keepEngineRunning: builds the integration for each booted engine once its first
//   snapshot is in, whatever the screens show.
// Everything runs on the UI thread.

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/engine/transfer_list.hpp"
#include "app/platform/network_source.hpp"
#include "app/platform/platform_info.hpp"
#include "app/state/background.hpp"

namespace kivo::ui {

// The transfer list's signature for pruning: "<id>:<finished>:<resend>" per transfer,
// joined with ",".
QString pruneSignature(const TransferList& transfers);

// Prunes send-source records against a transfer list (with the pending keys of the
// sends that wait for Wi-Fi).
using SourcePruning = std::function<QCoro::Task<void>(TransferList transfers)>;

// What the integration of every boot shares; all of it outlives the integrations.
struct IntegrationParts {
  KivoPlatform* platform = nullptr;
  NetworkSource* network = nullptr;
  const BackgroundTexts* texts = nullptr;
  PlatformInfo info = PlatformInfo::current();
  SourcePruning prune{};                                // none: nothing is pruned
  std::chrono::milliseconds tick = std::chrono::seconds(1);
};

// The platform integration of one booted engine, for the scope's life (a child of it).
class PlatformIntegration : public QObject {
  Q_OBJECT

 public:
  PlatformIntegration(EngineScope& scope, IntegrationParts parts);
  ~PlatformIntegration() override;

  BackgroundBridge* bridge() const { return bridge_; }
  // The network state last followed; none before the first.
  const std::optional<NetworkState>& network() const { return network_; }

 private:
  static QCoro::Task<void> followNetwork(QPointer<PlatformIntegration> self, NetworkSource* source);
  static QCoro::Task<void> askPushToken(QPointer<PlatformIntegration> self, KivoPlatform* platform);
  static QCoro::Task<void> hint(std::function<QCoro::Task<void>()> call);
  static QCoro::Task<void> prune(SourcePruning prune, TransferList transfers);
  void networkState(const NetworkState& next);
  void pushToken(const QString& token);
  void transfers(const TransferList& list);

  EngineScope& scope_;
  IntegrationParts parts_;
  std::shared_ptr<EngineLifecycle> lifecycle_;
  BackgroundBridge* bridge_ = nullptr;
  std::unique_ptr<MobileHooks> mobile_;
  std::optional<NetworkState> network_;
  bool networkSeen_ = false;  // a change arrived before the first value was read
  std::optional<QString> signature_;
};

// Follows the context's boot, starting it: for each engine it boots, once its store has
// folded the first snapshot, make runs once with that scope (and builds its integration,
// a child of the scope).
using IntegrationFactory = std::function<void(EngineScope& scope)>;
void keepEngineRunning(AppContext& context, IntegrationFactory make);

}  // namespace kivo::ui
