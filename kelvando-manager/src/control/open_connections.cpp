// Registering, and at the very end closing, the open control connections.
#include "control/open_connections.hpp"

#include <sys/socket.h>

#include <vector>

namespace kd::manager {

void OpenConnections::add(std::uint64_t id, int fd) {
  std::lock_guard guard(mutex_);
  entries_[id].fd = fd;
}

void OpenConnections::forget(std::uint64_t id) {
  std::lock_guard guard(mutex_);
  entries_[id].fd = -1;
}

void OpenConnections::set_task(std::uint64_t id, TaskHandle task) {
  std::lock_guard guard(mutex_);
  auto& entry = entries_[id];
  entry.task = std::move(task);
  // Ended connections are dropped as new ones come, so that the map holds only live ones.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.fd < 0 && it->second.task && it->second.task.finished())
      it = entries_.erase(it);
    else
      ++it;
  }
}

awaitable<void> OpenConnections::close_all(std::chrono::steady_clock::time_point deadline) {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard guard(mutex_);
    for (auto& [id, entry] : entries_) {
      if (entry.fd >= 0) ::shutdown(entry.fd, SHUT_RDWR);
      if (entry.task) tasks.push_back(std::move(entry.task));
    }
    entries_.clear();
  }
  for (auto& task : tasks) (void)co_await task.wait_until(deadline);
}

}  // namespace kd::manager
