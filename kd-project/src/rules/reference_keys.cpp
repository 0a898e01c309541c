// Translation keys and the item field keys inside them.
#include "kd/project/rules.hpp"

#include "kd/hex.hpp"

#include <algorithm>

namespace kd::project {

namespace {

// Checks keys by consuming them from the front: `rest` is a view that take and take_id shorten as
// each part matches. The leading word picks the form, and what remains must then match to the last
// character, so trailing text is refused. Item field keys, which end the screen and report forms,
// are also checked on their own.
constexpr std::size_t max_reference_key = 256;
constexpr std::size_t max_name = 64;
constexpr std::size_t field_hash_digits = 8;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_identifier_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// 1 to 64 characters, an ASCII letter first, identifier characters after it.
bool is_name(std::string_view s) {
  return !s.empty() && s.size() <= max_name && is_ascii_letter(s[0]) &&
         std::all_of(s.begin() + 1, s.end(), is_identifier_char);
}

bool is_lower_hex(std::string_view s, std::size_t digits) { return s.size() == digits && kd::is_lower_hex(s); }

// Consumes `prefix` and a prefixed ULID ("scr_" + 26) from the front of `rest`.
bool take_id(std::string_view& rest, std::string_view id_prefix) {
  // On failure `rest` is left as it was; on success it starts just after the id.
  const std::size_t length = id_prefix.size() + 26;
  if (rest.size() < length || !rest.starts_with(id_prefix) || !is_valid_ulid(rest.substr(id_prefix.size(), 26))) {
    return false;
  }
  rest.remove_prefix(length);
  return true;
}

bool take(std::string_view& rest, std::string_view word) {
  if (!rest.starts_with(word)) return false;
  rest.remove_prefix(word.size());
  return true;
}

// "<kind>:<id>/si_<ulid>/<item key>"
bool is_item_key_form(std::string_view rest, std::string_view id_prefix) {
  // The calls have side effects on `rest`, so their order is the order of the parts in the key.
  return take_id(rest, id_prefix) && take(rest, "/") && take_id(rest, "si_") && take(rest, "/") &&
         is_valid_item_field_key(rest);
}

}  // namespace

// Accepted forms are "name", "name#0a1b2c3d" and "first/second#0a1b2c3d". A slash without a hash
// fails, because is_name refuses it. A second "#" lands among the hex digits and fails there.
bool is_valid_item_field_key(std::string_view text) {
  const std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) return is_name(text);
  if (!is_lower_hex(text.substr(hash + 1), field_hash_digits)) return false;
  const std::string_view names = text.substr(0, hash);
  const std::size_t slash = names.find('/');
  if (slash == std::string_view::npos) return is_name(names);
  return is_name(names.substr(0, slash)) && is_name(names.substr(slash + 1));
}

bool is_valid_reference_key(std::string_view text) {
  if (text.size() > max_reference_key) return false;
  std::string_view rest = text;
  if (take(rest, "screen:")) {
    if (!take_id(rest, "scr_")) return false;
    // The double slash has to be tried first, since the single "/" below would match its first
    // half. This form names a field of the screen itself, with no item id.
    if (take(rest, "//")) return is_name(rest);
    return take(rest, "/") && take_id(rest, "si_") && take(rest, "/") && is_valid_item_field_key(rest);
  }
  if (take(rest, "report:")) return is_item_key_form(rest, "rp_");
  if (take(rest, "alarm:")) {
    return take_id(rest, "al_") && take(rest, "/") && (rest == "message" || rest == "extraMessage");
  }
  if (take(rest, "alarmClass:")) return take_id(rest, "ac_") && rest == "/name";
  if (take(rest, "trend:")) return take_id(rest, "tr_") && (rest == "/title" || rest == "/unit");
  // The id is the whole key, so nothing may follow it.
  if (take(rest, "text:")) return take_id(rest, "lt_") && rest.empty();
  return false;
}

}  // namespace kd::project
