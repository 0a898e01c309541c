// The screens and reports of app.json: ids, file names, permissions and duplicates.
#include "kd/project/built_pages.hpp"
#include "kd/project/json_member.hpp"
#include "kd/project/rules.hpp"
#include "kd/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kd::project {

namespace {

// Turns the two lists of app.json into typed page entries, stopping at the first entry that breaks
// a rule. read_app_screens and read_app_reports check the list itself, then share read_entries,
// which an EntryKind steers to the right prefix, folder, extension and hash length. The results
// keep the order of the JSON list, and the screens rely on that to fetch their start flag
// afterwards.
constexpr std::size_t max_app_entries = 5000;
constexpr std::size_t entry_name_characters = 128;

// How one list of app.json differs between screens and reports.
struct EntryKind {
  std::string_view list;         // "screens"
  std::string_view singular;     // "screen"
  std::string_view id_prefix;    // "scr"
  std::string_view folder;       // "screens/"
  std::string_view extension;    // ".js"
  std::size_t min_hash_digits;
  std::size_t max_hash_digits;
};

constexpr EntryKind screen_kind{"screens", "screen", "scr", "screens/", ".js", 6, 64};
// Equal bounds: the hash of a report has exactly 10 digits, while that of a screen may have 6 to
// 64.
constexpr EntryKind report_kind{"reports", "report", "rp", "reports/", ".json", 10, 10};

// <folder><id>.<hash><extension>, the hash in lower-case hex digits.
bool is_entry_file(const EntryKind& kind, std::string_view file, std::string_view id) {
  // Strips the name from both ends until only the hash is left: for a screen with id A,
  // "screens/A.12ab9f.js" becomes "A.12ab9f.js", "12ab9f.js" and then "12ab9f".
  if (!file.starts_with(kind.folder)) return false;
  file.remove_prefix(kind.folder.size());
  // The size test keeps the index in range, and the dot stops an id from matching a file whose id
  // merely begins with it.
  if (!file.starts_with(id) || file.size() <= id.size() || file[id.size()] != '.') return false;
  file.remove_prefix(id.size() + 1);
  // The dot after the id is already gone, so "screens/A.js" leaves "js" and fails here: one dot
  // cannot serve both places.
  if (!file.ends_with(kind.extension)) return false;
  file.remove_suffix(kind.extension.size());
  // Upper-case digits are refused, and so is a further slash or dot, as neither is a hex digit.
  return file.size() >= kind.min_hash_digits && file.size() <= kind.max_hash_digits &&
         std::all_of(file.begin(), file.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Entry {
  std::string id;
  std::string file;
  std::string name;
  std::optional<std::string> permissionId;
};

Result<std::vector<Entry>, PagesCheckError> read_entries(const EntryKind& kind, const json::Array& list,
                                                         const std::vector<Permission>& permissions) {
  // The index in the message counts from 0, as in the JSON array.
  auto invalid = [&](std::size_t i, std::string_view problem) {
    return PagesCheckError::invalid(fmt::format("app.json: {} {} {}", kind.singular, i, problem));
  };
  std::vector<Entry> entries;
  entries.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json::Value& e = list[i];
    const json::Value* id = e.find("id");
    if (id == nullptr || !id->is_string() || !is_prefixed_ulid(kind.id_prefix, id->as_string())) {
      return invalid(i, "has an invalid id");
    }
    const json::Value* file = e.find("file");
    if (file == nullptr || !file->is_string() || !is_entry_file(kind, file->as_string(), id->as_string())) {
      return invalid(i, "has an invalid file name");
    }
    std::optional<std::string> permission;
    // A missing or null permissionId means that the entry has no permission; any other value must
    // be the id of a known one.
    if (const json::Value* p = e.find("permissionId"); p != nullptr && !p->is_null()) {
      const bool known = p->is_string() && std::any_of(permissions.begin(), permissions.end(), [&](const Permission& x) {
                           return x.id == p->as_string();
                         });
      // Reported as out of date and not as invalid, unlike the other problems of an entry.
      if (!known) return PagesCheckError::out_of_date(fmt::format("{} {} refers to an unknown permission", kind.singular, i));
      permission = p->as_string();
    }
    // Compares with every entry accepted so far, about 12.5 million comparisons for a full list of
    // 5000, which is why the callers limit the size first.
    if (std::any_of(entries.begin(), entries.end(), [&](const Entry& x) { return x.id == id->as_string(); })) {
      return invalid(i, "is listed twice");
    }
    // The name is cut to its first 128 characters, so a long one does not fail the load.
    entries.push_back(Entry{id->as_string(), file->as_string(),
                            unicode::first_characters(json_str_member(e, "name"), entry_name_characters),
                            std::move(permission)});
  }
  return entries;
}

}  // namespace

Result<std::vector<PageScreen>, PagesCheckError> read_app_screens(const std::vector<Permission>& permissions,
                                                                  const json::Value& app) {
  const json::Value* list = app.find("screens");
  if (list == nullptr || !list->is_array()) return PagesCheckError::invalid("app.json: screens is missing");
  if (list->as_array().size() > max_app_entries) return PagesCheckError::invalid("app.json: too many screens");
  KD_TRY(std::vector<Entry> entries, read_entries(screen_kind, list->as_array(), permissions));
  std::vector<PageScreen> screens;
  screens.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entry i comes from list element i, because read_entries adds one entry per element or fails
    // as a whole.
    const json::Value* start = list->as_array()[i].find("start");
    // A start that is absent or not a boolean counts as false; the kind is tested before as_bool()
    // is called.
    screens.push_back(PageScreen{std::move(entries[i].id), std::move(entries[i].file), std::move(entries[i].name),
                                 std::move(entries[i].permissionId),
                                 start != nullptr && start->kind() == json::Kind::boolean && start->as_bool()});
  }
  return screens;
}

Result<std::vector<PageReport>, PagesCheckError> read_app_reports(const std::vector<Permission>& permissions,
                                                                  const json::Value& app) {
  const json::Value* list = app.find("reports");
  // Unlike screens, reports may be absent, which gives an empty list; a value that is present but
  // not an array is still an error.
  if (list == nullptr) return std::vector<PageReport>{};
  if (!list->is_array()) return PagesCheckError::invalid("app.json: reports is not a list");
  if (list->as_array().size() > max_app_entries) return PagesCheckError::invalid("app.json: too many reports");
  KD_TRY(std::vector<Entry> entries, read_entries(report_kind, list->as_array(), permissions));
  std::vector<PageReport> reports;
  reports.reserve(entries.size());
  for (Entry& e : entries) {
    reports.push_back(PageReport{std::move(e.id), std::move(e.file), std::move(e.name), std::move(e.permissionId)});
  }
  return reports;
}

}  // namespace kd::project
