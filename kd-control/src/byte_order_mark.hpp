// The byte-order mark that our JSON library would skip before a value; a control line may not start with one.
#pragma once

#include <string_view>

namespace kd::control::detail {

inline constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

}  // namespace kd::control::detail
