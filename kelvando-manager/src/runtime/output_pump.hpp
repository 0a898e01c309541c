// The output pumps: every line of the Runtime's stdout or stderr into runtime.log, to log watchers, and
// the recognised ones as RuntimeEvents to the run.
#pragma once

#include "kd/async.hpp"
#include "log/shared_log.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime_event_queue.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kd::manager {

// Reads start this large; while each read fills the buffer, the next is twice as large, up to the largest
// size, and once the output has slowed the buffer goes back to the first size.
inline constexpr std::size_t runtime_pump_read_size = 8192;
inline constexpr std::size_t runtime_pump_max_read_size = 128 * 1024;

// Whoever follows the project's log live. Both may be empty (nobody watches). `has_receivers` is asked for
// each line; only when it says yes is the line cleaned (sanitize_control_chars) and handed to `send`, once,
// shared by all receivers. Neither may wait: they are called on the pump's thread.
struct LogWatchers {
  std::function<bool()> has_receivers;
  std::function<void(std::shared_ptr<const std::string> line)> send;
};

// Pumps one pipe until its end or its first read error (not reported). Lines are split at LF; the first
// 16,384 bytes of a line are kept; the text is decoded (U+FFFD for invalid UTF-8) and its trailing CRs
// removed. The lines of one read go to the log in one write (a read whose lines stand unchanged is written straight from the read buffer), each line whole and in order; a line that makes
// an event is in the log before its event is sent. The pump does not read on while the queue is full.
// At its end the pump finishes its sender.
awaitable<void> pump_runtime_output(PipeReader pipe, std::shared_ptr<SharedLog> log, RuntimeEventSender events,
                                    LogWatchers watchers);

}  // namespace kd::manager
