// The process-wide list of running backup threads and their runtimes.
#include "backups/backup_threads.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace kd::manager {

namespace {

struct RunningThreads {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<std::uint64_t, asio::io_context*> runtimes;  // null once the thread's runtime is closed
  std::uint64_t last_id = 0;
};

// Never destroyed: a thread that outlives the wait still takes itself off during the process's exit.
RunningThreads& running() {
  static RunningThreads* threads = new RunningThreads;
  return *threads;
}

}  // namespace

BackupThreadRuntime::BackupThreadRuntime() : context_(std::make_unique<asio::io_context>(1)) {
  RunningThreads& r = running();
  std::lock_guard guard(r.mutex);
  id_ = ++r.last_id;
  r.runtimes.emplace(id_, context_.get());
}

BackupThreadRuntime::BackupThreadRuntime(BackupThreadRuntime&& other) noexcept
    : context_(std::move(other.context_)), id_(std::exchange(other.id_, 0)) {}

BackupThreadRuntime::~BackupThreadRuntime() {
  if (id_ == 0) return;
  close();
  RunningThreads& r = running();
  std::lock_guard guard(r.mutex);
  r.runtimes.erase(id_);
  r.ended.notify_all();
}

void BackupThreadRuntime::close() {
  if (id_ == 0 || !context_) return;
  {
    RunningThreads& r = running();
    std::lock_guard guard(r.mutex);
    r.runtimes[id_] = nullptr;
  }
  context_.reset();
}

bool stop_backup_threads(std::chrono::steady_clock::time_point deadline) {
  RunningThreads& r = running();
  std::unique_lock lock(r.mutex);
  for (auto& [id, runtime] : r.runtimes) {
    if (runtime) runtime->stop();
  }
  return r.ended.wait_until(lock, deadline, [&] { return r.runtimes.empty(); });
}

}  // namespace kd::manager
