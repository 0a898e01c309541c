// I/O error texts in the "(os error N)" form.
#include "kd/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kd {

IoError IoError::last() { return from_errno(errno); }

IoError IoError::from_errno(int code) {
  IoError e;
  e.kind_ = IoKind::os;
  e.code_ = code;
  return e;
}

IoError IoError::of_kind(IoKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

bool IoError::is_not_found() const {
  if (kind_ == IoKind::not_found) return true;
  return kind_ == IoKind::os && (code_ == ENOENT || code_ == ENOTDIR);
}

bool IoError::is_permission_denied() const {
  if (kind_ == IoKind::permission_denied) return true;
  return kind_ == IoKind::os && (code_ == EACCES || code_ == EPERM);
}

std::string IoError::text() const {
  if (kind_ != IoKind::os) return text_;
  return fmt::format("{} (os error {})", system_message(code_), code_);
}

std::string system_message(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not be in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return msg;
}

}  // namespace kd
