// The writers of the version record, each a read-modify-write under the version-record lock, and the
// short form of the record that a project status shows.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "versions/record.hpp"
#include "versions/version_info.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

// How many characters of a key name and of a note a status shows.
inline constexpr std::size_t publish_info_by_chars = 64;
inline constexpr std::size_t publish_info_note_chars = 500;

// A read-modify-write that did not happen: the record could not be read (nothing was written), or the new
// record could not be written.
class RecordError {
 public:
  enum class Stage { read, write };
  RecordError() = default;
  static RecordError of(Stage stage, IoError error);
  Stage stage() const { return stage_; }
  const IoError& io() const { return io_; }
  // "Cannot read the publish version record ({})" or "Cannot write the publish version record ({})".
  std::string message() const;

 private:
  Stage stage_ = Stage::write;
  IoError io_;
};

// What a read-modify-write found and what it wrote (none when the record stayed as it was).
struct RecordChange {
  VersionRecord previous;
  std::optional<VersionRecord> written;
};

// The values an initial record is made of when the project has none yet.
struct InitialRecordValues {
  std::string kdp_sha256;
  std::optional<std::string> built_at;
  std::optional<std::string> folder_sha256;
};

// Builds the next record from the current one, or none to leave it.
using RecordBuilder = std::function<std::optional<VersionRecord>(const VersionRecord& previous)>;

// The one order of every writer: take the version-record lock, ensure a record, build the next one from
// it, write it, release the lock.
Result<RecordChange, RecordError> change_version_record(const ProjectStateDir& state_dir,
                                                        const InitialRecordValues& initial,
                                                        const RecordBuilder& build);

// The record after `previous`: seq + 1, now, the kind and hash given, everything else null.
VersionRecord next_version_record(const VersionRecord& previous, PublishKind kind, std::string kdp_sha256);

// The short form of a record (control characters as spaces, key name and note cut to their limits).
PublishInfo publish_info_of(const VersionRecord& record);
// The short form of the project's record under the lock; none without a readable record.
std::optional<PublishInfo> publish_info_for_status(const ProjectStateDir& state_dir);

// A build found in the project folder: marks the record's folderSha256, or writes a local record for a
// build that no record describes. A hash that is not 64 lower-case hex digits is ignored; failures are
// logged.
void record_folder_version(const ProjectStateDir& state_dir, std::string_view kdp_sha256,
                           const std::optional<std::string>& built_at);
// The build a started Runtime reported: a local record unless the record already names it.
void record_running_version(const ProjectStateDir& state_dir, std::string_view kdp_sha256,
                            const std::optional<std::string>& built_at);

// The version that a switch to the last good copy puts in use.
struct RollbackVersion {
  std::string kdp_sha256;
  std::optional<std::string> built_at;
  std::optional<std::uint64_t> content_seq;  // the seq of the copy's content
};

// A rollback record: seq + 1, the last good version, the previous folderSha256 kept. `ensure_kdp_sha256` is
// the hash an initial record would get.
Result<RecordChange, RecordError> write_rollback_version_record(const ProjectStateDir& state_dir,
                                                                std::string_view ensure_kdp_sha256,
                                                                const std::optional<KeyRef>& published_by,
                                                                const RollbackVersion& version);
// A record taken back: `previous` written again over the record when the record is still `written` (a
// switch that could not follow its record); nothing when the record changed meanwhile or is gone.
Result<void, RecordError> take_back_version_record(const ProjectStateDir& state_dir, const VersionRecord& written,
                                                   const VersionRecord& previous);
// The rollback record of the control command: no key, contentSeq the seq stored in the state folder's
// last-good.json (null when unreadable).
Result<RecordChange, RecordError> write_last_good_version_record(const ProjectStateDir& state_dir,
                                                                 std::string_view ensure_kdp_sha256,
                                                                 const LastGoodInfo& last_good);
// The local record of the folder put back into service by an apply (the hash and builtAt of its current
// build), written only when the record describes other content (it has a contentSeq).
Result<RecordChange, RecordError> write_applied_folder_record(const ProjectStateDir& state_dir,
                                                              std::string_view kdp_sha256,
                                                              const std::optional<std::string>& built_at);

}  // namespace kd::manager
