#pragma once
// Writes the view model's history records off the callers' threads. Callers queue the
// latest record (or a removal) of a transfer; one background task writes what is pending
// in batches on the blocking pool, one batch at a time, so that many updates of one
// transfer between two batches cost one file write. Callers never wait and never see an
// error: failures are logged, and a failed action stays pending for the next batch
// unless a newer one for that transfer replaced it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kivo-core/history/store.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/sync.hpp"

namespace kivo::app {

inline constexpr std::string_view kHistoryWriteFailed = "could not write the transfer history";
inline constexpr std::string_view kHistoryWriterStopped = "the history writer stopped";

class HistoryWriter {
 public:
  struct Remove {};
  using Action = std::variant<history::HistoryRecord, Remove>;
  using Pending = std::unordered_map<TransferId, Action>;

  // Starts the background task on `executor`; it ends with the writer (the application
  // holds it for the runtime's life). File work runs on `blocking`.
  static std::shared_ptr<HistoryWriter> start(history::HistoryStore store, boost::asio::any_io_executor executor,
                                              boost::asio::any_io_executor blocking);

  // Queues a write of each record, replacing what was pending for its transfer.
  void put(std::vector<history::HistoryRecord> records);
  // Queues the removal of each transfer's record.
  void remove(const std::vector<TransferId>& ids);

  // Writes everything pending now, after a batch in progress; returns how many actions
  // were carried out.
  boost::asio::awaitable<std::size_t> write_batch();
  // The shutdown's last writes: batches until nothing is pending or a batch achieved
  // nothing (a store that keeps failing), then the end of a batch still running.
  boost::asio::awaitable<void> drain();

  std::size_t pending() const;
  // Batches run so far that had something to write.
  std::uint64_t batches() const { return batches_.load(); }

  HistoryWriter(history::HistoryStore store, boost::asio::any_io_executor blocking);

 private:
  static boost::asio::awaitable<void> run(std::weak_ptr<HistoryWriter> weak);
  void queue(Pending&& actions);
  // Puts failed actions back unless a newer one is pending for the transfer.
  void restore(Pending&& failed);

  history::HistoryStore store_;
  boost::asio::any_io_executor blocking_;
  mutable std::mutex mutex_;
  Pending pending_;
  async::Mutex batch_lock_;
  async::Notify wake_;
  std::atomic<std::uint64_t> batches_{0};
};

}  // namespace kivo::app
