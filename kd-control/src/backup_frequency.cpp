// Reading and naming a backup frequency.
#include "kd/control/backup_frequency.hpp"

#include "kd/json_read.hpp"

namespace kd::control {

namespace {

// Reads a frequency given as a bare word or as an object whose only key is that word, and gives
// its lower-case or capitalised text. Both forms end in read_word, so they accept the same words.
constexpr std::string_view single_key_map = "map with a single key";

Result<BackupFrequency, json::JsonError> read_word(const json::Value& v) {
  return json::read_enum<BackupFrequency>(v, {{"daily", BackupFrequency::daily}, {"weekly", BackupFrequency::weekly}});
}

}  // namespace

Result<BackupFrequency, json::JsonError> read_backup_frequency(const json::Value& v, FrequencyForm form) {
  if (!v.is_object()) return read_word(v);
  const json::Object& members = v.as_object();
  if (members.size() != 1) return json::invalid_type(v, single_key_map);
  // The key is wrapped as a value at the object's position, so read_word can check it like a bare
  // word.
  const json::Value key(members[0].key, v.position());
  KD_TRY(BackupFrequency frequency, read_word(key));
  const json::Value& unit = members[0].value;
  bool empty_object = unit.is_object() && unit.as_object().empty();
  // {"daily":null} passes in either form, {"daily":{}} only when the form is
  // FrequencyForm::request.
  if (unit.is_null() || (form == FrequencyForm::request && empty_object)) return frequency;
  return json::invalid_type(unit, "unit variant");
}

std::string_view backup_frequency_word(BackupFrequency frequency) {
  return frequency == BackupFrequency::daily ? "daily" : "weekly";
}

std::string_view backup_frequency_name(BackupFrequency frequency) {
  return frequency == BackupFrequency::daily ? "Daily" : "Weekly";
}

}  // namespace kd::control
