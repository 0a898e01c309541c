// Texts of the backup error, the password length rule and the project database names.
#include "kd/backup/backup_error.hpp"

#include "kd/db/project_names.hpp"

#include <fmt/format.h>

namespace kd::backup {

namespace {
// PostgreSQL keeps at most 63 bytes of a name.
constexpr std::size_t max_database_name_bytes = 63;
}  // namespace

// Builds the errors the backup reports and checks two kinds of input before they are used: the
// password's length and the database names derived from a project. Failures come back as
// BackupError values, whose text is what gets displayed.
BackupError BackupError::of(BackupErrorKind kind, std::string message) {
  BackupError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

std::string BackupError::text() const {
  // These three kinds have fixed texts and ignore message_; the others show the message they were
  // made with.
  switch (kind_) {
    case BackupErrorKind::PasswordRequired: return "This backup file is protected with a password";
    case BackupErrorKind::WrongPassword: return "The password is wrong, or the backup file was changed";
    case BackupErrorKind::Cancelled: return "The operation was cancelled";
    default: return message_;
  }
}

BackupError backup_io_error(const IoError& error) {
  return BackupError::io(fmt::format("Cannot read or write the backup file ({})", error.text()));
}

Result<void, BackupError> check_backup_password_length(std::string_view password) {
  std::size_t characters = 0;
  for (unsigned char c : password) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é", stored as C3
    // A9, is one character. The encoding itself is not validated here.
    if ((c & 0xC0) != 0x80) ++characters;  // every byte that starts a sequence
  }
  if (characters < min_backup_password_characters || characters > max_backup_password_characters) {
    return BackupError::invalid(fmt::format("The backup password must be {} to {} characters long",
                                            min_backup_password_characters, max_backup_password_characters));
  }
  return {};
}

Result<BackupDatabaseNames, BackupError> backup_database_name(std::string_view project_id) {
  auto data = db::make_data_database_name(project_id);
  if (!data) return BackupError::database(data.error().text());
  // The first name is the project id unchanged; only the second is derived and can fail.
  return BackupDatabaseNames{std::string(project_id), std::move(*data)};
}

Result<std::string, BackupError> restore_copy_database_name(std::string_view database_name, char letter,
                                                            std::string_view suffix) {
  std::string name = fmt::format("{}_{}{}", database_name, letter, suffix);
  // PostgreSQL would cut a longer name short, and the copy would get another name than the one
  // asked for. A 36-byte database name leaves 63 - 36 - 2 = 25 bytes for the suffix, after the
  // underscore and the letter.
  if (name.size() > max_database_name_bytes) {
    return BackupError::invalid(fmt::format("The database name \"{}\" is too long for a restore copy", database_name));
  }
  return name;
}

}  // namespace kd::backup
