// The apply folders' names and the new project file of a plan.
#include "versions/apply_plan.hpp"

namespace kd::manager {

namespace fs = std::filesystem;

fs::path apply_root(const fs::path& data_dir) {
  return data_dir / fs::path(apply_publish_folder_name) / fs::path(apply_folder_name);
}

fs::path apply_dir_for(const fs::path& data_dir, std::string_view uuid) { return apply_root(data_dir) / fs::path(uuid); }

std::optional<std::string> new_project_file_sha(const ApplyPlan& plan) {
  for (const PlannedFile& file : plan.copies)
    if (file.is_project_file) return file.object;
  return std::nullopt;
}

}  // namespace kd::manager
