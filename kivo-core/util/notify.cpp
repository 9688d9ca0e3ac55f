#include "kivo-core/util/notify.hpp"

namespace kivo::async {

class Notify::State : public detail::WaitOwner {
 public:
  void notify_one_locked() {
    if (!wake_one_locked(true)) permit_ = true;
  }
  detail::Waiter register_locked() {
    if (permit_) {
      permit_ = false;
      return ready_locked(true);
    }
    return enqueue_locked();
  }
  void forget_locked() { permit_ = false; }
  void wake_all() {
    detail::Lock lk(mutex);
    wake_all_locked();
  }
  void close() {
    detail::Lock lk(mutex);
    abort_all_locked();
  }

 private:
  void give_back_locked() override { notify_one_locked(); }

  bool permit_ = false;
};

boost::asio::awaitable<void> Notify::Notified::wait() {
  co_await waiter_.wait();
}

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() {
  if (state_) state_->close();
}

void Notify::notify_waiters() { state_->wake_all(); }

void Notify::notify_one() {
  detail::Lock lk(state_->mutex);
  state_->notify_one_locked();
}

void Notify::forget() {
  detail::Lock lk(state_->mutex);
  state_->forget_locked();
}

Notify::Notified Notify::prepare() {
  detail::Waiter w;
  {
    detail::Lock lk(state_->mutex);
    w = state_->register_locked();
  }
  return Notified(std::move(w));
}

boost::asio::awaitable<void> Notify::wait() {
  auto w = prepare();
  co_await w.wait();
}

}  // namespace kivo::async
