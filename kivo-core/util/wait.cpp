#include "kivo-core/util/wait.hpp"

#include <boost/asio/defer.hpp>

namespace kivo::async::detail {

struct WaitNode::Canceller {
  std::weak_ptr<WaitNode> node;
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto n = node.lock()) n->cancel();
  }
};

// WaitNode

void WaitNode::attach_erased(Handler handler, boost::asio::any_io_executor work, boost::asio::cancellation_slot slot,
                             boost::asio::execution_context& ctx) {
  auto& service = boost::asio::use_service<WaitService>(ctx);
  Lock lk(owner_->mutex);
  handler_.swap(handler);  // Boost 1.81's move assignment of this type recurses
  executor_ = std::move(work);
  service_ = &service;
  attached_ = true;
  if (slot.is_connected()) {
    slot_ = slot;
    slot_.emplace<Canceller>(Canceller{weak_from_this()});
    slot_installed_ = true;
  }
  if (done_) {
    // Released before this wait: there is nothing left to wait for.
    woken_ = true;
    result_ = boost::asio::error::operation_aborted;
  }
  if (woken_) {
    post_locked();
    return;
  }
  service.add(shared_from_this());
}

void WaitNode::post_locked() {
  attached_ = false;
  posted_ = true;
  auto ex = std::move(executor_);
  // Deferred: from a thread of the waiter's own context the completion queues on that
  // thread instead of waking another (a waiter woken by its own coroutine, or by a task
  // beside it); from any other thread it is posted as usual.
  boost::asio::defer(ex, [self = shared_from_this(), h = std::move(handler_)]() mutable { self->deliver(std::move(h)); });
}

void WaitNode::deliver(Handler handler) {
  error_code ec;
  {
    Lock lk(owner_->mutex);
    ec = result_;
    if (!ec && (cancelled_ || done_)) {
      // Cancelled after the wake, or the holder let go: the wake is refused.
      ec = boost::asio::error::operation_aborted;
      if (consumed_) owner_->give_back_locked();
    }
    consumed_ = false;
    done_ = true;
  }
  if (slot_installed_) {
    slot_.clear();
    slot_installed_ = false;
  }
  if (service_) service_->remove(*this);
  std::move(handler)(ec);
}

void WaitNode::cancel() {
  Lock lk(owner_->mutex);
  if (done_) return;
  if (queued_) {
    if (!owner_->cancellable_locked()) return;
    owner_->unlink_locked(*this);
    woken_ = true;
    result_ = boost::asio::error::operation_aborted;
    consumed_ = false;
    if (attached_) post_locked();
    return;
  }
  if (woken_) cancelled_ = true;
}

void WaitNode::release() {
  Lock lk(owner_->mutex);
  if (done_) return;
  done_ = true;
  if (queued_) {
    owner_->unlink_locked(*this);
    woken_ = true;
    result_ = boost::asio::error::operation_aborted;
    if (attached_) post_locked();
    return;
  }
  if (woken_ && consumed_) {
    consumed_ = false;
    owner_->give_back_locked();
  }
}

void WaitNode::abandon() {
  Handler handler;
  {
    Lock lk(owner_->mutex);
    if (done_ || !attached_) return;
    if (queued_) owner_->unlink_locked(*this);
    done_ = true;
    attached_ = false;
    handler.swap(handler_);
    executor_ = {};
  }
  if (slot_installed_) {
    slot_.clear();
    slot_installed_ = false;
  }
  // The handler, and the coroutine frame it owns, die here, outside every lock.
}

// WaitOwner

Waiter WaitOwner::enqueue_locked() {
  auto node = std::make_shared<WaitNode>(shared_from_this());
  waiters_.push_back(node);
  node->pos_ = std::prev(waiters_.end());
  node->queued_ = true;
  return Waiter(std::move(node));
}

Waiter WaitOwner::ready_locked(bool consumed) {
  auto node = std::make_shared<WaitNode>(shared_from_this());
  node->woken_ = true;
  node->consumed_ = consumed;
  return Waiter(std::move(node));
}

bool WaitOwner::wake_one_locked(bool consumed) {
  if (waiters_.empty()) return false;
  wake_locked(waiters_.front(), {}, consumed);
  return true;
}

void WaitOwner::wake_all_locked() {
  while (!waiters_.empty()) wake_locked(waiters_.front(), {}, false);
}

void WaitOwner::abort_all_locked() {
  while (!waiters_.empty()) wake_locked(waiters_.front(), boost::asio::error::operation_aborted, false);
}

void WaitOwner::wake_locked(const std::shared_ptr<WaitNode>& front, error_code ec, bool consumed) {
  auto node = front;  // the queue's reference goes away below
  unlink_locked(*node);
  node->woken_ = true;
  node->result_ = ec;
  node->consumed_ = consumed;
  if (node->attached_) node->post_locked();
}

void WaitOwner::unlink_locked(WaitNode& node) {
  node.queued_ = false;
  waiters_.erase(node.pos_);
}

// WaitService

void WaitService::add(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lk(mutex_);
  if (shut_) return;
  nodes_.push_back(node);
  node->service_pos_ = std::prev(nodes_.end());
  node->registered_ = true;
}

void WaitService::remove(WaitNode& node) {
  std::shared_ptr<WaitNode> keep;
  std::lock_guard lk(mutex_);
  if (!node.registered_) return;
  node.registered_ = false;
  keep = std::move(*node.service_pos_);
  nodes_.erase(node.service_pos_);
}

void WaitService::abandon_all() {
  std::list<std::shared_ptr<WaitNode>> nodes;
  {
    std::lock_guard lk(mutex_);
    shut_ = true;
    nodes.swap(nodes_);
    for (auto& n : nodes) n->registered_ = false;
  }
  for (auto& n : nodes) n->abandon();
}

}  // namespace kivo::async::detail
