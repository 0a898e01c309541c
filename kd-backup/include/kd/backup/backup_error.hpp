// The error of the backup library, whose text is what a backup result, the log and the journal show, and the
// password and database-name rules that every backup and restore applies.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kd::backup {

enum class BackupErrorKind : std::uint8_t {
  Format,
  PasswordRequired,
  WrongPassword,
  Io,
  Database,
  Project,
  Invalid,
  Cancelled,
};

class BackupError {
 public:
  static BackupError of(BackupErrorKind kind, std::string message);
  static BackupError format(std::string message) { return of(BackupErrorKind::Format, std::move(message)); }
  static BackupError io(std::string message) { return of(BackupErrorKind::Io, std::move(message)); }
  static BackupError database(std::string message) { return of(BackupErrorKind::Database, std::move(message)); }
  static BackupError project(std::string message) { return of(BackupErrorKind::Project, std::move(message)); }
  static BackupError invalid(std::string message) { return of(BackupErrorKind::Invalid, std::move(message)); }
  static BackupError cancelled() { return of(BackupErrorKind::Cancelled, {}); }
  static BackupError password_required() { return of(BackupErrorKind::PasswordRequired, {}); }
  static BackupError wrong_password() { return of(BackupErrorKind::WrongPassword, {}); }

  BackupErrorKind kind() const { return kind_; }
  // The user-facing text: the message, or the fixed text of a variant without one.
  std::string text() const;

 private:
  BackupErrorKind kind_ = BackupErrorKind::Format;
  std::string message_;
};

// "Cannot read or write the backup file ({})".
BackupError backup_io_error(const IoError& error);

inline constexpr std::size_t min_backup_password_characters = 8;
inline constexpr std::size_t max_backup_password_characters = 1024;

// 8 to 1024 characters (Unicode scalar values, not bytes), else Invalid
// "The backup password must be 8 to 1024 characters long".
Result<void, BackupError> check_backup_password_length(std::string_view password);

// The names of a project's two databases: the system database is the project id, the data database the id
// followed by "_data".
struct BackupDatabaseNames {
  std::string system;
  std::string data;
};
Result<BackupDatabaseNames, BackupError> backup_database_name(std::string_view project_id);

// "<name>_<letter><suffix>", refused when it reaches 64 bytes.
Result<std::string, BackupError> restore_copy_database_name(std::string_view database_name, char letter,
                                                            std::string_view suffix);

}  // namespace kd::backup
