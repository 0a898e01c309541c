// The IDE session of a control connection: one project's status, log and IDE monitor as events, and the
// late answers of ideStart and ideApply.
#pragma once

#include "async/bounded_queue.hpp"
#include "control/writer_queue.hpp"
#include "kd/async.hpp"
#include "supervisor/supervisor.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kd::manager {

// A log event carries at most this many lines, and stops growing once its lines reach the byte limit.
inline constexpr std::size_t log_batch_max_lines = 500;
inline constexpr std::size_t log_batch_max_bytes = 409600;
// Log and log gap events are queued only while fewer lines than this wait for the pipe.
inline constexpr std::size_t log_event_writer_backlog = 4;
// Requests taken by the session that wait for their answer.
inline constexpr std::size_t ide_pending_limit = 8;
inline constexpr std::size_t ide_command_queue_capacity = 16;

struct PendingIdeCommand {
  enum class Kind { start, apply };
  Kind kind = Kind::start;
  std::uint64_t request_id = 0;
};
using IdeCommandQueue = BoundedQueue<PendingIdeCommand>;

// The tail's lines, oldest first, in log events: a batch is closed before a line when it holds the most
// lines or its lines' lengths reach the byte limit; every batch holds at least one line.
std::vector<std::vector<std::string>> split_log_batches(std::vector<std::string> lines);

// Lowers the project's count of attached IDE sessions (not below 0) when released.
class IdeSessionGuard {
 public:
  IdeSessionGuard(std::shared_ptr<Supervisor> supervisor, std::string key)
      : supervisor_(std::move(supervisor)), key_(std::move(key)) {}
  IdeSessionGuard(IdeSessionGuard&& other) noexcept = default;
  IdeSessionGuard(const IdeSessionGuard&) = delete;
  IdeSessionGuard& operator=(const IdeSessionGuard&) = delete;
  ~IdeSessionGuard() { release(); }
  void release();

 private:
  std::shared_ptr<Supervisor> supervisor_;
  std::string key_;
};

// What the connection hands over to its session when it attaches.
struct IdeSessionStart {
  ProjectStatus status;  // copied at attach
  std::string key;
  std::uint64_t connection_id = 0;  // the session's identity for the monitor of the runs it asks for
  StatusBroadcast::Receiver status_subscription;
  ProjectLog::Receiver log_subscription;
  std::vector<std::string> tail;  // already cleaned for the client
  std::shared_ptr<Supervisor> supervisor;
  IdeSessionGuard guard;
};

// The attach, under the project map's lock: the status copied after the status subscription was made, the
// log subscription, and the count of attached IDE sessions raised (the guard lowers it). not_found "No such
// project" when the project is gone. The tail is left to the caller.
Result<IdeSessionStart, ControlError> begin_ide_session(std::shared_ptr<Supervisor> supervisor, const std::string& key,
                                                        std::uint64_t connection_id);

// Runs until the project is removed, the status broadcast or the command queue closes, or the connection's
// writer ends; its end is silent. The command queue is closed when it ends, so that later sends fail.
awaitable<void> ide_session_task(IdeSessionStart start, WriterQueue::Sender out, IdeCommandQueue commands);

}  // namespace kd::manager
