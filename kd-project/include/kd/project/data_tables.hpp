// Data table definitions and query parameters as stored in project files, and the quoting of SQL names and
// texts built from them.
#pragma once

#include "kd/json_value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kd::project {

inline constexpr std::size_t max_table_columns = 200;
inline constexpr std::uint32_t max_column_length = 10'485'760;
inline constexpr std::uint32_t max_column_precision = 38;  // also the largest scale

// Column type codes, in the order of their names.
enum class ColumnType : std::uint8_t {
  text = 0,
  varchar = 1,
  integer = 2,
  bigint = 3,
  decimal = 4,
  double_ = 5,
  boolean = 6,
  date = 7,
  timestamp = 8,
  uuid = 9,
  json = 10,
  binary = 11,
};

// "text", "varchar", ... "binary", exactly (letter case included); nothing for any other name.
std::optional<ColumnType> column_type_from_name(std::string_view name);

struct ColumnDefault {
  enum class Kind : std::uint8_t { none, now, uuid, value };
  Kind kind = Kind::none;
  std::string value;  // with Kind::value only
};

struct DataColumnDef {
  std::string id;    // "dc_" and a ULID
  std::string name;  // identifier: 1 to 63 bytes, ASCII letter or "_" first, then letters, digits, "_"
  ColumnType type = ColumnType::text;
  std::optional<std::uint32_t> length;     // at most max_column_length
  std::optional<std::uint32_t> precision;  // at most max_column_precision
  std::optional<std::uint32_t> scale;      // at most max_column_precision
  bool notNull = false;
  bool primaryKey = false;
  bool autoIncrement = false;
  ColumnDefault defaultValue;  // the "default" member
};

struct DataTableDef {
  std::string id;    // "dt_" and a ULID
  std::string name;  // identifier as for columns
  std::vector<DataColumnDef> columns;  // 1 to max_table_columns, in definition order
  json::Value definition;              // the whole object it was parsed from, unknown members included
};

// A table definition object, or nothing when any rule is broken. No rule spans columns (repeated names,
// several primary keys are the consumer's concern).
std::optional<DataTableDef> parse_data_table_definition(const json::Value& value);

enum class QueryParamType : std::uint8_t { string = 0, number = 1, integer = 2, boolean = 3, dateTime = 4 };

inline constexpr std::size_t max_param_default_characters = 1024;

struct QueryParam {
  std::string name;  // 1 to 64 bytes, ASCII letter or "_" first, then letters, digits, "_"
  QueryParamType type = QueryParamType::string;
  bool required = false;
  std::string defaultValue;  // at most max_param_default_characters characters, may be empty
};

// One element of a parameter list: an object with "name", "type", "required" and "defaultValue".
std::optional<QueryParam> parse_query_param(const json::Value& value);
// Every element in order, or nothing when one is refused. The caller bounds the number of elements.
std::optional<std::vector<QueryParam>> parse_query_params(std::span<const json::Value> elements);

// An SQL string literal: the text between single quotes with each single quote doubled; nothing when the text
// holds a NUL, which no server takes inside a literal. Only a single quote is escaped, so the literal means
// the text only where backslashes are ordinary characters: every connection that sends such literals must
// have standard_conforming_strings on (the database client sets it when it connects).
std::optional<std::string> quote_sql_literal(std::string_view text);
// An SQL quoted identifier: the text between double quotes with each double quote doubled.
std::string quote_sql_identifier(std::string_view text);

}  // namespace kd::project
