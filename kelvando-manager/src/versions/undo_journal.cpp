// Undo entries: their line form, the journal writer, and the strict reader with its checks.
#include "versions/undo_journal.hpp"

#include "kd/fd_write.hpp"
#include "kd/io_error.hpp"
#include "kd/json_parse.hpp"
#include "kd/json_write.hpp"
#include "kd/text.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view invalid_utf8_text = "path contains invalid UTF-8 characters";
// These names are written by undo_line and matched exactly by parse_undo_line. After a rename, a
// journal already on disk would be read only up to its first entry under the old name.
constexpr std::string_view name_created_dir = "CreatedDir";
constexpr std::string_view name_created = "Created";
constexpr std::string_view name_replaced = "Replaced";
constexpr std::string_view name_removed = "Removed";

bool all_utf8(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts)
    if (!is_valid_utf8(t)) return false;
  return true;
}

std::optional<std::string> string_of(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.as_string();
}

// [string, string] or [string, string, bool] of exactly that length.
const json::Array* array_of(const json::Value& v, std::size_t size) {
  // The length is tested first, so a[0] and a[1] exist when they are read; callers pass 2 or 3. At
  // size 3 the last element must be a real boolean, which lets the caller use as_bool directly.
  if (!v.is_array() || v.as_array().size() != size) return nullptr;
  const json::Array& a = v.as_array();
  if (!a[0].is_string() || !a[1].is_string()) return nullptr;
  if (size == 3 && a[2].kind() != json::Kind::boolean) return nullptr;
  return &a;
}

// The folder path lexically below `root` (a plain relative rest), or the copy directly in `undo_dir`.
bool is_below(std::string_view path, const fs::path& root) {
  // The added slash keeps out siblings and the root itself: with root /srv/app, /srv/app/x passes
  // while /srv/app2/x and /srv/app do not. The comparison is on text alone, so links are not
  // resolved.
  const std::string prefix = root.native() + "/";
  if (path.substr(0, prefix.size()) != prefix) return false;
  return is_plain_manifest_path(path.substr(prefix.size()));
}

bool is_copy_in(std::string_view copy, const fs::path& undo_dir) {
  // is_below has to come first: it proves that the copy is longer than undo_dir plus its slash, so
  // the search starts inside the name. With undo_dir /d/undo, /d/undo/01 passes and /d/undo/a/01
  // is refused.
  return is_below(copy, undo_dir) && copy.find('/', undo_dir.native().size() + 1) == std::string_view::npos;
}

ErrorText refused(std::string_view what, std::string_view path) {
  return ErrorText::of(fmt::format("{} {}", what, utf8_lossy(path)));
}

}  // namespace

std::string_view undo_variant_name(const Undo& entry) {
  return std::visit(UndoVisit{[](const undo::CreatedDir&) { return name_created_dir; },
                             [](const undo::Created&) { return name_created; },
                             [](const undo::Replaced&) { return name_replaced; },
                             [](const undo::Removed&) { return name_removed; }},
                    entry);
}

Result<std::string, ErrorText> undo_line(const Undo& entry) {
  json::Ordered value = json::Ordered::object();
  const bool valid = std::visit(
      UndoVisit{[&](const undo::CreatedDir& e) {
                 value[std::string(name_created_dir)] = e.folder;
                 return all_utf8({e.folder});
               },
               [&](const undo::Created& e) {
                 value[std::string(name_created)] = e.path;
                 return all_utf8({e.path});
               },
               [&](const undo::Replaced& e) {
                 value[std::string(name_replaced)] = json::Ordered::array({e.path, e.copy, e.in_place});
                 return all_utf8({e.path, e.copy});
               },
               [&](const undo::Removed& e) {
                 value[std::string(name_removed)] = json::Ordered::array({e.path, e.copy});
                 return all_utf8({e.path, e.copy});
               }},
      entry);
  // The visit has already filled the value, but nothing is serialised until every text in it is
  // known to be UTF-8.
  if (!valid) return ErrorText::of(std::string(invalid_utf8_text));
  KD_TRY(std::string text, json::to_compact_text(value));
  // The line feed marks the entry as complete for read_undo_entries. One inside a path cannot
  // split the line, because JSON escapes it within strings.
  text.push_back('\n');
  return text;
}

std::optional<Undo> parse_undo_line(std::string_view line) {
  auto parsed = json::parse(line);
  // Exactly one member is required, so front() is valid and an entry never names two variants.
  if (!parsed || !parsed->is_object() || parsed->as_object().size() != 1) return std::nullopt;
  const json::Member& member = parsed->as_object().front();
  const json::Value& v = member.value;
  if (member.key == name_created_dir) {
    if (auto s = string_of(v)) return undo::CreatedDir{std::move(*s)};
  } else if (member.key == name_created) {
    if (auto s = string_of(v)) return undo::Created{std::move(*s)};
  } else if (member.key == name_replaced) {
    if (const json::Array* a = array_of(v, 3))
      return undo::Replaced{(*a)[0].as_string(), (*a)[1].as_string(), (*a)[2].as_bool()};
  } else if (member.key == name_removed) {
    if (const json::Array* a = array_of(v, 2)) return undo::Removed{(*a)[0].as_string(), (*a)[1].as_string()};
  }
  return std::nullopt;
}

std::vector<Undo> read_undo_entries(std::string_view text) {
  std::vector<Undo> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // A last line without its line feed was being written when the apply stopped: its step never began.
    if (end == std::string_view::npos) break;
    auto entry = parse_undo_line(text.substr(0, end));
    // A bad line ends the reading instead of being skipped, so the result is an unbroken run from
    // the start of the journal: good, bad, good yields one entry.
    if (!entry) break;
    entries.push_back(std::move(*entry));
    text.remove_prefix(end + 1);
  }
  return entries;
}

bool is_plain_manifest_path(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty segment covers a leading, doubled or trailing slash. For "a/" the first pass sets
    // start to 2, the length of the path; substr there is still allowed and gives the empty
    // segment that is refused.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<void, ErrorText> check_undo_entries(const std::vector<Undo>& entries, const fs::path& root,
                                           const fs::path& undo_dir) {
  for (const Undo& entry : entries) {
    auto checked = std::visit(
        UndoVisit{[&](const undo::CreatedDir& e) -> Result<void, ErrorText> {
                   // A created folder is recorded by its full path, so it is tested against root;
                   // the other entries carry manifest paths, which need only be plain.
                   if (!is_below(e.folder, root)) return refused("a created folder outside the project folder:", e.folder);
                   return {};
                 },
                 [&](const undo::Created& e) -> Result<void, ErrorText> {
                   if (!is_plain_manifest_path(e.path)) return refused("a path that is not plain:", e.path);
                   return {};
                 },
                 [&](const undo::Replaced& e) -> Result<void, ErrorText> {
                   if (!is_plain_manifest_path(e.path)) return refused("a path that is not plain:", e.path);
                   if (!is_copy_in(e.copy, undo_dir)) return refused("a copy outside the undo folder:", e.copy);
                   return {};
                 },
                 [&](const undo::Removed& e) -> Result<void, ErrorText> {
                   if (!is_plain_manifest_path(e.path)) return refused("a path that is not plain:", e.path);
                   if (!is_copy_in(e.copy, undo_dir)) return refused("a copy outside the undo folder:", e.copy);
                   return {};
                 }},
        entry);
    if (!checked) return checked;
  }
  return {};
}

namespace {
ErrorText journal_error(std::string_view cause) { return ErrorText::of(fmt::format("cannot write the journal ({})", cause)); }
}  // namespace

Result<void, ErrorText> ApplyJournal::stage(Undo entry) {
  // A throwaway journal builds no line, so it also accepts texts that are not UTF-8.
  if (file_.valid()) {
    auto line = undo_line(entry);
    // Returning before either member changes keeps staged_text_ and staged_ in step; entries
    // staged earlier stay staged.
    if (!line) return journal_error(line.error().text());
    staged_text_ += *line;
  }
  staged_.push_back(std::move(entry));
  return {};
}

Result<void, ErrorText> ApplyJournal::write_staged() {
  if (staged_.empty()) return {};
  if (file_.valid()) {
    auto fail = [&](std::string cause) {
      drop_staged();
      return journal_error(cause);
    };
    if (auto written = write_all_to_fd(file_.get(), staged_text_); !written) return fail(written.error().text());
    // The write alone may leave the lines in the system's cache. The caller may begin the steps
    // only after this flush, or a power loss could leave a changed project folder with no entry to
    // undo it.
    if (::fsync(file_.get()) != 0) return fail(IoError::last().text());
  }
  // Entries join the list only after the flush succeeded, in the order they were staged. The
  // moved-from elements are then cleared so that the next write does not add them again.
  for (Undo& entry : staged_) entries_.push_back(std::move(entry));
  staged_.clear();
  staged_text_.clear();
  return {};
}

void ApplyJournal::drop_staged() {
  staged_.clear();
  staged_text_.clear();
}

Result<void, ErrorText> ApplyJournal::record(Undo entry) {
  // Entries staged earlier are written together with this one and ahead of it; if that write
  // fails, they are dropped with it.
  KD_CHECK(stage(std::move(entry)));
  return write_staged();
}

}  // namespace kd::manager
