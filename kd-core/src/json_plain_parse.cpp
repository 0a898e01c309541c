// The plain path of the strict JSON parser: ordinary documents read straight into values, in one pass.
#include "json_plain_parse.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_set>

namespace kd::json::detail {

namespace {

// Objects with more members than this look keys up in a set instead of walking the members.
constexpr std::size_t linear_key_check_members = 16;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return c >= low && c <= high;
}

// Reads the text from the front; every refusal is `false` and ends the parse (the full parser then runs).
class PlainParser {
 public:
  explicit PlainParser(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Value> document() {
    skip_white_space();
    Value v = value(0);
    if (failed_) return std::nullopt;
    skip_white_space();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  // Line (from 1) and column (bytes into the line) of the current place; new lines occur only in white space.
  Position here() const { return Position{line_, static_cast<std::uint32_t>(p_ - line_start_)}; }

  void skip_white_space() {
    while (p_ != end_ && is_white_space(*p_)) {
      if (*p_ == '\n') {
        ++line_;
        line_start_ = p_ + 1;
      }
      ++p_;
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Values are returned (not assigned), so that each is built once in place; a refusal sets `failed_`.
  Value refuse() {
    failed_ = true;
    return Value();
  }

  Value value(unsigned depth) {
    if (p_ == end_) return refuse();
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::string s;
        if (!string(s)) return refuse();
        return Value(std::move(s), here());
      }
      case 't':
        if (!literal("true")) return refuse();
        return Value(true, here());
      case 'f':
        if (!literal("false")) return refuse();
        return Value(false, here());
      case 'n':
        if (!literal("null")) return refuse();
        return Value(nullptr, here());
      default: {
        Value out;
        if (!number(out)) return refuse();
        return out;
      }
    }
  }

  // The same grammar, conversions and overflow rules as the full parser; a float is converted with strtod
  // from its own text, like there. Integers beyond 64 bits (floats there) are left to the full parser.
  bool number(Value& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const char* integer_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (is_float) return floating(out, start);
    std::uint64_t magnitude = 0;
    for (const char* d = negative ? start + 1 : start; d != integer_end; ++d) {
      const auto digit = static_cast<std::uint64_t>(*d - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
      out = Value(magnitude, here());
      return true;
    }
    constexpr auto most_negative = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude > most_negative) return false;
    const std::int64_t signed_value =
        magnitude == most_negative ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    out = Value(signed_value, here());
    return true;
  }

  bool floating(Value& out, const char* start) {
    // The full parser converts with the locale's decimal point; leave any other locale to it.
    const std::lconv* conventions = std::localeconv();
    if (conventions == nullptr || conventions->decimal_point == nullptr ||
        std::string_view(conventions->decimal_point) != ".") {
      return false;
    }
    std::string raw(start, p_);
    char* parsed_end = nullptr;
    const double d = std::strtod(raw.c_str(), &parsed_end);
    if (parsed_end != raw.c_str() + raw.size() || !std::isfinite(d)) return false;
    out = Value(d, std::move(raw), here());
    return true;
  }

  // A string at `p_` (the opening quote): simple escapes, well-formed UTF-8, no control character.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    while (true) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (++p_ == end_) return false;
        switch (*p_) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          default: return false;  // \u and anything else
        }
        run = ++p_;
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
  }

  // One multi-byte UTF-8 sequence at `p_`, well-formed (no overlong form, no surrogate, at most U+10FFFF).
  bool utf8_sequence() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const auto left = static_cast<std::size_t>(end_ - p_);
    const unsigned char c = s[0];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (left < length || !is_continuation(s[1], low, high)) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (!is_continuation(s[i])) return false;
    }
    p_ += length;
    return true;
  }

  Value object(unsigned depth) {
    if (depth >= max_nesting_depth) return refuse();
    ++p_;
    Object members;
    std::unordered_set<std::string> keys;  // filled once the object has many members
    skip_white_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return Value(std::move(members), here());
    }
    while (true) {
      if (p_ == end_ || *p_ != '"') return refuse();
      std::string key;
      if (!string(key)) return refuse();
      if (!new_key(members, keys, key)) return refuse();
      skip_white_space();
      if (p_ == end_ || *p_ != ':') return refuse();
      ++p_;
      skip_white_space();
      members.emplace_back(std::move(key), value(depth + 1));
      if (failed_) return Value();
      skip_white_space();
      if (p_ == end_) return refuse();
      if (*p_ == '}') {
        ++p_;
        return Value(std::move(members), here());
      }
      if (*p_ != ',') return refuse();
      ++p_;
      skip_white_space();
    }
  }

  static bool new_key(const Object& members, std::unordered_set<std::string>& keys, const std::string& key) {
    if (keys.empty() && members.size() < linear_key_check_members) {
      for (const Member& m : members) {
        if (m.key == key) return false;
      }
      return true;
    }
    if (keys.empty()) {
      for (const Member& m : members) keys.insert(m.key);
    }
    return keys.insert(key).second;
  }

  Value array(unsigned depth) {
    if (depth >= max_nesting_depth) return refuse();
    ++p_;
    Array items;
    skip_white_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return Value(std::move(items), here());
    }
    while (true) {
      items.push_back(value(depth + 1));
      if (failed_) return Value();
      skip_white_space();
      if (p_ == end_) return refuse();
      if (*p_ == ']') {
        ++p_;
        return Value(std::move(items), here());
      }
      if (*p_ != ',') return refuse();
      ++p_;
      skip_white_space();
    }
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  std::uint32_t line_ = 1;
  const char* line_start_ = begin_;
  bool failed_ = false;
};

}  // namespace

std::optional<Value> parse_plain(std::string_view text) { return PlainParser(text).document(); }

}  // namespace kd::json::detail
