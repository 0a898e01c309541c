// Events to journald, and event sources registered as marker files.
#include "kd/win/event_log.hpp"

#include "kd/atomic_file.hpp"
#include "kd/win/security.hpp"
#include "path_setting.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kd::win {
namespace {

// Sends events to the systemd journal and keeps one marker file per event source in a configurable
// folder. Reporting does not look at the markers, so a source need not be registered before it is
// used. Registering rewrites only its own two values in a marker, and unregistering deletes the
// file.
constexpr int priority_warning = 4;
constexpr int priority_information = 6;
constexpr std::string_view message_file_key = "EventMessageFile";
constexpr std::string_view types_supported_key = "TypesSupported";
constexpr int types_supported = 7;  // error, warning and information
constexpr const char* journal_socket = "/run/systemd/journal/socket";

detail::PathSetting folder_setting{default_event_source_folder};

// The name becomes a file name directly in the marker folder, so separators and the dot names are
// refused; "a/b" or ".." would lead elsewhere.
Result<void, IoError> check_source_name(std::string_view source) {
  KD_CHECK(check_no_nul(source));
  if (source.empty() || source == "." || source == ".." || source.find('\\') != std::string_view::npos ||
      source.find('/') != std::string_view::npos)
    return IoError::of_kind(IoKind::invalid_input, "invalid event source name");
  return {};
}

}  // namespace

std::filesystem::path event_source_folder() { return folder_setting.get(); }

void set_event_source_folder(std::filesystem::path folder) { folder_setting.set(std::move(folder)); }

Result<void, IoError> report_event_log(std::string_view source, bool warning, std::uint32_t event_id,
                                       std::string_view text) {
  KD_CHECK(check_no_nul(source));
  KD_CHECK(check_no_nul(text));
  // sd_journal_send drops events silently when journald is not there; that must be an error here.
  struct stat st;
  if (stat(journal_socket, &st) != 0 || !S_ISSOCK(st.st_mode))
    return IoError::of_kind(IoKind::other, fmt::format("the system journal is not running (no {})", journal_socket));
  // The views need not end in NUL, which the %s formats require.
  std::string source_text(source), message(text);
  int rc = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", warning ? priority_warning : priority_information,
                           "SYSLOG_IDENTIFIER=%s", source_text.c_str(), "EVENT_ID=%u", static_cast<unsigned>(event_id),
                           nullptr);
  // The journal call returns a negative errno value instead of setting errno.
  if (rc < 0) return IoError::from_errno(-rc);
  return {};
}

Result<void, IoError> register_event_source(std::string_view source, const std::filesystem::path& message_file) {
  KD_CHECK(check_source_name(source));
  KD_CHECK(check_no_nul(message_file.native()));
  // The marker is line based, so a newline in the path would start a line of its own.
  if (message_file.native().find('\n') != std::string::npos)
    return IoError::of_kind(IoKind::invalid_input, "invalid message file path");
  auto folder = event_source_folder();
  // Creates only the last level; the parent must exist. A folder that is already there is fine.
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return IoError::last();
  auto marker = folder / std::string(source);
  // Lines other than the two values stay as they are.
  std::string kept;
  if (auto old = read_whole_file(marker)) {
    std::size_t start = 0;
    // Walks the old marker line by line. For "A=1", a newline and "B=2", start goes 0, 4, 8 and
    // the loop ends, as the size is 7.
    while (start < old->size()) {
      auto end = old->find('\n', start);
      // The last line may lack its newline.
      if (end == std::string::npos) end = old->size();
      std::string_view line(old->data() + start, end - start);
      // Old copies of the two values are dropped, as new ones are written below; empty lines go
      // too.
      if (!line.empty() && !line.starts_with(fmt::format("{}=", message_file_key)) &&
          !line.starts_with(fmt::format("{}=", types_supported_key)))
        kept += fmt::format("{}\n", line);
      start = end + 1;
    }
  }
  // The two values come first and the kept lines follow in their old order, so registering again
  // with the same path gives the same content.
  auto content = fmt::format("{}={}\n{}={}\n{}", message_file_key, message_file.string(), types_supported_key,
                             types_supported, kept);
  return write_file_atomically(marker, content, 0644);
}

// True means a marker was deleted, false that there was none; a missing marker is not an error.
Result<bool, IoError> unregister_event_source(std::string_view source) {
  KD_CHECK(check_source_name(source));
  auto marker = event_source_folder() / std::string(source);
  if (unlink(marker.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return IoError::last();
  }
  return true;
}

}  // namespace kd::win
