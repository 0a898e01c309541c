// Names that scripts and file systems reserve.
#include "kd/project/rules.hpp"

#include "kd/unicode.hpp"

#include <algorithm>
#include <array>

namespace kd::project {

namespace {

// Names of the JavaScript object prototype that device, tag and data-type names must not take.
constexpr std::array<std::string_view, 12> reserved_js_names = {
    "valueOf",          "toString",         "__proto__",        "constructor",
    "isPrototypeOf",    "hasOwnProperty",   "toLocaleString",   "__defineGetter__",
    "__defineSetter__", "__lookupGetter__", "__lookupSetter__", "propertyIsEnumerable",
};

constexpr std::array<std::string_view, 6> reserved_device_names = {"con", "prn", "aux", "nul", "conin$", "conout$"};

}  // namespace

bool is_reserved_js_name(std::string_view text) {
  return std::find(reserved_js_names.begin(), reserved_js_names.end(), text) != reserved_js_names.end();
}

bool is_reserved_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = unicode::to_lower(stem);
  if (std::find(reserved_device_names.begin(), reserved_device_names.end(), lower) != reserved_device_names.end()) {
    return true;
  }
  // "com1".."com9", "lpt1".."lpt9", also with the superscript digits one, two and three.
  std::vector<std::int32_t> chars;
  for (std::size_t at = 0; at < lower.size() && chars.size() <= 4;) chars.push_back(unicode::next_code_point(lower, at));
  if (chars.size() != 4) return false;
  const bool com = chars[0] == 'c' && chars[1] == 'o' && chars[2] == 'm';
  const bool lpt = chars[0] == 'l' && chars[1] == 'p' && chars[2] == 't';
  const std::int32_t d = chars[3];
  return (com || lpt) && ((d >= '1' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3);
}

}  // namespace kd::project
