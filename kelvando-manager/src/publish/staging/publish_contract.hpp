// The publish contract: the validated publish body and its file list, the apply and rollback bodies, the
// upload path, project file names, and the two small helpers the whole publish code shares.
#pragma once

#include "kd/json_value.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kd::manager {

inline constexpr std::uint64_t max_json_integer = 9007199254740991;  // 2^53 - 1
inline constexpr std::size_t manifest_max_entries = 50000;
inline constexpr std::size_t manifest_max_problems = 100;
inline constexpr std::uint64_t manifest_max_total_bytes = 4294967296;  // 4 GiB
inline constexpr std::uint64_t manifest_max_file_bytes = 2147483648;   // 2 GiB
inline constexpr std::size_t manifest_path_max_units = 240;            // UTF-16 code units
inline constexpr std::size_t manifest_name_max_bytes = 255;            // UTF-8 bytes of one file or folder name
inline constexpr std::size_t manifest_path_max_segments = 16;
inline constexpr std::size_t publish_note_max_chars = 1000;
inline constexpr std::string_view build_record_path = "pages/build.json";

struct ManifestEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct PublishRequest {
  std::vector<ManifestEntry> manifest;
  std::optional<std::string> note;
  std::uint64_t base_seq = 0;
  bool force = false;
};

struct ManifestProblem {
  std::int64_t index = -1;
  std::optional<std::string> path;
  std::string_view code;
  std::string_view message = {};  // what the code alone does not say; most problems have none
};

// A body that is not a publish body at all (answered bad_request without a word on which member failed).
struct InvalidBody {};
using ManifestOutcome = std::variant<PublishRequest, InvalidBody, std::vector<ManifestProblem>>;

// The body's rules, then the file list's entry and segment checks in their order; at most 100 problems.
ManifestOutcome validate_manifest(const json::Value& body);

// The `problems` member: objects with `code`, `index`, `message` (where the problem has one) and `path` (text
// or null).
nlohmann::json manifest_errors_json(const std::vector<ManifestProblem>& problems);

// The apply body: true, false, absent (nullopt inside) or invalid (nullopt outside).
std::optional<std::optional<bool>> read_force_flag(const json::Value& body);

struct BaseSeqForce {
  std::uint64_t base_seq = 0;
  bool force = false;
};
// The rollback body.
std::optional<BaseSeqForce> parse_base_seq_force(const json::Value& body);

// A whole number from 0 to 2^53 - 1, written as an integer or with a fraction or exponent of whole value.
std::optional<std::uint64_t> read_json_whole_number(const json::Value& v);

// %XX escapes decoded (every other byte, '+' too, kept); none for a broken escape or a result that is not
// valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// At least 5 UTF-16 code units ending in ".kdp" in any ASCII case; the project file name holds no '/' too.
bool has_project_file_extension(std::string_view text);
bool is_project_file_name(std::string_view text);
// ASCII letters compared without case, every other byte exactly.
bool ascii_case_equal(std::string_view a, std::string_view b);
// The path named `<folder name>.kdp`, ASCII letters compared without case and every other byte exactly.
bool is_named_project_file(std::string_view path, std::string_view folder_name);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; outside the years 0 to 9999, 1970-01-01T00:00:00.000Z.
std::string format_ms_rfc3339(std::int64_t ms);

}  // namespace kd::manager
