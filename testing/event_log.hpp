#pragma once
// Every event an engine reports, kept as it comes, with the questions tests and
// benchmarks ask of them: a transfer's states, its stored progress, its saved files; and
// the next event of a subscriber for tests that read them one by one.

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "kivo-core/engine/events.hpp"
#include "kivo-core/util/broadcast.hpp"

namespace kivo::testing {

// Every event an engine reports, as it comes.
class EventLog {
 public:
  using Clock = std::chrono::steady_clock;

  void add(engine::TransferEvent e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
    at_.push_back(Clock::now());
  }
  // The subscriber fell behind and lost `n` events.
  void lost(std::uint64_t n) {
    std::lock_guard lk(mu_);
    lost_ += n;
  }
  std::uint64_t lost() const {
    std::lock_guard lk(mu_);
    return lost_;
  }
  // When the first event that passes the test came.
  template <class F>
  std::optional<Clock::time_point> first_at(F&& test) const {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (test(events_[i])) return at_[i];
    return std::nullopt;
  }
  // When the first progress of the transfer came (its pull had begun).
  std::optional<Clock::time_point> first_progress(const TransferId& id) const {
    return first_at([&](const engine::TransferEvent& e) {
      const auto* p = std::get_if<engine::TransferEvent::Progress>(&e.value);
      return p && p->id == id;
    });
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
  bool showed(const TransferId& id, const engine::TransferState& s) const {
    const auto st = states(id);
    return std::find(st.begin(), st.end(), s) != st.end();
  }
  std::optional<engine::TransferState> last(const TransferId& id) const {
    const auto st = states(id);
    if (st.empty()) return std::nullopt;
    return st.back();
  }
  std::uint64_t done(const TransferId& id) const {
    std::uint64_t d = 0;
    for (const auto& e : all())
      if (const auto* p = std::get_if<engine::TransferEvent::Progress>(&e.value); p && p->id == id) d = std::max(d, p->done);
    return d;
  }
  template <class T>
  std::vector<T> of(const TransferId& id) const {
    std::vector<T> out;
    for (const auto& e : all())
      if (const auto* x = std::get_if<T>(&e.value); x && x->id == id) out.push_back(*x);
    return out;
  }
  std::vector<engine::TransferEvent::FileDone> saved(const TransferId& id) const {
    std::vector<engine::TransferEvent::FileDone> out;
    for (const auto& e : all())
      if (const auto* f = std::get_if<engine::TransferEvent::FileDone>(&e.value); f && f->id == id) out.push_back(*f);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<engine::TransferEvent> events_;
  std::vector<Clock::time_point> at_;
  std::uint64_t lost_ = 0;
};

// Reads the engine's events into the log until the engine has shut down.
inline boost::asio::awaitable<void> pump(engine::EventSubscriber events, std::shared_ptr<EventLog> into) {
  while (auto d = co_await events.recv()) {
    if (auto* e = std::get_if<engine::TransferEvent>(&*d)) {
      into->add(std::move(*e));
    } else {
      into->lost(std::get<async::Resync>(*d).dropped);
    }
  }
}

// The same, taking the subscriber over at once: the task that pumps owns it, so it may
// outlive the fixture the subscriber came from (left moved-from).
inline boost::asio::awaitable<void> pump(engine::EventSubscriber* events, std::shared_ptr<EventLog> into) {
  return pump(std::move(*events), std::move(into));
}

// The subscriber's next event; none once the engine has shut down. Tests read few
// events, so a resynchronisation is a fault of the test.
inline boost::asio::awaitable<std::optional<engine::TransferEvent>> next_event(engine::EventSubscriber& events) {
  auto d = co_await events.recv();
  if (!d) co_return std::nullopt;
  if (!std::holds_alternative<engine::TransferEvent>(*d)) throw std::runtime_error("events lost: resync");
  co_return std::get<engine::TransferEvent>(std::move(*d));
}

// The event waiting now, if any.
inline std::optional<engine::TransferEvent> try_next_event(engine::EventSubscriber& events) {
  auto d = events.try_recv();
  if (!d) return std::nullopt;
  if (!std::holds_alternative<engine::TransferEvent>(*d)) throw std::runtime_error("events lost: resync");
  return std::get<engine::TransferEvent>(std::move(*d));
}

}  // namespace kivo::testing
