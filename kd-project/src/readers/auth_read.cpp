// The reader of the authorization tables: permissions, user groups and user fields, checked against each other.
#include "kd/project/rules.hpp"
#include "readers/cell_rules.hpp"
#include "readers/reader_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

namespace kd::project {

namespace {

// The three queries below are read by column position; reordering or adding a column means
// adjusting the row indexes and the column count in the matching reader.
constexpr std::string_view permissions_sql =
    "SELECT id, name, description, sort_order, data FROM auth_permissions";
constexpr std::size_t max_permissions = 1000;
constexpr std::string_view groups_sql =
    "SELECT id, name, description, auto_logoff, permissions, sort_order, data FROM auth_groups";
constexpr std::size_t max_groups = 200;
constexpr std::string_view user_fields_sql =
    "SELECT id, name, label, description, type, required, unique_value, max_length, min_value, max_value, options, "
    "sort_order, data FROM auth_user_fields";
constexpr std::size_t max_user_fields = 100;

constexpr std::size_t max_description_units = 256;
constexpr std::size_t max_label_units = 64;
constexpr std::int64_t max_auto_logoff_minutes = 1440;
constexpr std::int64_t max_field_length = 4096;
constexpr double max_field_bound = 1e15;
constexpr std::size_t max_options = 200;
constexpr std::size_t max_option_units = 64;

// The names are matched exactly, case included, and each stored name must stay paired with its
// enum value.
constexpr std::array<std::pair<std::string_view, UserFieldType>, 5> user_field_types{{
    {"text", UserFieldType::text},
    {"number", UserFieldType::number},
    {"boolean", UserFieldType::boolean},
    {"date", UserFieldType::date},
    {"list", UserFieldType::list},
}};

// The stored description when it passes its rule, else the empty text (never a problem).
std::string description_or_empty(const CellValue& cell) {
  const CellText* text = cell.as_text();
  return text != nullptr && fits_utf16_length(*text, max_description_units) ? std::string(*text) : std::string();
}

// The elements of a JSON array column, each checked by `element`; nothing when the column, the array or any
// element fails (parse problems are errors of the column).
template <typename Element>
std::optional<std::vector<std::string>> string_array_column(ReaderContext& ctx, const CellValue& cell,
                                                            std::string_view path, std::size_t max_elements,
                                                            Element element) {
  // The size limit of the column also bounds the array when a caller sets no useful element limit,
  // as read_groups does with SIZE_MAX.
  auto value = parse_json_column(cell, record_json_max_bytes, path, ctx.diagnostics, ctx.budget);
  if (!value || !value->is_array() || value->as_array().size() > max_elements) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->as_array().size());
  for (const json::Value& e : value->as_array()) {
    // A single failing element discards what was collected so far, so the caller never sees a
    // partial list.
    if (!e.is_string() || !element(e.as_string())) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

// NULL is no bound; otherwise a number of absolute value at most 1e15. The outer optional is the verdict.
std::optional<std::optional<double>> field_bound(const CellValue& cell) {
  // This fills the outer optional with an empty inner one: valid, but unbounded. Returning nullopt
  // here would instead reject the row.
  if (cell.is_null()) return std::optional<double>();
  const auto v = number_cell(cell);
  // The limit is inclusive and applies to both signs: 1e15 and -1e15 pass, 2e15 does not.
  if (!v || std::fabs(*v) > max_field_bound) return std::nullopt;
  return std::optional<double>(*v);
}

// Too many rows is an error here, yet reading goes on with the rows that were fetched, so their
// own problems are reported in the same run.
void overflow(ReaderContext& ctx, bool more, std::string_view path, std::string_view what, std::size_t limit) {
  if (more) ctx.diagnostics.error(std::string(path), fmt::format("More than {} {}", limit, what));
}

// Invalid rows are reported and left out, so later checks against this list treat their ids as
// unknown. A bad description does not reject a row; it becomes empty.
Result<std::vector<Permission>, ProjectLoadError> read_permissions(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, permissions_sql, 5, max_permissions));
  overflow(ctx, rows.more, "auth.permissions", "permissions", max_permissions);
  std::vector<Permission> permissions;
  permissions.reserve(rows.rows.size());
  for (const Row& row : rows.rows) {
    const std::string path = row_path("auth.permissions", row[0]);
    const bool valid = is_prefixed_ulid_cell(row[0], "perm") && is_identifier_cell(row[1]);
    // Called for its diagnostics alone: the parsed object is dropped, and a bad data column adds
    // an error without removing the permission. It runs before the validity test so that one pass
    // reports both problems.
    parse_object_column(ctx, row[4], record_json_max_bytes, field_path(path, "data"));
    if (!valid) {
      ctx.diagnostics.error(path, "Invalid permission");
      continue;
    }
    permissions.push_back(Permission{row[0].take_text(), row[1].take_text(), description_or_empty(row[2])});
  }
  return permissions;
}

Result<std::vector<UserGroup>, ProjectLoadError> read_groups(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, groups_sql, 7, max_groups));
  overflow(ctx, rows.more, "auth.groups", "user groups", max_groups);
  std::vector<UserGroup> groups;
  groups.reserve(rows.rows.size());
  for (const Row& row : rows.rows) {
    const std::string path = row_path("auth.groups", row[0]);
    const auto auto_logoff = integer_cell_in(row[3], 0, max_auto_logoff_minutes);
    // The ids are checked for form only; whether they exist is decided in read_project_auth, once
    // both lists are loaded.
    auto permissions = string_array_column(ctx, row[4], field_path(path, "permissions"), SIZE_MAX,
                                           [](const std::string& id) { return is_prefixed_ulid("perm", id); });
    // auto_logoff is tested for presence, so 0 minutes is a valid setting. The permissions were
    // parsed above, outside this short-circuiting chain, so their problems are reported even if
    // the id is bad.
    const bool valid = is_prefixed_ulid_cell(row[0], "ugr") && is_identifier_cell(row[1]) && auto_logoff && permissions;
    parse_object_column(ctx, row[6], record_json_max_bytes, field_path(path, "data"));
    if (!valid) {
      ctx.diagnostics.error(path, "Invalid user group");
      continue;
    }
    // The range 0 to 1440 was checked above, so the narrowing cast keeps the value.
    groups.push_back(UserGroup{row[0].take_text(), row[1].take_text(), description_or_empty(row[2]),
                               std::move(*permissions), static_cast<std::int32_t>(*auto_logoff)});
  }
  return groups;
}

Result<std::vector<UserField>, ProjectLoadError> read_user_fields(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, user_fields_sql, 13, max_user_fields));
  overflow(ctx, rows.more, "auth.userFields", "user fields", max_user_fields);
  std::vector<UserField> fields;
  fields.reserve(rows.rows.size());
  for (const Row& row : rows.rows) {
    const std::string path = row_path("auth.userFields", row[0]);
    const CellText* label = row[2].as_text();
    const CellText* description = row[3].as_text();
    const CellText* type_text = row[4].as_text();
    // A cell without text matches no entry, so it ends up at end() just like an unknown type name
    // and is refused below.
    const auto type = std::find_if(user_field_types.begin(), user_field_types.end(),
                                   [&](const auto& t) { return type_text != nullptr && t.first == *type_text; });
    const auto required = flag_cell(row[5]);
    const auto unique = flag_cell(row[6]);
    const auto max_length = integer_cell_in(row[7], 1, max_field_length);
    const auto min_value = field_bound(row[8]);
    const auto max_value = field_bound(row[9]);
    auto options =
        string_array_column(ctx, row[10], field_path(path, "options"), max_options, [](const std::string& option) {
          // An option of white space alone is refused, but an accepted option is stored as
          // written, with its outer spaces.
          return fits_utf16_length(option, max_option_units) && !trim_white_space(option).empty();
        });
    // Unlike for permissions and groups, a missing or overlong description rejects the row. The
    // bounds are tested on their outer optional, so a NULL bound passes.
    const bool valid = is_prefixed_ulid_cell(row[0], "uf") && is_identifier_cell(row[1]) && label != nullptr &&
                       fits_utf16_length(*label, max_label_units) && description != nullptr &&
                       fits_utf16_length(*description, max_description_units) && type != user_field_types.end() &&
                       required && unique && max_length && min_value && max_value && options;
    parse_object_column(ctx, row[12], record_json_max_bytes, field_path(path, "data"));
    if (!valid) {
      ctx.diagnostics.error(path, "Invalid user field");
      continue;
    }
    UserField field;
    // The text pointers can be dereferenced without a check because the id and name tests in valid
    // fail for cells that hold no text.
    field.id = *row[0].as_text();
    field.name = *row[1].as_text();
    field.label = *label;
    field.description = *description;
    field.type = type->second;
    field.required = *required;
    field.unique = *unique;
    field.maxLength = static_cast<std::uint32_t>(*max_length);
    // Takes off the outer verdict only; the field receives the inner optional, which is empty when
    // there is no bound.
    field.minValue = *min_value;
    field.maxValue = *max_value;
    field.options = std::move(*options);
    fields.push_back(std::move(field));
  }
  return fields;
}

// Later rows whose name (ASCII case ignored) an earlier row already has.
template <typename T>
void check_unique_names(const std::vector<T>& rows, std::string_view section, std::string_view message,
                        Diagnostics& diagnostics) {
  // Insertion follows row order, so the first holder of a name is not reported and each later one
  // is: "Open_Door" then "open_door" gives one error, at the second row. Both rows stay in the
  // list.
  std::unordered_set<std::string> names;
  for (const T& row : rows) {
    if (!names.insert(ascii_lower(row.name)).second) {
      diagnostics.error(fmt::format("{}.{}", section, row.id), std::string(message));
    }
  }
}

}  // namespace

Result<ProjectAuth, ProjectLoadError> read_project_auth(ReaderContext& ctx) {
  ProjectAuth auth;
  // Both lists must be loaded before the cross-checks below. Problems in single rows go to the
  // diagnostics and do not stop the load, so a returned value does not mean that there were no
  // errors.
  KD_TRY(auth.permissions, read_permissions(ctx));
  KD_TRY(auth.groups, read_groups(ctx));
  KD_TRY(auth.userFields, read_user_fields(ctx));
  check_unique_names(auth.userFields, "auth.userFields", "Duplicate user field name", ctx.diagnostics);
  check_unique_names(auth.permissions, "auth.permissions", "Duplicate permission name", ctx.diagnostics);
  for (const UserGroup& group : auth.groups) {
    for (const std::string& id : group.permissions) {
      // The search covers accepted permissions only, so a permission row that was rejected, or cut
      // off by the row limit, also causes an error in the groups that name it. The id stays in the
      // group.
      const bool known = std::any_of(auth.permissions.begin(), auth.permissions.end(),
                                     [&](const Permission& p) { return p.id == id; });
      if (!known) {
        ctx.diagnostics.error(fmt::format("auth.groups.{}", group.id),
                              "Group refers to a permission that does not exist");
      }
    }
  }
  // Matched by id, not by name, so renaming the group is allowed. A row with this id that failed
  // its checks counts as missing.
  const bool has_administrators = std::any_of(auth.groups.begin(), auth.groups.end(),
                                              [](const UserGroup& g) { return g.id == administrators_group_id; });
  if (!has_administrators) ctx.diagnostics.error("auth.groups", "The Administrators group is missing");
  return auth;
}

}  // namespace kd::project
