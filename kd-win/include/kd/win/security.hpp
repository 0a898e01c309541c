// Folder security from SDDL text (owner, mode bits, POSIX ACLs) and the check that only trusted accounts can
// change a path.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "kd/win/sddl.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kd::win {

// Refuses text that the system cannot take as a C string: kind invalid input, "text contains NUL".
Result<void, IoError> check_no_nul(std::string_view text);

// Replaces the access list of a file or folder (not a link) by the SDDL's DACL; owner and group stay.
// protected: the folder takes nothing from its parent's default ACL. Unprotected: the parent's default
// ACL entries are added again.
Result<void, IoError> set_folder_dacl(const std::filesystem::path& path, std::string_view sddl, bool protect);

// Creates the folder and missing parents, refuses links before and after, then sets owner (and group when
// the text has one) and the DACL, protected.
Result<void, IoError> create_folder_secured(const std::filesystem::path& path, std::string_view sddl);

// Creates one folder (parents must exist; an existing folder is "File exists") with the SDDL's owner,
// group and DACL. The folder is created private (0700) and only then opened to the SDDL's accounts.
Result<void, IoError> create_folder_with_sddl(const std::filesystem::path& path, std::string_view sddl);

// Protected DACL with full access for the process's own user, root and administrators (root here).
Result<void, IoError> restrict_folder_to_admins_and_self(const std::filesystem::path& path);

// True when the path and every folder above it up to "/" are owned by a trusted account (root) and no other
// user, group or ACL entry holds a right of `mask` (Windows access rights, as read/write/execute) on the path
// or can write any folder above it. A world-writable folder counts as changeable even when sticky.
Result<bool, IoError> only_trusted_can_change(const std::filesystem::path& path, std::uint32_t mask);

}  // namespace kd::win
