// SharedLog: one RotatingFile shared by tasks and threads; the manager.log writer and "MANAGER" lines.
#pragma once

#include "log/rotating_file.hpp"

#include <memory>
#include <mutex>
#include <string_view>

namespace kd::manager {

class SharedLog {
 public:
  explicit SharedLog(RotatingFile file);
  static std::shared_ptr<SharedLog> make(RotatingFile file) { return std::make_shared<SharedLog>(std::move(file)); }

  // Each runs one write (rotating when full) under the mutex; failures are dropped. A writer that fails
  // unexpectedly while it holds the mutex marks the log broken, and later writers skip the file.
  void write_line(std::string_view text);
  void write_bytes(std::string_view bytes);

  // Appends "<RFC 3339 time, microseconds, Z> MANAGER <text>", the text escaped so that it stays one line.
  void write_manager_line(std::string_view text);

  bool is_broken() const;

 private:
  template <class F>
  void locked(F&& f);

  mutable std::mutex mutex_;
  RotatingFile file_;
  bool broken_ = false;
};

// The writer behind the process's log for manager.log; in console mode each line also goes to stderr.
class ManagerLogWriter {
 public:
  ManagerLogWriter(std::shared_ptr<SharedLog> log, bool echo_to_stderr)
      : log_(std::move(log)), echo_to_stderr_(echo_to_stderr) {}
  void write_event(std::string_view bytes) const;

 private:
  std::shared_ptr<SharedLog> log_;
  bool echo_to_stderr_;
};

}  // namespace kd::manager
