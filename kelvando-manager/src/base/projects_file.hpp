// projects.json: the registered projects, read once at start-up and rewritten whenever a saved field changes.
#pragma once

#include "base/file_error.hpp"
#include "base/schedule_record.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kd::manager {

// Which copy of a project runs: the project folder or the last good snapshot.
enum class RunFrom { folder, last_good };

// One saved project, fields in the order of its keys in the file.
struct Registered {
  std::string uuid;
  std::string folder;
  bool auto_start = false;
  RunFrom run_from = RunFrom::folder;
  std::optional<StoredSchedule> backup;
  bool publish = false;
  std::optional<std::string> publish_root;
  bool operator==(const Registered&) const = default;
};

inline constexpr std::uint64_t projects_file_max_bytes = 1024 * 1024;
inline constexpr std::size_t projects_file_max_projects = 256;
inline constexpr std::string_view projects_file_name = "projects.json";

// The registered projects that a text of projects.json holds, in its order; else why the text is invalid.
Result<std::vector<Registered>, ErrorText> parse_projects_text(std::string_view text);

// The registered projects in file order; a missing file is an empty list.
Result<std::vector<Registered>, FileError> read_projects_file(const std::filesystem::path& data_dir);

// Replaces projects.json atomically; creates the data folder when missing. Always a Write error on failure.
Result<void, FileError> write_projects_file(const std::filesystem::path& data_dir, const std::vector<Registered>& projects);

// The text that write_projects_file stores (pretty JSON, keys in their fixed order, no final line feed).
Result<std::string, ErrorText> projects_file_text(const std::vector<Registered>& projects);

// "KDP_" and 1 to 59 ASCII letters, digits or "_".
bool is_valid_registered_id(std::string_view uuid);

}  // namespace kd::manager
