// A content being written into a staging's objects folder: a new `<16 hex>.part` that is deleted unless it
// is renamed to its sha256 once complete and synced.
#pragma once

#include "kd/directory.hpp"
#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "kd/unique_fd.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

class PartFile {
 public:
  // Creates a new part file (never over an existing one) in the open objects folder; the name's 16 hex
  // digits come from the system random source.
  static Result<PartFile, IoError> create(const Directory& objects);
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile();

  int fd() const { return file_.get(); }
  Result<void, IoError> write(std::string_view bytes);
  // Flushes the file to disk and closes it.
  Result<void, IoError> sync_and_close();
  // Renames the closed file to `sha256`. A failed rename still counts when a regular file of that name now
  // exists (another upload of the same content got there first).
  Result<void, IoError> store_as(const std::string& sha256);

 private:
  PartFile(int objects_fd, std::string name, UniqueFd file) : objects_fd_(objects_fd), name_(std::move(name)), file_(std::move(file)) {}
  int objects_fd_;
  std::string name_;
  UniqueFd file_;
  bool stored_ = false;
};

}  // namespace kd::manager
