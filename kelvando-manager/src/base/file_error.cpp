// Texts of FileError.
#include "base/file_error.hpp"

#include <fmt/format.h>

namespace kd::manager {

// Builds the three kinds of file error and their messages. Each factory stores the path and the
// cause as finished text, so an error code that matters has to be examined before the FileError is
// made, as read_projects_file does for ENOENT.
FileError FileError::read(std::string path, IoError error) {
  FileError e;
  e.variant_ = Variant::read;
  e.path_ = std::move(path);
  e.error_ = error.text();
  return e;
}

FileError FileError::invalid(std::string path, std::string error) {
  FileError e;
  e.variant_ = Variant::invalid;
  e.path_ = std::move(path);
  e.error_ = std::move(error);
  return e;
}

FileError FileError::write(std::string path, IoError error) { return write(std::move(path), error.text()); }

FileError FileError::write(std::string path, std::string error) {
  FileError e;
  e.variant_ = Variant::write;
  e.path_ = std::move(path);
  e.error_ = std::move(error);
  return e;
}

std::string FileError::to_message() const {
  switch (variant_) {
    case Variant::read: return fmt::format("Cannot read {}: {}", path_, error_);
    case Variant::invalid: return fmt::format("{} is invalid: {}", path_, error_);
    case Variant::write: return fmt::format("Cannot write {}: {}", path_, error_);
  }
  // No default case above, so compilers can warn when a new Variant has no message.
  return error_;
}

}  // namespace kd::manager
