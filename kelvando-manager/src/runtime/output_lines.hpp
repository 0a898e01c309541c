// The lines of a Runtime output pipe, read by read: what goes to runtime.log, to log watchers and to the run.
#pragma once

#include "log/shared_log.hpp"
#include "runtime/runtime_line.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

// Whoever follows the project's log live. Both may be empty (nobody watches). `has_receivers` is asked once
// for each read and again after each event; while it says yes, every line is cleaned
// (sanitize_control_chars) and handed to `send`, once, shared by all receivers. Neither may wait: they are
// called on the pump's thread.
struct LogWatchers {
  std::function<bool()> has_receivers;
  std::function<void(std::shared_ptr<const std::string> line)> send;
};

// The lines of one read, written to the log together. Lines that stand unchanged in the read buffer, one
// after the other with their LFs, make one run; a read that is one such run alone is written straight from
// the read buffer, and only reads with changed lines are copied.
class LineBatch {
 public:
  // Nothing is reserved: a project whose Runtime writes little holds little.
  explicit LineBatch(SharedLog& log) : log_(log) {}
  // `followed_by_lf`: the text is a view of the read buffer with its LF right after it.
  void add(std::string_view text, bool followed_by_lf);
  // Lines of the read buffer, each with its LF, as they stand.
  void add_run(const char* begin, const char* end);
  // Before the read buffer is reused: a run alone goes to the log from the buffer, without a copy.
  void flush();
  // Before the pump waits: once the output has slowed to small batches, the room an earlier burst took goes
  // back, so that hundreds of quiet projects do not each keep a buffer of their busiest moment. While the
  // batches stay large the room is kept, as the next one will need it again.
  void release_room();

 private:
  void end_run();
  void write(std::string_view bytes);

  SharedLog& log_;
  std::string bytes_;
  const char* run_begin_ = nullptr;
  const char* run_end_ = nullptr;
  std::size_t last_batch_bytes_ = 0;
};

// Splits reads at LF: the first 16,384 bytes of a line are kept; the text is decoded (U+FFFD for invalid
// UTF-8) and its trailing CRs removed. Lines go to the log whole and in order; a line that makes an event is
// in the log before its event is handed out. Stretches of a read that nobody watches and whose lines are
// all short, plain ASCII without CR and nowhere near a recognised line go to the log as they stand, without
// looking at each line.
class OutputLines {
 public:
  // `each_line`: every line is looked at alone (the plain stretches are not taken as a whole).
  OutputLines(SharedLog& log, LogWatchers watchers, bool each_line = false)
      : batch_(log), watchers_(std::move(watchers)), each_line_(each_line) {}

  // A new read; its bytes stay where they are until `next` has returned none.
  void start_read(std::string_view bytes);
  // Takes the read's lines up to the next one that makes an event and returns that event, or none once the
  // whole read is taken; either way every line taken is in the log.
  std::optional<RuntimeEvent> next();
  // At the pipe's end: the line the last read left without its LF, if any.
  std::optional<RuntimeEvent> finish();
  // Before the pump waits for more output.
  void release_room() { batch_.release_room(); }

 private:
  bool watched() const;
  // Takes the plain stretch at the front of the read, up to the first line that must be looked at alone.
  void take_plain_stretch();
  std::optional<RuntimeEvent> take_line(std::string_view bytes, bool in_place, bool watched);

  LineBatch batch_;
  LogWatchers watchers_;
  bool each_line_;
  std::string_view data_;    // what is left of the read
  std::string line_;         // a line that spans reads
  const char* alone_until_ = nullptr;  // lines of the read that start before this are looked at alone
};

}  // namespace kd::manager
