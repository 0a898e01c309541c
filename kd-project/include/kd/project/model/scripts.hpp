// The global script, actions with their triggers and API endpoints of the project model.
#pragma once

#include "kd/project/model/endpoint_settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kd::project {

// The id of the one global script.
inline constexpr std::string_view global_script_id = "sc_00000000000000000000000001";

enum class ScheduleRepeat { daily, weekly, monthly, once };
enum class MonthMode { weekdays, days };
enum class WeekOfMonth { first, second, third, fourth, last };
enum class TagTriggerMode { whileTrue, rising };

struct TimeOfDay {
  std::uint32_t hour = 0;    // 0 to 23
  std::uint32_t minute = 0;  // 0 to 59
  bool operator==(const TimeOfDay&) const = default;
};

struct CalendarDate {
  std::int32_t year = 0;
  std::uint32_t month = 0;  // 1 to 12
  std::uint32_t day = 0;    // 1 to the month's length
  bool operator==(const CalendarDate&) const = default;
};

// Runs at times of day on a calendar. Every value is kept, also those the repeat does not use.
struct ScheduleTrigger {
  ScheduleRepeat repeat = ScheduleRepeat::daily;
  std::vector<TimeOfDay> times;         // 1 to 24, ascending, no two equal
  std::vector<std::uint32_t> weekdays;  // 1 to 7, ascending, no repeats
  std::vector<std::uint32_t> months;    // 1 to 12, ascending, no repeats
  std::vector<std::uint32_t> days;      // 1 to 31, ascending, no repeats
  MonthMode monthMode = MonthMode::days;
  bool lastDay = false;              // the last day of the month
  std::vector<WeekOfMonth> weeks;    // in the order given, no repeats
  std::optional<CalendarDate> date;  // when the date text was a valid date
};

// Runs every intervalMs.
struct CyclicTrigger {
  std::uint64_t intervalMs = 0;  // at least 100
};

// The annotation written on trends when a tag trigger fires.
struct TriggerAnnotation {
  std::string typeId;               // "at_" and a ULID
  std::string title;                // as written; not blank, at most 128 UTF-16 code units
  std::string text;                 // at most 2000 UTF-16 code units
  std::vector<std::string> trends;  // 0 to 32 trend names
};

// Runs while or when a tag condition holds.
struct TagTrigger {
  std::string expr;  // as written, not blank
  TagTriggerMode mode = TagTriggerMode::rising;
  std::uint64_t intervalMs = 0;  // at least 1; at least 100 for whileTrue
  std::optional<TriggerAnnotation> annotation;
};

using ScriptTrigger = std::variant<ScheduleTrigger, CyclicTrigger, TagTrigger>;

struct ScriptAction {
  std::string id;    // "sc_" and a ULID
  std::string name;  // display name, unique among the actions after full lower-casing
  std::string code;  // at most 1 MiB
  bool enabled = false;
  std::optional<ScriptTrigger> trigger;  // none when absent or refused
};

struct ApiEndpoint {
  std::string id;
  std::string name;  // unique among the endpoints (a name space apart from the actions)
  std::string code;
  bool enabled = false;
  EndpointSettings settings;
};

struct ProjectScripts {
  std::string globalCode;  // empty when the project has no global script
  std::vector<ScriptAction> actions;
  std::vector<ApiEndpoint> endpoints;
};

// True when the project has script code that reports can run with: a global script that is not blank
// (Unicode White_Space trimmed) or at least one action.
bool has_script_code(const ProjectScripts& scripts);

}  // namespace kd::project
