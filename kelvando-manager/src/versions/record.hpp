// The version record of a project (publish-version.json): the record, its strict reader, its writer and
// the initial record.
#pragma once

#include "kd/io_error.hpp"
#include "kd/json_parse.hpp"
#include "kd/result.hpp"
#include "versions/project_state_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

// A readable record file is at most this many bytes.
inline constexpr std::uint64_t version_record_size_limit = 65536;
inline constexpr std::string_view record_target = "kelvando_manager::publish::record";

enum class PublishKind : std::uint8_t { initial, publish, rollback, local };
std::string_view publish_kind_word(PublishKind kind);

// The publish key that made a version through the publish API.
struct KeyRef {
  std::string key_id;
  std::string key_name;
  bool operator==(const KeyRef&) const = default;
};

// One record of publish-version.json; the fields in the order of the file.
struct VersionRecord {
  std::uint64_t seq = 0;
  std::string kdp_sha256;
  std::optional<std::string> built_at;
  std::int64_t published_at_ms = 0;
  std::optional<KeyRef> published_by;
  PublishKind kind = PublishKind::initial;
  std::optional<std::string> note;
  std::optional<std::string> folder_sha256;
  std::optional<std::uint64_t> content_seq;

  // The seq of the content the project runs: contentSeq in a rollback record, else seq.
  std::uint64_t content_sequence() const { return content_seq.value_or(seq); }
  bool operator==(const VersionRecord&) const = default;
};

// Exactly 64 characters, each 0-9 or a-f.
bool is_lower_hex_sha256(std::string_view text);

// The strict reader: unknown, repeated or missing keys, wrong types and trailing text are refused, and so
// is a kdpSha256 that is not 64 lower-case hex digits.
Result<VersionRecord, json::JsonError> parse_version_record(std::string_view text);
// All nine keys in order, null for no value, indented by two spaces, no final line end.
Result<std::string, ErrorText> version_record_text(const VersionRecord& record);

// None when the file is missing or its content is not a record (a link, a folder or other non-file, more
// than 64 KiB, not a valid record). Any other failure of the read is an error, so that a passing read
// problem is never taken for "no record" by a writer.
Result<std::optional<VersionRecord>, IoError> load_version_record(const ProjectStateDir& state_dir);

// Readers that never fail: every problem reads as no record. The caller holds the version-record lock
// when it goes on to write.
std::optional<VersionRecord> read_version_record(const ProjectStateDir& state_dir);

// Creates the state folder when missing and replaces the file atomically (flushed to disk). The caller
// holds the version-record lock.
Result<void, IoError> write_version_record(const ProjectStateDir& state_dir, const VersionRecord& record);

// The record the file holds; when there is none, an initial record (seq 0, kind initial, now) from the
// arguments, written to the file (a failed write is logged and the record returned all the same). An
// unreadable file is the error: nothing is written over it. The caller holds the version-record lock.
Result<VersionRecord, IoError> ensure_version_record(const ProjectStateDir& state_dir, std::string_view kdp_sha256,
                                                     const std::optional<std::string>& built_at,
                                                     const std::optional<std::string>& folder_sha256);

// The same, each taking and releasing the version-record lock itself.
std::optional<VersionRecord> read_version_record_locked(const ProjectStateDir& state_dir);
Result<VersionRecord, IoError> ensure_version_record_locked(const ProjectStateDir& state_dir,
                                                            std::string_view kdp_sha256,
                                                            const std::optional<std::string>& built_at);

}  // namespace kd::manager
