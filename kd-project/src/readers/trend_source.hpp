// The source of recorded or watched values: a tag id, a system tag, both or neither.
#pragma once

#include "kd/project/query.hpp"

#include <optional>
#include <string>

namespace kd::project {

struct TrendSource {
  std::optional<std::string> tagId;      // "tg_" and a ULID
  std::optional<std::string> systemTag;  // "@" and 1 to 127 letters, digits or "_"
};

// The cells of the columns tag_id and system_tag; nothing when either is malformed.
std::optional<TrendSource> parse_trend_source(const CellValue& tag_id, const CellValue& system_tag);

}  // namespace kd::project
