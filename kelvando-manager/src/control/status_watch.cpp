// Forwarding the status broadcast to one control connection's writer queue.
#include "control/status_watch.hpp"

#include "kd/control/control_event.hpp"
#include "supervisor/project_status_write.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kd::manager {

using namespace asio::experimental::awaitable_operators;

std::string status_message_line(const StatusMessage& message) {
  if (const auto* status = std::get_if<ProjectStatus>(&message))
    return status_event_line(*status);
  return kd::control::encode_event_line(kd::control::event::Removed{std::get<ProjectRemoved>(message).uuid});
}

namespace {

// Queues one line; false when the writer has ended or the watch is to stop.
awaitable<bool> send_unless_stopped(const WriterQueue::Sender& out, WatchReceiver& stop, std::string line) {
  auto sent = co_await (out.send(std::move(line)) || stop.changed());
  co_return sent.index() == 0 && std::get<0>(sent);
}

}  // namespace

awaitable<void> control_watch_task(StatusBroadcast::Receiver subscription, WriterQueue::Sender out,
                                   std::shared_ptr<Supervisor> supervisor, WatchReceiver stop) {
  // Every wait races the stop signal, so that the connection's end also ends a task that waits for room.
  for (;;) {
    auto next = co_await (subscription.receive() || stop.changed());
    if (next.index() != 0) co_return;
    auto& received = std::get<0>(next);
    if (!received) co_return;
    if (received->value) {
      if (!co_await send_unless_stopped(out, stop, status_message_line(*received->value))) co_return;
      continue;
    }
    // Messages were lost: the current status of every project stands in for them.
    for (const ProjectStatus& status : supervisor->all_statuses()) {
      if (!co_await send_unless_stopped(out, stop, status_message_line(status))) co_return;
    }
  }
}

}  // namespace kd::manager
