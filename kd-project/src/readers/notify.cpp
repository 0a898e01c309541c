// The rules of the notification tables.
#include "readers/notify.hpp"

#include "kd/project/diagnostics.hpp"
#include "kd/project/rules.hpp"
#include "kd/unicode.hpp"
#include "readers/cell_rules.hpp"
#include "readers/settings_values.hpp"
#include "readers/text_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>

namespace kd::project {

namespace {

// Checks the values inside the notification columns and turns accepted JSON into model types. The
// parsers share one convention: an empty optional means the value is refused as a whole, and
// nothing is repaired or partly kept. Recipient lists go element by element through
// parse_recipient, which relies on the id, user name and e-mail rules. parse_smtp_settings differs
// in that it returns a message naming the offending key, so that its caller can show it. Nothing
// here writes diagnostics or looks up whether a referenced id exists.
constexpr std::size_t max_address_units = 254;
constexpr std::size_t max_local_part_bytes = 64;
constexpr std::size_t max_domain_label_bytes = 63;
constexpr std::size_t max_user_name_units = 64;
constexpr std::size_t max_rule_events = 3;
constexpr std::string_view local_part_symbols = "!#$%&'*+/=?^_`{|}~-";

bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// The pieces of the text between the separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  // The pieces are views into the text, which has to outlive them. Empty pieces are kept so that
  // callers can refuse them: "a..b" gives "a", "" and "b", "a." ends with an empty piece, and an
  // empty text gives one empty piece.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// Refusing empty pieces rules out a leading, trailing or doubled dot. Since the dot is the
// separator, it does not appear among the permitted symbols.
bool is_local_part(std::string_view local) {
  if (local.empty() || local.size() > max_local_part_bytes) return false;
  for (std::string_view piece : split(local, '.')) {
    if (piece.empty()) return false;
    for (char c : piece) {
      if (!is_ascii_alnum(c) && local_part_symbols.find(c) == std::string_view::npos) return false;
    }
  }
  return true;
}

bool is_domain(std::string_view domain) {
  const auto labels = split(domain, '.');
  // A single label such as "localhost" is refused; at least one dot is required.
  if (labels.size() < 2) return false;
  for (std::string_view label : labels) {
    if (label.empty() || label.size() > max_domain_label_bytes || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; })) return false;
  }
  const std::string_view last = labels.back();
  return std::any_of(last.begin(), last.end(), [](char c) { return c < '0' || c > '9'; });
}

// A user name of a recipient: one line of at most 64 UTF-16 code units, not empty, not padded with white space.
bool is_recipient_user_name(std::string_view name) {
  return !name.empty() && is_line_text(name, max_user_name_units) && trim_white_space(name) == name;
}

}  // namespace

bool is_valid_email_address(std::string_view text) {
  const auto units = unicode::utf16_length(text);
  // The limit covers the whole address, so a local part of 64 characters and the "@" leave 254 -
  // 64 - 1 = 189 for the domain.
  if (text.empty() || !units || *units > max_address_units) return false;
  const std::size_t at = text.find('@');
  // Searching from both ends and comparing the positions proves that there is exactly one "@", so
  // the split below is unambiguous.
  if (at == std::string_view::npos || text.rfind('@') != at) return false;
  return is_local_part(text.substr(0, at)) && is_domain(text.substr(at + 1));
}

bool has_only_keys(const json::Value& object, std::initializer_list<std::string_view> allowed) {
  // A value that is not an object is refused, so callers need no separate test before as_object.
  // Missing keys are not noticed here; callers test for those themselves.
  if (!object.is_object()) return false;
  return std::all_of(object.as_object().begin(), object.as_object().end(), [&](const json::Member& m) {
    return std::find(allowed.begin(), allowed.end(), m.key) != allowed.end();
  });
}

// The accepted forms are an object with the kind "all" alone, or one of three other kinds together
// with an id. An unexpected key refuses the scope, so "all" with an id is not accepted either.
std::optional<RuleScope> parse_rule_scope(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* kind = string_member(value, "kind");
  if (kind == nullptr) return std::nullopt;
  if (*kind == "all") {
    if (!has_only_keys(value, {"kind"})) return std::nullopt;
    // The default-constructed scope stands for all alarms and carries no id.
    return RuleScope{};
  }
  static constexpr std::array<std::tuple<std::string_view, std::string_view, RuleScope::Kind>, 3> kinds = {{
      {"class", "ac", RuleScope::Kind::alarmClass},
      {"group", "ag", RuleScope::Kind::alarmGroup},
      {"alarm", "al", RuleScope::Kind::alarm},
  }};
  if (!has_only_keys(value, {"kind", "id"})) return std::nullopt;
  const std::string* id = string_member(value, "id");
  if (id == nullptr) return std::nullopt;
  for (const auto& [name, prefix, code] : kinds) {
    if (*kind == name) {
      // The prefix has to fit the kind: the kind "class" takes an id that starts with "ac_", and
      // an "ag_" id is refused there although it would be valid for "group".
      if (!is_prefixed_ulid(prefix, *id)) return std::nullopt;
      return RuleScope{code, *id};
    }
  }
  return std::nullopt;
}

std::optional<std::vector<RuleEvent>> parse_rule_events(const json::Value& value) {
  // An empty array passes and gives an empty list. The names are compared exactly, so "Active"
  // refuses the whole list, and the order of the array is kept.
  if (!value.is_array() || value.as_array().size() > max_rule_events) return std::nullopt;
  std::vector<RuleEvent> events;
  for (const json::Value& e : value.as_array()) {
    if (!e.is_string()) return std::nullopt;
    const std::string& s = e.as_string();
    if (s == "active") {
      events.push_back(RuleEvent::active);
    } else if (s == "acknowledged") {
      events.push_back(RuleEvent::acknowledged);
    } else if (s == "cleared") {
      events.push_back(RuleEvent::cleared);
    } else {
      return std::nullopt;
    }
  }
  return events;
}

// The kind decides which second key is required: "id" for the three kinds in the table, "name" for
// a user and "address" for a plain e-mail address. The object must hold that key and the kind and
// nothing else.
std::optional<Recipient> parse_recipient(const json::Value& value, bool in_group) {
  if (!value.is_object()) return std::nullopt;
  const std::string* kind = string_member(value, "kind");
  if (kind == nullptr) return std::nullopt;
  static constexpr std::array<std::tuple<std::string_view, std::string_view, Recipient::Kind>, 3> id_kinds = {{
      {"contact", "nc", Recipient::Kind::contact},
      {"contactGroup", "ncg", Recipient::Kind::contactGroup},
      {"userGroup", "ugr", Recipient::Kind::userGroup},
  }};
  for (const auto& [name, prefix, code] : id_kinds) {
    if (*kind != name) continue;
    // Keeps contact groups one level deep, so that no chain or cycle of groups can arise. The
    // other kinds, user groups included, stay permitted as members.
    if (code == Recipient::Kind::contactGroup && in_group) return std::nullopt;
    const std::string* id = string_member(value, "id");
    if (!has_only_keys(value, {"kind", "id"}) || id == nullptr || !is_prefixed_ulid(prefix, *id)) return std::nullopt;
    return Recipient{code, *id};
  }
  if (*kind == "user") {
    const std::string* name = string_member(value, "name");
    if (!has_only_keys(value, {"kind", "name"}) || name == nullptr || !is_recipient_user_name(*name)) return std::nullopt;
    return Recipient{Recipient::Kind::user, *name};
  }
  if (*kind == "address") {
    const std::string* address = string_member(value, "address");
    if (!has_only_keys(value, {"kind", "address"}) || address == nullptr || !is_valid_email_address(*address)) {
      return std::nullopt;
    }
    return Recipient{Recipient::Kind::address, *address};
  }
  return std::nullopt;
}

std::optional<std::vector<Recipient>> parse_recipient_list(const json::Value& value, bool in_group,
                                                           std::size_t max_count) {
  // The size is tested before memory is reserved, so an oversized list costs no allocation here.
  // An empty array gives an empty list, which is a valid result.
  if (!value.is_array() || value.as_array().size() > max_count) return std::nullopt;
  std::vector<Recipient> list;
  list.reserve(value.as_array().size());
  for (const json::Value& element : value.as_array()) {
    auto recipient = parse_recipient(element, in_group);
    if (!recipient) return std::nullopt;
    list.push_back(std::move(*recipient));
  }
  return list;
}

// The one source of default values: parse_smtp_settings starts from it, and the reader uses it for
// a missing row and as the base of the disabled settings.
SmtpSettings default_smtp_settings() { return SmtpSettings{}; }

namespace {

constexpr std::size_t max_host_units = 253;
constexpr std::size_t max_smtp_user_units = 256;
constexpr std::size_t max_from_address_units = 254;
constexpr std::size_t max_from_name_units = 128;

constexpr std::array<std::string_view, 11> smtp_keys = {
    "enabled", "host", "port", "security", "userName", "fromAddress", "fromName",
    "timeoutSec", "maxPerHour", "historyDays",
    "secret",  // the IDE may leave it in the object; the password comes from the secret column
};

std::optional<std::string> smtp_line(const json::Value& v, std::size_t max_units) {
  if (!v.is_string() || !is_line_text(v.as_string(), max_units)) return std::nullopt;
  return v.as_string();
}

std::optional<SmtpSecurity> smtp_security(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  if (v.as_string() == "none") return SmtpSecurity::none;
  if (v.as_string() == "starttls") return SmtpSecurity::starttls;
  if (v.as_string() == "tls") return SmtpSecurity::tls;
  return std::nullopt;
}

std::optional<std::string> smtp_user_name(const json::Value& v) {
  auto name = smtp_line(v, max_smtp_user_units);
  // Padded names are refused, not trimmed, so " mail" does not silently become "mail".
  if (!name || trim_white_space(*name) != *name) return std::nullopt;
  return name;
}

std::optional<std::string> smtp_from_address(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  const auto units = unicode::utf16_length(v.as_string());
  if (!units || *units > max_from_address_units) return std::nullopt;
  return v.as_string();
}

std::optional<std::string> smtp_from_name(const json::Value& v) {
  if (!v.is_string() || !fits_utf16_length(v.as_string(), max_from_name_units)) return std::nullopt;
  return v.as_string();
}

// Reads one key into the settings; false when it is present and breaks its rule.
template <typename Parse, typename T>
bool read_key(const json::Value& props, std::string_view key, Parse parse, T& field) {
  const json::Value* v = props.find(key);
  // An absent key leaves the field at the value it already has, which is the default. A key that
  // is present with a JSON null is not absent: it goes to the parser like other values. A refused
  // value leaves the field unchanged.
  if (v == nullptr) return true;
  auto parsed = parse(*v);
  if (!parsed) return false;
  field = std::move(*parsed);
  return true;
}

}  // namespace

// Requires an object; the caller has to check that first. Unknown keys are looked for before
// values are read, so an unknown key is reported even when a known one also holds a bad value. The
// password is passed in separately, and a "secret" key inside the object is accepted but not read.
std::variant<SmtpSettings, SmtpSettingsMessage> parse_smtp_settings(const json::Value& props,
                                                                    std::optional<ProtectedSecret> password) {
  std::vector<std::string_view> keys;
  for (const json::Member& m : props.as_object()) keys.push_back(m.key);
  // Sorting makes the message independent of the order in the stored object: with the unknown keys
  // "zeta" and "alpha", the message names "alpha" either way. The key views point into props.
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    if (std::find(smtp_keys.begin(), smtp_keys.end(), key) == smtp_keys.end()) {
      // The key is arbitrary text from the project, so it goes through printable_ascii_prefix
      // before it enters the message. The keys passed to invalid below are fixed names and need no
      // such step.
      return SmtpSettingsMessage{fmt::format("Unknown SMTP setting \"{}\"", printable_ascii_prefix(key))};
    }
  }
  SmtpSettings s = default_smtp_settings();
  s.password = std::move(password);
  auto invalid = [](std::string_view key) { return SmtpSettingsMessage{fmt::format("Invalid SMTP setting \"{}\"", key)}; };
  // Builds a parser with its length limit bound in, to fit the single-argument form that read_key
  // expects. The inner lambda copies max because the parameter is gone when the parser runs.
  auto line = [](std::size_t max) { return [max](const json::Value& v) { return smtp_line(v, max); }; };
  // The first failing key in this order ends the parse, so one message is returned even when
  // several values are bad. Each key read here also has to be listed in smtp_keys, or it would be
  // refused as unknown above.
  if (!read_key(props, "enabled", json_bool, s.enabled)) return invalid("enabled");
  if (!read_key(props, "host", line(max_host_units), s.host)) return invalid("host");
  if (!read_key(props, "port", json_uint_in<std::uint16_t, 1, 65535>, s.port)) return invalid("port");
  if (!read_key(props, "security", smtp_security, s.security)) return invalid("security");
  if (!read_key(props, "userName", smtp_user_name, s.userName)) return invalid("userName");
  if (!read_key(props, "fromAddress", smtp_from_address, s.fromAddress)) return invalid("fromAddress");
  if (!read_key(props, "fromName", smtp_from_name, s.fromName)) return invalid("fromName");
  if (!read_key(props, "timeoutSec", json_uint_in<std::uint32_t, 5, 120>, s.timeoutSec)) return invalid("timeoutSec");
  if (!read_key(props, "maxPerHour", json_uint_in<std::uint32_t, 0, 1000>, s.maxPerHour)) return invalid("maxPerHour");
  if (!read_key(props, "historyDays", json_uint_in<std::uint32_t, 1, 3650>, s.historyDays)) return invalid("historyDays");
  return s;
}

}  // namespace kd::project
