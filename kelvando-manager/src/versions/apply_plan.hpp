// ApplyPlan: what an apply needs of a verified publish (the files to place and to remove, the folders it
// reads from and writes into), and the names of the apply folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

inline constexpr std::string_view apply_publish_folder_name = "publish";
inline constexpr std::string_view apply_folder_name = "apply";
inline constexpr std::string_view apply_record_name = "apply.json";
inline constexpr std::string_view apply_journal_name = "journal.jsonl";
inline constexpr std::string_view apply_undo_folder_name = "undo";

// One file to put in place.
struct PlannedFile {
  std::string target;  // the manifest path (segments joined by '/'); the project's own <name>.kdp for the project file
  std::string object;  // the staged object's name in the objects folder (its content hash)
  std::uint64_t size = 0;
  bool is_project_file = false;
};

struct ApplyPlan {
  std::string uuid;
  std::filesystem::path root;  // the project folder's final path
  std::string root_id;         // its identity when publishing was allowed
  std::optional<std::uint64_t> prev_seq;  // the version record's seq before the apply; none without a record
  std::filesystem::path objects_dir;      // the staging's objects folder
  std::filesystem::path apply_dir;        // <data>/publish/apply/<uuid>
  std::filesystem::path undo_dir;         // <apply_dir>/undo
  std::filesystem::path project_dir;      // the project's state folder
  std::vector<PlannedFile> copies;        // in order
  std::vector<std::string> removals;      // manifest paths, in order
};

// <data folder>/publish/apply, and the apply folder of one project in it.
std::filesystem::path apply_root(const std::filesystem::path& data_dir);
std::filesystem::path apply_dir_for(const std::filesystem::path& data_dir, std::string_view uuid);

// The content hash of the first planned project file; none when the apply leaves the project file alone.
std::optional<std::string> new_project_file_sha(const ApplyPlan& plan);

}  // namespace kd::manager
