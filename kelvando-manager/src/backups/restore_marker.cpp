// The values and the text of the restore marker.
#include "backups/restore_marker.hpp"

#include "backups/backup_parts.hpp"
#include "kd/json_write.hpp"
#include "kd/text.hpp"
#include "kd/unicode.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <filesystem>

namespace kd::manager {

namespace {

// Turns a client's report of a finished restore into cleaned values, and those into the JSON text
// of the marker. recorded_values passes the file name and creation time through sanitize_text and
// filters the part names; restore_marker_text then adds the user and the time from
// restored_at_text. The functions share no state, and the caller supplies the clock value.
constexpr std::size_t file_name_kept = 200;
constexpr std::size_t created_at_kept = 40;

bool is_control(std::int32_t cp) { return (cp >= 0 && cp <= 0x1f) || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace

std::string sanitize_text(std::string_view text, std::size_t limit) {
  // Repairing the UTF-8 first lets the loop step by whole code points, so the cut never splits a
  // sequence.
  const std::string valid = utf8_lossy(text);
  std::string out;
  std::size_t at = 0, taken = 0;
  while (at < valid.size() && taken < limit) {
    const std::size_t start = at;
    const std::int32_t cp = unicode::next_code_point(valid, at);
    // Counted before the control test, so a dropped character still uses up the limit: "a\nbc"
    // with limit 3 gives "ab".
    ++taken;
    if (!is_control(cp)) out.append(valid, start, at - start);
  }
  return out;
}

RecordedValues recorded_values(const control::RestoredInfo& info) {
  RecordedValues v;
  v.file = sanitize_text(std::filesystem::path(info.file).filename().string(), file_name_kept);
  // Unknown names are dropped without an error; repeated known ones stay.
  for (const auto& p : info.parts)
    if (backup_part_from_name(p)) v.parts.push_back(p);
  v.created_at = sanitize_text(info.created_at, created_at_kept);
  return v;
}

std::string restored_at_text(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // floor, not truncation, keeps nanos from going negative before 1970: -0.25 s becomes -1 s plus
  // 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm t{};
  ::gmtime_r(&whole, &t);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                 t.tm_hour, t.tm_min, t.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives "005000000", trimmed to "005".
    // The non-zero test above guarantees that the trimming stops at a digit.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "+00:00";
}

Result<std::string, ErrorText> restore_marker_text(const RecordedValues& values, std::string_view user,
                                                   std::chrono::system_clock::time_point now) {
  json::Ordered marker = json::Ordered::object();
  marker["createdAt"] = values.created_at;
  marker["file"] = values.file;
  marker["parts"] = values.parts;
  marker["restoredAt"] = restored_at_text(now);
  marker["user"] = std::string(user);
  return json::to_compact_text(marker);
}

}  // namespace kd::manager
