// How often a backup schedule runs, and the two JSON forms in which a frequency is read.
#pragma once

#include "kd/json_parse.hpp"
#include "kd/json_value.hpp"
#include "kd/result.hpp"

#include <string_view>

namespace kd::control {

enum class BackupFrequency { daily, weekly };

// Where the frequency comes from: a stored schedule takes "daily", "weekly" or an object with that one key
// and the value null; a request also takes an empty object as that value ({"weekly": {}}).
enum class FrequencyForm { stored, request };

Result<BackupFrequency, json::JsonError> read_backup_frequency(const json::Value& v, FrequencyForm form);

// "daily" or "weekly": the written form, always the plain string.
std::string_view backup_frequency_word(BackupFrequency frequency);
// "Daily" or "Weekly": the form of logs.
std::string_view backup_frequency_name(BackupFrequency frequency);

}  // namespace kd::control
