// check_built_pages: build identity, tags, the www folder, screens and reports, in that order.
#include "kd/project/built_pages.hpp"

#include "kd/project/json_member.hpp"
#include "kd/unicode.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

namespace kd::project {

namespace fs = std::filesystem;

namespace {

// Decides whether the built pages beside a loaded project can be used, and gathers what they hold
// into one BuiltPages. Control runs straight down: build.json must match the loaded project before
// the larger tags.json and app.json are read, and the first failure ends the check with a single
// error. The www path found on the way is the one app.json is read from, and that document then
// feeds the screen and report readers. The folder of the loaded project must already be canonical,
// because it is compared as text with a canonical path.
constexpr std::uint64_t build_json_limit = 65'536;
constexpr std::uint64_t tags_json_limit = 33'554'432;
constexpr std::uint64_t app_json_limit = 8'388'608;
constexpr std::size_t max_page_tags = 50'269;
constexpr std::size_t max_tag_name_bytes = 80;
constexpr std::size_t max_tag_data_type_bytes = 32;
constexpr std::size_t build_text_characters = 64;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Only A to Z are mapped ('A' is 65, 65 + 32 = 97 is 'a'), so the result does not depend on the
  // locale and other bytes must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::optional<bool> bool_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || m->kind() != json::Kind::boolean) return std::nullopt;
  return m->as_bool();
}

std::optional<std::string> text_member(const json::Value& v, std::string_view key, std::size_t max_bytes) {
  const json::Value* m = v.find(key);
  // An empty text is refused like a missing one, and the limit counts bytes, so a name in a
  // multi-byte script reaches it with fewer characters.
  if (m == nullptr || !m->is_string() || m->as_string().empty() || m->as_string().size() > max_bytes) {
    return std::nullopt;
  }
  return m->as_string();
}

std::optional<PageTag> read_tag(const json::Value& e, std::size_t position) {
  const json::Value* id = e.find("id");
  // Each id must equal the entry's place in the list: the third entry needs id 2. Gaps, duplicates
  // and reordering are thus all refused, and an id can serve as an index into the finished vector.
  if (id == nullptr || id->kind() != json::Kind::unsigned_integer || id->as_uint() != position) return std::nullopt;
  auto name = text_member(e, "name", max_tag_name_bytes);
  auto data_type = text_member(e, "dataType", max_tag_data_type_bytes);
  auto writable = bool_member(e, "writable");
  auto system = bool_member(e, "system");
  auto internal = bool_member(e, "internal");
  auto enabled = bool_member(e, "enabled");
  if (!name || !data_type || !writable || !system || !internal || !enabled) return std::nullopt;
  // The narrowing cast loses nothing, because read_tags caps the list and the highest position is
  // 50'268.
  return PageTag{static_cast<std::uint32_t>(position), std::move(*name), std::move(*data_type), *writable, *system,
                 *internal, *enabled};
}

Result<std::vector<PageTag>, PagesCheckError> read_tags(const json::Value& document) {
  const json::Value* list = document.find("tags");
  if (list == nullptr || !list->is_array()) return PagesCheckError::invalid("tags.json: tags is missing");
  const json::Array& entries = list->as_array();
  // The length is checked before the reserve, so an oversized list costs no further memory here.
  if (entries.size() > max_page_tags) return PagesCheckError::invalid("tags.json: too many tags");
  std::vector<PageTag> tags;
  tags.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto tag = read_tag(entries[i], i);
    // One bad entry fails the whole list; skipping it would shift later tags away from the index
    // their id promises.
    if (!tag) return PagesCheckError::invalid(fmt::format("tags.json: entry {} is invalid", i));
    tags.push_back(std::move(*tag));
  }
  return tags;
}

// The canonical www folder, which must be <project folder>/pages/www itself (no link anywhere on the way).
Result<fs::path, PagesCheckError> canonical_www(const fs::path& project_folder, const fs::path& pages) {
  const fs::path www = pages / "www";
  // This has to come before fs::canonical, which follows links and would hide that www itself is
  // one.
  if (!is_real_folder(www)) return PagesCheckError::invalid("pages/www is missing");
  std::error_code ec;
  fs::path canonical = fs::canonical(www, ec);
  if (ec) return PagesCheckError::invalid("pages/www is missing");
  const std::string base = project_folder.string();
  const std::string full = canonical.string();
  // The separator test stops a sibling folder with the same beginning: for base "/p/a" and full
  // "/p/ab/pages/www" the prefix matches, but full[4] is 'b', not '/'. The size test comes first
  // so that this index is in range.
  const bool below = full.size() > base.size() + 1 && full.starts_with(base) && full[base.size()] == '/';
  // Comparing the whole remainder catches a link higher up, since a linked "pages" would resolve
  // to another remainder such as "other/www". Letter case is ignored, so a path spelled
  // "Pages/WWW" passes.
  if (!below || !equal_ignoring_ascii_case(std::string_view(full).substr(base.size() + 1), "pages/www")) {
    return PagesCheckError::invalid("pages/www is not inside the project folder");
  }
  return canonical;
}

}  // namespace

Result<BuiltPages, PagesCheckError> check_built_pages(const LoadedProject& loaded) {
  const fs::path pages = loaded.folder / "pages";
  struct stat st {};
  // stat follows links, so a missing entry and a link that leads nowhere both count as not built.
  // The lstat below looks at the entry itself, which makes a link to an existing folder invalid
  // instead.
  if (::stat(pages.c_str(), &st) != 0) return PagesCheckError::not_built();
  if (::lstat(pages.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return PagesCheckError::invalid("pages is not a folder");
  }

  KD_TRY(const json::Value build, read_pages_json_file(pages / "build.json", build_json_limit, "build.json"));
  KD_CHECK(check_pages_file_format(build, "build.json"));
  const json::Value* sha = build.find("kdpSha256");
  if (sha == nullptr || !sha->is_string() || sha->as_string().size() != 64 ||
      !std::all_of(sha->as_string().begin(), sha->as_string().end(), is_hex)) {
    return PagesCheckError::invalid("build.json: kdpSha256 is not a SHA-256");
  }
  // Checked before the hash, so pages of another project get that reason and not "the project file
  // changed". A missing projectUuid reads as an empty text.
  if (json_str_member(build, "projectUuid") != loaded.project.meta.project_uuid) {
    return PagesCheckError::out_of_date("built for another project");
  }
  // The two hashes may differ in letter case only. A loaded hash that is not 64 characters long
  // also ends as out of date.
  if (loaded.kdpSha256.size() != 64 || !equal_ignoring_ascii_case(loaded.kdpSha256, sha->as_string())) {
    return PagesCheckError::out_of_date("the project file changed after the build");
  }

  BuiltPages result;
  // Too long a text is cut to 64 characters, and a missing one becomes empty; neither fails the
  // check.
  result.builderVersion = unicode::first_characters(json_str_member(build, "builderVersion"), build_text_characters);
  PageCspRequest csp = read_page_csp(build);
  result.pageFeatures = std::move(csp.features);
  result.ignoredCspEntries = csp.ignored;
  // The policy is built from result.pageFeatures because csp.features has just been moved from.
  result.contentSecurityPolicy = build_page_csp(result.pageFeatures);
  result.builtAt = unicode::first_characters(json_str_member(build, "builtAt"), build_text_characters);

  {
    // The block ends the life of the parsed tags.json, whose file may be 32 MiB, before app.json
    // is read.
    KD_TRY(const json::Value tags, read_pages_json_file(pages / "tags.json", tags_json_limit, "tags.json"));
    KD_CHECK(check_pages_file_format(tags, "tags.json"));
    KD_TRY(result.tags, read_tags(tags));
  }

  KD_TRY(result.wwwFolder, canonical_www(loaded.folder, pages));
  KD_TRY(result.app, read_pages_json_file(result.wwwFolder / "app.json", app_json_limit, "app.json"));
  KD_CHECK(check_pages_file_format(result.app, "app.json"));
  const std::vector<Permission>& permissions = loaded.project.auth.permissions;
  KD_TRY(result.screens, read_app_screens(permissions, result.app));
  KD_TRY(result.reports, read_app_reports(permissions, result.app));
  return result;
}

}  // namespace kd::project
