// Typed views of JSON setting values: whole numbers in a range, booleans, and the 0-to-2 choice.
#pragma once

#include "kd/json_value.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace kd::project {

// A JSON number whose value is whole: an integer literal, or a finite whole number written with a fraction
// or exponent within +-(2^53 - 1), so that 80.0 is 80 and 80.5 is no integer.
inline std::optional<std::int64_t> json_whole_number(const json::Value& v) {
  constexpr double max_exact = 9007199254740991.0;  // 2^53 - 1
  switch (v.kind()) {
    case json::Kind::integer: return v.as_int();
    case json::Kind::unsigned_integer:
      if (v.as_uint() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(v.as_uint());
    case json::Kind::floating: {
      const double d = v.as_double();
      if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > max_exact) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    default: return std::nullopt;
  }
}

template <class T, std::int64_t Min, std::int64_t Max>
std::optional<T> json_uint_in(const json::Value& v) {
  const auto n = json_whole_number(v);
  if (!n || *n < Min || *n > Max) return std::nullopt;
  return static_cast<T>(*n);
}

inline std::optional<bool> json_bool(const json::Value& v) {
  if (v.kind() != json::Kind::boolean) return std::nullopt;
  return v.as_bool();
}

// An integer 0, 1 or 2 (negative numbers and fractions are not).
inline std::optional<std::uint8_t> json_choice_0_to_2(const json::Value& v) { return json_uint_in<std::uint8_t, 0, 2>(v); }

}  // namespace kd::project
