// Password hash strings of the form "scrypt$N$r$p$salt$hash".
#include "kd/project/rules.hpp"

#include <algorithm>
#include <array>

namespace kd::project {

namespace {

// Parses a stored hash string and returns its parts, or nothing when any part is out of form or
// range. The text is split at "$" into exactly six fields, whose numbers are then checked before
// the salt and hash texts are copied. No hash is computed here.
constexpr std::size_t max_hash_string = 128;
constexpr std::uint64_t min_n = 16'384;
constexpr std::uint64_t max_n = 1'048'576;
constexpr std::uint32_t min_r = 8, max_r = 32;
constexpr std::uint32_t min_p = 1, max_p = 16;
constexpr std::size_t salt_length = 22;
constexpr std::size_t hash_length = 43;

// Decimal digits without a leading zero, between min_digits and max_digits of them.
std::optional<std::uint64_t> decimal(std::string_view s, std::size_t min_digits, std::size_t max_digits) {
  // min_digits must be at least 1, or s[0] would be read from an empty field. The callers' maximum
  // of 7 digits keeps the sum far from overflow.
  if (s.size() < min_digits || s.size() > max_digits || s[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<ScryptHash> is_valid_scrypt_hash(std::string_view text) {
  if (text.size() > max_hash_string) return std::nullopt;
  std::array<std::string_view, 6> fields;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('$', start);
    // A seventh field is refused before it could be written past the array.
    if (count == fields.size()) return std::nullopt;
    fields[count++] = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count != fields.size() || fields[0] != "scrypt") return std::nullopt;
  const auto n = decimal(fields[1], 5, 7);
  // The last test admits powers of two only: 16384 & 16383 is 0, while 20000 & 19999 is not.
  if (!n || *n < min_n || *n > max_n || (*n & (*n - 1)) != 0) return std::nullopt;
  const auto r = decimal(fields[2], 1, 2);
  if (!r || *r < min_r || *r > max_r) return std::nullopt;
  // This parser gives 1 to 99, which is then narrowed to the allowed range.
  const auto p = parse_small_decimal(fields[3]);
  if (!p || *p < min_p || *p > max_p) return std::nullopt;
  if (!is_token_of_length(fields[4], salt_length) || !is_token_of_length(fields[5], hash_length)) return std::nullopt;
  return ScryptHash{std::string(fields[4]), std::string(fields[5]), *n, static_cast<std::uint32_t>(*r), *p};
}

}  // namespace kd::project
