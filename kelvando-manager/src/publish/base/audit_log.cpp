// Appending to the publish audit log.
#include "publish/base/audit_log.hpp"

#include "kd/time_text.hpp"

#include <mutex>

namespace kd::manager {

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AuditLog::append(nlohmann::json value) {
  if (value.is_object()) value["time"] = rfc3339_millis(std::chrono::system_clock::now());
  // Text and line feed in one write: one system call a line, and a line is never split by another writer.
  std::string line = compact_json(value);
  line.push_back('\n');
  write_line(line);
}

void AuditLog::append(const AuditFields& fields) {
  write_line(fields.line_with_time(rfc3339_millis(std::chrono::system_clock::now())));
}

void AuditLog::write_line(const std::string& line) {
  {
    // A line written while another one is: one system call each, with no wait for the other's.
    std::shared_lock shared(mutex_);
    if (!file_) return;
    if (!file_->at_limit()) {
      (void)file_->append_shared(line);
      return;
    }
  }
  std::unique_lock alone(mutex_);
  if (!file_) return;
  (void)file_->write_bytes(line);  // rotates first unless a writer before this one has
}

void AuditLog::attach(RotatingFile file) {
  std::unique_lock alone(mutex_);
  file_.emplace(std::move(file));
}

bool AuditLog::present() const {
  std::shared_lock shared(mutex_);
  return file_.has_value();
}

}  // namespace kd::manager
