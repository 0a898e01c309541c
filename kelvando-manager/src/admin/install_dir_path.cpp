// The checks of an install folder's --dir text, made before any folder is examined.
#include "admin/install_dir.hpp"

#include "kd/text.hpp"

#include <fmt/format.h>

namespace kd::manager::admin {

namespace {

ErrorText fail(std::string text) { return ErrorText::of(std::move(text)); }

bool has_prefix(std::string_view text, std::size_t at, std::string_view bytes) {
  return text.substr(at, bytes.size()) == bytes;
}

// A name setup may use: no trailing dot or space, no control character (C0, DEL, C1), none of : < > " | ? *,
// and nothing that is not valid UTF-8 (it reads as U+FFFD).
bool is_plain_name(std::string_view raw) {
  std::string name = utf8_lossy(raw);
  if (name.empty() || name.back() == ' ' || name.back() == '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    if (std::string_view(":<>\"|?*").find(name[i]) != std::string_view::npos) return false;
    if (byte == 0xc2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
    if (has_prefix(name, i, "\xef\xbf\xbd")) return false;
  }
  return true;
}

}  // namespace

Result<InstallDirPath, ErrorText> parse_install_dir(std::string_view dir) {
  if (dir.empty() || dir.front() != '/' || has_prefix(dir, 0, "//")) {
    return fail(fmt::format("{} is not a folder on a local drive (for example /opt/kelvando)", dir));
  }
  std::vector<std::string_view> names;
  for (std::size_t at = 0; at < dir.size();) {
    std::size_t end = dir.find('/', at);
    if (end == std::string_view::npos) end = dir.size();
    if (end > at) names.push_back(dir.substr(at, end - at));
    at = end + 1;
  }
  if (names.empty()) return fail("Choose a folder, not the root folder");
  for (auto name : names) {
    if (name == "." || name == "..") return fail(fmt::format("{} must not contain . or ..", dir));
  }
  for (auto name : names) {
    if (!is_plain_name(name)) {
      return fail(fmt::format("{} is not a valid folder name (no trailing dot or space, no : < > \" | ? *)", dir));
    }
  }
  InstallDirPath result;
  std::filesystem::path path("/");
  for (std::size_t i = 0; i < names.size(); ++i) {
    path /= std::string(names[i]);
    if (i + 1 < names.size()) result.ancestors.push_back(path);
  }
  result.folder = path;
  return result;
}

}  // namespace kd::manager::admin
