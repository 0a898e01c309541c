// Opening folders and files without following links, checked against their final paths.
#include "kd/win/links.hpp"

#include "kd/win/security.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kd::win {
namespace {

IoError invalid_data(const char* text) { return IoError::of_kind(IoKind::invalid_data, text); }

constexpr const char* not_a_folder = "not a folder (link or file)";
constexpr const char* folder_elsewhere = "the folder resolves to another location (a link in its path)";
constexpr const char* file_elsewhere = "the file resolves to another location (a link in its path)";
constexpr const char* not_regular_for_reading = "not a regular file (link or device)";
constexpr const char* not_regular_for_writing = "not a regular file (link or folder)";
constexpr const char* has_other_names = "the file has other names (hard link)";

// "b/" would follow a link named b: the last component is opened as named, without the slash.
std::string last_component_as_named(const std::filesystem::path& path) {
  // Stripping stops at one character, so "/" stays the root, while "/a/b//" becomes "/a/b".
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// O_NOFOLLOW guards the last component only: a link in a parent folder is still followed here.
// Callers that must refuse that compare the final path of the descriptor with the path they asked
// for.
Result<UniqueFd, IoError> open_folder_fd(const std::filesystem::path& path) {
  KD_CHECK(check_no_nul(path.native()));
  auto p = last_component_as_named(path);
  UniqueFd fd(open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A folder the caller may pass through but not list is still opened, for its identity and path.
  if (!fd.valid() && errno == EACCES) fd.reset(open(p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Both errors can also come from a parent component. If lstat reaches the name, the parents
    // resolve and the name itself is at fault; if it fails too, the system error is returned.
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st;
      if (lstat(p.c_str(), &st) == 0) return invalid_data(not_a_folder);  // the name itself is no folder
    }
    return IoError::last();
  }
  return fd;
}

// The access argument is O_RDONLY or O_RDWR, and not_regular is the text for a refusal in that
// mode. As with folders, links in parent components are left to the caller's path comparison.
Result<UniqueFd, IoError> open_file_fd(const std::filesystem::path& path, int access, const char* not_regular) {
  KD_CHECK(check_no_nul(path.native()));
  auto p = last_component_as_named(path);
  // Non-blocking, so that a FIFO put in place of the file opens at once and is refused below.
  UniqueFd fd(open(p.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // A link as last component gives ELOOP, a folder opened for writing EISDIR, and a socket
    // ENXIO. A folder opened for reading does open, and is refused by the S_ISREG test further
    // down.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return invalid_data(not_regular);
    return IoError::last();
  }
  // The type is taken from the descriptor, not the name, so it describes the opened file even if
  // the name is replaced meanwhile.
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode)) return invalid_data(not_regular);
  // F_SETFL replaces the status flags as a set, so the current ones are read first and only
  // O_NONBLOCK is taken out. Callers get a descriptor with ordinary blocking behaviour.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return IoError::last();
  return fd;
}

// Device and inode name a folder only while it exists: a folder made where a deleted one stood may get the
// freed inode at once. The birth time tells the two apart where the file system keeps one.
Result<std::string, IoError> folder_identity_text(int fd) {
  struct statx sx {};
  // AT_EMPTY_PATH makes statx describe the descriptor itself, which also works for one opened with
  // O_PATH.
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &sx) != 0) return IoError::last();
  const auto dev = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  // Fixed widths keep the text comparable as a string: inode 42 on device 8:1 gives
  // "00000801:000000000000002a".
  std::string text = fmt::format("{:08x}:{:016x}", dev, static_cast<std::uint64_t>(sx.stx_ino));
  // stx_mask tells which fields the file system filled in; without a birth time the text ends
  // after the inode.
  if (sx.stx_mask & STATX_BTIME)
    text += fmt::format(":{:016x}.{:08x}", static_cast<std::uint64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
  return text;
}

}  // namespace

// A missing name counts as "no link" rather than as an error, so callers may ask about paths that
// do not exist yet. Other failures are passed on.
Result<bool, IoError> is_link(const std::filesystem::path& path) {
  KD_CHECK(check_no_nul(path.native()));
  struct stat st;
  if (lstat(last_component_as_named(path).c_str(), &st) != 0) {
    auto e = IoError::last();
    if (e.is_not_found()) return false;
    return e;
  }
  return S_ISLNK(st.st_mode);
}

// Asks the kernel where the open descriptor really is, with links resolved. The link count comes
// from the same descriptor, so both answers concern one file.
Result<FinalPath, IoError> final_path_of_handle(int fd) {
  char buf[PATH_MAX + 1];
  auto link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return IoError::last();
  // readlink cuts a long path without an error, so a completely full buffer is treated as cut. It
  // adds no terminating NUL either, which is why the string below is built from n.
  if (static_cast<std::size_t>(n) >= sizeof buf) return IoError::of_kind(IoKind::other, "path too long");
  struct stat st;
  if (fstat(fd, &st) != 0) return IoError::last();
  return FinalPath{std::string(buf, static_cast<std::size_t>(n)), static_cast<std::uint64_t>(st.st_nlink)};
}

Result<UniqueFd, IoError> open_folder_checked(const std::filesystem::path& path) {
  KD_TRY(auto fd, open_folder_fd(path));
  KD_TRY(auto final, final_path_of_handle(fd.get()));
  // If /a/b is a link to /x, opening /a/b/c succeeds but its final path is /x/c, so it is refused.
  // Comparing after the open leaves no gap in which the path could change unnoticed.
  if (!paths_equal(final.path, path)) return invalid_data(folder_elsewhere);
  return fd;
}

// Does not compare paths: the caller gets the final path and decides. The handle stays open in the
// result, which keeps the inode from being reused while the identity is in use.
Result<FolderIdentity, IoError> open_folder_with_identity(const std::filesystem::path& path) {
  KD_TRY(auto fd, open_folder_fd(path));
  KD_TRY(auto final, final_path_of_handle(fd.get()));
  KD_TRY(std::string identity, folder_identity_text(fd.get()));
  FolderIdentity id;
  id.final_path = std::move(final.path);
  id.identity = std::move(identity);
  id.handle = std::move(fd);
  return id;
}

Result<RegularFileOpen, IoError> open_regular_file_checked(const std::filesystem::path& path) {
  KD_TRY(auto fd, open_file_fd(path, O_RDONLY, not_regular_for_reading));
  KD_TRY(auto final, final_path_of_handle(fd.get()));
  if (!paths_equal(final.path, path)) return invalid_data(file_elsewhere);
  RegularFileOpen r;
  // A second name is reported as a kind, not as an error, and without a descriptor; r.file is set
  // only for a file with a single name.
  if (final.links >= 2) {
    r.kind = RegularFileOpen::Kind::hard_linked;
    return r;
  }
  r.file = std::move(fd);
  return r;
}

Result<UniqueFd, IoError> open_single_link_file(const std::filesystem::path& path) {
  KD_TRY(auto fd, open_file_fd(path, O_RDWR, not_regular_for_writing));
  KD_TRY(auto final, final_path_of_handle(fd.get()));
  if (!paths_equal(final.path, path)) return invalid_data(file_elsewhere);
  // Writing through one name would change the content seen under the others, so here a second name
  // is an error.
  if (final.links >= 2) return invalid_data(has_other_names);
  return fd;
}

// Works on the text alone and resolves no links, which is what lets the checks above notice them.
// "/a//./b/" becomes "/a/b"; ".." is kept as it stands, so "/a/../b" does not equal "/b".
std::string normalise_path_for_compare(const std::filesystem::path& path) {
  std::string in = path.string();
  if (in.empty() || in[0] != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    in = (ec ? std::string() : cwd.string()) + "/" + in;
  }
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    while (i < in.size() && in[i] == '/') ++i;
    std::size_t end = in.find('/', i);
    if (end == std::string::npos) end = in.size();
    // After a trailing slash i equals in.size(); substr allows that position and gives an empty
    // part, which is skipped.
    auto part = std::string_view(in).substr(i, end - i);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = end;
  }
  // "/" and "/." leave no parts at all and stand for the root.
  return out.empty() ? std::string("/") : out;
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return normalise_path_for_compare(a) == normalise_path_for_compare(b);
}

}  // namespace kd::win
