// Background and direct removal of staging folders.
#include "publish/staging/staging_removal.hpp"

#include "kd/directory.hpp"

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace kd::manager {

namespace {

constexpr std::chrono::milliseconds removal_pause{500};

}  // namespace

bool remove_folder_tree(const std::filesystem::path& folder) {
  auto parent = Directory::open(folder.parent_path());
  if (!parent) return false;
  return static_cast<bool>(parent->remove_tree(folder.filename().string()));
}

void remove_folder_with_retries(std::filesystem::path folder) {
  for (int attempt = 0; attempt < folder_removal_attempts; ++attempt) {
    if (remove_folder_tree(folder)) return;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return;
    std::this_thread::sleep_for(removal_pause);
  }
}

void remove_folder_in_background(std::filesystem::path folder) {
  try {
    std::thread(remove_folder_with_retries, std::move(folder)).detach();
  } catch (const std::system_error&) {
    // No thread: the folder is left to the sweep of the clean-up task.
  }
}

}  // namespace kd::manager
