// The reader of the `trends` table.
#include "kd/project/rules.hpp"
#include "readers/cell_rules.hpp"
#include "readers/reader_list.hpp"
#include "readers/trend_source.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

namespace kd::project {

namespace {

// Turns rows of the table into Trend values, dropping a bad row with a warning instead of failing
// the load. Each cell is first parsed into an optional, then the row passes its tests in a fixed
// order: columns, cycle, retention, source and unique name. The first failed test gives the
// warning and ends the row. Cells are addressed by position, so this column list, the count 14 and
// the row[n] indexes must change together.
constexpr std::string_view trends_sql =
    "SELECT id, name, enabled, tag_id, system_tag, mode, cycle_factor, cycle_unit, aggregate, epsilon, "
    "on_disconnect, retention_value, retention_unit, data FROM trends";
constexpr std::size_t max_trends = 50'000;
constexpr std::int64_t max_cycle_factor = 100'000;
// The limits apply to factor times unit, not to the factor alone.
constexpr std::uint64_t min_cycle_ms = 100;
constexpr std::uint64_t max_cycle_ms = 86'400'000;  // 24 h
constexpr double max_epsilon = 1e12;
constexpr std::int64_t max_retention_value = 1000;
constexpr double max_retention_days = 36'500;
// The "@" is included, which leaves 127 bytes for the name.
constexpr std::size_t max_system_tag_bytes = 128;

constexpr std::string_view invalid_trend = "Invalid trend; it is not recorded";

// The tables here pair the word stored in a cell with its enum value. A new enum value needs an
// entry, or rows that use its word are dropped.
constexpr std::array<std::pair<std::string_view, TrendMode>, 2> modes{
    {{"cyclic", TrendMode::cyclic}, {"epsilon", TrendMode::epsilon}}};
constexpr std::array<std::pair<std::string_view, TrendAggregate>, 4> aggregates{{{"last", TrendAggregate::last},
                                                                                 {"max", TrendAggregate::max},
                                                                                 {"min", TrendAggregate::min},
                                                                                 {"avg", TrendAggregate::avg}}};
constexpr std::array<std::pair<std::string_view, TrendDisconnect>, 3> disconnects{
    {{"zero", TrendDisconnect::zero}, {"last", TrendDisconnect::last}, {"gap", TrendDisconnect::gap}}};
constexpr std::array<std::pair<std::string_view, TrendRetentionUnit>, 3> retention_units{
    {{"days", TrendRetentionUnit::days}, {"months", TrendRetentionUnit::months}, {"years", TrendRetentionUnit::years}}};

bool is_system_tag(std::string_view text) {
  // The lower bound refuses a lone "@" and also makes reading text[0] valid for empty input.
  if (text.size() < 2 || text.size() > max_system_tag_bytes || text[0] != '@') return false;
  for (char c : text.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

// Uses a year of 365 days and a month of a twelfth of it. With values up to 1000, days and months
// stay under the limit of 36500 (1000 months are about 30417 days), so only years can exceed it:
// 100 years give exactly 36500 and pass, 101 give 36865 and fail.
double retention_days(std::int32_t value, TrendRetentionUnit unit) {
  switch (unit) {
    case TrendRetentionUnit::days:
      return value;
    case TrendRetentionUnit::months:
      return static_cast<double>(value) * 365.0 / 12.0;
    case TrendRetentionUnit::years:
      return static_cast<double>(value) * 365.0;
  }
  return 0;
}

}  // namespace

// A null cell leaves its member empty and is not malformed. Two null cells therefore give a source
// with neither member set, which the caller has to tell apart from no result.
std::optional<TrendSource> parse_trend_source(const CellValue& tag_id, const CellValue& system_tag) {
  TrendSource source;
  if (!system_tag.is_null()) {
    const CellText* text = system_tag.as_text();
    if (text == nullptr || !is_system_tag(*text)) return std::nullopt;
    source.systemTag = *text;
  }
  if (!tag_id.is_null()) {
    if (!is_prefixed_ulid_cell(tag_id, "tg")) return std::nullopt;
    source.tagId = *tag_id.as_text();
  }
  return source;
}

Result<std::vector<Trend>, ProjectLoadError> read_project_trends(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, trends_sql, 14, max_trends));
  if (rows.more)
    ctx.diagnostics.warning("trends", fmt::format("More than {} trends; the rest are ignored", max_trends));
  std::vector<Trend> trends;
  trends.reserve(rows.rows.size());
  std::unordered_set<std::string> names;
  for (const Row& row : rows.rows) {
    const RowPath path("trends", row[0]);
    const auto enabled = flag_cell(row[2]);
    const auto source = parse_trend_source(row[3], row[4]);
    const auto mode = named_cell(row[5], modes);
    const auto factor = integer_cell_in(row[6], 1, max_cycle_factor);
    const auto unit = named_cell(row[7], duration_units);
    const auto aggregate = named_cell(row[8], aggregates);
    const auto epsilon = number_cell(row[9]);
    // A missing number fails here too. The range is required in both modes, although it is the
    // epsilon mode that bears its name.
    const bool epsilon_ok = epsilon && *epsilon >= 0 && *epsilon <= max_epsilon;
    const auto disconnect = named_cell(row[10], disconnects);
    const auto retention = integer_cell_in(row[11], 1, max_retention_value);
    const auto retention_unit = named_cell(row[12], retention_units);
    // The result is not used, so this column does not decide whether the trend is kept.
    parse_object_column_at(ctx, row[13], record_json_max_bytes, path, "data");

    // This must stay ahead of the other tests, because they dereference the optionals and the name
    // text.
    const bool columns_ok = is_prefixed_ulid_cell(row[0], "tr") && is_identifier_cell(row[1]) && enabled && source &&
                            mode && factor && unit && aggregate && epsilon_ok && disconnect && retention && retention_unit;
    if (!columns_ok) {
      ctx.diagnostics.warning(path.get(), std::string(invalid_trend));
      continue;
    }
    // The unit is a number of milliseconds: a factor of 5 with a unit of 1000 gives 5000. The
    // factor is widened to 64 bits before the product.
    const std::uint64_t cycle_ms = static_cast<std::uint64_t>(*factor) * *unit;
    // In epsilon mode the cycle is not limited, yet it is still stored in the trend.
    if (*mode == TrendMode::cyclic && (cycle_ms < min_cycle_ms || cycle_ms > max_cycle_ms)) {
      ctx.diagnostics.warning(path.get(), std::string(invalid_trend));
      continue;
    }
    if (retention_days(static_cast<std::int32_t>(*retention), *retention_unit) > max_retention_days) {
      ctx.diagnostics.warning(path.get(), std::string(invalid_trend));
      continue;
    }
    if (!source->tagId && !source->systemTag) {
      ctx.diagnostics.warning(path.get(), "The trend has no tag; it is not recorded");
      continue;
    }
    // The insertion is itself the duplicate test, and case is ignored: "Pump" and "pump" collide,
    // and the first in query order wins. It comes last so that a row dropped for another reason
    // does not occupy its name.
    if (!names.insert(ascii_lower(*row[1].as_text())).second) {
      ctx.diagnostics.warning(path.get(), "Duplicate trend name; it is not recorded");
      continue;
    }
    trends.push_back(Trend{row[0].take_text(), row[1].take_text(), *enabled, source->tagId, source->systemTag, *mode,
                           cycle_ms, *aggregate, *epsilon, *disconnect, static_cast<std::int32_t>(*retention),
                           *retention_unit});
  }
  return trends;
}

}  // namespace kd::project
