// The last good copy: the copy of the project file and the asset folders with the record of what it took,
// the check that it holds the build that ran, last-good.json, one flush, and the swap.
#include "versions/last_good_copy.hpp"

#include "base/write_error_text.hpp"
#include "kd/atomic_file.hpp"
#include "kd/fd_write.hpp"
#include "kd/text.hpp"
#include "kd/win/links.hpp"
#include "versions/record.hpp"
#include "versions/folder_build.hpp"
#include "kd/directory.hpp"
#include "versions/last_good.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

// Modes are set here and not taken from the source, so an executable bit is not carried into the
// copy; the process umask can narrow them further.
constexpr mode_t copy_folder_mode = 0755;
constexpr mode_t copy_file_mode = 0644;
constexpr std::size_t copy_buffer_size = 1 << 20;

ErrorText text_of(std::string text) { return ErrorText::of(std::move(text)); }
// File names on Linux need not be valid UTF-8; this makes them fit for a message and must not be
// used to open anything.
std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

// Creates the folder `name` in `parent` (an existing one is used) and opens it.
Result<UniqueFd, IoError> make_folder_at(int parent, const std::string& name) {
  // EEXIST is accepted whatever kind of entry has the name; the open that follows decides whether
  // it can be used as a folder.
  if (::mkdirat(parent, name.c_str(), copy_folder_mode) != 0 && errno != EEXIST) return IoError::last();
  return open_folder_beneath(parent, name);
}

// Copies at most `most` bytes from one descriptor to the other, in the kernel where the file systems allow
// it; the count copied.
Result<std::uint64_t, IoError> copy_bytes(int from, int to, std::uint64_t most) {
  std::uint64_t copied = 0;
  while (copied < most) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(copy_buffer_size, most - copied));
    // Null offsets make the call use and advance the descriptors' own positions, so the read loop
    // below can carry on exactly where this loop stopped.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, want, 0);
    if (n == 0) return copied;
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // These codes mean that the kernel cannot copy between this pair of files, for example across
    // file systems; they lead to the plain read and write loop. Any other code is a real failure.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return IoError::last();
    break;
  }
  // Allocated only when the kernel copy is not available. `copied` keeps its value, so `most`
  // bounds the sum of both loops.
  std::vector<char> buffer(copy_buffer_size);
  while (copied < most) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), most - copied));
    ssize_t n = ::read(from, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) break;
    KD_CHECK(write_all_to_fd(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

// One file of an asset folder. Returns false when the file is left out.
Result<bool, ErrorText> copy_one_file(int src, int dst, const std::string& name, const fs::path& src_path,
                                      const fs::path& dst_path, SnapshotCounters& counters,
                                      const SnapshotLimits& limits) {
  auto cannot_copy = [&](const IoError& e) { return text_of(fmt::format("cannot copy {} ({})", shown(src_path), e.text())); };
  // Left out when the open was refused and the entry is still neither a folder nor a link (a hard-linked
  // file, a device, a FIFO, a socket); an entry swapped for a folder or a link meanwhile is an error.
  auto refused = [&](const IoError& e) -> Result<bool, ErrorText> {
    // Looks at the name again without following a link. An entry that has vanished also fails this
    // test and ends as an error, not as a file left out.
    struct stat again {};
    if (::fstatat(src, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(again.st_mode) &&
        !S_ISLNK(again.st_mode))
      return false;
    return cannot_copy(e);
  };
  const IoError not_regular = IoError::of_kind(IoKind::invalid_data, std::string(not_regular_file_text));

  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  auto file = open_beneath(src, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    const int code = file.error().os_code();
    if (code == ELOOP || code == ENXIO || code == EXDEV) return refused(not_regular);
    return cannot_copy(file.error());
  }
  struct stat st {};
  // Asks the open descriptor, not the name, so the checks below hold for the very file whose bytes
  // are copied, even if the name is given to another file meanwhile.
  if (::fstat(file->get(), &st) != 0) return cannot_copy(IoError::last());
  if (!S_ISREG(st.st_mode)) return refused(not_regular);
  if (st.st_nlink > 1) return refused(IoError::of_kind(IoKind::invalid_data, std::string(file_has_other_names_text)));
  // O_NONBLOCK was needed only for the open; it is cleared once the file is known to be a regular
  // one.
  int flags = ::fcntl(file->get(), F_GETFL);
  if (flags < 0 || ::fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return cannot_copy(IoError::last());

  // Counted after the checks above, so files left out use up nothing. The count starts at 1 for
  // the project file: with max_files 3, two asset files pass and the third brings it to 4 and
  // fails the copy.
  if (++counters.files > limits.max_files) return text_of(std::string(project_too_large_text));
  // O_EXCL makes an entry that already has this name in the copy an error instead of overwriting
  // it.
  UniqueFd out(::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, copy_file_mode));
  if (!out.valid()) return text_of(format_cannot_write_error(dst_path, IoError::last()));
  const std::uint64_t left =
      counters.asset_bytes < limits.max_asset_bytes ? limits.max_asset_bytes - counters.asset_bytes : 0;
  // One byte more than allowed is enough to notice an excess without copying the rest. With a
  // limit of 100 and 90 bytes taken, `left` is 10: a file of 10 bytes passes, while one of 500
  // stops after 11 and is refused.
  auto copied = copy_bytes(file->get(), out.get(), left + 1);
  if (!copied) return cannot_copy(copied.error());
  counters.asset_bytes += *copied;
  if (*copied > left) return text_of(std::string(project_too_large_text));
  // `st` dates from before the first byte was read, so a write during the copy is not recorded as
  // the state that was taken. The path is relative to the project folder, such as images/a.png.
  counters.taken.add(src_path.lexically_relative(counters.source_root).native(), st);
  // Its way to the disk begins now; the whole copy is flushed at once before it can replace the previous one.
  (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

}  // namespace

// Walks the tree depth first through open descriptors; the paths serve for messages, the record
// and the after_file call. Each level keeps its two folders open until it returns, so the nesting
// depth decides how many descriptors are in use. The first error ends the whole walk and leaves
// the partial copy for the caller to remove.
Result<void, ErrorText> copy_snapshot_file(int src_parent, const std::string& name, const fs::path& src_display,
                                           int dst_parent, const fs::path& dst_display, SnapshotCounters& counters,
                                           const SnapshotLimits& limits) {
  const fs::path src_path = src_display / name;
  const fs::path dst_path = dst_display / name;
  auto dst = make_folder_at(dst_parent, name);
  if (!dst) return text_of(fmt::format("cannot create {} ({})", shown(dst_path), dst.error().text()));
  auto src = open_folder_beneath(src_parent, name);
  if (!src) return text_of(fmt::format("cannot read {} ({})", shown(src_path), src.error().text()));
  struct stat folder {};
  // Taken before the names are listed: it supplies the device number for the mount point test
  // below, and the record then holds the folder as it was before the listing.
  if (::fstat(src->get(), &folder) != 0)
    return text_of(fmt::format("cannot read {} ({})", shown(src_path), IoError::last().text()));
  counters.taken.add(src_path.lexically_relative(counters.source_root).native(), folder);
  auto names = list_folder_names(src->get());
  if (!names) return text_of(fmt::format("cannot read {} ({})", shown(src_path), names.error().text()));

  for (const std::string& entry : *names) {
    struct stat st {};
    // An entry deleted after the listing fails the copy instead of being skipped, since the folder
    // is changing while it is read.
    if (::fstatat(src->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return text_of(IoError::last().text());
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      // A folder on another file system has a device number different from that of the folder
      // holding it.
      if (st.st_dev != folder.st_dev) continue;  // a mount point, left out like a link
      KD_CHECK(copy_snapshot_file(src->get(), entry, src_path, dst->get(), dst_path, counters, limits));
      continue;
    }
    KD_TRY(bool copied, copy_one_file(src->get(), dst->get(), entry, src_path / entry, dst_path / entry, counters, limits));
    // Not called for a file that was left out.
    if (copied && limits.after_file) limits.after_file(src_path / entry);
  }
  return {};
}

// Failures before `fail` is defined return directly, as nothing has been built yet; later ones go
// through it. The order matters: copy first, then check the copy against the wanted hash, then
// write last-good.json, then flush.
Result<BuiltLastGood, ErrorText> build_last_good(const fs::path& project_folder, const std::string& name,
                                                 const std::string& kdp_sha256, std::optional<std::uint64_t> seq,
                                                 const ProjectStateDir& state_dir, std::uint64_t taken_ms,
                                                 const SnapshotLimits& limits) {
  // Comes before any change on disk, because the name is used as a folder name and as part of a
  // file name below.
  if (!is_valid_project_name(name) || !is_lower_hex_sha256(kdp_sha256))
    return text_of("invalid project name or version");
  const std::string tmp(last_good_temp_name);

  std::error_code ec;
  fs::create_directories(state_dir.path(), ec);
  if (ec) return text_of(fmt::format("cannot create the backup ({})", IoError::from_errno(ec.value()).text()));
  UniqueFd state(::open(state_dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!state.valid()) return text_of(fmt::format("cannot create the backup ({})", IoError::last().text()));
  // Has to run before the swap of this copy: put_last_good_in_place begins by deleting
  // last-good.old, which after an interrupted swap is the only good copy left.
  recover_interrupted_last_good_swap(state_dir);
  (void)remove_tree_at(state.get(), tmp);

  // Also removes the partial copy. The text is taken by value, so it does not depend on what the
  // removal does.
  auto fail = [&](std::string text) -> Result<BuiltLastGood, ErrorText> {
    (void)remove_tree_at(state.get(), tmp);
    return text_of(std::move(text));
  };

  // Started before anything of the folder is looked at: the record's time stamps are judged against it.
  SnapshotCounters counters;
  // Links in the given path are resolved here, once; the open below then refuses a link as the
  // last component of the result.
  fs::path source_path = fs::canonical(project_folder, ec);
  if (ec) return fail(fmt::format("cannot read the project folder ({})", IoError::from_errno(ec.value()).text()));
  UniqueFd source(::open(source_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.valid()) return fail(fmt::format("cannot read the project folder ({})", IoError::last().text()));
  counters.source_root = source_path;

  auto tmp_folder = make_folder_at(state.get(), tmp);
  if (!tmp_folder) return fail(fmt::format("cannot create the backup ({})", tmp_folder.error().text()));
  auto copy = make_folder_at(tmp_folder->get(), name);
  if (!copy) return fail(fmt::format("cannot create the backup ({})", copy.error().text()));
  // Used for the paths shown in messages; the writing itself goes through the descriptor.
  auto copy_final = win::final_path_of_handle(copy->get());
  if (!copy_final) return fail(fmt::format("cannot create the backup ({})", copy_final.error().text()));
  const fs::path copy_path = copy_final->path;

  const std::string project_file = name + ".kdp";
  struct stat project_stat {};
  // The stat comes before the read, so a change made in between differs from the record. A failed
  // stat is not reported here, as the read below has its own error.
  if (::fstatat(source.get(), project_file.c_str(), &project_stat, AT_SYMLINK_NOFOLLOW) == 0)
    counters.taken.add(project_file, project_stat);
  auto bytes = read_file_beneath(source.get(), project_file, project_file_size_limit);
  if (!bytes) return fail(fmt::format("cannot read the project file ({})", bytes.error().text()));
  {
    UniqueFd out(
        ::openat(copy->get(), project_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, copy_file_mode));
    if (!out.valid()) return fail(fmt::format("cannot write the backup ({})", IoError::last().text()));
    if (auto w = write_all_to_fd(out.get(), *bytes); !w) return fail(fmt::format("cannot write the backup ({})", w.error().text()));
  }
  // Gives the memory of the project file back before the assets are copied, which can take long.
  bytes->clear();
  bytes->shrink_to_fit();

  for (std::string_view asset_name : last_good_asset_folders) {
    const std::string asset(asset_name);
    struct stat st {};
    // A project need not have every asset folder: a missing one, a link or a plain file under that
    // name is skipped without an error.
    if (::fstatat(source.get(), asset.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct stat root {};
    // The same mount point test as inside copy_snapshot_file, needed here because that function
    // compares only the entries below the folder it is given.
    if (::fstat(source.get(), &root) != 0 || st.st_dev != root.st_dev) continue;  // a mount point
    auto copied = copy_snapshot_file(source.get(), asset, source_path, copy->get(), copy_path, counters, limits);
    if (!copied) return fail(copied.error().text());
  }

  // Read back from the copy rather than hashed from the bytes in memory, so the check covers what
  // was really written.
  auto copied_file = read_file_beneath(copy->get(), project_file, project_file_size_limit);
  if (!copied_file) return fail(copied_file.error().text());
  const std::string hash = sha256_hex(*copied_file);
  copied_file->clear();
  std::optional<BuildInfo> build;
  // A missing or unreadable build.json leaves `build` empty, which the next test treats as a
  // mismatch.
  if (auto text = read_file_beneath(copy->get(), "pages/build.json", build_json_size_limit)) build = parse_build_info(*text);
  // Two things must agree with the version that ran: the hash of the copied project file and the
  // hash that the copied pages say they were built from. A new build landing halfway through could
  // otherwise leave new pages beside an old project file.
  if (hash != kdp_sha256 || !build || build->kdp_sha256.size() != 64 || build->kdp_sha256 != kdp_sha256)
    return fail("the project folder changed while the backup was taken");

  // Filled by position, so the order must follow the fields of LastGoodMeta.
  LastGoodMeta meta{kdp_sha256, build->built_at, taken_ms, name, seq};
  auto meta_text = last_good_meta_text(meta);
  if (!meta_text) return fail(fmt::format("cannot write the backup ({})", meta_text.error().text()));
  // Written only after the check above, so a copy that failed it never gets a last-good.json.
  if (auto w = write_file_atomically(state_dir.last_good_temp_meta(), *meta_text); !w)
    return fail(fmt::format("cannot write the backup ({})", w.error().text()));
  // Every file and folder of the copy on disk, in one flush, before the copy can replace the previous one.
  if (::syncfs(state.get()) != 0) return fail(fmt::format("cannot write the backup ({})", IoError::last().text()));
  // The record goes to the caller along with the description, so that a later swap can first be
  // tested against the folder's current state.
  return BuiltLastGood{LastGoodInfo{kdp_sha256, build->built_at, static_cast<std::int64_t>(taken_ms)},
                       std::move(counters.taken)};
}

// Needs a finished copy in last-good.tmp; `built` supplies only the return value and is not
// compared with what is on disk.
Result<LastGoodInfo, ErrorText> put_last_good_in_place(const ProjectStateDir& state_dir, const BuiltLastGood& built) {
  const std::string tmp(last_good_temp_name), current(last_good_folder_name), old(last_good_old_name);
  UniqueFd state(::open(state_dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!state.valid()) return text_of(fmt::format("cannot replace the backup ({})", IoError::last().text()));
  (void)remove_tree_at(state.get(), old);
  {
    // Only the two renames are under the lock: a reader never sees the gap between them as an interruption.
    std::lock_guard guard(last_good_swap_lock());
    // False for a project's first copy: then there is nothing to set aside and a single rename
    // does the work.
    auto exists = entry_exists_at(state.get(), current);
    if (!exists) return text_of(fmt::format("cannot replace the backup ({})", exists.error().text()));
    // A rename cannot replace a folder that has content. If the old copy could not be removed
    // above, this fails and last-good stays where it was.
    if (*exists && ::renameat(state.get(), current.c_str(), state.get(), old.c_str()) != 0)
      return text_of(fmt::format("cannot replace the backup ({})", IoError::last().text()));
    if (::renameat(state.get(), tmp.c_str(), state.get(), current.c_str()) != 0) {
      // Saved before the rename back, which may overwrite errno; the message has to name the first
      // failure.
      IoError first = IoError::last();
      // Puts the previous copy back. Should this fail too, recover_interrupted_last_good_swap
      // finds last-good missing and last-good.old present, and does the same at the next read or
      // copy.
      if (*exists) (void)::renameat(state.get(), old.c_str(), state.get(), current.c_str());
      return text_of(fmt::format("cannot replace the backup ({})", first.text()));
    }
    (void)::fsync(state.get());
  }
  return built.info;
}

namespace {
// Opens the state folder anew for each call; when that fails, nothing is removed and the caller is
// not told.
void remove_state_entry(const ProjectStateDir& state_dir, std::string_view name) {
  UniqueFd state(::open(state_dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (state.valid()) (void)remove_tree_at(state.get(), std::string(name));
}
}  // namespace

// Call it only after a successful swap: until then last-good.old may be the only copy there is.
void remove_replaced_last_good(const ProjectStateDir& state_dir) { remove_state_entry(state_dir, last_good_old_name); }

void discard_built_last_good(const ProjectStateDir& state_dir) { remove_state_entry(state_dir, last_good_temp_name); }

Result<LastGoodInfo, ErrorText> snapshot_last_good(const fs::path& project_folder, const std::string& name,
                                                   const std::string& kdp_sha256, std::optional<std::uint64_t> seq,
                                                   const ProjectStateDir& state_dir, std::uint64_t taken_ms,
                                                   const SnapshotLimits& limits) {
  KD_TRY(BuiltLastGood built, build_last_good(project_folder, name, kdp_sha256, seq, state_dir, taken_ms, limits));
  // A failed swap returns here with last-good.tmp still on disk; the next build_last_good removes
  // it before it starts.
  KD_TRY(LastGoodInfo info, put_last_good_in_place(state_dir, built));
  // Deleting the old tree can take long, so it happens after the swap and outside its lock.
  remove_replaced_last_good(state_dir);
  return info;
}

}  // namespace kd::manager
