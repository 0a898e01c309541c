// Languages of the project model.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kd::project {

// The language whose translations are checked but not kept.
inline constexpr std::string_view untranslated_language_id = "lg_00000000000000000000000001";

// One row of `languages` that passed its rules.
struct Language {
  std::string id;    // "lg_" and a ULID
  std::string code;  // a language code such as "de-CH"
  std::string name;  // display name, at most 64 UTF-16 code units
  // Reference key ("alarm:..." or "alarmClass:...") to translated text; empty for untranslated_language_id.
  std::map<std::string, std::string> alarmTexts;
};

}  // namespace kd::project
