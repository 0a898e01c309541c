// Creating folders with an SDDL's owner and access list, and replacing a folder's access list.
#include "kd/win/accounts.hpp"
#include "kd/win/security.hpp"
#include "kd/unique_fd.hpp"
#include "posix_acl.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace kd::win {
namespace {

using detail::without_trailing_slash;

// Creates folders with the owner and access list of an SDDL text, and replaces the access list of
// existing ones. The public functions reject NUL, strip trailing slashes, parse the SDDL and open
// the folder without following a link; owner and access list are then set through that descriptor,
// so a renamed or replaced path cannot redirect them. The two creating functions set the owner
// first and the access list last.
IoError link_refused(const std::filesystem::path& path) {
  return IoError::of_kind(IoKind::permission_denied, fmt::format("{} is a link (junction / symbolic link)", path.string()));
}

// Refuses a path that is a symbolic link; a missing path passes.
Result<void, IoError> refuse_link(const std::filesystem::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    auto e = IoError::last();
    if (e.is_not_found()) return {};
    return e;
  }
  if (S_ISLNK(st.st_mode)) return link_refused(path);
  return {};
}

// Opens the object itself, never what a link points at.
Result<UniqueFd, IoError> open_no_follow(const std::filesystem::path& path) {
  // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing, which is why the type is
  // checked afterwards.
  UniqueFd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return IoError::last();
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return IoError::last();
  if (S_ISLNK(st.st_mode)) return link_refused(path);
  return fd;
}

// The slash has to go first: the parent path of "a/b/" would be "a/b". A bare name such as "data"
// has an empty parent and gives ".".
std::string parent_of(const std::filesystem::path& path) {
  auto parent = without_trailing_slash(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

Result<void, IoError> set_owner(int fd, const SddlSecurity& sec) {
  // An id of -1 tells the system call to leave that owner or group as it is.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (sec.owner) uid = sec.owner->kind == SddlPrincipal::Kind::root ? 0 : sec.owner->id;
  if (sec.group) gid = sec.group->id;
  if (uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1)) return {};
  // The empty name with AT_EMPTY_PATH means the descriptor itself; plain fchown does not accept an
  // O_PATH descriptor.
  if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) return IoError::last();
  return {};
}

}  // namespace

// C calls stop at the first NUL and would act on a shorter text than the one checked.
Result<void, IoError> check_no_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return IoError::of_kind(IoKind::invalid_input, "text contains NUL");
  return {};
}

// Replaces only the access list; an owner or group in the SDDL is not applied here.
Result<void, IoError> set_folder_dacl(const std::filesystem::path& given, std::string_view sddl, bool protect) {
  KD_CHECK(check_no_nul(given.native()));
  auto path = without_trailing_slash(given);
  KD_TRY(auto sec, sddl_to_security_descriptor(sddl));
  if (!sec.has_dacl) return IoError::of_kind(IoKind::invalid_input, "SDDL has no DACL");
  KD_TRY(auto fd, open_no_follow(path));
  return detail::apply_dacl(fd.get(), sec, protect, parent_of(path));
}

// Accepts a folder that already exists and creates missing parents, unlike
// create_folder_with_sddl. The given owner and access list apply to the last folder only.
Result<void, IoError> create_folder_secured(const std::filesystem::path& given, std::string_view sddl) {
  KD_CHECK(check_no_nul(given.native()));
  auto path = without_trailing_slash(given);
  KD_CHECK(refuse_link(path));
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  // Checked again because the path may have become a link since the first look, and
  // create_directories accepts a link to a folder.
  KD_CHECK(refuse_link(path));
  KD_TRY(auto sec, sddl_to_security_descriptor(sddl));
  if (!sec.owner || !sec.has_dacl) return IoError::of_kind(IoKind::invalid_input, "SDDL needs an owner and a DACL");
  KD_TRY(auto fd, open_no_follow(path));
  KD_CHECK(set_owner(fd.get(), sec));
  return detail::apply_dacl(fd.get(), sec, true, parent_of(path));
}

Result<void, IoError> create_folder_with_sddl(const std::filesystem::path& given, std::string_view sddl) {
  KD_CHECK(check_no_nul(given.native()));
  // Parsed before anything is created, so a malformed SDDL leaves no folder behind.
  KD_TRY(auto sec, sddl_to_security_descriptor(sddl));
  auto path = without_trailing_slash(given);
  auto name = path.filename();
  // A path such as "/" has no last name, and the dot names always exist, so these are reported
  // like an existing folder.
  if (name.empty() || name == "." || name == "..") return IoError::from_errno(EEXIST);
  // The parent must exist already. Both the creation and the reopening below go through this
  // descriptor, so they act in the same parent even if its path changes.
  UniqueFd parent(open(parent_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return IoError::last();
  // Private until the access list is in place; without a DACL the folder gets the default one.
  if (mkdirat(parent.get(), name.c_str(), sec.has_dacl ? 0700 : 0777) != 0) return IoError::last();
  // O_NOFOLLOW makes this fail if a link has taken the new folder's place.
  UniqueFd fd(openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return IoError::last();
  KD_CHECK(set_owner(fd.get(), sec));
  if (!sec.has_dacl) return {};
  return detail::apply_dacl(fd.get(), sec, true, parent_of(path));
}

Result<void, IoError> restrict_folder_to_admins_and_self(const std::filesystem::path& path) {
  KD_TRY(auto self, current_user_sid_string());
  // Three allow entries with full access, inherited by files and folders, for the current user,
  // the local system and the administrators.
  auto sddl = fmt::format("D:P(A;OICI;FA;;;{})(A;OICI;FA;;;{})(A;OICI;FA;;;{})", self, sid_local_system,
                          sid_administrators);
  return set_folder_dacl(path, sddl, true);
}

}  // namespace kd::win
