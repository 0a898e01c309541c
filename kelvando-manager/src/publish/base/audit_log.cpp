// Appending to the publish audit log.
#include "publish/base/audit_log.hpp"

#include "kd/time_text.hpp"

namespace kd::manager {

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AuditLog::append(nlohmann::json value) {
  if (value.is_object()) value["time"] = rfc3339_millis(std::chrono::system_clock::now());
  // Text and line feed in one write: one system call a line, and a line is never split by another writer.
  std::string line = compact_json(value);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  if (!file_) return;
  (void)file_->write_bytes(line);
}

void AuditLog::attach(RotatingFile file) {
  std::lock_guard lock(mutex_);
  file_.emplace(std::move(file));
}

bool AuditLog::present() const {
  std::lock_guard lock(mutex_);
  return file_.has_value();
}

}  // namespace kd::manager
