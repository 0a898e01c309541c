// Checking a backup folder before a schedule stores it.
#include "backups/backup_folder_check.hpp"

#include "kd/io_kind_text.hpp"
#include "kd/win/links.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace kd::manager {

namespace {

// Decides whether a folder may hold a schedule's backups and turns the given text into the
// folder's final path. The main check trims and vets the text, looks at the folder without
// following a link at its end, compares it with the refused folders, optionally tries a write, and
// resolves the path last. Path comparisons go through one comparison form, so two spellings of the
// same existing folder count as equal. The list of refused folders is built separately and passed
// in, and the check for a folder shared by projects of one name is a call of its own.
constexpr std::string_view full_path_needed =
    "The backup folder must be a local folder with a full path (for example /srv/backups); network paths are not "
    "supported";

ControlError invalid(std::string text) { return control_error(ErrorCode::invalid, std::move(text)); }

ControlError link_or_not_folder(std::string_view folder) {
  return invalid(fmt::format("\"{}\" is a link or not a folder", folder));
}

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0, end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// An embedded NUL is refused because the system calls take C strings and would act on the shorter
// path before it.
bool is_full_local_path(std::string_view folder) {
  return !folder.empty() && folder[0] == '/' && !folder.starts_with("//") && folder.find('\0') == std::string_view::npos;
}

// "b/" would be looked at through a link named b: the last component is taken as named.
std::string as_named(std::string_view folder) {
  // "/srv/b//" becomes "/srv/b"; the size test keeps "/" from becoming empty.
  std::string s(folder);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Result<std::string, IoError> final_path(std::string_view path) {
  std::string p(path);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return IoError::last();
  return std::string(buf);
}

// Creates the write-test file as a new file and removes it again; through the folder's descriptor when
// there is one, so that the file lands in the folder that was checked.
Result<void, IoError> write_test_in(const UniqueFd& folder_fd, const std::string& folder) {
  const std::string name = fmt::format("{}{}", write_test_prefix, ::getpid());
  // O_EXCL together with O_CREAT fails when the name exists, even as a link, so the test never
  // opens or truncates a file that was already there.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // With a descriptor the bare name is resolved inside the open folder; without one, the full path
  // is used from the current directory.
  int dir = folder_fd.valid() ? folder_fd.get() : AT_FDCWD;
  std::string path = folder_fd.valid() ? name : folder + "/" + name;
  UniqueFd file(::openat(dir, path.c_str(), flags, 0600));
  if (!file.valid()) return IoError::last();
  file.reset();
  ::unlinkat(dir, path.c_str(), 0);  // a failed delete is reported nowhere
  return {};
}

}  // namespace

std::vector<std::string> backup_refused_folders(const std::vector<std::string>& project_folders,
                                                const std::filesystem::path& data_dir) {
  // The order decides which folder a refusal names, since the check stops at the first match.
  std::vector<std::string> refused = project_folders;
  refused.push_back(data_dir.string());
  for (auto system : refused_system_folders) refused.emplace_back(system);
  return refused;
}

std::string backup_folder_compare_form(std::string_view path) {
  if (auto resolved = final_path(path)) return *resolved;
  return win::normalise_path_for_compare(std::string(path));
}

bool is_path_inside(std::string_view a, std::string_view b) {
  if (b.empty()) return false;
  // The separator test keeps siblings apart: against "/usr", "/usr/x" has '/' at index 4 and is
  // inside, while "/usrlocal" has 'l' there and is not. "/" needs its own case because its form
  // already ends in the separator.
  std::string fa = backup_folder_compare_form(a), fb = backup_folder_compare_form(b);
  if (fa == fb || fb == "/") return true;
  return fa.size() > fb.size() && fa.starts_with(fb) && fa[fb.size()] == '/';
}

Result<void, ControlError> check_folder_not_shared_by_name(std::string_view uuid, std::string_view name,
                                                           std::string_view final_folder,
                                                           const std::vector<ScheduledFolder>& scheduled) {
  const std::string form = backup_folder_compare_form(final_folder);
  for (const auto& other : scheduled) {
    // The project's own entry is skipped, so setting its schedule again with the same folder is
    // accepted. The name is compared first, which spares resolving the folders of unrelated
    // projects.
    if (other.uuid == uuid || other.name != name) continue;
    if (backup_folder_compare_form(other.folder) == form)
      return invalid(fmt::format("Another project named \"{}\" already saves its backups in \"{}\"; choose a separate folder",
                                 name, final_folder));
  }
  return {};
}

ControlError make_folder_error(std::string_view folder, const IoError& error) {
  return invalid(fmt::format("Cannot use \"{}\" ({})", folder, io_kind_text(error)));
}

Result<std::string, ControlError> check_backup_folder(std::string_view given, const std::vector<std::string>& refused,
                                                      bool write_test) {
  const std::string_view folder = trim_white_space(given);
  if (!is_full_local_path(folder)) return invalid(std::string(full_path_needed));
  const std::string named = as_named(folder);

  struct stat st {};
  // lstat reports a link itself rather than its target, so a link to a folder fails the S_ISDIR
  // test below.
  if (::lstat(named.c_str(), &st) != 0) return invalid(fmt::format("The folder \"{}\" does not exist", folder));
  if (!S_ISDIR(st.st_mode)) return link_or_not_folder(folder);

  // The second look opens the folder itself; one that has vanished meanwhile fails at a later step.
  UniqueFd folder_fd;
  if (auto opened = win::open_folder_with_identity(named)) {
    folder_fd = std::move(opened->handle);
  } else if (!opened.error().is_not_found()) {
    return link_or_not_folder(folder);
  }
  if (folder_fd.valid()) {
    auto local = win::is_local_file_system(named);
    // Only a definite answer that the file system is not local refuses the folder; a failed query
    // lets the check go on.
    if (local && !*local) return invalid(std::string(full_path_needed));
  }

  for (const auto& r : refused) {
    // Both directions count: "/usr/backups" lies inside "/usr", and "/" contains it.
    if (is_path_inside(folder, r) || is_path_inside(r, folder))
      return invalid(fmt::format(
          "Backups cannot be saved in \"{}\": it is or contains \"{}\" (a project, Kelvando Runtime or system folder); "
          "choose a separate folder",
          folder, r));
  }

  // Comes after the refusals, so no test file is created in a refused folder.
  if (write_test) {
    if (auto written = write_test_in(folder_fd, named); !written)
      return invalid(fmt::format(
          "The Kelvando Runtime service cannot write to \"{}\" ({}); grant it access (kelvando-ctl and the Manager "
          "window do this when you set the schedule)",
          folder, io_kind_text(written.error())));
  }

  // Links in earlier components are resolved here: if "/a" links to "/srv", "/a/b" is returned as
  // "/srv/b".
  auto resolved = final_path(named);
  if (!resolved) return make_folder_error(folder, resolved.error());
  return std::move(*resolved);
}

}  // namespace kd::manager
