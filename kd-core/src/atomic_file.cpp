// Atomic replacement of stored files.
#include "kd/atomic_file.hpp"

#include "kd/directory.hpp"
#include "kd/fd_write.hpp"
#include "kd/hex.hpp"
#include "kd/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace kd {

namespace {

// Replaces a stored file as a whole: the new bytes go to a temporary file beside the target, are
// flushed to disk and then renamed over it, so a reader that opens the target gets the old content
// or the new, not a mixture. Writers and cleaners of one target share a mutex from a process-wide
// table, and the functions ending in `_locked` rely on their caller holding it. Temporary names
// have a fixed shape, which lets a later run recognise and delete what a crash left behind.
constexpr std::string_view temp_marker = ".tmp-";

// Never destroyed: a thread that runs until the process ends (the browser feed's) may write a file while the
// process exits, after the destructors of statics have run.
std::mutex& lock_for(const std::filesystem::path& target) {
  static auto* const table_mutex = new std::mutex;
  static auto* const table = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard guard(*table_mutex);
  // Keyed by the absolute, normalised path, so "b" and "x/../b" share one mutex. It sits behind a
  // pointer and no entry is erased, so the returned reference outlives the table's lock.
  auto& slot = (*table)[std::filesystem::absolute(target).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Sixteen hex digits, or "<pid>-<n>" when the random bytes cannot be had. `is_random_suffix` must
// accept both forms, or leftovers would stay.
std::string random_suffix() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    static std::atomic<unsigned> counter{0};
    return fmt::format("{}-{}", getpid(), counter++);
  }
  return to_hex(bytes);
}

bool is_random_suffix(std::string_view s) {
  if (s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos) return true;
  // "<pid>-<n>"
  auto dash = s.find('-');
  auto digits = [](std::string_view d) { return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos; };
  // Split at the first dash: "812-0" passes, while "12-3-4" fails because the rest, "3-4", is not
  // all digits.
  return dash != std::string_view::npos && digits(s.substr(0, dash)) && digits(s.substr(dash + 1));
}

// The caller holds the target's lock; without it, this could delete the temporary file another
// thread is still writing.
Result<std::size_t, IoError> remove_stale_temps_locked(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string target_name = target.filename().string();
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return errno == ENOENT ? Result<std::size_t, IoError>(std::size_t{0}) : IoError::last();
  // `closedir` closes the descriptor it was given, so the listing gets a duplicate and `dir_fd`
  // stays usable for the calls by name.
  DIR* dir = ::fdopendir(::dup(dir_fd.get()));
  if (dir == nullptr) return IoError::last();
  std::size_t removed = 0;
  while (dirent* e = ::readdir(dir)) {
    if (!is_atomic_temp_name(e->d_name, target_name)) continue;
    struct stat st {};
    // Not followed: a link of that name is left alone, and so is whatever it points to.
    if (::fstatat(dir_fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir_fd.get(), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

Result<void, IoError> write_locked(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

}  // namespace

// For target "a.json", "a.json.tmp-0123456789abcdef" matches, but "a.json.tmp-" does not: its 11
// characters leave none for the suffix.
bool is_atomic_temp_name(std::string_view name, std::string_view target_name) {
  return name.size() > target_name.size() + temp_marker.size() && name.substr(0, target_name.size()) == target_name &&
         name.substr(target_name.size(), temp_marker.size()) == temp_marker &&
         is_random_suffix(name.substr(target_name.size() + temp_marker.size()));
}

Result<std::size_t, IoError> remove_stale_atomic_temps(const std::filesystem::path& target) {
  std::lock_guard guard(lock_for(target));
  return remove_stale_temps_locked(target);
}

// The lock is held across cleaning and writing. It reaches this process only, so use this where no
// other process writes the same target: its unfinished temporary file would be deleted.
Result<void, IoError> write_owned_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  std::lock_guard guard(lock_for(target));
  (void)remove_stale_temps_locked(target);  // a failure here leaves only what was there before
  return write_locked(target, bytes, mode);
}

Result<void, IoError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  std::lock_guard guard(lock_for(target));
  return write_locked(target, bytes, mode);
}

namespace {

Result<void, IoError> write_locked(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // In the target's own folder, because a rename cannot cross file systems.
  std::filesystem::path temp = folder / fmt::format("{}{}{}", target.filename().string(), temp_marker, random_suffix());

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return IoError::last();
  // The argument reads errno before the body runs, so `unlink` cannot overwrite the cause.
  auto fail = [&](IoError e) -> Result<void, IoError> {
    ::unlink(temp.c_str());
    return e;
  };
  if (fchmod(fd.get(), mode) != 0) return fail(IoError::last());  // the umask must not widen or narrow it
  if (auto w = write_all_to_fd(fd.get(), bytes); !w) return fail(w.error());
  // Flushed before the rename, or a power cut could leave the target's name on incomplete content.
  if (::fsync(fd.get()) != 0) return fail(IoError::last());
  if (!fd.close()) return fail(IoError::last());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(IoError::last());

  // The rename itself is made durable by flushing the folder. An error from here on does not mean
  // that the old content is still there.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    // The new content is in place; only its durability across a power cut is in doubt.
    return IoError::last();
  }
  return {};
}

}  // namespace

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the type check below then
  // refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return IoError::last();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode)) return IoError::of_kind(IoKind::invalid_input, "not a regular file");
  return read_up_to(fd.get(), std::numeric_limits<std::uint64_t>::max(), static_cast<std::uint64_t>(st.st_size));
}

}  // namespace kd
