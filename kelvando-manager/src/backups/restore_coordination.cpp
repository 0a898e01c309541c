// Restore leases taken and ended, and the report of a finished restore.
#include "backups/restore_coordination.hpp"

#include "backups/backup_parts.hpp"
#include "backups/backup_state.hpp"
#include "kd/atomic_file.hpp"
#include "kd/backup/backup_error.hpp"
#include "kd/backup/database_connector.hpp"
#include "kd/io_error.hpp"
#include "kd/io_kind_text.hpp"
#include "kd/json_write.hpp"
#include "kd/log.hpp"
#include "kd/project/folder_open.hpp"
#include "kd/text.hpp"
#include "kd/unicode.hpp"
#include "supervisor/project_lookup.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

namespace kd::manager {

namespace {

namespace fs = std::filesystem;

// Guards a restore from its lease to its report. begin_restore refuses an active project and hands
// out a token, end_restore gives the lease back against that token, and report_restore writes the
// restore marker and the journal entry while the lease allows it. When the restored parts carry
// audit chains and an integrity state file exists, the report first needs proof of the restore: a
// safety copy with the same time stamp, as a folder or as a database. Only then is the state file
// moved aside.
constexpr std::string_view lock_not_taken = "The command was cancelled";
constexpr std::string_view invalid_restore_time = "Invalid restore time";
constexpr std::string_view no_safety_copy =
    "No safety copy of a restore at this time was found; the integrity state was not reset";
constexpr std::size_t previous_values_kept = 2000;
constexpr std::size_t restore_time_digits = 14;
// How many seconds a reported restore time may lie ahead of this machine's clock.
constexpr std::int64_t restore_time_ahead_s = 60;
constexpr std::string_view safety_copy_database = "postgres";
constexpr char safety_copy_letter = 'r';
constexpr std::string_view safety_copy_query = "SELECT 1 FROM pg_database WHERE datname = $1";

// One of the three parts is enough. A restore of other parts leaves the integrity state file alone
// and needs no safety copy.
bool carries_audit_chains(const std::vector<std::string>& parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [](const std::string& p) { return p == "userlog" || p == "alarms" || p == "annotations"; });
}

// "%Y%m%d%H%M%S" in UTC; none for a text that names no real time (month 13, a 31st of April).
std::optional<std::int64_t> parse_restore_time(std::string_view ts) {
  // Does not test the characters: the caller must have made sure that the text is 14 digits.
  auto n = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (char c : ts.substr(at, len)) v = v * 10 + (c - '0');
    return v;
  };
  std::tm t{};
  // A tm counts years from 1900 and months from 0, so "20240305142530" gives year 124, month 2 and
  // day 5.
  t.tm_year = n(0, 4) - 1900;
  t.tm_mon = n(4, 2) - 1;
  t.tm_mday = n(6, 2);
  t.tm_hour = n(8, 2);
  t.tm_min = n(10, 2);
  t.tm_sec = n(12, 2);
  // Month "00" gives -1 and passes here; the comparison after timegm catches it. Second 60 is let
  // through as a leap second.
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60) return std::nullopt;
  const std::tm asked = t;
  // timegm normalises the fields in place: a 31st of April comes back as the 1st of May. Comparing
  // with the copy made before shows that the date was not real.
  const std::time_t at = ::timegm(&t);
  if (t.tm_mday != asked.tm_mday || t.tm_mon != asked.tm_mon) return std::nullopt;
  return static_cast<std::int64_t>(at);
}

std::string kind_of(const std::error_code& ec) { return std::string(io_kind_text(ec.value())); }

// The folder copy beside the project folder, a real folder and not a link.
bool folder_copy_exists(const fs::path& project_folder, std::string_view ts) {
  fs::path folder = project_folder;
  while (folder.has_parent_path() && folder.filename().empty()) folder = folder.parent_path();  // a trailing "/"
  // The copy is a sibling: for "/srv/plant" it is looked for in "/srv", under the name "plant",
  // the infix and the time stamp.
  const fs::path copy = folder.parent_path() / (folder.filename().string() + std::string(before_restore_infix) + std::string(ts));
  struct stat st {};
  return ::lstat(copy.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A copy of the project's system or data database made at `ts`, asked of the project's server; every
// failure on the way is "no copy".
awaitable<bool> database_copy_exists(const std::string& project_folder, std::string ts) {
  auto project = project::open_project_folder(project_folder);
  if (!project) co_return false;
  auto names = backup::backup_database_name(project->project.meta.project_uuid);
  if (!names) co_return false;
  auto connector = backup::administrator_connector();
  if (!connector) co_return false;
  backup::DbTarget target;
  target.host = project->project.settings.runtimeDatabaseHost;
  target.port = project->project.settings.runtimeDatabasePort;
  target.timeout = backup::backup_connect_timeout;
  std::string postgres(safety_copy_database);
  auto session = co_await connector->connect(std::move(target), std::move(postgres));
  if (!session) co_return false;
  // A copy of either database is proof enough; the second is asked about only when the first has
  // none.
  const std::vector<std::string> databases{names->system, names->data};
  for (const std::string& database : databases) {
    auto copy = backup::restore_copy_database_name(database, safety_copy_letter, ts);
    if (!copy) co_return false;
    std::string sql(safety_copy_query);
    std::vector<std::string> params;
    params.push_back(std::move(*copy));
    auto rows = co_await (*session)->query(std::move(sql), std::move(params));
    // A failed query ends the search, even when the other database has not been asked about yet.
    if (!rows) co_return false;
    if (!rows->empty()) co_return true;
  }
  co_return false;
}

}  // namespace

awaitable<Result<LeaseToken, ControlError>> begin_restore(std::shared_ptr<Supervisor> supervisor_ptr, std::string project,
                                                          std::uint64_t connection_id) {
  Supervisor& supervisor = *supervisor_ptr;
  // Held until the function returns, so that no other holder of this lock can change the project
  // between the state check and the start of the lease.
  auto lock = co_await supervisor.command_lock().lock();
  if (!lock) co_return control_error(ErrorCode::internal, std::string(lock_not_taken));
  KD_CO_TRY(auto uuid, find_project_by_name(supervisor, project));
  KD_CO_TRY(auto status, supervisor.project_status(uuid));
  if (is_active(status.state)) co_return control_error(ErrorCode::busy, "Stop the project before restoring it");
  KD_CO_TRY(LeaseToken token, new_lease_token());
  // Kept in the lease in whole seconds, the precision of a restore's time stamp, so a copy made in
  // the very second of the start does not count as older.
  const auto started_s = static_cast<std::int64_t>(std::time(nullptr));
  // The running backups are passed along so that a project being backed up is refused;
  // begin_backup_run makes the opposite check.
  KD_CO_CHECK(supervisor.restore_leases().begin(uuid, RestoreLease{token, started_s, connection_id, false},
                                                supervisor.running_backups()));
  kd::log::info(backups_target, "Restore started", {kd::log::display("project", uuid)});
  co_return token;
}

Result<void, ControlError> end_restore(Supervisor& supervisor, std::string_view project, const LeaseToken& token) {
  KD_TRY(auto uuid, find_project_by_name(supervisor, project));
  return supervisor.restore_leases().end(uuid, token);
}

awaitable<Result<void, ControlError>> report_restore(std::shared_ptr<Supervisor> supervisor_ptr, std::string project,
                                                     control::RestoredInfo info, std::string user) {
  Supervisor& supervisor = *supervisor_ptr;
  KD_CO_TRY(auto uuid, find_project_by_name(supervisor, project));
  const std::string_view ts = info.ts;
  // Must come before any use of the stamp: it becomes part of file and database names, and
  // parse_restore_time counts on exactly 14 digits.
  if (ts.size() != restore_time_digits || !std::all_of(ts.begin(), ts.end(), [](char c) { return c >= '0' && c <= '9'; }))
    co_return control_error(ErrorCode::invalid, std::string(invalid_restore_time));
  // The start of the lease is the lower bound for the restore time below; without a lease that can
  // be reported on, the report ends here.
  KD_CO_TRY(std::int64_t lease_start, supervisor.restore_leases().reportable_start(uuid, info.token));
  const RecordedValues values = recorded_values(info);

  const ProjectStateDir state_dir = supervisor.state_dir(uuid);
  const fs::path& state_folder = state_dir.path();
  std::error_code ec;
  fs::create_directories(state_folder, ec);
  if (ec) co_return control_error(ErrorCode::internal, fmt::format("Cannot use the project state folder ({})", kind_of(ec)));

  const fs::path state_file = state_dir.integrity_state();
  std::optional<std::string> previous_values;
  struct stat st {};
  // With no state file there is nothing to reset, so neither the time nor a safety copy is
  // checked.
  if (carries_audit_chains(values.parts) && ::lstat(state_file.c_str(), &st) == 0) {
    auto at = parse_restore_time(ts);
    if (!at) co_return control_error(ErrorCode::invalid, std::string(invalid_restore_time));
    const auto now_s = static_cast<std::int64_t>(std::time(nullptr));
    // With a lease begun at second 1000 and a clock at 1300, times from 1000 to 1360 are accepted.
    // This keeps the copy of an earlier restore from serving as proof for this one.
    if (*at < lease_start || *at > now_s + restore_time_ahead_s)
      co_return control_error(ErrorCode::invalid, "The restore time does not belong to this restore");
    // Copies the folder out, so that the entry is not in use while the database server is awaited.
    auto folder = supervisor.with_entry(uuid, [](const ProjectEntry& e) { return e.registered.folder; });
    if (!folder) co_return control_error(ErrorCode::not_found, "No such project");
    // The folder copy costs one file-system call, so the database server is asked only when there
    // is none.
    bool copied = folder_copy_exists(*folder, ts);
    if (!copied) {
      std::string stamp(ts);
      copied = co_await database_copy_exists(*folder, std::move(stamp));
    }
    if (!copied) co_return control_error(ErrorCode::invalid, std::string(no_safety_copy));

    const fs::path aside = state_file.string() + std::string(before_restore_infix) + std::string(ts);
    // A rename would replace a file of that name, so one already set aside for the same time is
    // kept and nothing is moved.
    if (::lstat(aside.c_str(), &st) != 0) {
      auto text = read_whole_file(state_file);
      // Read before the move, while the file still has its old name. A file that cannot be read
      // gives an empty text and is moved all the same.
      std::string previous = sanitize_text(text ? *text : std::string(), previous_values_kept);
      if (::rename(state_file.c_str(), aside.c_str()) == 0) {
        // Set only after a successful move, so the journal speaks of a reset only when there was
        // one.
        previous_values = std::move(previous);
      } else {
        // A failed move does not stop the report: the marker and the journal entry are still
        // written.
        kd::log::warn(backups_target, fmt::format("Cannot move the integrity state file aside ({})",
                                                  io_kind_text(IoError::last())));
      }
    }
  }

  // A failure to build or write the marker returns before the journal entry, and the lease is not
  // marked as reported.
  auto text = restore_marker_text(values, user, std::chrono::system_clock::now());
  if (!text) co_return control_error(ErrorCode::internal, fmt::format("Cannot write the restore marker ({})", text.error().text()));
  if (auto written = write_file_atomically(state_dir.restore_marker(), *text); !written)
    co_return control_error(ErrorCode::internal,
                            fmt::format("Cannot write the restore marker ({})", io_kind_text(written.error())));

  auto status = supervisor.project_status(uuid);
  const std::string name = status ? status->name : uuid;
  const std::string report = fmt::format("Project \"{}\" was restored from the backup \"{}\" (created {}; parts: {}) by {}",
                                         name, values.file, values.created_at, fmt::join(values.parts, ", "), user);
  kd::log::info(backups_target, "Project restored from a backup",
                {kd::log::display("project", name), kd::log::display("file", values.file), kd::log::display("user", user)});
  // Tests whether the file was moved, not whether it had text: an empty previous value is still
  // journaled as a reset.
  if (previous_values) {
    write_backup_event(true, fmt::format("{}. The tamper-detection high-water mark was reset; previous values: {}", report,
                                         *previous_values));
  } else {
    write_backup_event(false, report);
  }
  // Comes last, after every step that can fail, so that only a completed report counts.
  supervisor.restore_leases().mark_reported(uuid);
  co_return Result<void, ControlError>{};
}

}  // namespace kd::manager
