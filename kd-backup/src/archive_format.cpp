// Backup parts and the compact JSON of the archive's records.
#include "kd/backup/archive_format.hpp"

#include "kd/json_write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kd::backup {

namespace {

// Translates backup parts to and from their names and builds the JSON texts of the archive's
// records. The numeric value of a BackupPart is its index in this table, so names and enumerators
// must keep the same order, and sorting parts sorts them in this order too. The encode functions
// only produce text; BackupWriter frames and writes it.
constexpr std::array<std::string_view, 8> part_names = {"folder", "users",  "userlog",     "alarms",
                                                         "rules",  "trends", "annotations", "data"};

std::string_view entry_kind_name(EntryKind kind) { return kind == EntryKind::table ? "table" : "file"; }
// Whatever is not data reads as "system", EntryDb::none included, so encode_entry_header_json
// tests for none before calling this.
std::string_view entry_db_name(EntryDb db) { return db == EntryDb::data ? "data" : "system"; }

}  // namespace

std::string_view backup_part_name(BackupPart part) { return part_names[static_cast<std::size_t>(part)]; }

std::optional<BackupPart> backup_part_from_name(std::string_view name) {
  for (BackupPart part : all_backup_parts) {
    if (backup_part_name(part) == name) return part;
  }
  return std::nullopt;
}

// Splits at commas, drops empty pieces and repeats, and sorts the rest: "users,,folder,users"
// gives folder, users. Names must match exactly, so a space after a comma makes the piece an
// unknown part.
Result<std::vector<BackupPart>, ErrorText> parse_backup_parts(std::string_view text) {
  std::vector<BackupPart> parts;
  std::size_t at = 0;
  // With at equal to the size the last piece is empty, as after a trailing comma or for an empty
  // text; it is skipped, and the check for no parts below catches a text that had nothing else.
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    auto part = backup_part_from_name(piece);
    if (!part) {
      return ErrorText::of(fmt::format(
          "unknown part \"{}\" (use folder, users, userlog, alarms, rules, trends, annotations, data)", piece));
    }
    if (std::find(parts.begin(), parts.end(), *part) == parts.end()) parts.push_back(*part);
  }
  if (parts.empty()) return ErrorText::of("at least one part is required");
  std::sort(parts.begin(), parts.end());
  return parts;
}

bool is_backup_archive_start(std::span<const std::uint8_t> first_bytes) {
  // The size is tested first so that memcmp never reads past a file shorter than the magic.
  return first_bytes.size() >= archive_magic.size() &&
         std::memcmp(first_bytes.data(), archive_magic.data(), archive_magic.size()) == 0;
}

Result<std::string, ErrorText> encode_manifest_json(const BackupManifest& m) {
  json::Ordered parts = json::Ordered::array();
  for (BackupPart part : m.parts) parts.push_back(std::string(backup_part_name(part)));
  json::Ordered project = json::Ordered::object();
  project["uuid"] = m.projectUuid;
  project["name"] = m.projectName;
  json::Ordered out = json::Ordered::object();
  out["format"] = m.format;
  out["createdAt"] = m.createdAt;
  out["runtimeVersion"] = m.runtimeVersion;
  out["schema"] = m.schema;
  out["project"] = std::move(project);
  out["parts"] = std::move(parts);
  out["timescale"] = m.timescale;
  return json::to_compact_text(out);
}

Result<std::string, ErrorText> encode_entry_header_json(const BackupEntryHeader& h) {
  json::Ordered out = json::Ordered::object();
  out["name"] = h.name;
  out["kind"] = std::string(entry_kind_name(h.kind));
  out["part"] = std::string(backup_part_name(h.part));
  // db, table and columns are left out when they do not apply, not written as null.
  if (h.db != EntryDb::none) out["db"] = std::string(entry_db_name(h.db));
  if (h.table) out["table"] = *h.table;
  if (h.columns) out["columns"] = *h.columns;
  return json::to_compact_text(out);
}

Result<std::string, ErrorText> encode_trailer_json(const std::vector<BackupTrailerEntry>& entries,
                                                   const std::vector<std::string>& skipped,
                                                   std::string_view stream_sha256) {
  json::Ordered list = json::Ordered::array();
  for (const BackupTrailerEntry& e : entries) {
    json::Ordered item = json::Ordered::object();
    item["name"] = e.name;
    item["bytes"] = e.bytes;
    item["sha256"] = e.sha256;
    // An entry ended without a row count has no "rows" key, which keeps it apart from a table with
    // 0 rows.
    if (e.rows) item["rows"] = *e.rows;
    list.push_back(std::move(item));
  }
  json::Ordered out = json::Ordered::object();
  out["entries"] = std::move(list);
  out["skipped"] = skipped;
  out["streamSha256"] = std::string(stream_sha256);
  return json::to_compact_text(out);
}

// Measures the text as it will stand in JSON, quotes and escapes included: the three characters
// a"b become "a\"b", which is 6 bytes. The result is empty when the text cannot be encoded.
std::optional<std::size_t> json_string_length(std::string_view text) {
  auto encoded = json::to_compact_text(json::Ordered(std::string(text)));
  if (!encoded) return std::nullopt;
  return encoded->size();
}

}  // namespace kd::backup
