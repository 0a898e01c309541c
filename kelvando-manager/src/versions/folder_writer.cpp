// The file operations of an apply and its undo, through held directory descriptors.
#include "versions/folder_writer.hpp"

#include "kd/directory.hpp"
#include "kd/fd_write.hpp"
#include "kd/hex.hpp"
#include "kd/text.hpp"
#include "kd/win/beneath.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <vector>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

constexpr mode_t created_folder_mode = 0755;
constexpr mode_t placed_file_mode = 0644;
constexpr mode_t saved_copy_mode = 0600;
constexpr std::size_t copy_buffer_size = 1 << 20;
constexpr std::size_t random_name_bytes = 8;
constexpr std::uint8_t failed_random_byte = 0x07;

constexpr std::string_view link_cause = "link";
constexpr std::string_view not_a_file_cause = "not a file";
constexpr std::string_view file_in_place_cause = "a file has this name";
constexpr std::string_view not_single_file_text = "not a regular file (link or folder)";

std::string joined(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  return fmt::format("{}/{}", base, name);
}

// Copies the rest of `from` into `to`: copy_file_range where the file systems allow it, else read and write.
Result<void, IoError> copy_whole_file(int from, int to) {
  bool ranged = true;
  while (ranged) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, copy_buffer_size, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return IoError::last();
    ranged = false;
  }
  std::vector<char> buffer(copy_buffer_size);
  while (true) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) return {};
    KD_CHECK(write_all_to_fd(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
}

// The segments of a manifest path.
std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

ErrorText step_error(std::string_view verb, const fs::path& path, std::string_view cause) {
  return ErrorText::of(fmt::format("{} {} ({})", verb, utf8_lossy(path.native()), cause));
}
ErrorText step_error(std::string_view verb, const fs::path& path, const IoError& error) {
  return step_error(verb, path, error.text());
}

bool is_apply_temp_name(std::string_view name) {
  const std::size_t digits = 2 * random_name_bytes;
  if (name.size() != apply_temp_prefix.size() + digits + apply_temp_suffix.size()) return false;
  if (name.substr(0, apply_temp_prefix.size()) != apply_temp_prefix) return false;
  if (name.substr(name.size() - apply_temp_suffix.size()) != apply_temp_suffix) return false;
  const std::string_view hex = name.substr(apply_temp_prefix.size(), digits);
  return is_lower_hex(hex);
}

std::string random_name_digits() {
  std::array<std::uint8_t, random_name_bytes> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes.fill(failed_random_byte);
  return to_hex(bytes);
}

Result<UniqueFd, ErrorText> open_copy_source(const fs::path& path) {
  auto opened = kd::win::open_regular_file_checked(path);
  if (!opened) return step_error("cannot read", path, opened.error());
  if (!opened->opened()) return step_error("cannot read", path, file_has_other_names_text);
  return std::move(opened->file);
}

fs::path FolderWriter::full_path(std::string_view manifest_path) const {
  return fs::path(joined(root_path_.native(), manifest_path));
}

Result<HeldParents, ErrorText> FolderWriter::walk_parent_folders(std::string_view manifest_path,
                                                                 const ParentStep& before_open) const {
  HeldParents held;
  std::vector<std::string> segments = segments_of(manifest_path);
  held.leaf = segments.back();
  segments.pop_back();
  held.parent = root_;
  for (const std::string& segment : segments) {
    held.parent_path = joined(held.parent_path, segment);
    const fs::path folder_path = full_path(held.parent_path);
    if (before_open) KD_CHECK(before_open(held.parent, segment, folder_path));
    auto folder = kd::win::open_folder_below(held.parent, segment);
    if (!folder) return step_error("refusing to write through", folder_path, folder.error());
    held.parent = folder->get();
    held.folders.push_back(std::move(*folder));
  }
  return held;
}

Result<HeldParents, ErrorText> FolderWriter::hold_parent_folders(std::string_view manifest_path) const {
  return walk_parent_folders(manifest_path, {});
}

Result<HeldParents, ErrorText> FolderWriter::ensure_parent_folders(std::string_view manifest_path, ApplyJournal& journal) {
  return walk_parent_folders(manifest_path, [&journal](int parent, const std::string& segment,
                                                       const fs::path& folder_path) -> Result<void, ErrorText> {
    struct stat st {};
    if (::fstatat(parent, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return step_error("cannot read", folder_path, IoError::last());
      if (::mkdirat(parent, segment.c_str(), created_folder_mode) != 0)
        return step_error("cannot create", folder_path, IoError::last());
      return journal.record(undo::CreatedDir{folder_path.native()});
    }
    if (S_ISLNK(st.st_mode)) return step_error("refusing to write through the link", folder_path, link_cause);
    if (!S_ISDIR(st.st_mode)) return step_error("cannot create the folder", folder_path, file_in_place_cause);
    return {};
  });
}

Result<FoundParents, ErrorText> FolderWriter::find_parent_folders(std::string_view manifest_path,
                                                                  const std::set<std::string>& to_be_made) const {
  FoundParents found;
  HeldParents& held = found.held;
  std::vector<std::string> segments = segments_of(manifest_path);
  held.leaf = segments.back();
  segments.pop_back();
  held.parent = root_;
  std::string folder;
  for (const std::string& segment : segments) {
    folder = joined(folder, segment);
    if (!found.missing.empty() || to_be_made.count(folder) != 0) {
      found.missing.push_back(folder);
      continue;
    }
    const fs::path folder_path = full_path(folder);
    struct stat st {};
    if (::fstatat(held.parent, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return step_error("cannot read", folder_path, IoError::last());
      found.missing.push_back(folder);
      continue;
    }
    if (S_ISLNK(st.st_mode)) return step_error("refusing to write through the link", folder_path, link_cause);
    if (!S_ISDIR(st.st_mode)) return step_error("cannot create the folder", folder_path, file_in_place_cause);
    auto opened = kd::win::open_folder_below(held.parent, segment);
    if (!opened) return step_error("refusing to write through", folder_path, opened.error());
    held.parent = opened->get();
    held.parent_path = folder;
    held.folders.push_back(std::move(*opened));
  }
  return found;
}

Result<TargetKind, ErrorText> FolderWriter::inspect_target(const HeldParents& held, std::string_view manifest_path) const {
  struct stat st {};
  if (::fstatat(held.parent, held.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return TargetKind::absent;
    return step_error("cannot read", full_path(manifest_path), IoError::last());
  }
  if (S_ISLNK(st.st_mode)) return step_error("refusing to write through the link", full_path(manifest_path), link_cause);
  if (S_ISDIR(st.st_mode)) return step_error("cannot replace the folder", full_path(manifest_path), not_a_file_cause);
  return TargetKind::file;
}

Result<SavedCopy, ErrorText> FolderWriter::save_open_copy(const UndoFolder& undo, int file,
                                                          std::string_view manifest_path) const {
  const std::string name = random_name_digits();
  const fs::path copy_path = undo.path / name;
  // Always a new file: a name already taken fails instead of overwriting a saved copy.
  UniqueFd copy(::openat(undo.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, saved_copy_mode));
  if (!copy.valid()) return step_error("cannot write", copy_path, IoError::last());
  if (auto copied = copy_whole_file(file, copy.get()); !copied)
    return step_error("cannot copy", full_path(manifest_path), copied.error());
  struct stat st {};
  if (::fstat(copy.get(), &st) != 0) return step_error("cannot write", copy_path, IoError::last());
  if (!copy.close()) return step_error("cannot write", copy_path, IoError::last());
  // Not flushed here: the copy and its name reach the disk with the rest of its batch, before the journal
  // line that names it.
  return SavedCopy{copy_path.native(), static_cast<std::uint64_t>(st.st_size)};
}

Result<void, ErrorText> flush_saved_copies(const UndoFolder& undo) {
  if (::syncfs(undo.fd.get()) != 0) return step_error("cannot write", undo.path, IoError::last());
  return {};
}

Result<SavedCopy, ErrorText> FolderWriter::save_copy(const UndoFolder& undo, const HeldParents& held,
                                                     std::string_view manifest_path) const {
  auto opened = kd::win::open_regular_file_below(held.parent, held.leaf);
  if (!opened) return step_error("cannot read", full_path(manifest_path), opened.error());
  if (!opened->opened()) return step_error("cannot read", full_path(manifest_path), file_has_other_names_text);
  return save_open_copy(undo, opened->file.get(), manifest_path);
}

Result<UniqueFd, ErrorText> FolderWriter::create_temp(const HeldParents& held, std::string& name) const {
  name = fmt::format("{}{}{}", apply_temp_prefix, random_name_digits(), apply_temp_suffix);
  UniqueFd temp(::openat(held.parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, placed_file_mode));
  if (!temp.valid()) return step_error("cannot write", full_path(joined(held.parent_path, name)), IoError::last());
  return temp;
}

Result<void, ErrorText> FolderWriter::copy_via_temp(int source, const HeldParents& held, std::string_view manifest_path) {
  std::string name;
  KD_TRY(UniqueFd temp, create_temp(held, name));
  const fs::path temp_path = full_path(joined(held.parent_path, name));
  auto fail = [&](ErrorText error) -> Result<void, ErrorText> {
    (void)::unlinkat(held.parent, name.c_str(), 0);
    return error;
  };
  if (auto copied = copy_whole_file(source, temp.get()); !copied) return fail(step_error("cannot write", temp_path, copied.error()));
  if (!temp.close()) return fail(step_error("cannot write", temp_path, IoError::last()));
  if (::renameat(held.parent, name.c_str(), held.parent, held.leaf.c_str()) != 0)
    return fail(step_error("cannot replace", full_path(manifest_path), IoError::last()));
  return {};
}

Result<void, ErrorText> FolderWriter::overwrite_in_place(int target, int source, std::string_view manifest_path) const {
  const fs::path path = full_path(manifest_path);
  if (::lseek(target, 0, SEEK_SET) < 0 || ::ftruncate(target, 0) != 0) return step_error("cannot write", path, IoError::last());
  if (auto copied = copy_whole_file(source, target); !copied) return step_error("cannot write", path, copied.error());
  if (::fsync(target) != 0) return step_error("cannot write", path, IoError::last());
  return {};
}

Result<UniqueFd, IoError> FolderWriter::open_single_link(const HeldParents& held) const {
  auto fd = kd::open_beneath(held.parent, held.leaf, O_RDWR | O_NONBLOCK | O_NOCTTY);
  const IoError not_single = IoError::of_kind(IoKind::invalid_data, std::string(not_single_file_text));
  if (!fd) {
    const int code = fd.error().os_code();
    if (code == ELOOP || code == EISDIR || code == ENXIO || code == EXDEV) return not_single;
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode)) return not_single;
  if (st.st_nlink > 1) return IoError::of_kind(IoKind::invalid_data, std::string(file_has_other_names_text));
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return IoError::last();
  return std::move(*fd);
}

Result<void, ErrorText> FolderWriter::remove_file(const HeldParents& held, std::string_view manifest_path) {
  if (::unlinkat(held.parent, held.leaf.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return step_error("cannot remove", full_path(manifest_path), IoError::last());
  }
  return {};
}

void FolderWriter::remove_empty_folder(std::string_view folder_path) {
  const std::size_t slash = folder_path.rfind('/');
  const std::string name(slash == std::string_view::npos ? folder_path : folder_path.substr(slash + 1));
  auto hold = hold_parent_folders(folder_path);
  if (!hold) return;
  (void)::unlinkat(hold->parent, name.c_str(), AT_REMOVEDIR);
}

void FolderWriter::remove_apply_temps(const HeldParents& held) {
  if (!temps_removed_.insert(held.parent_path).second) return;
  auto names = list_folder_names(held.parent);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_apply_temp_name(name)) continue;
    struct stat st {};
    if (::fstatat(held.parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(held.parent, name.c_str(), 0);
  }
}

Result<void, ErrorText> FolderWriter::flush_to_disk() const {
  if (::syncfs(root_) != 0) return step_error("cannot write", root_path_, IoError::last());
  return {};
}

}  // namespace kd::manager
