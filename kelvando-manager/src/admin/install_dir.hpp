// install-dir-check and install-dir-prepare: only root may change the install folder, the folders above it
// and everything in it; prepare creates the missing folders with a secure access list.
#pragma once

#include "kd/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kd::manager::admin {

// Rights that make a folder above the install folder unsafe when someone else holds them: delete it or its
// entries, change its owner or access list (adding entries is allowed).
inline constexpr std::uint32_t ancestor_change_mask = 0x120D0040;
// Rights that make the install folder or anything in it unsafe: those and any write.
inline constexpr std::uint32_t install_tree_change_mask = 0x520D0156;
// The folders prepare creates: owner root, full access for root, read and execute for everybody else.
inline constexpr std::string_view install_folder_sddl =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;AC)(A;OICI;0x1200a9;;;S-1-15-2-2)";
inline constexpr std::size_t install_tree_item_limit = 100'000;
inline constexpr std::string_view install_dir_advice =
    "Choose a folder under /opt/kelvando or a new folder that setup creates";

// The install folder that --dir names, and the folders above it (below "/"), top first.
struct InstallDirPath {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> ancestors;
};

// The checks of the --dir text alone, before any folder is examined: an absolute path, not the root folder,
// no "." or "..", plain names. The error is the message for standard output.
Result<InstallDirPath, ErrorText> parse_install_dir(std::string_view dir);

// Lstat of the path: true when it exists, false when it does not.
Result<bool, ErrorText> path_exists_checked(const std::filesystem::path& path);

// Walks the tree depth first (at most `limit` items, the root included) and refuses links, mount points and
// anything that someone but root can change.
Result<void, ErrorText> check_install_tree(const std::filesystem::path& root,
                                           std::size_t limit = install_tree_item_limit);

// The whole check, and with `prepare` the creation of the missing folders: nothing or the message.
Result<void, ErrorText> check_install_dir(std::string_view dir, bool prepare);

// The command: exit code 2 without --dir (error line on standard error), 0 on success (nothing printed),
// 1 with the message on standard output.
int install_dir_command(const std::optional<std::filesystem::path>& dir, bool prepare);

}  // namespace kd::manager::admin
