// The settings object of an API endpoint: method, path, auth, limits and logging.
#include "readers/endpoint_settings.hpp"

#include "kd/project/rules.hpp"
#include "kd/unicode.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kd::project {

namespace {

// Checks the JSON settings of an endpoint strictly and turns them into an EndpointSettings, or
// into nothing at the first group of rules that fails. parse_endpoint_settings fixes the number of
// keys, looks each one up by name and hands the values to helpers for the path, the numeric limits
// and the auth object. Because all eight keys are required and the object must have exactly eight
// entries, an unknown extra key refuses it as well. No reason is reported, so a caller only learns
// that the object was refused.
constexpr std::size_t settings_keys = 8;
constexpr std::array<std::string_view, 5> methods{"GET", "PUT", "POST", "PATCH", "DELETE"};
constexpr std::size_t max_path_units = 256;
constexpr std::size_t max_api_keys = 100;
constexpr std::uint32_t max_body_kb = 1024;
constexpr std::uint32_t max_timeout_sec = 120;
constexpr std::uint32_t max_rate_per_minute = 6000;
constexpr std::uint32_t max_concurrent = 16;
constexpr std::array<std::pair<std::string_view, EndpointLog>, 3> logs{
    {{"none", EndpointLog::none}, {"failures", EndpointLog::failures}, {"all", EndpointLog::all}}};

bool is_endpoint_path(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::int32_t cp = unicode::next_code_point(text, at);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;  // also invalid UTF-8
    // Lengths are counted in UTF-16 units, where a character from U+10000 up takes two: 128 such
    // characters make 256 units and pass, one more character of any kind does not.
    units += cp >= 0x10000 ? 2 : 1;
    if (units > max_path_units) return false;
  }
  return true;
}

// A whole number from 1 to `max`, written as an integer or with a zero fraction.
std::optional<std::uint32_t> limit(const json::Value* v, std::uint32_t max) {
  if (v == nullptr) return std::nullopt;
  double value = 0;
  switch (v->kind()) {
    case json::Kind::unsigned_integer:
      // The range is tested on the full value before narrowing; otherwise 4294967297 would wrap to
      // 1 and look valid.
      if (v->as_uint() < 1 || v->as_uint() > max) return std::nullopt;
      return static_cast<std::uint32_t>(v->as_uint());
    case json::Kind::floating:
      value = v->as_double();
      break;
    // Other kinds, such as strings and null, are refused rather than converted.
    default:
      return std::nullopt;
  }
  // 30.0 passes and 30.5 fails on the floor comparison. The range must be settled before the cast,
  // since converting a double that does not fit the integer type is undefined behaviour.
  if (!std::isfinite(value) || value != std::floor(value) || value < 1 || value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<EndpointAuth> parse_auth(const json::Value* v) {
  if (v == nullptr || !v->is_object() || v->as_object().empty()) return std::nullopt;
  const json::Value* mode = v->find("mode");
  if (mode == nullptr || !mode->is_string()) return std::nullopt;
  // The entry count is compared per mode, so keys of another mode are not tolerated: an
  // "anonymous" object that also has "keys" is refused.
  const std::size_t entries = v->as_object().size();
  if (mode->as_string() == "apiKey") {
    const json::Value* keys = v->find("keys");
    if (entries != 2 || keys == nullptr || !keys->is_array() || keys->as_array().size() > max_api_keys) {
      return std::nullopt;
    }
    EndpointAuthApiKey auth;
    for (const json::Value& key : keys->as_array()) {
      // One malformed id refuses the whole auth object; the list is not trimmed to its good
      // entries. An empty list is accepted.
      if (!key.is_string() || !is_prefixed_ulid("ak", key.as_string())) return std::nullopt;
      auth.keys.push_back(key.as_string());
    }
    return EndpointAuth(std::move(auth));
  }
  if (mode->as_string() == "anonymous") {
    if (entries != 1) return std::nullopt;
    return EndpointAuth(EndpointAuthAnonymous{});
  }
  if (mode->as_string() == "session") {
    const json::Value* permission = v->find("permissionId");
    // The key must be present even when no permission is required, which is written as an explicit
    // null; leaving it out refuses the settings.
    if (entries != 2 || permission == nullptr) return std::nullopt;
    if (permission->is_null()) return EndpointAuth(EndpointAuthSession{});
    if (!permission->is_string() || !is_prefixed_ulid("perm", permission->as_string())) return std::nullopt;
    return EndpointAuth(EndpointAuthSession{permission->as_string()});
  }
  return std::nullopt;
}

}  // namespace

std::optional<EndpointSettings> parse_endpoint_settings(const json::Value& value) {
  if (!value.is_object() || value.as_object().size() != settings_keys) return std::nullopt;
  const json::Value* method = value.find("method");
  const json::Value* path = value.find("path");
  const json::Value* log = value.find("log");
  if (method == nullptr || !method->is_string() ||
      std::find(methods.begin(), methods.end(), method->as_string()) == methods.end()) {
    return std::nullopt;
  }
  if (path == nullptr || !path->is_string() || !is_endpoint_path(path->as_string())) return std::nullopt;
  auto auth = parse_auth(value.find("auth"));
  const auto body = limit(value.find("maxBodyKb"), max_body_kb);
  const auto timeout = limit(value.find("timeoutSec"), max_timeout_sec);
  const auto rate = limit(value.find("ratePerMinute"), max_rate_per_minute);
  const auto concurrent = limit(value.find("maxConcurrent"), max_concurrent);
  // The helpers' results are tested together here, and both the lookup in `logs` and the
  // dereferences in the return value depend on it.
  if (!auth || !body || !timeout || !rate || !concurrent || log == nullptr || !log->is_string()) return std::nullopt;
  const auto log_value =
      std::find_if(logs.begin(), logs.end(), [&](const auto& l) { return l.first == log->as_string(); });
  if (log_value == logs.end()) return std::nullopt;
  return EndpointSettings{method->as_string(), path->as_string(), std::move(*auth), *body, *timeout, *rate,
                          *concurrent,         log_value->second};
}

}  // namespace kd::project
