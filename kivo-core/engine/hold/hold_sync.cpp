// The hold sync: the receiver pass hands every listed ready hold to examine, the sender
// pass forwards final states to the sends and queues uploads nothing owns for deletion.

#include <utility>
#include <vector>

#include "kivo-core/engine/hold/hold_manager.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/util/log.hpp"

namespace kivo::engine {

using boost::asio::awaitable;

namespace {

awaitable<void> sync_task(std::shared_ptr<Inner> engine, std::shared_ptr<hold::Runtime> rt) {
  auto run = sync(engine, rt);
  co_await std::move(run);
  rt->end_sync();
}

// The sender pass: final states to the sends; the uploads nothing owns (none when the
// list failed).
awaitable<std::vector<HoldId>> sender_pass(std::shared_ptr<Inner> engine, std::shared_ptr<hold::Runtime> rt) {
  std::vector<HoldId> orphans;
  auto sent = co_await rt->service()->list(HoldRole::Sender);
  if (!sent) co_return orphans;
  for (const auto& s : *sent) {
    switch (s.state) {
      case api::HoldState::Uploading:
        if (!rt->owns(s.hold_id)) orphans.push_back(s.hold_id);
        break;
      case api::HoldState::Delivered: {
        hold::HoldOutcome::Delivered d;
        if (s.receipt) d.receipt = s.receipt->data;
        broadcast(*engine, s.hold_id, hold::HoldOutcome{d});
        break;
      }
      case api::HoldState::Expired: broadcast(*engine, s.hold_id, hold::HoldOutcome{hold::HoldOutcome::Expired{}}); break;
      case api::HoldState::Cancelled:
        broadcast(*engine, s.hold_id, hold::HoldOutcome{hold::HoldOutcome::Cancelled{}});
        break;
      case api::HoldState::Ready:
      case api::HoldState::Unknown: break;
    }
  }
  co_return orphans;
}

}  // namespace

void spawn_sync(const std::shared_ptr<Inner>& engine, const std::shared_ptr<hold::Runtime>& rt) {
  if (!rt->begin_sync()) return;
  engine->spawn(sync_task(engine, rt));
}

awaitable<void> sync(std::shared_ptr<Inner> engine, std::shared_ptr<hold::Runtime> rt) {
  // Receiver pass: one examine at a time, in the server's order.
  auto received = co_await rt->service()->list(HoldRole::Receiver);
  if (received) {
    for (auto& status : *received) {
      auto one = inspect(engine, rt, std::move(status));
      co_await std::move(one);
    }
  }

  // Sender pass, in hold creation's turn so that a fresh upload is never an orphan.
  auto pass = rt->in_creation_turn(sender_pass(engine, rt));
  auto orphans = co_await std::move(pass);
  if (orphans.empty()) co_return;
  log::debug("removing holds nothing refers to count={}", orphans.size());
  auto queued = queue_deletes(*engine, std::move(orphans));
  co_await std::move(queued);
}

}  // namespace kivo::engine
