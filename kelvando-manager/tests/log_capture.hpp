// A test's view of the Manager log: every line written while it lives.
#pragma once

#include "kd/log.hpp"

#include <mutex>
#include <string>
#include <string_view>

namespace kd::manager::testing {

struct LogCapture {
  std::mutex mutex;
  std::string text;
  LogCapture() {
    kd::log::install([this](std::string_view line) {
      std::lock_guard guard(mutex);
      text += line;
    });
  }
  ~LogCapture() { kd::log::install([](std::string_view) {}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string get() {
    std::lock_guard guard(mutex);
    return text;
  }
};

}  // namespace kd::manager::testing
