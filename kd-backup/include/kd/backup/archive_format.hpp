// The backup archive format: header, framing, record types, the JSON records and the backup parts.
#pragma once

#include "kd/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kd::backup {

inline constexpr std::string_view archive_magic = "KDBACKUP";
inline constexpr std::uint16_t archive_version = 1;
inline constexpr std::uint8_t plain_mode = 0;
inline constexpr std::uint8_t encrypted_mode = 1;
inline constexpr std::size_t plain_header_size = 11;
inline constexpr std::size_t encrypted_header_size = 59;
inline constexpr std::size_t salt_size = 32;
inline constexpr std::size_t nonce_prefix_size = 7;
inline constexpr std::size_t gcm_tag_size = 16;

inline constexpr std::size_t max_record_payload = 1'048'576;
inline constexpr std::size_t max_piece_size = 262'144;
inline constexpr std::size_t chunk_size = 1'048'576;
// Chunk numbers end one before this; a chunk with this number is never written.
inline constexpr std::uint32_t chunk_number_limit = 0xFFFF'FFFF;

enum class RecordType : std::uint8_t { manifest = 1, entry_header = 2, trailer = 3 };

inline constexpr std::uint16_t manifest_format = 1;
inline constexpr std::uint32_t manifest_schema = 1;
inline constexpr std::string_view manager_version = "2.0.6";

// The parts a backup can hold, in their fixed order.
enum class BackupPart : std::uint8_t { folder, users, userlog, alarms, rules, trends, annotations, data };
inline constexpr std::array<BackupPart, 8> all_backup_parts = {
    BackupPart::folder, BackupPart::users,  BackupPart::userlog,     BackupPart::alarms,
    BackupPart::rules,  BackupPart::trends, BackupPart::annotations, BackupPart::data,
};

std::string_view backup_part_name(BackupPart part);
// The part named exactly so (case-sensitive, no trimming), or none.
std::optional<BackupPart> backup_part_from_name(std::string_view name);
// Comma-separated names: empty pieces skipped, repeats dropped, sorted in part order.
Result<std::vector<BackupPart>, ErrorText> parse_backup_parts(std::string_view text);

// True when the bytes start with the magic (the test a folder's old archives are recognised by).
bool is_backup_archive_start(std::span<const std::uint8_t> first_bytes);

struct BackupManifest {
  std::uint16_t format = manifest_format;
  std::string createdAt;
  std::string runtimeVersion{manager_version};
  std::uint32_t schema = manifest_schema;
  std::string projectUuid;
  std::string projectName;
  std::vector<BackupPart> parts;
  bool timescale = false;
};

enum class EntryKind : std::uint8_t { table, file };
enum class EntryDb : std::uint8_t { none, data, system };

struct BackupEntryHeader {
  std::string name;
  EntryKind kind = EntryKind::file;
  BackupPart part = BackupPart::folder;
  EntryDb db = EntryDb::none;
  std::optional<std::string> table;
  std::optional<std::vector<std::string>> columns;
};

struct BackupTrailerEntry {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::uint64_t> rows;
};

// Compact JSON of the records, keys in their fixed order, optional keys left out; the error is the
// encoder's message (a text that is not valid UTF-8).
Result<std::string, ErrorText> encode_manifest_json(const BackupManifest& manifest);
Result<std::string, ErrorText> encode_entry_header_json(const BackupEntryHeader& header);
Result<std::string, ErrorText> encode_trailer_json(const std::vector<BackupTrailerEntry>& entries,
                                                   const std::vector<std::string>& skipped,
                                                   std::string_view stream_sha256);
// The length of a text as a JSON string (quotes and escapes included), or none when it is not valid UTF-8.
std::optional<std::size_t> json_string_length(std::string_view text);


}  // namespace kd::backup
