// The output pumps: every line of the Runtime's stdout or stderr into runtime.log, to log watchers, and
// the recognised ones as RuntimeEvents to the run.
#pragma once

#include "kd/async.hpp"
#include "log/shared_log.hpp"
#include "runtime/child_process.hpp"
#include "runtime/output_lines.hpp"
#include "runtime/runtime_event_queue.hpp"

#include <memory>

namespace kd::manager {

// Reads start this large; while each read fills the buffer, the next is twice as large, up to the largest
// size, and once the output has slowed the buffer goes back to the first size. The buffer is held only
// while output comes in: the pump waits for more with none.
inline constexpr std::size_t runtime_pump_read_size = 8192;
inline constexpr std::size_t runtime_pump_max_read_size = 128 * 1024;

// Pumps one pipe until its end or its first read error (not reported), its lines split as OutputLines
// does. The lines of one read go to the log in one write (a read whose lines stand unchanged is written
// straight from the read buffer), each line whole and in order; a line that makes an event is in the log
// before its event is sent. The pump does not read on while the queue is full. At its end the pump
// finishes its sender.
awaitable<void> pump_runtime_output(PipeReader pipe, std::shared_ptr<SharedLog> log, RuntimeEventSender events,
                                    LogWatchers watchers);

}  // namespace kd::manager
