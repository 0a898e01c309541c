// The walk of an existing install folder: links, mount points and anything that someone but root can change.
#include "admin/install_dir.hpp"

#include "admin/install_links.hpp"
#include "kd/io_error.hpp"
#include "kd/win/security.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

namespace kd::manager::admin {

namespace fs = std::filesystem;

namespace {

// Walks an existing folder with an explicit stack instead of recursion and stops at the first item
// that fails. Each item taken from the stack is counted, then checked for being a link, for who
// can change it and for the file system it lies on. Only a folder that has passed all of this is
// listed, and its entries go onto the same stack.
ErrorText fail(std::string text) { return ErrorText::of(std::move(text)); }

// unique_ptr calls this on every way out of the listing, but not for a null pointer, so a failed
// opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entries of a folder in listing order, without "." and "..".
Result<std::vector<fs::path>, ErrorText> list_folder(const fs::path& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return fail(fmt::format("cannot read {} ({})", folder.string(), IoError::last().text()));
  std::vector<fs::path> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno. Clearing
    // it before each call lets the test after the loop tell the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(folder / std::string(name));
  }
  if (errno != 0) return fail(fmt::format("cannot read {} ({})", folder.string(), IoError::last().text()));
  return entries;
}

}  // namespace

// A link whose target is missing still counts as existing, because lstat does not follow it.
Result<bool, ErrorText> path_exists_checked(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  IoError error = IoError::last();
  if (error.is_not_found()) return false;
  return fail(fmt::format("cannot check {} ({})", path.string(), error.text()));
}

Result<void, ErrorText> check_install_tree(const fs::path& root, std::size_t limit) {
  std::vector<fs::path> stack{root};
  std::size_t examined = 0;
  dev_t root_device = 0;
  while (!stack.empty()) {
    fs::path path = std::move(stack.back());
    stack.pop_back();
    // Items are counted as they are taken, the root first: with a limit of 3, the root and two
    // entries pass and the fourth item ends the walk.
    if (++examined > limit) return fail(fmt::format("{} contains too many files", root.string()));
    KD_CHECK(refuse_link_for_install(path));
    auto trusted = win::only_trusted_can_change(path, install_tree_change_mask);
    if (!trusted) return fail(fmt::format("cannot check {} ({})", path.string(), trusted.error().text()));
    if (!*trusted) {
      return fail(
          fmt::format("{} can be changed by users who are not administrators. {}", path.string(), install_dir_advice));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return fail(fmt::format("cannot check {} ({})", path.string(), IoError::last().text()));
    }
    // Another file system mounted inside the tree leads elsewhere, as a link would.
    if (examined == 1) {
      // The root only sets the device to compare with, so it may be a mount point itself;
      // everything below it must share its device.
      root_device = st.st_dev;
    } else if (st.st_dev != root_device) {
      return fail(fmt::format("{} is a mount point; unmount it and install again", path.string()));
    }
    if (!S_ISDIR(st.st_mode)) continue;
    KD_TRY(auto entries, list_folder(path));
    for (auto& entry : entries) stack.push_back(std::move(entry));
  }
  return {};
}

}  // namespace kd::manager::admin
