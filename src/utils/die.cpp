/*
 * Holds the closing state that all copies of a DieSignal share through one shared pointer. close()
 * sets the flag, cancels the lazily made timer that every waiter sleeps on, and runs the
 * callbacks. Each Subscription keeps a weak pointer and a list iterator, so it can unhook its
 * callback if the state still lives. Once the signal is closed, the callback list has been moved
 * out, so subscriptions stop touching it.
 */
#include "utils/die.hpp"

#include <boost/asio/steady_timer.hpp>

namespace korlan::utils {

DieSignal::DieSignal(asio::any_io_executor ex) : state_(std::make_shared<State>()) {
  state_->executor = std::move(ex);
}

bool DieSignal::close() {
  if (state_->closed) return false;
  state_->closed = true;
  // The timer expires at time_point::max(), so only this cancel wakes the waiters; all of them
  // wake at once.
  if (state_->waiters) state_->waiters->cancel();
  // Callbacks may drop their own subscriptions while they run.
  auto callbacks = std::move(state_->callbacks);
  state_->callbacks.clear();
  for (auto& cb : callbacks)
    cb();
  return true;
}

asio::awaitable<void> DieSignal::wait() const {
  if (state_->closed) co_return;
  if (!state_->waiters) {
    state_->waiters =
        std::make_unique<asio::steady_timer>(state_->executor, asio::steady_timer::time_point::max());
  }
  auto state = state_;  // the signal may be dropped by its owner while we wait
  // as_tuple turns the cancel's operation_aborted into a value, so a closing signal ends the wait
  // without throwing.
  co_await state->waiters->async_wait(asio::as_tuple(asio::use_awaitable));
}

DieSignal::Subscription DieSignal::onClose(std::function<void()> callback) const {
  if (state_->closed) return {};
  state_->callbacks.push_back(std::move(callback));
  // A std::list iterator stays valid while other entries are added or erased, so each subscription
  // can later erase exactly its own callback.
  return Subscription(state_, std::prev(state_->callbacks.end()));
}

DieSignal::Subscription::Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), it_(o.it_) {
  o.state_.reset();
}

DieSignal::Subscription& DieSignal::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    it_ = o.it_;
    o.state_.reset();
  }
  return *this;
}

DieSignal::Subscription::~Subscription() {
  reset();
}

void DieSignal::Subscription::reset() {
  // The erase is skipped once the signal is closed, because the iterator then points into the
  // moved-out list, not into state->callbacks.
  if (auto s = state_.lock(); s && !s->closed) s->callbacks.erase(it_);
  state_.reset();
}

}  // namespace korlan::utils
