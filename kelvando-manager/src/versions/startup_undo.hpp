// The undo of an interrupted publish at start-up: every apply folder left under <data>/publish/apply is
// either found finished (its record written) and discarded, or undone from its journal, or kept with an
// ERROR line when it cannot be undone. The apply of a project tries the same once more on the apply folder
// an earlier one left.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

inline constexpr std::string_view apply_target = "kelvando_manager::publish::apply";
inline constexpr std::string_view publish_finished_text = "A publish finished before the Manager stopped; nothing to undo";
inline constexpr std::string_view publish_undone_text =
    "Undid an interrupted publish; the project folder has the previous version again";
inline constexpr std::string_view publish_not_undone_text = "Cannot undo an interrupted publish ({}); the copies are kept in {}";

// What became of one apply folder.
enum class LeftApplyOutcome {
  discarded,  // nothing of it had reached the project folder, or its publish had finished: removed
  undone,     // its journal's steps were taken back: the project folder has the previous version again
  kept,       // it could not be undone: it stays, with an ERROR line, and the project folder may be half written
};

// One apply folder (an entry of <data>/publish/apply, named by its project's id), handled as at start-up
// and logged the same way.
LeftApplyOutcome undo_left_apply_folder(const std::filesystem::path& apply_dir);

// Runs once, before projects.json is read; never fails, logs its outcomes. The names of the apply folders
// that are kept (the ids of projects whose folder may hold a partly applied version).
std::vector<std::string> undo_interrupted_publishes(const std::filesystem::path& data_dir);

}  // namespace kd::manager
