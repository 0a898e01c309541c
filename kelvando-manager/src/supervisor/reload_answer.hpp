// The answer channel of one reload request: a one-shot channel from the project's run to the request.
#pragma once

#include "async/waker_list.hpp"
#include "kd/async.hpp"
#include "kd/control/control_error.hpp"
#include "kd/json_write.hpp"
#include "kd/result.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kd::manager {

// The Runtime's answer object, or why there is none.
using ReloadAnswer = Result<json::Ordered, control::ControlError>;

namespace detail {
struct ReloadAnswerState {
  std::mutex mutex;
  std::optional<ReloadAnswer> value;
  bool closed = false;  // a value was sent, or the sender was dropped
  WakerList waiters;
};
}  // namespace detail

// The sending end; dropping it without a value closes the channel.
class ReloadAnswerSender {
 public:
  ReloadAnswerSender() = default;
  explicit ReloadAnswerSender(std::shared_ptr<detail::ReloadAnswerState> state) : state_(std::move(state)) {}
  ReloadAnswerSender(ReloadAnswerSender&& other) noexcept : state_(std::move(other.state_)) {}
  ReloadAnswerSender& operator=(ReloadAnswerSender&& other) noexcept;
  ReloadAnswerSender(const ReloadAnswerSender&) = delete;
  ReloadAnswerSender& operator=(const ReloadAnswerSender&) = delete;
  ~ReloadAnswerSender() { close(); }

  // Hands the answer over, once; later calls and calls on an empty sender do nothing.
  void send(ReloadAnswer answer);

 private:
  void close();
  std::shared_ptr<detail::ReloadAnswerState> state_;
};

class ReloadAnswerReceiver {
 public:
  explicit ReloadAnswerReceiver(std::shared_ptr<detail::ReloadAnswerState> state) : state_(std::move(state)) {}

  // The answer; none when the channel closed without one, or the wait was cancelled.
  awaitable<std::optional<ReloadAnswer>> receive();

 private:
  std::shared_ptr<detail::ReloadAnswerState> state_;
};

std::pair<ReloadAnswerSender, ReloadAnswerReceiver> new_reload_answer_channel();

}  // namespace kd::manager
