// Deleting a staging folder: in the background with a few retries, and whole entries of the staging root.
#pragma once

#include <filesystem>

namespace kd::manager {

inline constexpr int folder_removal_attempts = 10;

// Up to 10 attempts at removing the folder tree, 500 ms apart, stopping once the folder is gone; reports
// nothing. Runs on a short-lived thread of its own that nobody waits for.
void remove_folder_with_retries(std::filesystem::path folder);
void remove_folder_in_background(std::filesystem::path folder);

// Removes the folder tree (links inside are removed, never followed); false when something stayed.
bool remove_folder_tree(const std::filesystem::path& folder);

}  // namespace kd::manager
