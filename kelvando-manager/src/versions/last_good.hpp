// The last good copy of a project in its state folder: the folder layout, last-good.json, its readers and
// the recovery of a copy left aside by an interrupted swap.
#pragma once

#include "kd/result.hpp"
#include "kd/json_parse.hpp"
#include "versions/project_state_dir.hpp"
#include "versions/version_info.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

inline constexpr std::uint64_t last_good_meta_size_limit = 65536;

// last-good.json, keys in this order.
struct LastGoodMeta {
  std::string sha256;
  std::optional<std::string> built_at;
  std::uint64_t taken_ms = 0;
  std::string name;
  std::optional<std::uint64_t> seq;
  bool operator==(const LastGoodMeta&) const = default;
};

// The strict reader (unknown keys, missing sha256, takenMs or name refused) and the writer (two-space
// indent, builtAt and seq written as null when absent).
Result<LastGoodMeta, json::JsonError> parse_last_good_meta(std::string_view text);
Result<std::string, ErrorText> last_good_meta_text(const LastGoodMeta& meta);

// 1 to 255 bytes of UTF-8 without "/", "\", ":" or NUL, and neither "." nor "..".
bool is_valid_project_name(std::string_view name);

// The copy's description when it is usable: valid last-good.json, a valid hash and name, and the copied
// folder present.
struct LoadedLastGood {
  LastGoodInfo info;  // sha256, builtAt, takenMs: the lastGood block of a status
  std::string name;
};
std::optional<LoadedLastGood> load_last_good_info(const ProjectStateDir& state_dir);
// The folder a Runtime is started with to run the copy, when the copy is usable.
std::optional<std::filesystem::path> last_good_run_folder(const ProjectStateDir& state_dir);
// The seq stored in last-good.json, without further checks.
std::optional<std::uint64_t> read_last_good_record(const ProjectStateDir& state_dir);

// When last-good is missing and last-good.old holds the previous copy (a swap was interrupted between its
// two renames), puts last-good.old back as last-good. The readers above and every new copy call it first.
void recover_interrupted_last_good_swap(const ProjectStateDir& state_dir);

// Held by the swap of a new copy and by the recovery, so that a reader never takes the moment between the
// two renames of a swap for an interrupted one.
std::mutex& last_good_swap_lock();

}  // namespace kd::manager
