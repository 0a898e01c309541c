// What the fuzz targets share: the failure of a property, the bytes as text, a parsed value written again.
#pragma once

#include "kd/json_value.hpp"
#include "kd/json_write.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace kd::fuzz {

// A property that does not hold is a crash, which libFuzzer keeps with its input.
inline void require(bool ok) {
  if (!ok) std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The compact text of a value read by a reader of this project; every such value can be written.
inline std::string compact_text(const json::Value& value) {
  auto text = json::to_compact_text(json::to_ordered(value));
  require(text.has_value());
  return *text;
}

// A value that `read_text` read, written and read again by it: the same value, as its text shows.
template <class ReadText>
json::Value written_and_read_again(const json::Value& value, ReadText read_text) {
  const std::string written = compact_text(value);
  auto again = read_text(written);
  require(again.has_value() && compact_text(*again) == written);
  return std::move(*again);
}

}  // namespace kd::fuzz
