// Trends of the project model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kd::project {

enum class TrendMode { cyclic, epsilon };
enum class TrendAggregate { last, max, min, avg };
enum class TrendDisconnect { zero, last, gap };
enum class TrendRetentionUnit { days, months, years };

// One row of `trends` that passed every rule: what is recorded, how often, and for how long.
struct Trend {
  std::string id;    // "tr_" and a ULID
  std::string name;  // identifier, unique among the trends (ASCII case ignored)
  bool enabled = false;
  std::optional<std::string> tagId;      // "tg_" and a ULID; not looked up
  std::optional<std::string> systemTag;  // "@" and a name
  TrendMode mode = TrendMode::cyclic;
  std::uint64_t cycleMs = 0;  // cycle factor times the unit's length
  TrendAggregate aggregate = TrendAggregate::last;
  double epsilon = 0;  // 0 to 1e12
  TrendDisconnect onDisconnect = TrendDisconnect::gap;
  std::int32_t retentionValue = 1;  // 1 to 1000
  TrendRetentionUnit retentionUnit = TrendRetentionUnit::years;
};

}  // namespace kd::project
