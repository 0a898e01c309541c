// Taking a last good copy of a project folder: everything goes into last-good.tmp through directory
// descriptors that never follow a link, then one swap puts it in place of last-good (at once, or later when
// the folder still holds what was copied).
#pragma once

#include "kd/result.hpp"
#include "versions/copied_entries.hpp"
#include "versions/project_state_dir.hpp"
#include "versions/version_info.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kd::manager {

inline constexpr std::uint64_t last_good_max_files = 50000;
inline constexpr std::uint64_t last_good_max_asset_bytes = 4294967296;  // 4 GiB
inline constexpr std::string_view project_too_large_text = "the project is too large for a backup";

// The asset folders of a project that a copy takes, in this order.
inline constexpr std::string_view last_good_asset_folders[] = {"pages",  "images",     "videos", "sounds",
                                                               "models", "animations", "fonts"};

struct SnapshotLimits {
  std::uint64_t max_files = last_good_max_files;              // the project file included
  std::uint64_t max_asset_bytes = last_good_max_asset_bytes;  // the project file's bytes not included
  std::function<void(const std::filesystem::path&)> after_file;  // called after each asset file copied
};

// The counters of one copy, and the record of what it took.
struct SnapshotCounters {
  std::uint64_t files = 1;  // the project file
  std::uint64_t asset_bytes = 0;
  std::filesystem::path source_root;  // the project folder's final path: the record's paths are below it
  CopiedEntries taken;
};

// A copy complete in last-good.tmp and on disk, not yet in place of last-good.
struct BuiltLastGood {
  LastGoodInfo info;
  CopiedEntries taken;
};

// Copies the project folder's build that ran (`kdp_sha256`) into <state folder>/last-good and returns the
// new lastGood block, or the error text; the previous copy stays in place on every failure. The same as
// build_last_good, then put_last_good_in_place.
Result<LastGoodInfo, ErrorText> snapshot_last_good(const std::filesystem::path& project_folder, const std::string& name,
                                                   const std::string& kdp_sha256, std::optional<std::uint64_t> seq,
                                                   const ProjectStateDir& state_dir, std::uint64_t taken_ms,
                                                   const SnapshotLimits& limits = {});

// The copy into last-good.tmp (removed first), checked to hold the build that ran, with its last-good.json,
// all of it flushed to disk; last-good is untouched. On a failure last-good.tmp is removed.
Result<BuiltLastGood, ErrorText> build_last_good(const std::filesystem::path& project_folder, const std::string& name,
                                                 const std::string& kdp_sha256, std::optional<std::uint64_t> seq,
                                                 const ProjectStateDir& state_dir, std::uint64_t taken_ms,
                                                 const SnapshotLimits& limits = {});
// The swap: last-good.tmp becomes last-good, and the previous copy last-good.old, which nothing reads (removed
// by remove_replaced_last_good, or by the next copy). "cannot replace the backup ({})".
Result<LastGoodInfo, ErrorText> put_last_good_in_place(const ProjectStateDir& state_dir, const BuiltLastGood& built);
// Removes last-good.old; errors are ignored.
void remove_replaced_last_good(const ProjectStateDir& state_dir);
// Removes a copy that build_last_good left in last-good.tmp; errors are ignored.
void discard_built_last_good(const ProjectStateDir& state_dir);

// Copies the folder `name` of `src_parent` to the same name under `dst_parent`, skipping links, mount
// points, hard-linked files and devices, and records what it took in `counters`. The display paths name the
// two folders in messages.
Result<void, ErrorText> copy_snapshot_file(int src_parent, const std::string& name,
                                           const std::filesystem::path& src_display, int dst_parent,
                                           const std::filesystem::path& dst_display, SnapshotCounters& counters,
                                           const SnapshotLimits& limits);

}  // namespace kd::manager
