// The undo of an interrupted publish at start-up: every apply folder left under <data>/publish/apply is
// either found finished (its record written) and discarded, or undone from its journal, or kept with an
// ERROR line when it cannot be undone.
#pragma once

#include <filesystem>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view apply_target = "kelvando_manager::publish::apply";
inline constexpr std::string_view publish_finished_text = "A publish finished before the Manager stopped; nothing to undo";
inline constexpr std::string_view publish_undone_text =
    "Undid an interrupted publish; the project folder has the previous version again";
inline constexpr std::string_view publish_not_undone_text = "Cannot undo an interrupted publish ({}); the copies are kept in {}";

// Runs once, before projects.json is read; never fails, logs its outcomes.
void undo_interrupted_publishes(const std::filesystem::path& data_dir);

}  // namespace kd::manager
