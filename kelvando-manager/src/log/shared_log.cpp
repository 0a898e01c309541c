// Shared log files and the Manager's log writer.
#include "log/shared_log.hpp"

#include "kd/text.hpp"
#include "kd/time_text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <unistd.h>

namespace kd::manager {

SharedLog::SharedLog(RotatingFile file) : file_(std::move(file)) {}

template <class F>
void SharedLog::locked(F&& f) {
  std::lock_guard guard(mutex_);
  if (broken_) return;
  try {
    (void)f(file_);
  } catch (...) {
    broken_ = true;
  }
}

void SharedLog::write_line(std::string_view text) {
  locked([&](RotatingFile& f) { return f.write_line(text); });
}

void SharedLog::write_bytes(std::string_view bytes) {
  locked([&](RotatingFile& f) { return f.write_bytes(bytes); });
}

void SharedLog::write_manager_line(std::string_view text) {
  std::string line = fmt::format("{} MANAGER {}", rfc3339_micros(std::chrono::system_clock::now()), escape_for_log(text));
  write_line(line);
}

bool SharedLog::is_broken() const {
  std::lock_guard guard(mutex_);
  return broken_;
}

void ManagerLogWriter::write_event(std::string_view bytes) const {
  if (bytes.empty()) return;
  if (echo_to_stderr_) {
    // stdio's stream lock keeps echoed lines whole; the file's mutex is not held meanwhile.
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }
  log_->write_bytes(bytes);
}

}  // namespace kd::manager
