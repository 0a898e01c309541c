// The answer channel of one reload request, from the project's run to the request: a queue of one answer
// whose only sender travels in the Reload command. A command or run that drops the sender without an
// answer closes the channel.
#pragma once

#include "async/bounded_queue.hpp"
#include "kd/control/control_error.hpp"
#include "kd/json_write.hpp"
#include "kd/result.hpp"

#include <utility>

namespace kd::manager {

// The Runtime's answer object, or why there is none.
using ReloadAnswer = Result<json::Ordered, control::ControlError>;
using ReloadAnswerQueue = BoundedQueue<ReloadAnswer>;
// try_send hands the answer over; only the first answer is taken.
using ReloadAnswerSender = ReloadAnswerQueue::Sender;

// The receiver's receive() gives the answer, or none once the sender has gone without one.
inline std::pair<ReloadAnswerSender, ReloadAnswerQueue> new_reload_answer_channel() {
  ReloadAnswerQueue queue(1);
  return {queue.sender(), queue};
}

}  // namespace kd::manager
