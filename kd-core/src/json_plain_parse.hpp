// The quick path of the strict JSON parser: plainly valid texts read by Boost.JSON's parser.
#pragma once

#include "kd/json_value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kd::json::detail {

// Turns byte offsets into lines and columns, scanning the text once from the front.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text);
  Position at(std::size_t offset);

 private:
  std::string_view text_;
  std::size_t first_line_end_;  // where the first line feed is (the text's size when there is none)
  std::size_t scanned_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

// The value of a text that is plainly valid: what the library-based parser would build, every place
// included. Nothing when the text is not, or when it holds anything that parser decides in its own way (an
// escape "\u", a byte order mark, a duplicate key, nesting deeper than the limit, a number beyond a double):
// the library-based parser then gives the value or the error. The text holds no NUL byte.
std::optional<Value> parse_plain(std::string_view text);

// The library-based parser alone, for tests that compare both ways.
std::optional<Value> parse_with_library(std::string_view text);

}  // namespace kd::json::detail
