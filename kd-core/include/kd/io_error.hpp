// I/O errors: an operating-system error number or an error of a kind with a fixed text.
#pragma once

#include <string>
#include <string_view>

namespace kd {

enum class IoKind {
  os,                 // an errno value; the text is the system's message and "(os error N)"
  not_found,          // a fixed text of kind "not found"
  invalid_input,
  invalid_data,
  permission_denied,
  other,
};

class IoError {
 public:
  IoError() = default;
  // The error of the last failed system call (errno).
  static IoError last();
  static IoError from_errno(int code);
  static IoError of_kind(IoKind kind, std::string text);

  IoKind kind() const { return kind_; }
  // The errno value for an operating-system error, 0 for an error of a kind.
  int os_code() const { return code_; }
  // "not found" is ENOENT and ENOTDIR (file or path not found) or the kind not_found.
  bool is_not_found() const;
  bool is_permission_denied() const;
  // "No such file or directory (os error 2)", or the fixed text of a kind.
  std::string text() const;

 private:
  IoKind kind_ = IoKind::other;
  int code_ = 0;
  std::string text_;
};

// The system's message for an errno value, without the "(os error N)" suffix.
std::string system_message(int code);

}  // namespace kd
