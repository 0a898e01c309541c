// The writer queue of a control connection: encoded lines waiting for the pipe, bounded by count and bytes,
// with many senders.
#pragma once

#include "async/bounded_queue.hpp"
#include "kd/control/secret_text.hpp"

#include <cstddef>
#include <string>

namespace kd::manager {

inline constexpr std::size_t writer_queue_capacity = 256;
// The bytes of the lines a connection holds for its client: queued, and the one being written. A reply
// larger than this waits until the client has read everything before it.
inline constexpr std::size_t writer_queue_byte_budget = 16 * 1024 * 1024;

// A line may carry a secret (a monitor token); one that is never written is wiped when dropped.
struct WipeDroppedLine {
  void operator()(std::string& line) const { kd::control::wipe_string(line); }
};

struct LineBytes {
  std::size_t operator()(const std::string& line) const { return line.size(); }
};

class WriterQueue : public BoundedQueue<std::string, WipeDroppedLine, LineBytes> {
 public:
  explicit WriterQueue(std::size_t capacity = writer_queue_capacity, std::size_t budget = writer_queue_byte_budget)
      : BoundedQueue(capacity, budget) {}
};

}  // namespace kd::manager
