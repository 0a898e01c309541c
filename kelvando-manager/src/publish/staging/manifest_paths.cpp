// Path and segment checks of a publish file list.
#include "publish/staging/manifest_paths.hpp"

#include "kd/unicode.hpp"
#include "publish/staging/publish_contract.hpp"

#include <array>

namespace kd::manager {

namespace {

// The first test also catches negative values. The ranges at the end hold invisible characters:
// zero-width ones, line and paragraph separators, and the marks that change text direction and can
// make a name display differently from its bytes.
bool is_refused_char(std::int32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|': case 0x061C: case 0x2060: case 0xFEFF:
      return true;
    default: break;
  }
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The segment up to its first '.', trailing spaces removed, ASCII letters upper-cased.
std::string stem_of(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return stem;
}

// Windows reserves these names whatever the extension, hence the comparison with the stem: "nul
// .tar.gz" has the stem "NUL" and is refused.
bool is_device_name(const std::string& stem) {
  constexpr std::array<std::string_view, 6> plain{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view name : plain)
    if (stem == name) return true;
  if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
  std::string_view rest = std::string_view(stem).substr(3);
  // One digit after COM or LPT is reserved, so "COM1" is refused and "COM10" passes. The
  // superscript digits below take two bytes each in UTF-8 and so miss this test.
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

// Measures each name between slashes in bytes, whereas the limit of the whole path counts UTF-16
// units; a path can keep one and break the other.
bool has_name_over_byte_limit(std::string_view path) {
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end - start > manifest_name_max_bytes) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool is_asset_folder(std::string_view name) {
  for (std::string_view folder : asset_folders)
    if (folder == name) return true;
  return false;
}

}  // namespace

std::optional<std::string_view> segment_problem(std::string_view segment) {
  // Comes first because a dot segment would otherwise be reported as segment_edge for its final
  // dot. The empty check must precede front() and back() below.
  if (segment == "." || segment == "..") return "segment_dot";
  if (segment.empty()) return "segment_empty";
  // The call moves `at` past the code point it reads, so the loop has no step of its own.
  for (std::size_t at = 0; at < segment.size();)
    if (is_refused_char(unicode::next_code_point(segment, at))) return "segment_char";
  if (segment.front() == ' ' || segment.back() == ' ' || segment.back() == '.') return "segment_edge";
  if (is_device_name(stem_of(segment))) return "segment_reserved";
  return std::nullopt;
}

std::optional<std::string_view> manifest_path_problem(std::string_view path) {
  if (path.empty()) return "path_empty";
  // A path whose UTF-16 length cannot be determined gets the same code as one that is too long.
  auto units = unicode::utf16_length(path);
  if (!units || *units > manifest_path_max_units || has_name_over_byte_limit(path)) return "path_too_long";
  if (!unicode::is_nfc(path)) return "path_not_nfc";
  // Tested before the segments, so "C:x" is reported as path_absolute and not as segment_char for
  // its colon.
  const bool drive = path.size() >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':';
  if (path.front() == '/' || path.front() == '\\' || drive) return "path_absolute";
  if (path.find('\\') != std::string_view::npos) return "path_backslash";
  // Without this the walk below would report the empty last segment as segment_empty.
  if (path.back() == '/') return "path_trailing_slash";
  std::size_t segments = 1;
  for (char c : path) segments += c == '/';
  if (segments > manifest_path_max_segments) return "path_too_deep";
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    // For the last segment slash is npos, and npos - start still reaches past the end, so substr
    // takes all that is left.
    if (auto code = segment_problem(path.substr(start, slash - start))) return code;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A file at the top level must have a project file extension; anything deeper must lie under one
  // of the asset folders, compared by exact case.
  if (segments == 1) {
    if (!has_project_file_extension(path)) return "path_root";
  } else if (!is_asset_folder(path.substr(0, path.find('/')))) {
    return "path_root";
  }
  return std::nullopt;
}

std::string_view manifest_problem_message(std::string_view code, std::string_view path) {
  if (code == "path_too_long" && has_name_over_byte_limit(path)) return long_name_message;
  return {};
}

// Cuts only between code points, so a surrogate pair is never split: with 2 units, "a" followed by
// a character above U+FFFF gives "a", since 1 + 2 exceeds 2.
std::string cut_to_utf16_units(std::string_view text, std::size_t units) {
  std::size_t used = 0, at = 0;
  while (at < text.size()) {
    std::size_t next = at;
    std::int32_t cp = unicode::next_code_point(text, next);
    std::size_t width = cp >= 0x10000 ? 2 : 1;
    if (used + width > units) break;
    used += width;
    at = next;
  }
  return std::string(text.substr(0, at));
}

}  // namespace kd::manager
