// The undo journal of an apply: the Undo entries, their one-line JSON form, the journal file whose lines are
// on disk before their steps begin (ApplyJournal), and the strict reader of a journal left by a stopped apply.
#pragma once

#include "kd/result.hpp"
#include "kd/unique_fd.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kd::manager {

namespace undo {
struct CreatedDir {  // a folder the apply created: its full path
  std::string folder;
  bool operator==(const CreatedDir&) const = default;
};
struct Created {  // a file the apply created: its manifest path
  std::string path;
  bool operator==(const Created&) const = default;
};
struct Replaced {  // a file the apply replaced: manifest path, full path of the saved copy, rewritten in place
  std::string path;
  std::string copy;
  bool in_place = false;
  bool operator==(const Replaced&) const = default;
};
struct Removed {  // a file the apply deleted: manifest path, full path of the saved copy
  std::string path;
  std::string copy;
  bool operator==(const Removed&) const = default;
};
}  // namespace undo

using Undo = std::variant<undo::CreatedDir, undo::Created, undo::Replaced, undo::Removed>;

// One handler per variant for std::visit over an Undo.
template <class... Fs>
struct UndoVisit : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
UndoVisit(Fs...) -> UndoVisit<Fs...>;

// "CreatedDir", "Created", "Replaced" or "Removed".
std::string_view undo_variant_name(const Undo& entry);

// The compact line of an entry, with its line feed: {"Replaced":["pages/a.js","/…/undo/0123…",false]}.
// A text that is not UTF-8 is the error "path contains invalid UTF-8 characters".
Result<std::string, ErrorText> undo_line(const Undo& entry);

// One line (without its line feed) as an entry; none for anything else: not JSON, trailing text, another
// shape, a variant name that is not one of the four exactly.
std::optional<Undo> parse_undo_line(std::string_view line);

// The entries of a journal text, in order, up to the first line that is not an entry (a torn last line,
// the empty piece after the final line feed, an unknown variant).
std::vector<Undo> read_undo_entries(std::string_view text);

// The checks of a journal read back before any of it is undone: every manifest path relative and plain
// (no "..", "." or empty segment, no leading '/', no '\', no NUL), every copy a plain name directly in
// `undo_dir`, every created folder below `root`. The first entry that fails, as its cause.
Result<void, ErrorText> check_undo_entries(const std::vector<Undo>& entries, const std::filesystem::path& root,
                                           const std::filesystem::path& undo_dir);

// True for a manifest path of plain segments joined by '/'.
bool is_plain_manifest_path(std::string_view path);

// The journal of one apply: the entries recorded so far and, unless it is a throwaway journal, the open
// journal.jsonl that gets each line, flushed to disk, before the step it covers. Lines are staged and then
// written together, with one flush, before any of their steps begins.
class ApplyJournal {
 public:
  ApplyJournal() = default;  // a throwaway journal: the list only
  ApplyJournal(UniqueFd file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}

  // Keeps the entry's line for the next write_staged; "cannot write the journal ({})" when the entry has no
  // line (a text that is not UTF-8).
  Result<void, ErrorText> stage(Undo entry);
  // Writes the staged lines in one go and flushes the file once; the entries then join the list. On a
  // failure ("cannot write the journal ({})") the staged entries are dropped: none of their steps began.
  Result<void, ErrorText> write_staged();
  bool has_staged() const { return !staged_.empty(); }
  void drop_staged();
  // stage, then write_staged.
  Result<void, ErrorText> record(Undo entry);

  const std::vector<Undo>& entries() const { return entries_; }
  std::vector<Undo> take_entries() { return std::move(entries_); }
  // Closes the file (the entries stay; staged ones are dropped).
  void close() {
    drop_staged();
    file_.reset();
  }

 private:
  UniqueFd file_;
  std::filesystem::path path_;
  std::vector<Undo> entries_;
  std::vector<Undo> staged_;
  std::string staged_text_;
};

}  // namespace kd::manager
