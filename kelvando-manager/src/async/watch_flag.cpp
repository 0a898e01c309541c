// The watched boolean: sending, subscribing and waiting for a change.
#include "async/watch_flag.hpp"

namespace kd::manager {

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
  if (this != &other) {
    // Closes the old watch first, so that its receivers learn the sender is gone instead of
    // waiting on.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool WatchSender::send(bool value) {
  if (!state_) return false;
  std::lock_guard guard(state_->mutex);
  // With no receiver the value is not stored either: a later subscriber reads the old one.
  if (state_->receivers == 0) return false;
  state_->value = value;
  // Counts sends, not differences: sending true twice is two changes.
  ++state_->version;
  state_->waiters.wake_all();
  return true;
}

WatchReceiver WatchSender::subscribe() const { return WatchReceiver(state_); }

void WatchSender::close() {
  if (!state_) return;
  {
    std::lock_guard guard(state_->mutex);
    state_->sender_gone = true;
    state_->waiters.wake_all();
  }
  // Outside the guard's scope, because dropping the last reference destroys the mutex, which must
  // be unlocked by then.
  state_.reset();
}

WatchReceiver::WatchReceiver(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {
  if (!state_) return;
  std::lock_guard guard(state_->mutex);
  ++state_->receivers;
  // Starts at the current version, so only later sends count as changes.
  seen_ = state_->version;
}

// The copy keeps the other's seen version, so a change the original has not yet noticed is new to
// the copy too.
WatchReceiver::WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
  if (!state_) return;
  std::lock_guard guard(state_->mutex);
  ++state_->receivers;
}

WatchReceiver& WatchReceiver::operator=(const WatchReceiver& other) {
  if (this != &other) {
    // The copy is counted before the old state is released, so with both on the same state the
    // receiver count never touches zero in between.
    WatchReceiver copy(other);
    *this = std::move(copy);
  }
  return *this;
}

WatchReceiver::WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}

WatchReceiver& WatchReceiver::operator=(WatchReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    seen_ = other.seen_;
  }
  return *this;
}

void WatchReceiver::release() {
  if (!state_) return;
  {
    std::lock_guard guard(state_->mutex);
    --state_->receivers;
  }
  state_.reset();
}

bool WatchReceiver::value() const {
  if (!state_) return false;
  std::lock_guard guard(state_->mutex);
  return state_->value;
}

bool WatchReceiver::has_changed() const {
  if (!state_) return true;
  std::lock_guard guard(state_->mutex);
  return state_->version != seen_ || state_->sender_gone;
}

bool WatchReceiver::sender_gone() const {
  if (!state_) return true;
  std::lock_guard guard(state_->mutex);
  return state_->sender_gone;
}

awaitable<bool> WatchReceiver::changed() {
  if (!state_) co_return true;
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<WakerList::Waker> waker;
  {
    std::lock_guard guard(state_->mutex);
    // Looked at under the same lock that adds the waker, so a send cannot slip in between
    // unnoticed. Several sends merge into one change: with 3 seen and version 6, one call returns
    // and marks 6 as seen. Once the sender is gone, each call returns true at once, so a loop must
    // also check sender_gone().
    if (state_->version != seen_ || state_->sender_gone) {
      seen_ = state_->version;
      co_return true;
    }
    waker = state_->waiters.add(executor);
  }
  bool woken = co_await wait_for_wake(*waker);
  std::lock_guard guard(state_->mutex);
  state_->waiters.remove(waker);
  // A cancelled wait leaves the seen version alone, so a change that came meanwhile is reported by
  // the next call.
  if (!woken) co_return false;
  seen_ = state_->version;
  co_return true;
}

std::pair<WatchSender, WatchReceiver> make_watch(bool initial) {
  auto state = std::make_shared<detail::WatchState>();
  state->value = initial;
  WatchSender sender(state);
  // Registered before the pair is returned, so a first send finds a receiver; the initial value
  // itself is no change.
  WatchReceiver receiver(state);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace kd::manager
