// The "kd-backup" threads still running. A backup thread is never joined; at its very end the process stops
// the single-thread runtime of each one and waits for them, so that none runs on through the process's own
// teardown (the libraries' exit handlers, the static objects).
#pragma once

#include "kd/async.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace kd::manager {

// The runtime of one backup thread, known to the process from before the thread starts until it ends (this
// object's end). Made where the thread is started; moving hands it over to the thread.
class BackupThreadRuntime {
 public:
  // Throws what the runtime's construction throws.
  BackupThreadRuntime();
  BackupThreadRuntime(BackupThreadRuntime&& other) noexcept;
  BackupThreadRuntime& operator=(BackupThreadRuntime&&) = delete;
  ~BackupThreadRuntime();

  asio::io_context& context() { return *context_; }
  // Destroys the runtime and what it still holds (the tasks of a backup it was stopped in); nothing stops it
  // any more. The thread calls it before the objects those tasks use go.
  void close();

 private:
  std::unique_ptr<asio::io_context> context_;
  std::uint64_t id_ = 0;  // 0: handed over
};

// What a stopped backup thread takes to end: the step it is in (a piece of a file or a chunk of a table, after
// which the stopping flag ends it) and the closing of its connections and files.
inline constexpr std::chrono::seconds backup_threads_stop_limit{5};

// Stops the runtime of every backup thread still running (a backup waiting on the database gives up there;
// the unfinished archive is left for the project's next run) and waits until each thread has ended, until
// the deadline at most. False when some had not.
bool stop_backup_threads(std::chrono::steady_clock::time_point deadline);

}  // namespace kd::manager
