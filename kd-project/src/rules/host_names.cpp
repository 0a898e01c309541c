// Host names and the allowed host names setting.
#include "kd/project/rules.hpp"

#include "kd/unicode.hpp"

#include <algorithm>

namespace kd::project {

namespace {

// Validates host names and splits a free-form setting into a list of them. Each item is lowercased
// and loses one final dot before is_valid_host_name sees it, since that check accepts lowercase
// letters only. Rejected items are collected as they were written, and repeated names are kept
// once, in the order of first appearance.
constexpr std::size_t max_host_name = 253;
constexpr std::size_t max_label = 63;

bool is_item_separator(std::int32_t cp) {
  // U+FEFF is named separately because Unicode does not class it as white space.
  return unicode::is_white_space(cp) || cp == ',' || cp == ';' || cp == 0xFEFF;
}

bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

bool is_valid_host_name(std::string_view text) {
  if (text.empty() || text.size() > max_host_name) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The empty test catches "a..b" and a leading or final dot, and it must precede front() and
    // back().
    if (label.empty() || label.size() > max_label || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

HostNameList parse_allowed_host_names(std::string_view text) {
  HostNameList list;
  auto take = [&](std::string_view item) {
    std::string name = unicode::to_lower(item);
    if (!name.empty() && name.back() == '.') name.pop_back();
    bool valid;
    if (name.starts_with("*.")) {
      const std::string_view rest = std::string_view(name).substr(2);
      // A wildcard needs at least two labels after it: "*.example.com" passes, "*.com" does not.
      valid = is_valid_host_name(rest) && rest.find('.') != std::string_view::npos;
    } else {
      valid = is_valid_host_name(name);
    }
    if (!valid) {
      list.invalid.emplace_back(item);
    } else if (std::find(list.names.begin(), list.names.end(), name) == list.names.end()) {
      list.names.push_back(std::move(name));
    }
  };
  std::size_t item_start = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = at;
    const std::int32_t cp = unicode::next_code_point(text, at);
    if (is_item_separator(cp)) {
      // Adjacent separators leave nothing between them, so no empty item is taken.
      if (begin > item_start) take(text.substr(item_start, begin - item_start));
      item_start = at;
    }
  }
  if (text.size() > item_start) take(text.substr(item_start));
  // The cut comes after duplicates are removed, so they do not use up the limit. The list of
  // invalid items is not cut.
  if (list.names.size() > max_allowed_host_names) {
    list.names.resize(max_allowed_host_names);
    list.truncated = true;
  }
  return list;
}

}  // namespace kd::project
