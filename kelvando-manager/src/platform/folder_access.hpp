// Folder access lists and the identity of the process user, as the Manager's folders need them.
// Until the operating-system layer provides them, this holds stand-ins with the agreed mapping.
#pragma once

#include "kd/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager::platform {

// The SID text of the user the process runs as: "S-1-5-18" for root, else "S-1-22-1-<uid>".
std::optional<std::string> current_user_sid_string();

// Applies a protected access list given as SDDL to an existing folder: the owner and root keep full
// access, built-in Users (everyone else) read and list; no inherited default entries stay.
Result<void, ErrorText> set_folder_dacl(const std::filesystem::path& folder, std::string_view sddl);

}  // namespace kd::manager::platform
