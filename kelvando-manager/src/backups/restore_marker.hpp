// restore.json, the restore marker: the values of a restore report that it records, and its text.
#pragma once

#include "kd/control/command.hpp"
#include "kd/result.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

// At most `limit` characters of the text (invalid UTF-8 replaced), without control characters (U+0000 to
// U+001F, U+007F to U+009F).
std::string sanitize_text(std::string_view text, std::size_t limit);

// What a report records: the archive's file name alone, the known part names in the report's order, the
// creation time as the client sent it; texts cut and cleaned with sanitize_text.
struct RecordedValues {
  std::string file;
  std::vector<std::string> parts;
  std::string created_at;
};
RecordedValues recorded_values(const control::RestoredInfo& info);

// "2026-12-19T13:00:05.25+00:00": UTC, the fraction only when there is one, the numeric offset.
std::string restored_at_text(std::chrono::system_clock::time_point now);

// One compact JSON object: createdAt, file, parts, restoredAt and user, in this order.
Result<std::string, ErrorText> restore_marker_text(const RecordedValues& values, std::string_view user,
                                                   std::chrono::system_clock::time_point now);

}  // namespace kd::manager
