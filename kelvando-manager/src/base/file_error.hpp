// FileError: the error of reading or writing one of the Manager's stored files.
#pragma once

#include "kd/io_error.hpp"

#include <string>

namespace kd::manager {

class FileError {
 public:
  enum class Variant { read, invalid, write };

  FileError() = default;
  static FileError read(std::string path, IoError error);
  static FileError invalid(std::string path, std::string error);
  static FileError write(std::string path, IoError error);
  // A write failure that is not an I/O error (a text the JSON writer refused).
  static FileError write(std::string path, std::string error);

  Variant variant() const { return variant_; }
  const std::string& path() const { return path_; }
  // "Cannot read {path}: {error}", "{path} is invalid: {error}", "Cannot write {path}: {error}"
  std::string to_message() const;

 private:
  Variant variant_ = Variant::read;
  std::string path_;
  std::string error_;
};

}  // namespace kd::manager
