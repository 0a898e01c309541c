// The reader of the `settings` table: every known setting checked against its rule, defaults otherwise.
#include "kd/json_parse.hpp"
#include "kd/project/rules.hpp"
#include "kd/unicode.hpp"
#include "readers/reader_list.hpp"
#include "readers/settings_values.hpp"

#include <fmt/format.h>

#include <array>

namespace kd::project {

namespace {

// Builds the project settings by starting from the defaults and overwriting them row by row. Each
// cell is parsed as JSON within a size budget, then the rule with the same key checks and stores
// it; allowedHostNames takes a separate path because it can be partly valid. When a value is
// refused, the rule's reaction decides between a warning, an error and a stricter value. Errors go
// to the diagnostics and the loop continues, so a single pass can report several; only a failed
// query returns early.
constexpr std::string_view settings_sql = "SELECT key, value FROM settings ORDER BY key";
constexpr std::size_t max_settings_rows = 1036;
constexpr std::size_t max_setting_value_bytes = 65'536;
constexpr std::size_t max_host_names_characters = 2048;
constexpr std::size_t max_database_host_units = 255;
constexpr std::size_t max_admin_user_name = 64;

// What an invalid value of a setting does.
enum class Reaction {
  warning,  // the default is kept
  error,    // the load fails
  sign_in,  // requireSignInToWrite: a warning, and signing in is required
};

using Apply = bool (*)(const json::Value*, ProjectSettings&);

// Function pointers of one signature let a single table serve fields of different types. When
// apply answers false, the field already holds its default and the caller carries out the
// reaction.
struct SettingRule {
  std::string_view key;
  Reaction reaction;
  Apply apply;
};

// Sets the field from a valid value; resets it to its default and answers false otherwise (a missing value
// is an invalid one).
template <auto Member, auto Check>
bool apply_setting(const json::Value* value, ProjectSettings& settings) {
  if (value != nullptr) {
    // Tests whether Check gave a result, not the result itself, so false, 0 and a null password
    // hash are stored as valid values.
    if (auto parsed = Check(*value)) {
      settings.*Member = std::move(*parsed);
      return true;
    }
  }
  // Written even though loading starts from the defaults: if a key came twice, the value of the
  // earlier row would not survive a later invalid one.
  settings.*Member = default_project_settings().*Member;
  return false;
}

std::optional<std::string> certificate_path(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  // An empty string is accepted without the path check.
  if (!v.as_string().empty() && !is_valid_local_path(v.as_string())) return std::nullopt;
  return v.as_string();
}

std::optional<std::string> database_host(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.as_string();
  for (std::size_t at = 0; at < s.size();) {
    // next_code_point moves `at` forward, which is why the loop has no step of its own. The test
    // below 32 refuses control characters and any negative result too.
    const std::int32_t cp = unicode::next_code_point(s, at);
    if (cp < 32 || cp == 127) return std::nullopt;
  }
  const auto units = unicode::utf16_length(s);
  if (!units || *units > max_database_host_units) return std::nullopt;
  return s;
}

std::optional<std::string> admin_user_name(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.as_string();
  // Only ASCII characters pass the checks below, so for an accepted name the byte count is the
  // character count.
  if (s.empty() || s.size() > max_admin_user_name) return std::nullopt;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character is held to a narrower set than the rest: "ops.admin@site-1" passes, "_ops"
  // does not.
  if (!alnum(s[0])) return std::nullopt;
  for (char c : s) {
    if (!alnum(c) && c != '-' && c != '.' && c != '@' && c != '_') return std::nullopt;
  }
  return s;
}

// null is "no hash"; a string must be an scrypt hash string.
std::optional<std::optional<std::string>> admin_password_hash(const json::Value& v) {
  // The outer optional says whether the value is valid, the inner one whether there is a hash.
  // Returning std::nullopt here would turn "no hash" into an invalid value and raise an error.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string() || !is_valid_scrypt_hash(v.as_string())) return std::nullopt;
  return std::optional<std::string>(v.as_string());
}

std::optional<std::uint8_t> browser_choice(const json::Value& v) { return json_choice_0_to_2(v); }

using S = ProjectSettings;
// Ranges are inclusive, and whole numbers written as 8.0 count: passwordMinLength takes 4 to 128,
// so 3 is an error. The array size must equal the number of entries, because a missing one would
// be filled with an empty key and a null apply. Keys must be unique, since the lookup stops at the
// first match.
constexpr std::array<SettingRule, 24> setting_rules = {{
    {"certificateFile", Reaction::warning, apply_setting<&S::certificateFile, certificate_path>},
    {"keyFile", Reaction::warning, apply_setting<&S::keyFile, certificate_path>},
    {"rootCertificateFile", Reaction::warning, apply_setting<&S::rootCertificateFile, certificate_path>},
    {"runtimeDatabaseHost", Reaction::warning, apply_setting<&S::runtimeDatabaseHost, database_host>},
    {"runtimeAdminUserName", Reaction::error, apply_setting<&S::runtimeAdminUserName, admin_user_name>},
    {"runtimeAdminPasswordHash", Reaction::error, apply_setting<&S::runtimeAdminPasswordHash, admin_password_hash>},
    {"passwordMinLength", Reaction::error, apply_setting<&S::passwordMinLength, json_uint_in<std::uint32_t, 4, 128>>},
    {"passwordExpiryDays", Reaction::error, apply_setting<&S::passwordExpiryDays, json_uint_in<std::uint32_t, 0, 3650>>},
    {"loginLockoutAttempts", Reaction::error, apply_setting<&S::loginLockoutAttempts, json_uint_in<std::uint32_t, 0, 100>>},
    {"loginLockoutMinutes", Reaction::error, apply_setting<&S::loginLockoutMinutes, json_uint_in<std::uint32_t, 1, 1440>>},
    {"passwordRequireUppercase", Reaction::error, apply_setting<&S::passwordRequireUppercase, json_bool>},
    {"passwordRequireLowercase", Reaction::error, apply_setting<&S::passwordRequireLowercase, json_bool>},
    {"passwordRequireDigit", Reaction::error, apply_setting<&S::passwordRequireDigit, json_bool>},
    {"passwordRequireSymbol", Reaction::error, apply_setting<&S::passwordRequireSymbol, json_bool>},
    {"httpPort", Reaction::warning, apply_setting<&S::httpPort, json_uint_in<std::uint16_t, 1, 65535>>},
    {"httpsPort", Reaction::warning, apply_setting<&S::httpsPort, json_uint_in<std::uint16_t, 1, 65535>>},
    {"runtimeDatabasePort", Reaction::warning, apply_setting<&S::runtimeDatabasePort, json_uint_in<std::uint16_t, 1, 65535>>},
    {"httpsActive", Reaction::warning, apply_setting<&S::httpsActive, json_bool>},
    {"requireSignInToWrite", Reaction::sign_in, apply_setting<&S::requireSignInToWrite, json_bool>},
    {"autoClearAlarms", Reaction::warning, apply_setting<&S::autoClearAlarms, json_bool>},
    {"notifyFreeAddresses", Reaction::warning, apply_setting<&S::notifyFreeAddresses, json_bool>},
    {"allowAnonymousApiEndpoints", Reaction::warning, apply_setting<&S::allowAnonymousApiEndpoints, json_bool>},
    {"runtimeAdminChangePassword", Reaction::error, apply_setting<&S::runtimeAdminChangePassword, json_bool>},
    {"autoOpenBrowser", Reaction::warning, apply_setting<&S::autoOpenBrowser, browser_choice>},
}};
// The 25th setting, allowedHostNames, also reports which names it dropped (below).
constexpr std::string_view allowed_host_names_key = "allowedHostNames";

void report_invalid(Reaction reaction, std::string path, ProjectSettings& settings, Diagnostics& diagnostics) {
  switch (reaction) {
    case Reaction::warning: diagnostics.warning(std::move(path), "Invalid value; the default is used"); break;
    case Reaction::error: diagnostics.error(std::move(path), "Invalid value"); break;
    case Reaction::sign_in:
      // Must run after apply_setting, which has just reset the field to its default; this replaces
      // that default with the stricter value.
      settings.requireSignInToWrite = true;
      diagnostics.warning(std::move(path), "Invalid value; signing in is required to write tags");
      break;
  }
}

void apply_allowed_host_names(const json::Value* value, std::string path, ProjectSettings& settings,
                              Diagnostics& diagnostics) {
  // Cleared first, so each early return below leaves an empty list.
  settings.allowedHostNames.clear();
  if (value == nullptr || !value->is_string()) return report_invalid(Reaction::warning, std::move(path), settings, diagnostics);
  const std::string& text = value->as_string();
  // A text over the limit is refused whole and not cut: the prefix of 2048 characters equals the
  // text in size only when nothing was left out.
  if (unicode::first_characters(text, max_host_names_characters).size() != text.size()) {
    return report_invalid(Reaction::warning, std::move(path), settings, diagnostics);
  }
  HostNameList list = parse_allowed_host_names(text);
  // Invalid names are dropped and the others kept. Both warnings can apply to one value, so the
  // path is copied here and not moved.
  if (!list.invalid.empty()) diagnostics.warning(path, fmt::format("{} invalid host name(s) are ignored", list.invalid.size()));
  if (list.truncated) diagnostics.warning(path, fmt::format("Only the first {} host names are used", max_allowed_host_names));
  settings.allowedHostNames = std::move(list.names);
}

// The value of a setting as JSON, or nothing when it is refused (not text, over the budget, not JSON).
std::optional<json::Value> setting_value(const CellValue& cell, JsonBudget& budget) {
  const CellText* text = cell.as_text();
  if (text == nullptr) return std::nullopt;
  // Counted before the checks, so an oversized value uses up budget although it is refused.
  // Nothing here lowers the total: once it passes the limit, every later setting is refused too
  // and gets its reaction.
  budget.bytes += text->size();
  if (budget.bytes > json_budget_max_bytes || text->size() > max_setting_value_bytes ||
      budget.tokens > json_budget_max_tokens) {
    return std::nullopt;
  }
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Result<ProjectSettings, ProjectLoadError> read_project_settings(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_limited(ctx.db, settings_sql, 2, max_settings_rows));
  // Records an error but does not stop; the rows that were fetched are still applied.
  if (rows.more) ctx.diagnostics.error("settings", "Too many settings");
  ProjectSettings settings = default_project_settings();
  for (const Row& row : rows.rows) {
    const CellText* key = row[0].as_text();
    if (key == nullptr) {
      ctx.diagnostics.error(fmt::format("settings.#{}", row[0].kind_name()), "Invalid setting key");
      continue;
    }
    const std::optional<json::Value> value = setting_value(row[1], ctx.budget);
    std::string path = fmt::format("settings.{}", printable_ascii_prefix(*key));
    // A refused cell becomes a null pointer, which the rules treat like an invalid value. The
    // pointer refers to `value` and is good only within this iteration.
    const json::Value* v = value ? &*value : nullptr;
    if (*key == allowed_host_names_key) {
      apply_allowed_host_names(v, std::move(path), settings, ctx.diagnostics);
      continue;
    }
    // A key without a rule matches nothing and is passed over without a message.
    for (const SettingRule& rule : setting_rules) {
      if (rule.key != *key) continue;
      if (!rule.apply(v, settings)) report_invalid(rule.reaction, std::move(path), settings, ctx.diagnostics);
      // Ending at the match also ensures that path, which may have been moved from, is not used
      // again.
      break;
    }
  }
  return settings;
}

}  // namespace kd::project
