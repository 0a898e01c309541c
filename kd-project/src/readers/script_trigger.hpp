// The trigger of an action script: a calendar schedule, a fixed interval, or a tag condition.
#pragma once

#include "kd/json_value.hpp"
#include "kd/project/model/scripts.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kd::project {

// The trigger, or the one message that says why it is refused.
Result<ScriptTrigger, ErrorText> parse_script_trigger(const json::Value& value);

// "factor" (1 to 2^31-1) times "unit" (ms, s, min, h) of a trigger object, in milliseconds.
std::optional<std::uint64_t> parse_trigger_duration(const json::Value& trigger);
// The array under `key` of integers 1 to `max`, sorted; nothing when absent, malformed or repeating.
std::optional<std::vector<std::uint32_t>> parse_number_list(const json::Value& object, std::string_view key,
                                                            std::uint32_t max);
// "YYYY-MM-DD" in the proleptic Gregorian calendar.
std::optional<CalendarDate> parse_calendar_date(std::string_view text);
Result<TriggerAnnotation, ErrorText> parse_trigger_annotation(const json::Value& value);

}  // namespace kd::project
