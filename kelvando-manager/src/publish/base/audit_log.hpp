// The publish audit log: one JSON object per line in logs/publish-audit.log, stamped with the time of
// writing and rotated by size. Writing it never fails anything.
#pragma once

#include "log/rotating_file.hpp"
#include "publish/base/audit_fields.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <shared_mutex>
#include <optional>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view audit_log_file_name = "publish-audit.log";

class AuditLog {
 public:
  // Absent until a file is attached: every line is dropped.
  void attach(RotatingFile file);

  // Sets `time` of an object (replacing the caller's), writes it compact with a line feed. Lines are
  // never mixed; a failed write or rotation loses the line without a report.
  void append(nlohmann::json value);
  // The same for a request's fields, written as they stand.
  void append(const AuditFields& fields);

  bool present() const;

 private:
  // Held shared by the writers of lines (each line one write at the file's end, so they need not take
  // turns), alone by a rotation and by the attach.
  mutable std::shared_mutex mutex_;
  void write_line(const std::string& line);
  std::optional<RotatingFile> file_;
};

// Compact JSON text; invalid UTF-8 in strings is written as U+FFFD.
std::string compact_json(const nlohmann::json& value);

}  // namespace kd::manager
