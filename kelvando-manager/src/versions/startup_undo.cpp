// undo_interrupted_publishes: each apply folder's record read, the finished check, the journal read and
// checked, the project folder proven unchanged, and the undo.
#include "versions/startup_undo.hpp"

#include "kd/directory.hpp"
#include "kd/json_parse.hpp"
#include "kd/log.hpp"
#include "kd/text.hpp"
#include "kd/win/links.hpp"
#include "versions/apply_files.hpp"
#include "versions/apply_plan.hpp"
#include "versions/journaled_apply.hpp"
#include "versions/record.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t apply_record_read_limit = 65536;
constexpr std::uint64_t journal_read_limit = 256ull << 20;  // 256 MiB: far more lines than any project has files
constexpr std::string_view record_unusable_text = "not an apply record with the strings uuid, root and rootId";

std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

// The keys of apply.json the undo reads.
struct JobRecord {
  std::string uuid;
  std::string root;
  std::string root_id;
  std::optional<std::string> project_dir;
  std::uint64_t prev_seq = 0;
  std::optional<std::string> new_kdp_sha;
};

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// None for a text that is not a usable record.
std::optional<JobRecord> parse_job_record(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  JobRecord record;
  auto uuid = string_member(*parsed, "uuid");
  auto root = string_member(*parsed, "root");
  auto root_id = string_member(*parsed, "rootId");
  if (!uuid || !root || !root_id) return std::nullopt;
  record.uuid = std::move(*uuid);
  record.root = std::move(*root);
  record.root_id = std::move(*root_id);
  record.project_dir = string_member(*parsed, "projectDir");
  record.new_kdp_sha = string_member(*parsed, "newKdpSha");
  // Anything but a non-negative integer counts as 0.
  if (const json::Value* seq = parsed->find("prevSeq")) {
    if (seq->kind() == json::Kind::unsigned_integer) record.prev_seq = seq->as_uint();
    else if (seq->kind() == json::Kind::integer && seq->as_int() >= 0) record.prev_seq = static_cast<std::uint64_t>(seq->as_int());
  }
  return record;
}

// The publish finished when the version record is the apply's own: the next seq, kind publish, and the
// new project file's hash when the apply brought one. A record written later by someone else (a local
// record of a build found in a half-written folder) is not taken for it.
bool publish_finished(const JobRecord& record) {
  if (!record.project_dir || record.prev_seq == std::numeric_limits<std::uint64_t>::max()) return false;
  auto current = read_version_record_locked(ProjectStateDir(fs::path(*record.project_dir)));
  if (!current || current->kind != PublishKind::publish || current->seq != record.prev_seq + 1) return false;
  return !record.new_kdp_sha || current->kdp_sha256 == *record.new_kdp_sha;
}

// The journal's entries (none for a missing journal), or the failure text.
Result<std::vector<Undo>, ErrorText> read_journal(const Directory& job, const fs::path& job_path) {
  const fs::path path = job_path / apply_journal_name;
  auto text = job.read_file(std::string(apply_journal_name), journal_read_limit);
  if (!text) {
    if (text.error().is_not_found()) return std::vector<Undo>{};
    return step_error("cannot read", path, text.error());
  }
  return read_undo_entries(*text);
}

// A saved copy in the one spelling that the check compares: absolute (against the working folder), without
// "//" or "." components. A journal written under another spelling of the data folder (relative, or with
// "//" or "/./" in it) then still names copies of its undo folder; a ".." stays, and is refused by the check.
void plain_copy_path(Undo& entry) {
  std::visit(UndoVisit{[](undo::Replaced& e) { e.copy = kd::win::normalise_path_for_compare(e.copy); },
                       [](undo::Removed& e) { e.copy = kd::win::normalise_path_for_compare(e.copy); },
                       [](auto&) {}},
             entry);
}

// The undo of one job whose record could be read; the number of steps undone, or the failure text.
Result<std::size_t, ErrorText> undo_job(const JobRecord& record, const Directory& job, const fs::path& job_path) {
  KD_TRY(std::vector<Undo> entries, read_journal(job, job_path));
  for (Undo& entry : entries) plain_copy_path(entry);
  const fs::path undo_dir = kd::win::normalise_path_for_compare(job_path / apply_undo_folder_name);
  if (auto checked = check_undo_entries(entries, fs::path(record.root), undo_dir); !checked)
    return step_error("refusing to undo", job_path / apply_journal_name, checked.error().text());

  const fs::path root(record.root);
  auto folder = kd::win::open_folder_with_identity(root);
  if (!folder) return step_error("cannot open", root, folder.error());
  if (folder->identity != record.root_id || !kd::win::paths_equal(folder->final_path, root))
    return step_error("refusing to write", root, folder_changed_cause);
  FolderWriter writer(folder->handle.get(), root);
  KD_CHECK(undo_apply(writer, entries));
  return entries.size();
}

LeftApplyOutcome log_kept(std::string_view project, std::string_view failure, const fs::path& job_path) {
  kd::log::error(apply_target, fmt::format(fmt::runtime(publish_not_undone_text), failure, shown(job_path)),
                 {kd::log::display("project", std::string(project))});
  return LeftApplyOutcome::kept;
}

LeftApplyOutcome discard(const fs::path& job_path) {
  remove_apply_folder(job_path);
  return LeftApplyOutcome::discarded;
}

// A job without a usable record: nothing was changed when its journal holds no step, so it goes without a
// word; a journal with steps (or one that cannot be read) keeps the folder for an administrator.
LeftApplyOutcome handle_unusable(const Directory& job, const fs::path& job_path, const std::string& name,
                                 const ErrorText& why) {
  auto entries = read_journal(job, job_path);
  if (!entries) return log_kept(name, entries.error().text(), job_path);
  if (!entries->empty()) return log_kept(name, why.text(), job_path);
  return discard(job_path);
}

LeftApplyOutcome handle_job(const Directory& apply, const fs::path& root_path, const std::string& name) {
  const fs::path job_path = root_path / name;
  auto job = apply.open_folder(name);
  if (!job) {
    // Not a folder at all (a file, a link): there is no journal in it.
    if (job.error().kind() == IoKind::invalid_data || job.error().os_code() == ENOTDIR) return discard(job_path);
    return log_kept(name, step_error("cannot open", job_path, job.error()).text(), job_path);
  }
  const fs::path record_path = job_path / apply_record_name;
  auto text = job->read_file(std::string(apply_record_name), apply_record_read_limit);
  if (!text) {
    if (text.error().is_not_found()) return handle_unusable(*job, job_path, name, step_error("cannot read", record_path, text.error()));
    return log_kept(name, step_error("cannot read", record_path, text.error()).text(), job_path);
  }
  auto record = parse_job_record(*text);
  if (!record)
    return handle_unusable(*job, job_path, name,
                           ErrorText::of(fmt::format("{} is invalid: {}", shown(record_path), record_unusable_text)));

  if (publish_finished(*record)) {
    kd::log::info(apply_target, publish_finished_text, {kd::log::display("project", record->uuid)});
    return discard(job_path);
  }
  auto undone = undo_job(*record, *job, job_path);
  if (!undone) return log_kept(record->uuid, undone.error().text(), job_path);
  kd::log::warn(apply_target, publish_undone_text,
                {kd::log::display("project", record->uuid), kd::log::unsigned_number("steps", *undone)});
  remove_apply_folder(job_path);
  // Without a step, nothing of the apply had reached the project folder.
  return *undone == 0 ? LeftApplyOutcome::discarded : LeftApplyOutcome::undone;
}

}  // namespace

LeftApplyOutcome undo_left_apply_folder(const fs::path& apply_dir) {
  const fs::path root_path = apply_dir.parent_path();
  auto apply = Directory::open(root_path);
  if (!apply) return log_kept(shown(apply_dir.filename()), step_error("cannot open", root_path, apply.error()).text(), apply_dir);
  return handle_job(*apply, root_path, apply_dir.filename().native());
}

std::vector<std::string> undo_interrupted_publishes(const fs::path& data_dir) {
  std::vector<std::string> kept;
  const fs::path root_path = apply_root(data_dir);
  auto apply = Directory::open(root_path);
  if (!apply) return kept;
  auto names = apply->list();
  if (!names) return kept;
  for (const std::string& name : *names)
    if (handle_job(*apply, root_path, name) == LeftApplyOutcome::kept) kept.push_back(name);
  return kept;
}

}  // namespace kd::manager
