// The status watch of a control connection: every status change as a status event, removals as removed.
#pragma once

#include "async/watch_flag.hpp"
#include "control/writer_queue.hpp"
#include "kd/async.hpp"
#include "supervisor/supervisor.hpp"

#include <memory>

namespace kd::manager {

// Runs until the broadcast closes, a send to the writer queue fails or `stop` changes. A receiver that fell
// behind gets the status of every registered project, in id order, and then goes on with what the
// broadcast still holds.
awaitable<void> control_watch_task(StatusBroadcast::Receiver subscription, WriterQueue::Sender out,
                                   std::shared_ptr<Supervisor> supervisor, WatchReceiver stop);

// The event line of a broadcast message.
std::string status_message_line(const StatusMessage& message);

}  // namespace kd::manager
