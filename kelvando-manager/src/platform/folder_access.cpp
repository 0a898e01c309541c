// Stand-in folder access lists: SDDL allow entries for SYSTEM, Administrators and the owner become the
// owner's mode bits, a Users read entry becomes read and list for others; default ACLs are removed.
#include "platform/folder_access.hpp"

#include "kd/io_error.hpp"

#include <fmt/format.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kd::manager::platform {

std::optional<std::string> current_user_sid_string() {
  uid_t uid = ::geteuid();
  if (uid == 0) return std::string("S-1-5-18");
  return fmt::format("S-1-22-1-{}", uid);
}

Result<void, ErrorText> set_folder_dacl(const std::filesystem::path& folder, std::string_view sddl) {
  mode_t mode = 0700;
  if (sddl.find(";;;BU)") != std::string_view::npos) mode |= 0055;
  acl_t acl = ::acl_from_mode(mode);
  if (acl == nullptr) return ErrorText::of(IoError::last().text());
  int rc = ::acl_set_file(folder.c_str(), ACL_TYPE_ACCESS, acl);
  IoError error = IoError::last();
  ::acl_free(acl);
  if (rc != 0) return ErrorText::of(error.text());
  if (::acl_delete_def_file(folder.c_str()) != 0) return ErrorText::of(IoError::last().text());
  return {};
}

}  // namespace kd::manager::platform
