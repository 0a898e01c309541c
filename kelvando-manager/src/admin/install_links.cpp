// Refusing links before install writes, and creating the secured base folder.
#include "admin/install_links.hpp"

#include "kd/io_error.hpp"
#include "kd/win/security.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

namespace kd::manager::admin {

Result<void, ErrorText> refuse_link_for_install(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    IoError error = IoError::last();
    if (error.is_not_found()) return {};
    return ErrorText::of(fmt::format("cannot check {} ({})", path.string(), error.text()));
  }
  if (S_ISLNK(st.st_mode)) {
    return ErrorText::of(
        fmt::format("{} is a link (junction / symbolic link); remove it and install again", path.string()));
  }
  return {};
}

std::filesystem::path program_data_base_dir() { return std::filesystem::path(std::string(program_data_base_folder)); }

Result<void, ErrorText> create_program_data_base_dir() {
  std::filesystem::path base = program_data_base_dir();
  auto created = win::create_folder_secured(base, program_data_base_sddl);
  if (!created) return ErrorText::of(fmt::format("cannot protect {} ({})", base.string(), created.error().text()));
  return {};
}

}  // namespace kd::manager::admin
