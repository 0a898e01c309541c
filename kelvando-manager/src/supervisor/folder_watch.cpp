// The folder-watch task: the scan on the blocking pool and what each look changes in the statuses and
// version records.
#include "supervisor/folder_watch.hpp"

#include "kd/log.hpp"
#include "versions/record_writers.hpp"
#include "supervisor/supervisor.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <set>

namespace kd::manager {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// Finds builds and missing folders of registered projects by repeated looks and carries the
// changes into their statuses. FolderWatch::look takes a list of projects, has
// scan_project_folders read the disk on the blocking pool, then applies the findings through the
// Supervisor. The stamps kept from earlier looks decide which builds are read again, and the
// missing counts delay a report. Findings are dropped as a whole if the Supervisor's apply set
// changed during the scan.
constexpr std::string_view project_missing_text = "Project folder does not exist";

// Any lstat failure gives no stamp, so an unreadable file looks the same here as an absent one.
std::optional<WatchStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
  return WatchStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Without a project file on either side the build.json stamps are not compared, so a folder that
// stays without one is not reported again on each look.
bool unchanged(const ProjectStamps& before, const ProjectStamps& now) {
  if (!before.project_file && !now.project_file) return true;
  if (!before.project_file || !now.project_file || *before.project_file != *now.project_file) return false;
  return before.build_json == now.build_json;
}

}  // namespace

WatchLook scan_project_folders(const std::vector<WatchedProject>& projects,
                                const std::map<std::string, ProjectStamps>& stamps) {
  WatchLook scan;
  for (const auto& p : projects) {
    const fs::path file = p.folder / (folder_project_name(p.folder) + ".kdp");
    struct stat st {};
    // Only "no such entry" and "a parent is not a folder" count as missing. Another error, such as
    // denied access, counts as present and so resets the missing count.
    const bool missing = ::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    scan.missing.push_back(MissingLook{p.key, missing});
  }
  for (const auto& p : projects) {
    const std::string name = folder_project_name(p.folder);
    ProjectStamps now;
    // The stamps are taken before the build is read. A file that changes during the read then
    // differs from the cached stamp, and the next look reads it again.
    now.project_file = stamp_of(p.folder / (name + ".kdp"));
    now.build_json = stamp_of(p.folder / "pages" / "build.json");
    auto cached = stamps.find(p.key);
    // A project new to the cache goes on even when it has no files, so that its status is set
    // once.
    if (cached != stamps.end() && unchanged(cached->second, now)) continue;
    BuildLook look{p.key, p.state_dir, now, std::nullopt};
    if (now.project_file) look.build = read_folder_build(p.folder, name);
    scan.builds.push_back(std::move(look));
  }
  return scan;
}

awaitable<void> FolderWatch::look() {
  ProjectKeySet& applying = supervisor_.apply_set();
  // The counter is read before the set is copied. In the other order, an apply that began between
  // the two would be neither skipped nor noticed by the comparison after the scan.
  const std::uint64_t counter = applying.changes();
  const std::set<std::string> skipped = applying.copy();

  std::vector<WatchedProject> projects;
  supervisor_.for_each_entry([&](const std::string& key, const ProjectEntry& entry) {
    if (skipped.count(key) != 0) return;
    projects.push_back(WatchedProject{key, fs::path(entry.registered.folder), supervisor_.state_dir(key)});
  });

  // The scan gets its own copy of the cache; it lives here while the scan runs.
  const std::map<std::string, ProjectStamps> stamps = stamps_;
  // The lambda refers to locals of this coroutine, which stay in its frame until the job has
  // ended.
  auto scanned = co_await run_blocking(pool_, [this, &projects, &stamps] {
    WatchLook found = scan_project_folders(projects, stamps);
    if (after_scan_) after_scan_();
    return found;
  });
  // A failed job becomes an empty look: no status changes, and the clean-up below still runs.
  const WatchLook scan = scanned ? std::move(*scanned) : WatchLook{};

  // An apply began or ended meanwhile: the same changes are found on the next look, the cache untouched.
  if (applying.changes() == counter) {
    for (const auto& look : scan.builds) apply_build(look);
    for (const auto& look : scan.missing) apply_missing(look);
  }

  // Also removes what the apply methods have just stored for a project that was unregistered
  // during the scan.
  std::erase_if(stamps_, [&](const auto& item) { return !supervisor_.has_project(item.first); });
  std::erase_if(missing_counts_, [&](const auto& item) { return !supervisor_.has_project(item.first); });
}

void FolderWatch::apply_build(const BuildLook& look) {
  // The record is written before the reload, because the reload builds the published block from
  // the state folder.
  if (look.build && look.build->current) {
    record_folder_version(look.state_dir, look.build->kdp_sha256, look.build->built_at);
    supervisor_.reload_folder_version(look.key);
  }
  stamps_[look.key] = look.stamps;

  auto copy = supervisor_.with_entry(look.key, [&](ProjectEntry& entry) {
    // Set before compute_update_state, which takes the flag as an argument.
    entry.folder_build_complete = look.build && look.build->current;
    if (look.build)
      entry.status.folder_version = LastGoodInfo{look.build->kdp_sha256, look.build->built_at, std::nullopt};
    else
      entry.status.folder_version.reset();
    // The earlier state limits the log line to the change into available; a further build found
    // while still available is not logged again.
    const UpdateState before = entry.status.update;
    entry.status.update = compute_update_state(entry.status, entry.folder_build_complete);
    if (entry.status.update == UpdateState::available && before != UpdateState::available)
      kd::log::info(supervisor_target, "New version found in the project folder",
                    {kd::log::display("project", entry.status.name)});
    return entry.status;
  });
  if (copy) supervisor_.broadcast(std::move(*copy));
}

void FolderWatch::apply_missing(const MissingLook& look) {
  // A key seen for the first time starts at 0.
  std::uint8_t& count = missing_counts_[look.key];
  if (look.missing) {
    // The count stops at 255, since one more step would wrap it to 0, below the reporting
    // threshold.
    if (count < 255) ++count;
  } else {
    count = 0;
  }
  // The first miss gives 1 and ends here, the second gives 2 and is reported. A present file sets
  // 0 and goes on at once, so a return needs no second look.
  if (look.missing && count < missing_looks_reported) return;
  // The flag is compared first so that update_status runs only for a real change; a project that
  // is gone counts as unchanged.
  auto changed =
      supervisor_.with_entry(look.key, [&](const ProjectEntry& e) { return e.status.folder_missing != look.missing; });
  if (!changed.value_or(false)) return;
  supervisor_.update_status(look.key, [&](ProjectEntry& entry) {
    entry.status.folder_missing = look.missing;
    if (look.missing) {
      kd::log::warn(supervisor_target, "The project folder or its project file cannot be found",
                    {kd::log::display("project", entry.status.name)});
      return;
    }
    kd::log::info(supervisor_target, "The project folder is back", {kd::log::display("project", entry.status.name)});
    // Only the error with exactly this text gives way to stopped; an error with another cause
    // stays.
    if (entry.status.state == RunState::error && entry.status.message == project_missing_text) {
      entry.status.state = RunState::stopped;
      entry.status.message.reset();
    }
  });
}

awaitable<void> watch_project_folders(Supervisor& supervisor, WatchReceiver shutdown, asio::thread_pool& pool) {
  FolderWatch watch(supervisor, pool);
  for (;;) {
    // Tested before each look, the first included, so a signal given earlier starts no scan.
    if (shutdown.has_changed() || shutdown.sender_gone() || shutdown.value()) co_return;
    co_await watch.look();
    asio::steady_timer timer(co_await asio::this_coro::executor, folder_watch_interval);
    // The wait that ends first cancels the other. Index 1 is the shut-down side, and it ends the
    // task without reading the value.
    auto which = co_await (timer.async_wait(as_tuple_awaitable) || shutdown.changed());
    if (which.index() == 1) co_return;
  }
}

}  // namespace kd::manager
