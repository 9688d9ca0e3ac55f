/*
 * A coroutine drains an engine's event channel into a list guarded by a mutex, and tests question
 * that list by transfer id, even while events still arrive. The per-transfer questions each take
 * their own copy through all() and filter it outside the lock, so two questions in a row may see
 * lists of different length. Events are only appended, so answers that list things keep the order
 * of arrival.
 */
#pragma once
// Every transfer event an engine reports, kept as it comes, with the questions tests ask
// of them.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kivo-core/engine/events.hpp"
#include "kivo-core/util/channel.hpp"

namespace kivo::testing {

class EventRecorder {
 public:
  void add(engine::TransferEvent e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<engine::TransferEvent> all() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<engine::TransferState> states(const TransferId& id) const {
    std::vector<engine::TransferState> out;
    for (const auto& e : all())
      if (const auto* s = std::get_if<engine::TransferEvent::State>(&e.value); s && s->id == id) out.push_back(s->state);
    return out;
  }
  // True once the state was reported at any time, even if a later state has replaced it; last()
  // tells the current one.
  bool showed(const TransferId& id, const engine::TransferState& s) const {
    const auto st = states(id);
    return std::find(st.begin(), st.end(), s) != st.end();
  }
  std::optional<engine::TransferState> last(const TransferId& id) const {
    const auto st = states(id);
    if (st.empty()) return std::nullopt;
    return st.back();
  }
  // The highest value, not the latest: reports of 10, 40 and 30 give 40. 0 also stands for no
  // progress reported yet.
  std::uint64_t done(const TransferId& id) const {
    std::uint64_t d = 0;
    for (const auto& e : all())
      if (const auto* p = std::get_if<engine::TransferEvent::Progress>(&e.value); p && p->id == id) d = std::max(d, p->done);
    return d;
  }
  std::vector<engine::TransferEvent::FileDone> saved(const TransferId& id) const {
    return of<engine::TransferEvent::FileDone>(id);
  }
  template <class T>
  std::vector<T> of(const TransferId& id) const {
    std::vector<T> out;
    for (const auto& e : all())
      if (const auto* x = std::get_if<T>(&e.value); x && x->id == id) out.push_back(*x);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<engine::TransferEvent> events_;
};

// The receiver is used again after every event, so it must outlive this coroutine; the recorder is
// kept alive by the shared pointer. The first empty receive ends the loop.
inline boost::asio::awaitable<void> record_events(async::Receiver<engine::TransferEvent>* events,
                                                  std::shared_ptr<EventRecorder> into) {
  while (auto e = co_await events->recv()) into->add(std::move(*e));
}

}  // namespace kivo::testing
