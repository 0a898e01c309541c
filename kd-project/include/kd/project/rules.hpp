// Validators of the shapes that project files use: ids, names, host names, texts, keys, hashes and paths.
// Each answers yes or no (two return what they parsed); the caller words the problem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::project {

// Ids.
bool is_valid_ulid(std::string_view text);
bool is_prefixed_ulid(std::string_view prefix, std::string_view text);
bool is_valid_project_uuid(std::string_view text);

// Host names.
inline constexpr std::size_t max_allowed_host_names = 100;
struct HostNameList {
  std::vector<std::string> names;    // at most 100, first-seen order, no two equal
  std::vector<std::string> invalid;  // refused items as written
  bool truncated = false;            // more than 100 names were valid
};
bool is_valid_host_name(std::string_view text);
HostNameList parse_allowed_host_names(std::string_view text);

// Texts. Lengths in UTF-16 code units.
bool fits_utf16_length(std::string_view text, std::size_t max_units);
bool is_valid_display_name(std::string_view text);
bool is_valid_text(std::string_view text);
bool is_token_of_length(std::string_view text, std::size_t length);
std::optional<unsigned> parse_small_decimal(std::string_view text);

// Language codes and translation keys.
bool is_valid_language_code(std::string_view text);
bool is_valid_reference_key(std::string_view text);
bool is_valid_item_field_key(std::string_view text);

// Password hash strings: "scrypt$N$r$p$salt$hash".
struct ScryptHash {
  std::string salt;  // 22 characters
  std::string hash;  // 43 characters
  std::uint64_t n = 0;
  std::uint32_t r = 0;
  std::uint32_t p = 0;
};
std::optional<ScryptHash> is_valid_scrypt_hash(std::string_view text);

// Reserved names.
bool is_reserved_js_name(std::string_view text);
bool is_reserved_device_name(std::string_view component);

// Local paths. On this platform a local path is an absolute POSIX path: "/" first, no "//" start, no
// backslash, at most 1024 characters, no control characters, and components that pass
// are_valid_path_components. Drive paths ("C:\...") are not local paths here.
bool is_valid_local_path(std::string_view text);
// The components between "/" and "\" separators, empty ones included; an empty text gives none.
std::vector<std::string_view> split_path_components(std::string_view rest);
bool are_valid_path_components(const std::vector<std::string_view>& components);

}  // namespace kd::project
