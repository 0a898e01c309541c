// The names of the commands: on the wire and in the log.
#include "kd/control/command.hpp"

#include <array>

namespace kd::control {

namespace {

// Translates between command tags and their wire and log names through a single table. The row
// number is the tag's value: the search by name casts the index of the matching row to a tag, and
// the two lookups by tag index the table directly. A new tag therefore needs its row at the same
// position, or the names after it shift to the wrong commands.
struct Names {
  std::string_view wire;
  std::string_view log;
};

// In the order of the tags.
constexpr std::array<Names, command_count> command_names = {{
    {"hello", "Hello"},
    {"list", "List"},
    {"add", "Add"},
    {"remove", "Remove"},
    {"start", "Start"},
    {"stop", "Stop"},
    {"restart", "Restart"},
    {"autoStart", "AutoStart"},
    {"apply", "Apply"},
    {"rollback", "Rollback"},
    {"logs", "Logs"},
    {"watch", "Watch"},
    {"ideSession", "IdeSession"},
    {"ideStart", "IdeStart"},
    {"ideApply", "IdeApply"},
    {"reload", "Reload"},
    {"backupSchedule", "BackupSchedule"},
    {"backupRun", "BackupRun"},
    {"restored", "Restored"},
    {"restoreBegin", "RestoreBegin"},
    {"restoreEnd", "RestoreEnd"},
    {"publishStatus", "PublishStatus"},
    {"publishEnable", "PublishEnable"},
    {"publishPairingCode", "PublishPairingCode"},
    {"publishCancelPairing", "PublishCancelPairing"},
    {"publishRevokeKey", "PublishRevokeKey"},
    {"publishAllow", "PublishAllow"},
}};

}  // namespace

// Compares the wire names exactly, case included: "autoStart" is found, "AutoStart" gives none.
std::optional<CommandTag> command_tag_from_str(std::string_view name) {
  for (std::size_t i = 0; i < command_names.size(); ++i)
    if (command_names[i].wire == name) return static_cast<CommandTag>(i);
  return std::nullopt;
}

// The index is not checked, so the tag must be a real one, below command_count.
std::string_view command_name(CommandTag tag) { return command_names[static_cast<std::size_t>(tag)].wire; }
std::string_view command_log_name(CommandTag tag) { return command_names[static_cast<std::size_t>(tag)].log; }

}  // namespace kd::control
