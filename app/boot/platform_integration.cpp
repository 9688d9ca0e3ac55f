/*
 * Turns what the platform reports into calls on one booted engine. Network states, wake commands
 * and push tokens arrive as Qt signals, pass a disposed check and go out through hint(), a
 * detached coroutine that logs a failure instead of throwing. Transfer lists take another path:
 * the scope's signal feeds the background bridge and the mobile hooks, and pruning runs when the
 * signature differs from the stored one. The static coroutines hold no bare reference to the
 * integration, since it can be deleted while they wait. keepEngineRunning() ties this to the app
 * context, calling its factory for a scope that is ready.
 */
#include "app/boot/platform_integration.hpp"

#include <QStringList>

#include <utility>

#include "app/boot/app_context.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/engine/engine_store.hpp"
#include "app/platform/platform_keys_channel.hpp"
#include "app/engine/repositories.hpp"
#include "app/engine/ui_mapping.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/state/mobile.hpp"

namespace kivo::ui {

// Gives an equal string for lists whose pruning would not differ, so progress alone does not
// change it. A finished transfer t1 that cannot be sent again gives "t1:true:false", whatever its
// byte count.
QString pruneSignature(const TransferList& transfers) {
  QStringList parts;
  parts.reserve(transfers.size());
  const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
  for (const auto& t : transfers) {
    parts.append(t.id + u':' + flag(isFinished(t.status.phase)) + u':' + flag(t.canSendAgain));
  }
  return parts.join(u',');
}

PlatformIntegration::PlatformIntegration(EngineScope& scope, IntegrationParts parts)
    : QObject(&scope),
      scope_(scope),
      parts_(std::move(parts)),
      lifecycle_(std::make_shared<EngineLifecycle>(scope.backend(), QPointer<EngineStore>(scope.store()))) {
  KivoPlatform* platform = parts_.platform;

  // The network: its present value, then every change.
  if (parts_.network) {
    // Connected before the present value is asked for, so a change during that wait is not lost;
    // networkSeen_ then tells followNetwork() to drop its older answer.
    connect(parts_.network, &NetworkSource::changed, this, [this](const NetworkState& s) {
      networkSeen_ = true;
      networkState(s);
    });
    followNetwork(QPointer<PlatformIntegration>(this), parts_.network);
  }

  // Push tokens: the one the shell has now, then each new one. Wake: the network changed.
  connect(platform, &KivoPlatform::pushTokens, this, &PlatformIntegration::pushToken);
  askPushToken(QPointer<PlatformIntegration>(this), platform);
  connect(platform, &KivoPlatform::commands, this, [this](PlatformCommand command) {
    if (command != PlatformCommand::wake || scope_.isDisposed()) return;
    // The lambda takes its own share of the lifecycle, so the call stays valid if this object is
    // deleted before it ends.
    auto lifecycle = lifecycle_;
    hint([lifecycle] { return lifecycle->networkChanged(); });
  });

  // The bridge, with speeds on the desktop.
  const std::shared_ptr<TransfersRepository> repository = scope.transfersRepository();
  SpeedLookup speed;
  if (parts_.info.desktop) {
    speed = [repository](QString id) -> QCoro::Task<std::optional<double>> {
      const TransferDetails details = co_await repository->details(std::move(id));
      co_return details.speed;
    };
  }
  bridge_ = new BackgroundBridge(
      *parts_.texts, [repository] { return repository->pauseAll(); }, *platform, std::move(speed), parts_.tick, this);
  mobile_ = mobileHooksFor(parts_.info);

  // The transfer list, starting with its present value.
  connect(&scope, &EngineScope::transfersChanged, this, [this] { transfers(scope_.transfers()); });
  // Needs bridge_ and mobile_ to be set already, because transfers() uses both.
  transfers(scope.transfers());
}

PlatformIntegration::~PlatformIntegration() {
  if (bridge_) bridge_->dispose();
}

// After the wait, self or the source may be gone; the guarded pointers turn null then and the
// value is dropped.
QCoro::Task<void> PlatformIntegration::followNetwork(QPointer<PlatformIntegration> self, NetworkSource* source) {
  QPointer<NetworkSource> guard(source);
  const NetworkState now = co_await source->current();
  // A change that came meanwhile is newer than this value.
  if (!self || !guard || self->networkSeen_) co_return;
  self->networkState(now);
}

QCoro::Task<void> PlatformIntegration::askPushToken(QPointer<PlatformIntegration> self, KivoPlatform* platform) {
  try {
    const std::optional<QString> token = co_await platform->pushToken();
    if (self && token) self->pushToken(*token);
  } catch (...) {
    qWarning().noquote().nospace() << "Kivo: platform hint failed (" << currentExceptionTypeName() << ")";
  }
}

QCoro::Task<void> PlatformIntegration::hint(std::function<QCoro::Task<void>()> call) {
  try {
    co_await call();
  } catch (...) {
    qWarning().noquote().nospace() << "Kivo: platform hint failed (" << currentExceptionTypeName() << ")";
  }
}

QCoro::Task<void> PlatformIntegration::prune(SourcePruning prune, TransferList transfers) {
  try {
    co_await prune(std::move(transfers));
  } catch (...) {
    qWarning().noquote().nospace() << "Kivo: pruning send sources failed (" << currentExceptionTypeName() << ")";
  }
}

// Stores the state before any early return, so an unknown one counts as the previous state too.
// Wi-Fi, unknown, Wi-Fi therefore sends both hints for the second Wi-Fi, though a first Wi-Fi
// sends only metered.
void PlatformIntegration::networkState(const NetworkState& next) {
  const std::optional<NetworkState> previous = std::exchange(network_, next);
  if (previous == next || scope_.isDisposed()) return;
  if (next.kind == NetworkKind::unknown) return;
  auto lifecycle = lifecycle_;
  const bool metered = next.isMetered();
  hint([lifecycle, metered] { return lifecycle->setMetered(metered); });
  if (previous) hint([lifecycle] { return lifecycle->networkChanged(); });
}

void PlatformIntegration::pushToken(const QString& token) {
  if (token.isEmpty() || scope_.isDisposed()) return;
  auto lifecycle = lifecycle_;
  hint([lifecycle, token] { return lifecycle->setPushToken(token); });
}

void PlatformIntegration::transfers(const TransferList& list) {
  bridge_->update(list.toList());
  if (mobile_) mobile_->update(list);
  QString signature = pruneSignature(list);
  // signature_ starts without a value, so the first list counts as changed even when it is empty.
  if (signature_ == signature) return;
  signature_ = std::move(signature);
  if (parts_.prune) prune(parts_.prune, list);
}

// ---- keeping it alive ----

void keepEngineRunning(AppContext& context, IntegrationFactory make) {
  auto follow = [make](EngineScope* scope) {
    if (!scope) return;
    auto build = [scope, make] {
      if (make && !scope->isDisposed()) make(*scope);
    };
    if (scope->ready()) {
      build();
    } else {
      // The scope is also the context object, so the connection ends with it.
      QObject::connect(
          scope, &EngineScope::readyChanged, scope,
          [scope, build] {
            if (scope->ready()) build();
          },
          Qt::SingleShotConnection);
    }
  };
  QObject::connect(&context, &AppContext::scopeChanged, &context, [&context, follow] { follow(context.scope()); });
  follow(context.scope());
  // Comes last, so the scope this boot makes meets the connection above.
  context.boot();
}

}  // namespace kivo::ui
