// The writer queue of a control connection: encoded lines waiting for the pipe, bounded, with many senders.
#pragma once

#include "async/waker_list.hpp"
#include "kd/async.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kd::manager {

inline constexpr std::size_t writer_queue_capacity = 256;

class WriterQueue {
  struct State {
    std::mutex mutex;
    std::deque<std::string> lines;
    std::size_t capacity = writer_queue_capacity;
    std::size_t senders = 0;
    bool closed = false;
    WakerList room_waiters;
    WakerList line_waiters;
  };

 public:
  // One sending side. Copies count apart; once every sender is gone, the receiver takes what is queued and
  // then sees the end.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state);
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { reset(); }

    // Waits for room. False when the queue has been closed (the line is dropped) or the wait was cancelled.
    awaitable<bool> send(std::string line) const;
    void reset();

   private:
    std::shared_ptr<State> state_;
  };

  explicit WriterQueue(std::size_t capacity = writer_queue_capacity);

  Sender sender() const { return Sender(state_); }

  // The next line; none once the queue is closed, or every sender is gone and nothing is left, or the
  // wait was cancelled.
  awaitable<std::optional<std::string>> receive() const;

  // Drops what is queued; every waiting and later send fails.
  void close() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kd::manager
