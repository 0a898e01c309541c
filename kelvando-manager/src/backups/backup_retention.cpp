// Picking a project's archives in its backup folder and deleting the oldest of them.
#include "backups/backup_retention.hpp"

#include "kd/backup/archive_format.hpp"
#include "kd/io_error.hpp"
#include "kd/io_kind_text.hpp"
#include "kd/log.hpp"
#include "kd/unique_fd.hpp"
#include "supervisor/restore_leases.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kd::manager {

namespace {

bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view text) {
  int n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  return n;
}

// The names in the folder, without "." and ".."; none when it cannot be listed. The listing reads a
// duplicate of the descriptor, so the job's own one stays where it is.
std::optional<std::vector<std::string>> list_names(int folder_fd) {
  int copy = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

// A regular file, not a link, whose first bytes are the archive magic.
bool is_archive_file(int folder_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  // The file opened must be the regular file looked at (not swapped for a FIFO in between).
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string_view magic = backup::archive_magic;
  char head[16];
  std::size_t have = 0;
  while (have < magic.size()) {
    ssize_t n = ::read(fd.get(), head + have, magic.size() - have);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return std::string_view(head, have) == magic;
}

}  // namespace

bool archive_name_matches(std::string_view name, std::string_view project, std::time_t latest, std::time_t* named_time) {
  if (name.size() != project.size() + archive_name_tail_size || !name.starts_with(project)) return false;
  std::string_view tail = name.substr(project.size());
  if (tail[0] != '_' || tail[9] != '-' || tail.substr(16) != ".kdbak") return false;
  std::string_view date = tail.substr(1, 8), time = tail.substr(10, 6);
  if (!digits(date) || !digits(time)) return false;
  std::tm t{};
  t.tm_year = number(date.substr(0, 4)) - 1900;
  t.tm_mon = number(date.substr(4, 2)) - 1;
  t.tm_mday = number(date.substr(6, 2));
  t.tm_hour = number(time.substr(0, 2));
  t.tm_min = number(time.substr(2, 2));
  t.tm_sec = number(time.substr(4, 2));
  t.tm_isdst = -1;
  if (t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60) return false;
  const std::tm asked = t;
  std::time_t at = std::mktime(&t);
  if (at == static_cast<std::time_t>(-1)) return false;
  // mktime carries a month 13 or a 31st of April into a real date: such a name is no time at all.
  if (t.tm_year != asked.tm_year || t.tm_mon != asked.tm_mon || t.tm_mday != asked.tm_mday) return false;
  if (at > latest) return false;
  if (named_time) *named_time = at;
  return true;
}

std::vector<std::string> prune_old_backups(int folder_fd, std::string_view folder, std::string_view project_name,
                                           std::uint32_t keep, std::string_view new_archive, std::time_t now) {
  std::vector<std::string> warnings;
  auto names = list_names(folder_fd);
  if (!names) {
    warnings.push_back(fmt::format("Cannot list \"{}\"", folder));
    return warnings;
  }
  const std::time_t latest = now + archive_name_future_limit_s;
  std::vector<std::string> candidates;
  for (auto& name : *names) {
    if (archive_name_matches(name, project_name, latest) && is_archive_file(folder_fd, name))
      candidates.push_back(std::move(name));
  }
  // The fixed-width time makes name order the time order.
  std::sort(candidates.begin(), candidates.end());
  std::size_t to_delete = candidates.size() > keep ? candidates.size() - keep : 0;
  for (const auto& name : candidates) {
    if (to_delete == 0) break;
    if (name == new_archive) continue;
    --to_delete;
    if (::unlinkat(folder_fd, name.c_str(), 0) == 0) {
      kd::log::info(backups_target, "Old backup deleted", {kd::log::display("file", name)});
    } else {
      warnings.push_back(
          fmt::format("Cannot delete the old backup \"{}\" ({})", name, io_kind_text(IoError::last())));
    }
  }
  return warnings;
}

}  // namespace kd::manager
