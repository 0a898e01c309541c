// The reader of `comm_tags`, with the tag's scaling object.
#include "readers/comm_rows.hpp"
#include "readers/reader_list.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kd::project {

namespace {

// Turns rows of the table into Tag values. The query is bounded, and its cells are addressed by
// position, so this column list, the count 13 and the row[n] indexes must change together. For
// each row, all cells are checked first, with failures reported under the row's path, and the
// scaling object is read key by key over its defaults. Only a row that r.keep() accepts becomes a
// Tag, and its texts are then moved out of the cells, so no check may come after that.
constexpr std::string_view tags_sql =
    "SELECT id, device_id, folder_id, name, data_type, address, access, description, sort_order, props, data, "
    "enabled, scaling FROM comm_tags";
constexpr std::size_t max_tags = 50'000;
constexpr std::size_t max_data_type_bytes = 32;
constexpr std::size_t max_address_units = 512;
constexpr std::size_t max_tag_description_units = 256;
constexpr std::size_t max_scaling_type_bytes = 32;

// Reads the known keys of the scaling object in ascending key order; a value of the wrong form is the error
// "Invalid" at its key and leaves the default.
TagScaling read_scaling(const json::Value& object, const CommRow& row, Diagnostics& diagnostics) {
  TagScaling scaling;
  std::vector<const json::Member*> members;
  for (const json::Member& m : object.as_object()) members.push_back(&m);
  // Sorting makes the order of the errors independent of the order in which the object was
  // written. The pointers refer to members of `object`, which is not changed here.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
  auto invalid = [&](const std::string& key) { diagnostics.error(field_path(row.field("scaling"), key), "Invalid"); };
  // A key that matches no branch is passed over without an error, and an absent key keeps its
  // default.
  for (const json::Member* m : members) {
    const json::Value& v = m->value;
    if (m->key == "type") {
      if (v.is_string() && is_comm_word(v.as_string(), max_scaling_type_bytes, "_")) {
        scaling.type = v.as_string();
      } else {
        invalid(m->key);
      }
    } else if (m->key == "clamp" || m->key == "enabled") {
      bool& field = m->key == "clamp" ? scaling.clamp : scaling.enabled;
      if (v.kind() == json::Kind::boolean) {
        field = v.as_bool();
      } else {
        invalid(m->key);
      }
    } else if (m->key == "rawMin" || m->key == "rawMax" || m->key == "engMin" || m->key == "engMax") {
      double& field = m->key == "rawMin"   ? scaling.rawMin
                      : m->key == "rawMax" ? scaling.rawMax
                      : m->key == "engMin" ? scaling.engMin
                                           : scaling.engMax;
      // The value is an optional, so the field is written only when a finite number was found.
      if (auto number = json_finite_number(v)) {
        field = *number;
      } else {
        invalid(m->key);
      }
    }
  }
  return scaling;
}

}  // namespace

Result<std::vector<Tag>, ProjectLoadError> read_project_tags(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, tags_sql, 13, max_tags));
  // Going over the limit is one error for the whole table; the rows that were read are still
  // checked and returned.
  if (rows.more) ctx.diagnostics.error("comm.tags", fmt::format("More than {} tags", max_tags));
  std::vector<Tag> tags;
  tags.reserve(rows.rows.size());
  for (Row& row : rows.rows) {
    CommRow r(ctx, "comm.tags", row[0]);
    r.check("id", is_prefixed_ulid_cell(row[0], "tg"));
    const CellText* device = row[1].as_text();
    // An internal tag carries a fixed word in place of a "dv" id. The result is kept as a bool
    // because the device text may be moved out later, and `device` points into that cell.
    const bool internal = device != nullptr && *device == internal_tags_device;
    r.check("deviceId", internal || is_prefixed_ulid_cell(row[1], "dv"));
    r.check("folderId", is_optional_prefixed_ulid_cell(row[2], "fd"));
    r.check("name", is_identifier_cell(row[3]));
    const CellText* data_type = row[4].as_text();
    r.check("dataType", data_type != nullptr && is_comm_word(*data_type, max_data_type_bytes, "_"));
    r.check("address", row[5].is_text() && is_line_text(*row[5].as_text(), max_address_units));
    const CellText* access = row[6].as_text();
    r.check("access", access != nullptr && (*access == "read" || *access == "readWrite"));
    r.check("description", row[7].is_text() && fits_utf16_length(*row[7].as_text(), max_tag_description_units));
    const auto sort = sort_order_cell(row[8]);
    r.check("sortOrder", sort.has_value());
    const auto enabled = flag_cell(row[11]);
    r.check("enabled", enabled.has_value());
    TagScaling scaling;
    // Scaling is read even if an earlier cell failed, so one load reports as many problems of the
    // row as possible. Errors inside the object go straight to the diagnostics, not through
    // r.check.
    if (auto object = r.object_column(row[12], record_json_max_bytes, "scaling")) {
      scaling = read_scaling(*object, r, ctx.diagnostics);
    }
    auto props = r.object_column(row[9], record_json_max_bytes, "props");
    // The column is only checked; its value is not kept in the tag.
    r.object_column(row[10], record_json_max_bytes, "data");
    // The lines below dereference access, sort, props and enabled without testing them, so they
    // rely on r.keep() being false whenever one of those cells failed.
    if (!r.keep()) continue;
    // The row is done with: its texts go into the tag, made in its place.
    Tag& tag = tags.emplace_back();
    tag.writable = *access == "readWrite";
    // For an internal tag deviceId keeps its default.
    if (!internal) tag.deviceId = row[1].take_text();
    tag.folderId = optional_text(row[2]);
    tag.name = row[3].take_text();
    tag.dataType = row[4].take_text();
    tag.address = row[5].take_text();
    tag.description = row[7].take_text();
    tag.id = row[0].take_text();
    tag.sortOrder = *sort;
    tag.props = std::move(*props);
    tag.enabled = *enabled;
    tag.scaling = std::move(scaling);
  }
  return tags;
}

}  // namespace kd::project
