// The install folder commands: the folders above it, the folder itself, and the creation of what is missing.
#include "admin/install_dir.hpp"

#include "admin/install_links.hpp"
#include "kd/io_error.hpp"
#include "kd/win/links.hpp"
#include "kd/win/security.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace kd::manager::admin {

namespace fs = std::filesystem;

namespace {

ErrorText fail(std::string text) { return ErrorText::of(std::move(text)); }

// The file system that holds the folder: that of the nearest part of the path that exists.
Result<void, ErrorText> check_local_file_system(std::string_view dir, const InstallDirPath& path) {
  fs::path probe = path.folder;
  for (;;) {
    struct stat st {};
    if (::lstat(probe.c_str(), &st) == 0 || probe == probe.root_path()) break;
    probe = probe.parent_path();
  }
  auto local = win::is_local_file_system(probe);
  if (!local) return fail(fmt::format("cannot check the file system of {} ({})", dir, local.error().text()));
  if (!*local) {
    return fail(fmt::format("{} is not on a local fixed disk (network and FUSE file systems are not supported)", dir));
  }
  return {};
}

// A folder that exists where a folder is wanted must be a folder: a file there would pass every check.
Result<void, ErrorText> refuse_non_folder(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(fmt::format("cannot check {} ({})", path.string(), IoError::last().text()));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", path.string()));
  return {};
}

// The existing folders above the install folder, top first; the missing ones (and the install folder when
// they are missing) go into `to_create`. True when every ancestor exists.
Result<bool, ErrorText> check_ancestors(const InstallDirPath& path, std::vector<fs::path>& to_create) {
  for (const auto& ancestor : path.ancestors) {
    if (!to_create.empty()) {
      to_create.push_back(ancestor);
      continue;
    }
    KD_TRY(bool exists, path_exists_checked(ancestor));
    if (!exists) {
      to_create.push_back(ancestor);
      continue;
    }
    KD_CHECK(refuse_link_for_install(ancestor));
    KD_CHECK(refuse_non_folder(ancestor));
    auto trusted = win::only_trusted_can_change(ancestor, ancestor_change_mask);
    if (!trusted) return fail(fmt::format("cannot check {} ({})", ancestor.string(), trusted.error().text()));
    if (!*trusted) {
      return fail(fmt::format("{} can be renamed or changed by users who are not administrators. {}", ancestor.string(),
                              install_dir_advice));
    }
  }
  return to_create.empty();
}

Result<void, ErrorText> create_folders(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    auto created = win::create_folder_with_sddl(folder, install_folder_sddl);
    if (created) continue;
    if (created.error().kind() == IoKind::os && created.error().os_code() == EEXIST) {
      return fail(
          fmt::format("{} was created by someone else while setup was running. Run setup again", folder.string()));
    }
    return fail(fmt::format("cannot create {} ({})", folder.string(), created.error().text()));
  }
  return {};
}

}  // namespace

Result<void, ErrorText> check_install_dir(std::string_view dir, bool prepare) {
  KD_TRY(auto path, parse_install_dir(dir));
  KD_CHECK(check_local_file_system(dir, path));
  std::vector<fs::path> to_create;
  KD_TRY(bool ancestors_exist, check_ancestors(path, to_create));
  if (ancestors_exist) {
    KD_TRY(bool exists, path_exists_checked(path.folder));
    if (exists) {
      KD_CHECK(refuse_link_for_install(path.folder));
      KD_CHECK(refuse_non_folder(path.folder));
      return check_install_tree(path.folder);
    }
  }
  to_create.push_back(path.folder);
  if (!prepare) return {};
  KD_CHECK(create_folders(to_create));
  return check_install_tree(path.folder);
}

int install_dir_command(const std::optional<fs::path>& dir, bool prepare) {
  if (!dir) {
    std::fputs("error: --dir is required\n", stderr);
    std::fflush(stderr);
    return 2;
  }
  auto checked = check_install_dir(dir->native(), prepare);
  if (checked) return 0;
  std::string line = checked.error().text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 1;
}

}  // namespace kd::manager::admin
