// The commands a control client can send: one record per command, in the fixed order of their tags.
#pragma once

#include "kd/control/backup_frequency.hpp"
#include "kd/control/secret_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kd::control {

// The token of a restore lease as a client sends it back; a secret that no log shows.
struct LeaseToken {
  SecretText text;
  friend bool operator==(const LeaseToken&, const LeaseToken&) = default;
};

// The report of a finished restore (the `info` of restored).
struct RestoredInfo {
  std::string file;
  std::string created_at;
  std::vector<std::string> parts;
  std::string ts;
  LeaseToken token;
  friend bool operator==(const RestoredInfo&, const RestoredInfo&) = default;
};

// A backup schedule as a client sends it (the `schedule` of backupSchedule); only its shape is checked here.
struct BackupScheduleInput {
  BackupFrequency frequency = BackupFrequency::daily;
  std::optional<std::uint8_t> weekday;
  std::string time;
  std::string folder;
  std::uint32_t keep = 0;
  std::vector<std::string> parts;
  std::optional<SecretText> password;
  bool keep_password = false;
  bool check_only = false;
  friend bool operator==(const BackupScheduleInput&, const BackupScheduleInput&) = default;
};

namespace cmd {

#define KD_CONTROL_EQ(T) friend bool operator==(const T&, const T&) = default
struct Hello { KD_CONTROL_EQ(Hello); };
struct List { KD_CONTROL_EQ(List); };
struct Add { std::string folder; bool auto_start = false; KD_CONTROL_EQ(Add); };
struct Remove { std::string project; KD_CONTROL_EQ(Remove); };
struct Start { std::string project; KD_CONTROL_EQ(Start); };
struct Stop { std::string project; KD_CONTROL_EQ(Stop); };
struct Restart { std::string project; KD_CONTROL_EQ(Restart); };
struct AutoStart { std::string project; bool value = false; KD_CONTROL_EQ(AutoStart); };
struct Apply { std::string project; KD_CONTROL_EQ(Apply); };
struct Rollback { std::string project; KD_CONTROL_EQ(Rollback); };
struct Logs { std::string project; std::uint32_t lines = 200; KD_CONTROL_EQ(Logs); };
struct Watch { KD_CONTROL_EQ(Watch); };
struct IdeSession { std::string project; std::uint32_t tail = 0; KD_CONTROL_EQ(IdeSession); };
struct IdeStart { std::string project; KD_CONTROL_EQ(IdeStart); };
struct IdeApply { std::string project; KD_CONTROL_EQ(IdeApply); };
struct Reload { std::string project; std::string nonce; KD_CONTROL_EQ(Reload); };
struct BackupSchedule { std::string project; std::optional<BackupScheduleInput> schedule; KD_CONTROL_EQ(BackupSchedule); };
struct BackupRun { std::string project; KD_CONTROL_EQ(BackupRun); };
struct Restored { std::string project; RestoredInfo info; KD_CONTROL_EQ(Restored); };
struct RestoreBegin { std::string project; KD_CONTROL_EQ(RestoreBegin); };
struct RestoreEnd { std::string project; LeaseToken token; KD_CONTROL_EQ(RestoreEnd); };
struct PublishStatus { KD_CONTROL_EQ(PublishStatus); };
struct PublishEnable { bool enabled = false; std::optional<std::uint16_t> port; KD_CONTROL_EQ(PublishEnable); };
struct PublishPairingCode { KD_CONTROL_EQ(PublishPairingCode); };
struct PublishCancelPairing { KD_CONTROL_EQ(PublishCancelPairing); };
struct PublishRevokeKey { std::string key_id; KD_CONTROL_EQ(PublishRevokeKey); };
struct PublishAllow { std::string project; bool value = false; KD_CONTROL_EQ(PublishAllow); };
#undef KD_CONTROL_EQ

}  // namespace cmd

// The alternatives stand in the order of their tags: `Command::index()` is the command's `CommandTag`.
using Command = std::variant<cmd::Hello, cmd::List, cmd::Add, cmd::Remove, cmd::Start, cmd::Stop, cmd::Restart,
                             cmd::AutoStart, cmd::Apply, cmd::Rollback, cmd::Logs, cmd::Watch, cmd::IdeSession,
                             cmd::IdeStart, cmd::IdeApply, cmd::Reload, cmd::BackupSchedule, cmd::BackupRun,
                             cmd::Restored, cmd::RestoreBegin, cmd::RestoreEnd, cmd::PublishStatus,
                             cmd::PublishEnable, cmd::PublishPairingCode, cmd::PublishCancelPairing,
                             cmd::PublishRevokeKey, cmd::PublishAllow>;

enum class CommandTag : std::uint8_t {
  hello, list, add, remove, start, stop, restart, auto_start, apply, rollback, logs, watch, ide_session,
  ide_start, ide_apply, reload, backup_schedule, backup_run, restored, restore_begin, restore_end,
  publish_status, publish_enable, publish_pairing_code, publish_cancel_pairing, publish_revoke_key,
  publish_allow,
};

inline constexpr std::size_t command_count = 27;
static_assert(std::variant_size_v<Command> == command_count);

inline CommandTag tag_of(const Command& c) { return static_cast<CommandTag>(c.index()); }

// The tag of the command with exactly this `cmd` name (case counts), or none.
std::optional<CommandTag> command_tag_from_str(std::string_view name);
// The `cmd` name on the wire ("autoStart") and the name in the log text ("AutoStart").
std::string_view command_name(CommandTag tag);
std::string_view command_log_name(CommandTag tag);

// The command's one-line text for the Manager log; secrets print as "<redacted>".
std::string debug_text(const Command& command);

}  // namespace kd::control
