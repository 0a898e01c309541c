// The reload answer channel's hand-over and wait.
#include "supervisor/reload_answer.hpp"

namespace kd::manager {

ReloadAnswerSender& ReloadAnswerSender::operator=(ReloadAnswerSender&& other) noexcept {
  if (this != &other) {
    // The old channel is closed first, so that a receiver waiting on it wakes with no answer.
    // Without the self check, close() would drop the very state being assigned.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ReloadAnswerSender::send(ReloadAnswer answer) {
  if (!state_) return;
  std::lock_guard guard(state_->mutex);
  if (!state_->closed) state_->value.emplace(std::move(answer));
  state_->closed = true;
  state_->waiters.wake_all();
}

void ReloadAnswerSender::close() {
  if (!state_) return;
  {
    std::lock_guard guard(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all();
  }
  state_.reset();
}

awaitable<std::optional<ReloadAnswer>> ReloadAnswerReceiver::receive() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<WakerList::Waker> waker;
    {
      std::lock_guard guard(state_->mutex);
      // The value is moved out, so a second receive() gives none.
      if (state_->closed) co_return std::exchange(state_->value, std::nullopt);
      // Added under the same lock as the check of `closed`, so a send or close in between cannot
      // be missed.
      waker = state_->waiters.add(executor);
    }
    bool woken = co_await wait_for_wake(*waker);
    std::lock_guard guard(state_->mutex);
    // The waker is taken off the list whether it was woken or not, before the loop looks again.
    state_->waiters.remove(waker);
    if (!woken) co_return std::nullopt;
  }
}

std::pair<ReloadAnswerSender, ReloadAnswerReceiver> new_reload_answer_channel() {
  auto state = std::make_shared<detail::ReloadAnswerState>();
  return {ReloadAnswerSender(state), ReloadAnswerReceiver(state)};
}

}  // namespace kd::manager
