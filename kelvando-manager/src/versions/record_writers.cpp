// The read-modify-writes of the version record and its short form for a project status.
#include "versions/record_writers.hpp"

#include "kd/log.hpp"
#include "kd/unicode.hpp"
#include "kd/time_text.hpp"
#include "versions/last_good.hpp"
#include "versions/version_record_lock.hpp"

#include <mutex>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

// The first `count` characters, with every control character (C0, DEL, C1) as a space.
std::string display_text(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t at = 0;
  // Counts code points, not bytes, so a cut never splits a multi-byte character: with count 2,
  // "éab" gives "éa", which is three bytes long.
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    const std::size_t start = at;
    const std::int32_t cp = kd::unicode::next_code_point(text, at);
    // A negative result means the bytes did not decode. They become U+FFFD, which uses up one of
    // the count characters like any other.
    if (cp < 0)
      out += "\xEF\xBF\xBD";
    else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      out += ' ';
    else
      out.append(text.substr(start, at - start));
  }
  return out;
}

void log_failure(const RecordError& error) { kd::log::warn(record_target, error.message()); }

}  // namespace

RecordError RecordError::of(Stage stage, IoError error) {
  RecordError e;
  e.stage_ = stage;
  e.io_ = std::move(error);
  return e;
}

std::string RecordError::message() const {
  return std::string(stage_ == Stage::read ? "Cannot read" : "Cannot write") + " the publish version record (" +
         io_.text() + ")";
}

// The lock is held from the read to the write, so no other holder can put a record in between.
// build runs inside it and should work from the record it is given, not through a _locked
// function.
Result<RecordChange, RecordError> change_version_record(const ProjectStateDir& state_dir, const InitialRecordValues& initial,
                                                        const RecordBuilder& build) {
  std::lock_guard guard(version_record_lock());
  // With no record yet, this already writes the initial one, so a project can gain a file with seq
  // 0 even when build then declines. That write does not show in RecordChange::written.
  auto current = ensure_version_record(state_dir, initial.kdp_sha256, initial.built_at, initial.folder_sha256);
  if (!current) return RecordError::of(RecordError::Stage::read, current.error());
  RecordChange change{std::move(*current), std::nullopt};
  std::optional<VersionRecord> next = build(change.previous);
  if (!next) return change;
  if (auto written = write_version_record(state_dir, *next); !written)
    return RecordError::of(RecordError::Stage::write, written.error());
  // Set only after the write succeeded, so written and previous together are what
  // take_back_version_record needs.
  change.written = std::move(next);
  return change;
}

// Only seq comes from previous, so a builder that wants to keep another field, such as
// folder_sha256, has to copy it itself. After an initial record with seq 0 the result has seq 1.
VersionRecord next_version_record(const VersionRecord& previous, PublishKind kind, std::string kdp_sha256) {
  VersionRecord next;
  next.seq = previous.seq + 1;
  next.kdp_sha256 = std::move(kdp_sha256);
  next.published_at_ms = static_cast<std::int64_t>(unix_millis_now());
  next.kind = kind;
  return next;
}

PublishInfo publish_info_of(const VersionRecord& record) {
  PublishInfo info;
  info.seq = record.seq;
  info.kind = std::string(publish_kind_word(record.kind));
  if (record.published_by) info.by = display_text(record.published_by->key_name, publish_info_by_chars);
  info.at_ms = record.published_at_ms;
  if (record.note) info.note = display_text(*record.note, publish_info_note_chars);
  return info;
}

std::optional<PublishInfo> publish_info_for_status(const ProjectStateDir& state_dir) {
  auto record = read_version_record_locked(state_dir);
  if (!record) return std::nullopt;
  return publish_info_of(*record);
}

void record_folder_version(const ProjectStateDir& state_dir, std::string_view kdp_sha256,
                           const std::optional<std::string>& built_at) {
  if (!is_lower_hex_sha256(kdp_sha256)) return;
  const std::string hash(kdp_sha256);
  // A project without a record gets an initial one with this hash in both places, so the builder
  // then finds nothing left to do.
  auto change = change_version_record(
      state_dir, {hash, built_at, hash}, [&](const VersionRecord& previous) -> std::optional<VersionRecord> {
        // Compared before kdp_sha256 because the two differ after a rollback: kdp_sha256 names the
        // last good copy and folder_sha256 still the folder's build. Finding that same build again
        // must not replace the rollback record with a local one.
        if (previous.folder_sha256 == hash) return std::nullopt;
        // The build is known and only the folder mark is missing, so the record is copied whole
        // and its seq, kind, time and key stay.
        if (previous.kdp_sha256 == hash) {
          VersionRecord same = previous;
          same.folder_sha256 = hash;
          return same;
        }
        VersionRecord next = next_version_record(previous, PublishKind::local, hash);
        next.built_at = built_at;
        next.folder_sha256 = hash;
        return next;
      });
  if (!change) log_failure(change.error());
}

void record_running_version(const ProjectStateDir& state_dir, std::string_view kdp_sha256,
                            const std::optional<std::string>& built_at) {
  if (!is_lower_hex_sha256(kdp_sha256)) return;
  const std::string hash(kdp_sha256);
  auto change = change_version_record(
      state_dir, {hash, built_at, std::nullopt}, [&](const VersionRecord& previous) -> std::optional<VersionRecord> {
        if (previous.kdp_sha256 == hash) return std::nullopt;
        VersionRecord next = next_version_record(previous, PublishKind::local, hash);
        next.built_at = built_at;
        // The running build says nothing about the folder. Without the old mark,
        // record_folder_version would take an unchanged folder for a new build and write another
        // local record.
        next.folder_sha256 = previous.folder_sha256;
        return next;
      });
  if (!change) log_failure(change.error());
}

Result<RecordChange, RecordError> write_rollback_version_record(const ProjectStateDir& state_dir,
                                                                std::string_view ensure_kdp_sha256,
                                                                const std::optional<KeyRef>& published_by,
                                                                const RollbackVersion& version) {
  // version.kdp_sha256 has to be 64 lower-case hex digits, since parse_version_record refuses a
  // record with anything else.
  return change_version_record(state_dir, {std::string(ensure_kdp_sha256), std::nullopt, std::nullopt},
                               [&](const VersionRecord& previous) -> std::optional<VersionRecord> {
                                 VersionRecord next =
                                     next_version_record(previous, PublishKind::rollback, version.kdp_sha256);
                                 next.built_at = version.built_at;
                                 next.published_by = published_by;
                                 next.folder_sha256 = previous.folder_sha256;
                                 // Makes content_sequence() name the copy's content: after seq 7,
                                 // a rollback to the content of seq 6 is written with seq 8 and
                                 // contentSeq 6. Without a value, content_sequence() would give 8.
                                 next.content_seq = version.content_seq;
                                 return next;
                               });
}

Result<void, RecordError> take_back_version_record(const ProjectStateDir& state_dir, const VersionRecord& written,
                                                   const VersionRecord& previous) {
  std::lock_guard guard(version_record_lock());
  // Loads instead of ensuring, since ensure_version_record would create an initial record where
  // there is none, and a take-back must not do that.
  auto current = load_version_record(state_dir);
  if (!current) return RecordError::of(RecordError::Stage::read, current.error());
  // Compares every field, the time included. No record is never equal to written, so a file that
  // is gone also ends here without a write.
  if (*current != written) return {};
  // previous returns with its old seq and time, so seq steps back, say from 8 to 7, and the next
  // new record is 8 again.
  if (auto put = write_version_record(state_dir, previous); !put) return RecordError::of(RecordError::Stage::write, put.error());
  return {};
}

Result<RecordChange, RecordError> write_last_good_version_record(const ProjectStateDir& state_dir,
                                                                 std::string_view ensure_kdp_sha256,
                                                                 const LastGoodInfo& last_good) {
  RollbackVersion version{last_good.sha256, last_good.built_at, read_last_good_record(state_dir)};
  return write_rollback_version_record(state_dir, ensure_kdp_sha256, std::nullopt, version);
}

Result<RecordChange, RecordError> write_applied_folder_record(const ProjectStateDir& state_dir, std::string_view kdp_sha256,
                                                              const std::optional<std::string>& built_at) {
  const std::string hash(kdp_sha256);
  return change_version_record(state_dir, {hash, std::nullopt, std::nullopt},
                               [&](const VersionRecord& previous) -> std::optional<VersionRecord> {
                                 // A contentSeq marks a record whose content came from the last
                                 // good copy. The local record written below has none, so a second
                                 // call leaves it alone; an initial record has none either and
                                 // also stays.
                                 if (!previous.content_seq) return std::nullopt;
                                 VersionRecord next = next_version_record(previous, PublishKind::local, hash);
                                 next.built_at = built_at;
                                 next.folder_sha256 = hash;
                                 return next;
                               });
}

}  // namespace kd::manager
