// A process-wide path with a default that tests and the command line may replace, read under a lock.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

namespace kd::win::detail {

class PathSetting {
 public:
  explicit PathSetting(std::string_view default_path) : path_(std::string(default_path)) {}
  std::filesystem::path get() const {
    std::lock_guard lock(mutex_);
    return path_;
  }
  void set(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
  }

 private:
  mutable std::mutex mutex_;
  std::filesystem::path path_;
};

}  // namespace kd::win::detail
