// The backup job: one backup of a project from its schedule to a finished archive in the schedule's folder,
// written on a thread of its own, then the retention of the folder.
#pragma once

#include "base/schedule_record.hpp"
#include "kd/async.hpp"
#include "kd/result.hpp"
#include "supervisor/supervisor.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

inline constexpr std::string_view backup_thread_name = "kd-backup";
inline constexpr std::string_view no_backup_schedule_text = "the project has no backup schedule";

// A registered project's schedule, copied with its folder and its name as its status shows it.
struct FoundSchedule {
  StoredSchedule schedule;
  std::string project_folder;
  std::string name;
};

// None when the project is not registered or has no schedule; the project map is locked only to copy.
std::optional<FoundSchedule> find_backup_schedule(Supervisor& supervisor, std::string_view uuid);

struct BackupJobOutcome {
  std::filesystem::path file;  // the backup folder joined with the archive's name
  std::uint64_t bytes = 0;
  std::vector<std::string> warnings;  // of the retention, in the order they arose
};

// The job: the schedule, its folder opened as itself (never a link) and checked against its final path, the
// project's unfinished archives that runs cut short left there deleted, the stored password, the parts, the
// archive named from the local time, the backup on a "kd-backup" thread (never joined) with the stopping
// flag as its cancel flag, and the retention after a success. A failure is the text that the run records.
awaitable<Result<BackupJobOutcome, ErrorText>> run_backup_job(Supervisor& supervisor, std::string uuid);

}  // namespace kd::manager
