// One backup request, from its checks to the renamed archive.
#include "kd/backup/perform_backup.hpp"

#include "kd/win/accounts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kd::backup {

namespace {

// The folder's entry of a renamed file reaches the disk.
void sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

// Operators run the restoring client, so the archive goes to their group where the Manager may give it; a
// plain archive holds password hashes, so others never read it.
void set_archive_owner_and_mode(int fd) {
  if (auto group = win::find_group(win::operators_group_name); group && *group) {
    (void)::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>((*group)->id));
  }
  (void)::fchmod(fd, archive_file_mode);
}

// Where the archive is made: through the caller's folder descriptor by file name, or by the paths.
class ArchiveFolder {
 public:
  explicit ArchiveFolder(int folder_fd) : fd_(folder_fd) {}
  bool held() const { return fd_ >= 0; }

  // Something at the name, links followed: a link to a file or a folder is there, a dangling one is not (the
  // rename then replaces the link itself), and so is whatever cannot be looked at.
  bool exists(const std::filesystem::path& path) const {
    struct stat st {};
    if (held()) return ::fstatat(fd_, name(path).c_str(), &st, 0) == 0;
    return ::stat(path.c_str(), &st) == 0;
  }
  int create(const std::filesystem::path& path) const {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (held()) return ::openat(fd_, name(path).c_str(), flags, archive_file_mode);
    return ::open(path.c_str(), flags, archive_file_mode);
  }
  void remove(const std::filesystem::path& path) const {
    if (held()) {
      (void)::unlinkat(fd_, name(path).c_str(), 0);
    } else {
      (void)::unlink(path.c_str());
    }
  }
  bool rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    if (held()) return ::renameat(fd_, name(from).c_str(), fd_, name(to).c_str()) == 0;
    return ::rename(from.c_str(), to.c_str()) == 0;
  }
  void sync(const std::filesystem::path& folder) const {
    if (held()) {
      (void)::fsync(fd_);
    } else {
      sync_folder(folder);
    }
  }

 private:
  static std::string name(const std::filesystem::path& path) { return path.filename().string(); }
  int fd_;
};

}  // namespace

std::string backup_file_name(std::string_view project_name, const std::tm& t) {
  return fmt::format("{}_{:04}{:02}{:02}-{:02}{:02}{:02}.kdbak", project_name, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

std::filesystem::path partial_file_name(const std::filesystem::path& archive_path) {
  return std::filesystem::path(archive_path.native() + std::string(partial_suffix));
}

awaitable<Result<BackupOutcome, BackupError>> perform_backup(const BackupRequest& request, BackupDbConnector& database) {
  static const std::atomic<bool> never{false};
  const std::atomic<bool>& stop = request.stop ? *request.stop : never;
  if (request.parts.empty()) co_return BackupError::invalid("Choose at least one part to back up");
  std::optional<std::string_view> password;
  if (request.password) {
    password = request.password->view();
    KD_CO_CHECK(check_backup_password_length(*password));
  }
  auto project = project::open_project_folder(request.project_folder);
  if (!project) co_return BackupError::project(fmt::format("Cannot open the project: {}", project.error().text()));

  const std::filesystem::path& archive = request.archive_path;
  const std::filesystem::path partial = partial_file_name(archive);
  const std::filesystem::path folder = partial.parent_path();
  const ArchiveFolder place(request.folder_fd);
  if (place.exists(archive)) co_return BackupError::invalid(fmt::format("\"{}\" already exists", archive.string()));

  if (!place.held() && !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      co_return BackupError::io(fmt::format("Cannot create the backup folder ({})", IoError::from_errno(ec.value()).text()));
    }
  }
  UniqueFd fd(place.create(partial));
  if (!fd.valid()) {
    co_return BackupError::io(fmt::format("Cannot create \"{}\" ({})", partial.string(), IoError::last().text()));
  }
  set_archive_owner_and_mode(fd.get());
  // Locked until it is renamed or removed: a copy of the descriptor keeps the lock after the archive
  // creation has closed the file. A new file, so nobody else can hold it.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  const UniqueFd held(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));

  // Named first: GCC 12 destroys an aggregate temporary of a co_await expression twice.
  BackupFile file;
  file.fd = std::move(fd);
  file.path = partial;
  auto summary = co_await create_backup_archive(std::move(file), *project, request.parts, password, stop, database);
  if (!summary) {
    place.remove(partial);
    co_return summary.error();
  }
  if (!place.rename(partial, archive)) {
    IoError e = IoError::last();
    place.remove(partial);
    co_return BackupError::io(fmt::format("Cannot finish the backup file ({})", e.text()));
  }
  place.sync(folder);
  summary->path = archive;
  BackupOutcome outcome;
  outcome.archive_path = archive;
  outcome.summary = std::move(*summary);
  co_return outcome;
}

}  // namespace kd::backup
