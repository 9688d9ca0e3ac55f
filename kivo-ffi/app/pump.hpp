#pragma once
// The event pump: the one task that folds the engine's transfer events, the server
// link's events and the albums' change notices into the view model, refreshes the held
// transfers once a minute and flushes the model's changes to the UI after every cycle.
//
// The pump acts on the application object through PumpHost, which the application
// implements; the pump holds it strongly until the shutdown watch turns true. Inputs
// arrive on one unbounded channel with many senders (the application, the engine-event
// and link-event forwarders, the album change callback) and are applied strictly in
// arrival order. Everything else that changes the model only wakes the pump.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kivo-core/albums/album.hpp"
#include "kivo-core/engine/events.hpp"
#include "kivo-core/link/link_event.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/clock.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-core/util/watch.hpp"
#include "kivo-ffi/app/model/flush.hpp"
#include "kivo-ffi/app/types/error.hpp"

namespace kivo::app {

// One message of the application's input channel.
struct Input {
  // One event of the engine's event channel.
  struct Transfer {
    engine::TransferEvent event;
  };
  // One event of the server link's event channel.
  struct Link {
    link::LinkEvent event;
  };
  // What the album service changed; the pump reloads every album whatever it holds.
  struct Albums {
    std::vector<albums::AlbumChange> changes;
  };
  std::variant<Transfer, Link, Albums> value;
};

using InputSender = async::Sender<Input>;
using InputReceiver = async::Receiver<Input>;

// Inputs a cycle takes after its first, without waiting, before it flushes.
inline constexpr std::size_t kMoreInputs = 1024;
inline constexpr std::chrono::seconds kRefreshPeriod{60};

// What the pump reads and acts on. The application object implements it; every call
// but the three awaitables is synchronous and never waits.
class PumpHost {
 public:
  virtual ~PumpHost() = default;

  virtual ModelCell& model() = 0;
  // The wake signal (one stored permit) that changed() notifies.
  virtual async::Notify& wake() = 0;
  // A new receiver of the shutdown watch.
  virtual async::WatchReceiver<bool> watch_shutdown() const = 0;
  // The event flush: when the next flush is due for updates held back, or none.
  virtual std::optional<Instant> flush() = 0;

  // Hands history records to the history writer.
  virtual void put_history(std::vector<HistoryRecord> records) = 0;
  // Moves the reports the model collected to the report outbox (queue_reports below).
  virtual void queue_reports() = 0;
  // The report outbox sends what it holds now.
  virtual void retry_reports_now() = 0;

  virtual void refresh_identity() = 0;
  virtual void refresh_contacts_model() = 0;
  virtual void refresh_albums() = 0;

  // For the engine restart and the account task, spawned on executor(): both hold
  // account_lock() for their whole run. start_engine and stop_engine are the
  // application's own (their callers hold the lock); a failed start records itself and
  // schedules the application's engine retry, so the tasks drop its error.
  virtual boost::asio::any_io_executor executor() = 0;
  virtual async::Mutex& account_lock() = 0;
  // The application has shut down (its check fails).
  virtual bool is_shut_down() const = 0;
  virtual bool is_registered() const = 0;
  virtual bool account_allows_engine() const = 0;
  virtual boost::asio::awaitable<bool> engine_running() = 0;
  virtual boost::asio::awaitable<std::expected<void, KivoError>> start_engine() = 0;
  virtual boost::asio::awaitable<void> stop_engine() = 0;
};

// The clocks of the pump and its refresh period; tests shorten the period. The flush
// deadline and the ticks are instants of `mono`, slept to by `sleep_until`; a test gives
// a fake clock with its sleep.
struct PumpClocks {
  std::shared_ptr<const MonoClock> mono = system_mono_clock();
  std::shared_ptr<const WallClock> wall = system_wall_clock();
  std::chrono::steady_clock::duration period = kRefreshPeriod;
  async::SleepUntil sleep_until = async::sleep_until;
};

// The pump's task body; ends when the shutdown watch turns true or its sender goes,
// without a flush (the shutdown flushes last).
boost::asio::awaitable<void> pump(std::shared_ptr<PumpHost> host, InputReceiver inputs, PumpClocks clocks = {});

// Applies one input; never waits. Engine restarts and account changes are spawned as
// tasks of their own.
void handle(const std::shared_ptr<PumpHost>& host, Input input, const PumpClocks& clocks);

// The link status's relay fields for a relay state: (kind, text).
std::pair<RelayStateKind, std::optional<std::string>> relay_fields(const net::RelayState& relay);

// The reports the model collected, taken under its lock; the caller submits them.
std::vector<api::TransferReportRequest> take_reports(ModelCell& model);

}  // namespace kivo::app
