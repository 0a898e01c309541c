// Finding and deleting a project's unfinished archives in its backup folder.
#include "backups/backup_leftovers.hpp"

#include "backups/backup_retention.hpp"
#include "kd/backup/perform_backup.hpp"
#include "kd/directory.hpp"
#include "kd/io_error.hpp"
#include "kd/io_kind_text.hpp"
#include "kd/log.hpp"
#include "kd/unique_fd.hpp"
#include "supervisor/restore_leases.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <limits>

namespace kd::manager {

namespace {

// A regular file of the folder, not a link, that no writer holds: the writer keeps its partial file locked
// until it renames or removes it. Opened without blocking, so a FIFO of that name is looked at and left.
bool is_abandoned_file(int folder_fd, const std::string& name) {
  struct stat named {};
  if (::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return false;
  UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0) return false;
  if (!S_ISREG(opened.st_mode) || opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

bool is_unfinished_archive_name(std::string_view name, std::string_view project) {
  const std::string_view suffix = backup::partial_suffix;
  if (!name.ends_with(suffix)) return false;
  // Whatever its time: an unfinished archive is never one to keep.
  return archive_name_matches(name.substr(0, name.size() - suffix.size()), project,
                              std::numeric_limits<std::time_t>::max());
}

std::vector<std::string> remove_unfinished_archives(int folder_fd, std::string_view folder, std::string_view project) {
  std::vector<std::string> deleted;
  auto names = list_folder_names(folder_fd);
  if (!names) {
    kd::log::warn(backups_target, fmt::format("Cannot look for unfinished backups in \"{}\" ({})", folder,
                                              io_kind_text(names.error())));
    return deleted;
  }
  for (const std::string& name : *names) {
    if (!is_unfinished_archive_name(name, project) || !is_abandoned_file(folder_fd, name)) continue;
    if (::unlinkat(folder_fd, name.c_str(), 0) == 0) {
      kd::log::info(backups_target, "Unfinished backup deleted", {kd::log::display("file", name)});
      deleted.push_back(name);
    } else {
      kd::log::warn(backups_target, fmt::format("Cannot delete the unfinished backup \"{}\" ({})", name,
                                                io_kind_text(IoError::last())));
    }
  }
  return deleted;
}

}  // namespace kd::manager
