#include "kivo-ffi/app/history_writer.hpp"

#include "kivo-core/util/log.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/task.hpp"

namespace kivo::app {

namespace {

struct JobResult {
  std::size_t written = 0;
  HistoryWriter::Pending failed;
};

}  // namespace

HistoryWriter::HistoryWriter(history::HistoryStore store, boost::asio::any_io_executor blocking)
    : store_(std::move(store)), blocking_(std::move(blocking)) {}

std::shared_ptr<HistoryWriter> HistoryWriter::start(history::HistoryStore store, boost::asio::any_io_executor executor,
                                                    boost::asio::any_io_executor blocking) {
  auto self = std::make_shared<HistoryWriter>(std::move(store), std::move(blocking));
  async::spawn(executor, run(std::weak_ptr<HistoryWriter>(self)));
  return self;
}

// Holds the writer only while a batch runs: waiting with a strong reference would tie the
// writer and its wake signal to each other for good. The writer's end aborts the wait.
boost::asio::awaitable<void> HistoryWriter::run(std::weak_ptr<HistoryWriter> weak) {
  for (;;) {
    std::optional<async::Notify::Notified> wake;
    if (auto self = weak.lock()) wake.emplace(self->wake_.prepare());
    if (!wake) co_return;
    co_await wake->wait();
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->write_batch();
  }
}

void HistoryWriter::queue(Pending&& actions) {
  if (actions.empty()) return;
  {
    std::lock_guard lk(mutex_);
    for (auto& [id, action] : actions) pending_.insert_or_assign(id, std::move(action));
  }
  wake_.notify_one();
}

void HistoryWriter::put(std::vector<history::HistoryRecord> records) {
  if (records.empty()) return;
  {
    std::lock_guard lk(mutex_);
    for (auto& r : records) {
      const auto id = r.id;
      pending_.insert_or_assign(id, Action(std::move(r)));
    }
  }
  wake_.notify_one();
}

void HistoryWriter::remove(const std::vector<TransferId>& ids) {
  Pending removals;
  for (const auto& id : ids) removals.insert_or_assign(id, Action(Remove{}));
  queue(std::move(removals));
}

void HistoryWriter::restore(Pending&& failed) {
  std::lock_guard lk(mutex_);
  for (auto& [id, action] : failed) pending_.try_emplace(id, std::move(action));
}

std::size_t HistoryWriter::pending() const {
  std::lock_guard lk(mutex_);
  return pending_.size();
}

boost::asio::awaitable<std::size_t> HistoryWriter::write_batch() {
  auto guard = co_await batch_lock_.lock();
  Pending taken;
  {
    std::lock_guard lk(mutex_);
    taken.swap(pending_);
  }
  if (taken.empty()) co_return 0;
  batches_.fetch_add(1);

  // The job works on `taken` in place: once it runs, this task waits for it.
  auto job = [store = store_, &taken]() {
    JobResult out;
    for (auto& [id, action] : taken) {
      history::HistoryResult<void> done;
      if (const auto* record = std::get_if<history::HistoryRecord>(&action)) {
        done = store.put(*record);
      } else if (auto removed = store.remove(id); !removed) {
        done = std::unexpected(removed.error());
      }
      if (done) {
        ++out.written;
        continue;
      }
      log::warn("{} error={}", kHistoryWriteFailed, done.error().text());
      out.failed.insert_or_assign(id, action);  // a copy: `taken` stays whole if the job dies
    }
    return out;
  };
  auto result = co_await async::blocking(blocking_, std::move(job));
  if (!result) {
    log::warn("{}", kHistoryWriterStopped);
    restore(std::move(taken));
    co_return 0;
  }
  restore(std::move(result->failed));
  co_return result->written;
}

boost::asio::awaitable<void> HistoryWriter::drain() {
  while (pending() > 0) {
    const std::size_t done = co_await write_batch();
    if (done == 0) break;
  }
  // A batch the writer's own task took before the loop looked is finished too.
  auto guard = co_await batch_lock_.lock();
}

}  // namespace kivo::app
