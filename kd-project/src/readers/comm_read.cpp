// The readers of `comm_device_groups` and `comm_devices`.
#include "readers/comm_rows.hpp"
#include "readers/reader_list.hpp"

#include <fmt/format.h>

namespace kd::project {

namespace {

// Turns the rows of two tables into DeviceGroup and Device lists through two readers of the same
// shape. Each runs its query with a row cap, opens a CommRow for every row, checks the cells one
// by one so that all bad fields are reported together, and adds the row to the model only when
// keep() finds no new error. Cells are addressed by position, so a change to a SELECT list must be
// matched in the column count passed with the query and in the row indexes.
constexpr std::string_view groups_sql =
    "SELECT id, parent_id, name, sort_order, data FROM comm_device_groups";
constexpr std::size_t max_device_groups = 1000;
constexpr std::string_view devices_sql =
    "SELECT id, name, protocol, sort_order, enabled, description, props, data, group_id FROM comm_devices";
constexpr std::size_t max_devices = 256;
constexpr std::size_t max_protocol_bytes = 64;
constexpr std::size_t max_device_description_units = 1024;
constexpr std::size_t max_device_props_bytes = 1'000'000 + 65'536;

}  // namespace

bool is_comm_word(std::string_view text, std::size_t max, std::string_view others) {
  // The empty test has to come first because text[0] is read in the same condition. With "._-" as
  // `others`, "abc-1" passes, while "1abc" fails on its first byte.
  if (text.empty() || text.size() > max || !is_ascii_letter(text[0])) return false;
  for (char c : text) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && others.find(c) == std::string_view::npos) return false;
  }
  return !is_reserved_js_name(text);
}

bool is_optional_prefixed_ulid_cell(const CellValue& cell, std::string_view prefix) {
  return cell.is_null() || is_prefixed_ulid_cell(cell, prefix);
}

// Every cell that is not a text gives nothing, not only NULL, so a wrong type has to be caught
// beforehand by is_optional_prefixed_ulid_cell.
std::optional<std::string> optional_text(const CellValue& cell) {
  if (const CellText* text = cell.as_text()) return std::string(*text);
  return std::nullopt;
}

Result<std::vector<DeviceGroup>, ProjectLoadError> read_project_device_groups(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, groups_sql, 5, max_device_groups));
  // Recorded before any CommRow takes its error count, so this error does not cause the rows that
  // were read to be dropped.
  if (rows.more) ctx.diagnostics.error("comm.groups", fmt::format("More than {} device groups", max_device_groups));
  std::vector<DeviceGroup> groups;
  groups.reserve(rows.rows.size());
  for (const Row& row : rows.rows) {
    CommRow r(ctx, "comm.groups", row[0]);
    r.check("id", is_prefixed_ulid_cell(row[0], "dg"));
    r.check("parentId", is_optional_prefixed_ulid_cell(row[1], "dg"));
    r.check("name", row[2].is_text() && is_valid_display_name(*row[2].as_text()));
    const auto sort = sort_order_cell(row[3]);
    r.check("sortOrder", sort.has_value());
    r.object_column(row[4], record_json_max_bytes, "data");
    // `*sort` is only reached when the sortOrder check passed, since a failed check adds an error
    // and keep() then answers false.
    if (r.keep()) groups.push_back(DeviceGroup{row[0].take_text(), optional_text(row[1]), *sort});
  }
  return groups;
}

Result<std::vector<Device>, ProjectLoadError> read_project_devices(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, devices_sql, 9, max_devices));
  if (rows.more) ctx.diagnostics.error("comm.devices", fmt::format("More than {} devices", max_devices));
  std::vector<Device> devices;
  devices.reserve(rows.rows.size());
  for (const Row& row : rows.rows) {
    CommRow r(ctx, "comm.devices", row[0]);
    r.check("id", is_prefixed_ulid_cell(row[0], "dv"));
    r.check("name", is_identifier_cell(row[1]));
    const CellText* protocol = row[2].as_text();
    // The null test guards both dereferences after it.
    r.check("protocol",
            protocol != nullptr && *protocol != internal_tags_device && is_comm_word(*protocol, max_protocol_bytes, "._-"));
    const auto sort = sort_order_cell(row[3]);
    r.check("sortOrder", sort.has_value());
    const auto enabled = flag_cell(row[4]);
    r.check("enabled", enabled.has_value());
    r.check("description", row[5].is_text() && fits_utf16_length(*row[5].as_text(), max_device_description_units));
    r.check("groupId", is_optional_prefixed_ulid_cell(row[8], "dg"));
    auto props = r.object_column(row[6], max_device_props_bytes, "props");
    r.object_column(row[7], record_json_max_bytes, "data");
    // Past this point `protocol`, `sort` and `enabled` are known to hold values; `props` relies on
    // object_column recording an error whenever it returns nothing.
    if (!r.keep()) continue;
    devices.push_back(Device{row[0].take_text(), row[1].take_text(), std::string(*protocol), *sort, *enabled, row[5].take_text(),
                             std::move(*props), optional_text(row[8])});
  }
  return devices;
}

}  // namespace kd::project
