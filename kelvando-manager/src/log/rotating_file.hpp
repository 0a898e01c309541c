// RotatingFile: an append-only log file that is moved aside into numbered older files at a size limit.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kd::manager {

class RotatingFile {
 public:
  RotatingFile() = default;
  RotatingFile(RotatingFile&& other) noexcept;
  RotatingFile& operator=(RotatingFile&& other) noexcept;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile();

  // Creates the parent folders, then opens (or creates) the file for appending.
  static Result<RotatingFile, IoError> open(const std::filesystem::path& path, std::uint64_t limit, std::uint32_t keep);

  // Appends the text and "\n", rotating first when the file has reached its limit.
  Result<void, IoError> write_line(std::string_view text);
  // Appends the bytes as they are, rotating first when the file has reached its limit.
  Result<void, IoError> write_bytes(std::string_view bytes);
  // Moves the current file to older file 1 (and the older ones up by one) and opens a new current file.
  Result<void, IoError> rotate();

  // Whether the next write_bytes or write_line rotates first.
  bool at_limit() const { return size_.load(std::memory_order_relaxed) >= limit_; }
  // Appends the bytes as they are without rotating. Several threads may call it at once, each write landing
  // whole at the file's end, while none of them rotates or writes by the calls above.
  Result<void, IoError> append_shared(std::string_view bytes);

  bool is_open() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_.load(std::memory_order_relaxed); }
  const std::filesystem::path& path() const { return path_; }

 private:
  Result<void, IoError> append(std::string_view bytes);
  void close();

  int fd_ = -1;
  std::filesystem::path path_;
  std::atomic<std::uint64_t> size_ = 0;
  std::uint64_t limit_ = 0;
  std::uint32_t keep_ = 0;
};

// The path of older file n: "manager.log" gives "manager.3.log"; a name without a file name gives "log.n.log".
std::filesystem::path rotated_log_name(const std::filesystem::path& path, std::uint32_t n);

// Limits of the Manager's log files.
inline constexpr std::uint64_t manager_log_limit = 10 * 1024 * 1024;
inline constexpr std::uint32_t manager_log_keep = 5;
inline constexpr std::uint64_t runtime_log_limit = 10 * 1024 * 1024;
inline constexpr std::uint32_t runtime_log_keep = 5;
inline constexpr std::uint64_t audit_log_limit = 20 * 1024 * 1024;
inline constexpr std::uint32_t audit_log_keep = 10;

}  // namespace kd::manager
