// Local paths: absolute POSIX paths whose components follow the project file's component rules.
#include "kd/project/rules.hpp"

#include "kd/unicode.hpp"

namespace kd::project {

namespace {

// Decides whether a text is an acceptable absolute path, without touching the file system.
// is_valid_local_path checks characters, length and the root, then splits the rest and has each
// component checked. The splitter also breaks at backslashes, which a local path has already been
// refused for by then.
constexpr std::size_t max_path_characters = 1024;
constexpr std::string_view forbidden_in_component = "<>:\"|?*";

}  // namespace

// The views point into the caller's text, which must outlive them. Adjacent separators give empty
// components: "a//b" becomes "a", "" and "b".
std::vector<std::string_view> split_path_components(std::string_view rest) {
  std::vector<std::string_view> components;
  if (rest.empty()) return components;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = rest.find_first_of("/\\", start);
    components.push_back(rest.substr(start, sep == std::string_view::npos ? sep : sep - start));
    if (sep == std::string_view::npos) return components;
    start = sep + 1;
  }
}

// Empty components are skipped, so "/a//b/" passes, but at least one real component is required,
// so "/" alone fails.
bool are_valid_path_components(const std::vector<std::string_view>& components) {
  bool any = false;
  for (std::string_view c : components) {
    if (c.empty()) continue;
    if (c == "." || c == "..") return false;
    if (c.find_first_of(forbidden_in_component) != std::string_view::npos) return false;
    if (c.back() == ' ' || c.back() == '.') return false;
    if (is_reserved_device_name(c)) return false;
    any = true;
  }
  return any;
}

bool is_valid_local_path(std::string_view text) {
  if (text.empty()) return false;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::int32_t cp = unicode::next_code_point(text, at);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;  // also invalid UTF-8
    // The limit counts code points, not bytes.
    if (++characters > max_path_characters) return false;
  }
  // The rooted form only: "/" first, not "//", no backslash anywhere.
  if (text[0] != '/' || text.starts_with("//") || text.find('\\') != std::string_view::npos) return false;
  return are_valid_path_components(split_path_components(text.substr(1)));
}

}  // namespace kd::project
