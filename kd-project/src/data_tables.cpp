// Parsers of data table definitions and query parameter lists, and SQL quoting.
#include "kd/project/data_tables.hpp"

#include "kd/project/rules.hpp"
#include "readers/cell_rules.hpp"
#include "readers/text_rules.hpp"

#include <array>
#include <utility>

namespace kd::project {

namespace {

// Turns parsed JSON into table definitions and query parameters, and quotes text for use in SQL.
// Parsing is all or nothing: a member that is missing or breaks its rule makes the parser return
// nullopt, and one bad column or parameter rejects the whole table or list. A table definition is
// read from the outside in, from the table to its columns to each column's default, and type and
// kind names become enum values through the constant tables below. The quoting functions at the
// end stand apart from the parsers and do not check whether a text is a valid name.
constexpr std::size_t max_sql_identifier_bytes = 63;

constexpr std::array<std::pair<std::string_view, ColumnType>, 12> column_type_names = {{
    {"text", ColumnType::text},
    {"varchar", ColumnType::varchar},
    {"integer", ColumnType::integer},
    {"bigint", ColumnType::bigint},
    {"decimal", ColumnType::decimal},
    {"double", ColumnType::double_},
    {"boolean", ColumnType::boolean},
    {"date", ColumnType::date},
    {"timestamp", ColumnType::timestamp},
    {"uuid", ColumnType::uuid},
    {"json", ColumnType::json},
    {"binary", ColumnType::binary},
}};

constexpr std::array<std::pair<std::string_view, QueryParamType>, 5> param_type_names = {{
    {"string", QueryParamType::string},
    {"number", QueryParamType::number},
    {"integer", QueryParamType::integer},
    {"boolean", QueryParamType::boolean},
    {"dateTime", QueryParamType::dateTime},
}};

constexpr std::array<std::pair<std::string_view, ColumnDefault::Kind>, 4> default_kind_names = {{
    {"none", ColumnDefault::Kind::none},
    {"now", ColumnDefault::Kind::now},
    {"uuid", ColumnDefault::Kind::uuid},
    {"value", ColumnDefault::Kind::value},
}};

// Scans the table in order for an exact, case-sensitive match, so "uuid" is found while "UUID"
// gives nullopt. Callers treat nullopt as a refused name, so a new enum value cannot be read until
// its name is in the table.
template <typename T, std::size_t N>
std::optional<T> lookup(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view name) {
  for (const auto& [n, v] : table) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// The limit counts bytes, not characters: a name of 63 bytes can pass, one of 64 cannot.
bool is_sql_identifier(std::string_view text) { return text.size() <= max_sql_identifier_bytes && is_identifier(text); }

// A required member that is null (none) or a whole non-negative number of at most `max`; nothing when it is
// missing or breaks that rule. Fractions are refused even when their value is whole.
std::optional<std::optional<std::uint32_t>> optional_bound_member(const json::Value& object, std::string_view key,
                                                                   std::uint32_t max) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return std::nullopt;
  // The outer optional says whether the member was acceptable, the inner one whether it holds a
  // number. in_place builds an outer value with an empty inner one; a plain nullopt here would
  // read as a refusal.
  if (v->is_null()) return std::optional<std::optional<std::uint32_t>>(std::in_place);  // null: none
  std::uint64_t n = 0;
  // A negative integer fails this test and the next one, so it ends in the refusal below and is
  // never cast to a huge unsigned number.
  if (v->kind() == json::Kind::integer && v->as_int() >= 0) {
    n = static_cast<std::uint64_t>(v->as_int());
  } else if (v->kind() == json::Kind::unsigned_integer) {
    n = v->as_uint();
  } else {
    return std::nullopt;
  }
  // Compared while still 64 bits wide: 4294967297 narrowed first would become 1 and pass.
  if (n > max) return std::nullopt;
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
}

// The member must be an object even for a column without a default, which is written as {"kind":
// "none"}.
std::optional<ColumnDefault> parse_column_default(const json::Value& column) {
  const json::Value* def = column.find("default");
  if (def == nullptr || !def->is_object()) return std::nullopt;
  const std::string* kind_name = string_member(*def, "kind");
  if (kind_name == nullptr) return std::nullopt;
  const auto kind = lookup(default_kind_names, *kind_name);
  if (!kind) return std::nullopt;
  ColumnDefault result{*kind, {}};
  // Only this kind reads "value", and an empty string is accepted. For the other kinds a "value"
  // member is ignored and result.value stays empty.
  if (*kind == ColumnDefault::Kind::value) {
    const std::string* value = string_member(*def, "value");
    if (value == nullptr) return std::nullopt;
    result.value = *value;
  }
  return result;
}

// Checks each member on its own; nothing here ties length, precision or scale to the column's
// type.
std::optional<DataColumnDef> parse_column(const json::Value& column) {
  if (!column.is_object()) return std::nullopt;
  DataColumnDef def;
  auto default_value = parse_column_default(column);
  if (!default_value) return std::nullopt;
  def.defaultValue = std::move(*default_value);
  const std::string* id = string_member(column, "id");
  if (id == nullptr || !is_prefixed_ulid("dc", *id)) return std::nullopt;
  def.id = *id;
  const std::string* name = string_member(column, "name");
  if (name == nullptr || !is_sql_identifier(*name)) return std::nullopt;
  def.name = *name;
  const std::string* type_name = string_member(column, "type");
  const auto type = type_name != nullptr ? column_type_from_name(*type_name) : std::nullopt;
  if (!type) return std::nullopt;
  def.type = *type;
  const auto length = optional_bound_member(column, "length", max_column_length);
  const auto precision = optional_bound_member(column, "precision", max_column_precision);
  const auto scale = optional_bound_member(column, "scale", max_column_precision);
  // Tests the outer optionals only. With "length": null the outer one is set, so the column passes
  // and def.length is left without a number.
  if (!length || !precision || !scale) return std::nullopt;
  def.length = *length;
  def.precision = *precision;
  def.scale = *scale;
  const auto not_null = bool_member(column, "notNull");
  const auto primary_key = bool_member(column, "primaryKey");
  const auto auto_increment = bool_member(column, "autoIncrement");
  // Tests whether each flag was found, not what it says: false is a valid value and passes.
  if (!not_null || !primary_key || !auto_increment) return std::nullopt;
  def.notNull = *not_null;
  def.primaryKey = *primary_key;
  def.autoIncrement = *auto_increment;
  return def;
}

}  // namespace

std::optional<ColumnType> column_type_from_name(std::string_view name) { return lookup(column_type_names, name); }

std::optional<DataTableDef> parse_data_table_definition(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* id = string_member(value, "id");
  if (id == nullptr || !is_prefixed_ulid("dt", *id)) return std::nullopt;
  const std::string* name = string_member(value, "name");
  if (name == nullptr || !is_sql_identifier(*name)) return std::nullopt;
  const json::Value* columns = value.find("columns");
  if (columns == nullptr || !columns->is_array()) return std::nullopt;
  const json::Array& entries = columns->as_array();
  // Checked before the reserve and the loop, so an oversized array costs no parsing. A table needs
  // at least one column, and exactly max_table_columns is still allowed.
  if (entries.empty() || entries.size() > max_table_columns) return std::nullopt;
  // The columns start empty and are filled below in the array's order. The last member receives
  // the whole JSON value, including members that this parser does not look at.
  DataTableDef def{*id, *name, {}, value};
  def.columns.reserve(entries.size());
  for (const json::Value& entry : entries) {
    auto column = parse_column(entry);
    if (!column) return std::nullopt;
    def.columns.push_back(std::move(*column));
  }
  return def;
}

// The name must be an identifier, but the byte limit for table and column names is not applied to
// it.
std::optional<QueryParam> parse_query_param(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* name = string_member(value, "name");
  if (name == nullptr || !is_identifier(*name)) return std::nullopt;
  const std::string* type_name = string_member(value, "type");
  const auto type = type_name != nullptr ? lookup(param_type_names, *type_name) : std::nullopt;
  if (!type) return std::nullopt;
  const auto required = bool_member(value, "required");
  if (!required) return std::nullopt;
  const std::string* default_value = string_member(value, "defaultValue");
  // The default must be present as a string for every parameter type, required or not. Only its
  // length is checked here, not whether the text suits the type.
  if (default_value == nullptr || !fits_characters(*default_value, max_param_default_characters)) return std::nullopt;
  return QueryParam{*name, *type, *required, *default_value};
}

// Keeps the order of the elements. An empty span gives an empty list, not nullopt, unlike a
// table's columns.
std::optional<std::vector<QueryParam>> parse_query_params(std::span<const json::Value> elements) {
  std::vector<QueryParam> params;
  params.reserve(elements.size());
  for (const json::Value& element : elements) {
    auto param = parse_query_param(element);
    if (!param) return std::nullopt;
    params.push_back(std::move(*param));
  }
  return params;
}

namespace {

// Wraps the text in the quote character and writes each one inside it twice, so it cannot end the
// quoted text early: it's with a single quote becomes 'it''s'. Other characters, including the
// other kind of quote, pass unchanged.
std::string quote_doubling(std::string_view text, char quote) {
  std::string out;
  // Room for the text and its two outer quotes; each doubled quote needs one byte more, for which
  // the string may grow.
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char c : text) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
  return out;
}

}  // namespace

// A zero byte is refused because SQL handed on as a C string would end there, before the closing
// quote. Empty text is fine and gives ''.
std::optional<std::string> quote_sql_literal(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return quote_doubling(text, '\'');
}

// Always returns a string, and applies no identifier rule or length limit: a"b becomes "a""b".
std::string quote_sql_identifier(std::string_view text) { return quote_doubling(text, '"'); }

}  // namespace kd::project
