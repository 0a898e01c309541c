// Refusing links before install writes.
#include "admin/install_links.hpp"

#include "kd/io_error.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

namespace kd::manager::admin {

// Uses lstat, which looks at the path itself, so a link is seen even when its target is gone, and
// any failure other than a missing path is an error.
Result<void, ErrorText> refuse_link_for_install(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    IoError error = IoError::last();
    // Nothing exists at this path, so there is no link to follow.
    if (error.is_not_found()) return {};
    return ErrorText::of(fmt::format("cannot check {} ({})", path.string(), error.text()));
  }
  if (S_ISLNK(st.st_mode)) {
    return ErrorText::of(
        fmt::format("{} is a link (junction / symbolic link); remove it and install again", path.string()));
  }
  return {};
}

}  // namespace kd::manager::admin
