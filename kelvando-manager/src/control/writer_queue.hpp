// The writer queue of a control connection: encoded lines waiting for the pipe, bounded, with many senders.
#pragma once

#include "async/bounded_queue.hpp"
#include "kd/control/secret_text.hpp"

#include <cstddef>
#include <string>

namespace kd::manager {

inline constexpr std::size_t writer_queue_capacity = 256;

// A line may carry a secret (a monitor token); one that is never written is wiped when dropped.
struct WipeDroppedLine {
  void operator()(std::string& line) const { kd::control::wipe_string(line); }
};

class WriterQueue : public BoundedQueue<std::string, WipeDroppedLine> {
 public:
  explicit WriterQueue(std::size_t capacity = writer_queue_capacity) : BoundedQueue(capacity) {}
};

}  // namespace kd::manager
