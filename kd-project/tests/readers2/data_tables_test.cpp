// Table definitions, query parameter lists and SQL quoting: the format rules at their edges.
#include "kd/json_parse.hpp"
#include "kd/project/data_tables.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kd::project {
namespace {

// Checks how table definitions and query parameter lists are read from JSON, and how SQL literals
// and identifiers are quoted. Small builders splice JSON text together, `parse` turns it into a
// value, and the reader under test returns a result that is empty when the input is refused. The
// limit tests are tables of text and expected verdict, mostly in pairs on either side of a bound.
// `parse` reports bad JSON without stopping the test and then yields a default value, so a typo in
// a case shows up as its own failure.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Zero-pads to 26 characters, so `ulid(1)` is 25 zeros and a 1; different numbers give different
// ids of equal length.
std::string ulid(unsigned n) { return fmt::format("{:026d}", n); }

// One column object; `replace` swaps in other members for the ones named first in it.
std::string column_json(unsigned n, std::string_view members = "") {
  // `n` feeds both the id and the name, so columns built with different numbers clash in neither.
  // Doubled braces are fmt's escape for literal ones.
  std::string base = fmt::format(
      R"("default": {{"kind": "none"}}, "id": "dc_{}", "name": "c{}", "type": "integer", "length": null,)"
      R"( "precision": null, "scale": null, "notNull": false, "primaryKey": false, "autoIncrement": false)",
      ulid(n), n);
  // A non-empty `members` becomes the entire object body; nothing from `base` is merged into it.
  return members.empty() ? "{" + base + "}" : "{" + std::string(members) + "}";
}

// A column object with all the usual members except those given, which replace or remove them.
std::string column_with(std::string_view key, std::string_view value) {
  json::Value c = parse(column_json(1));
  std::string out = "{";
  bool first = true;
  // The loop walks the members of the usual column, so a key that is not among them is never
  // added.
  for (const json::Member& m : c.as_object()) {
    // Apart from `default`, the usual members are strings, nulls or false booleans, which is why
    // the last branch can write `false`. A number or a true value added to `column_json` would
    // come out wrong here.
    std::string v;
    if (m.key == key) {
      // Skipping before `first` is cleared keeps the commas right even when the first member is
      // the one removed.
      if (value.empty()) continue;  // removed
      // The value goes in verbatim, so JSON strings must bring their own quotes, and `10.0`
      // reaches the reader in exactly that form.
      v = std::string(value);
    } else {
      // Re-emit the member from the original text form.
      v = m.key == "default" ? R"({"kind": "none"})"
          : m.value.is_string() ? "\"" + m.value.as_string() + "\""
          : m.value.is_null()   ? "null"
                                : "false";
    }
    out += fmt::format("{}\"{}\": {}", first ? "" : ", ", m.key, v);
    first = false;
  }
  return out + "}";
}

// `columns` lands inside the brackets, so an empty string gives an empty list and `[]` gives a
// list holding a list. `extra` follows the closing bracket and must start with its own comma.
std::string table_json(std::string_view columns, std::string_view name = "orders", std::string_view extra = "") {
  return fmt::format(R"({{"id": "dt_{}", "name": "{}", "columns": [{}]{}}})", ulid(1), name, columns, extra);
}

std::string columns_json(unsigned count) {
  std::string out;
  // Counting from 1 gives columns c1, c2 and so on, with a comma before each but the first.
  for (unsigned i = 1; i <= count; ++i) out += std::string(i > 1 ? "," : "") + column_json(i);
  return out;
}

TEST(DataTableDefinition, ParsesColumnsAndKeepsTheWholeObject) {
  // The second column carries an unknown member, `future`, and the table carries `note`; neither
  // may cause a refusal. The apostrophe in the first default must come back unescaped, since
  // quoting is a separate step.
  const std::string text = table_json(
      column_with("default", R"({"kind": "value", "value": "x'y"})") + "," +
          R"({"default": {"kind": "now"}, "id": "dc_00000000000000000000000002", "name": "_at", "type": "timestamp",)"
          R"( "length": 10485760, "precision": 38, "scale": 0, "notNull": true, "primaryKey": true,)"
          R"( "autoIncrement": true, "future": 1})",
      "orders", R"(, "note": "kept")");
  auto def = parse_data_table_definition(parse(text));
  ASSERT_TRUE(def);
  EXPECT_EQ(def->id, "dt_" + ulid(1));
  EXPECT_EQ(def->name, "orders");
  ASSERT_EQ(def->columns.size(), 2u);
  EXPECT_EQ(def->columns[0].defaultValue.kind, ColumnDefault::Kind::value);
  EXPECT_EQ(def->columns[0].defaultValue.value, "x'y");
  EXPECT_EQ(def->columns[0].type, ColumnType::integer);
  // A JSON null length is read as no value, which differs from the scale of 0 checked below.
  EXPECT_FALSE(def->columns[0].length);
  const DataColumnDef& at = def->columns[1];
  EXPECT_EQ(at.name, "_at");
  EXPECT_EQ(at.type, ColumnType::timestamp);
  EXPECT_EQ(at.length, 10'485'760u);
  EXPECT_EQ(at.precision, 38u);
  EXPECT_EQ(at.scale, 0u);
  EXPECT_TRUE(at.notNull && at.primaryKey && at.autoIncrement);
  EXPECT_EQ(at.defaultValue.kind, ColumnDefault::Kind::now);
  // `note` has no field of its own; it survives because the definition keeps the object it was
  // read from.
  ASSERT_NE(def->definition.find("note"), nullptr);
  EXPECT_EQ(def->definition.find("note")->as_string(), "kept");
}

TEST(DataTableDefinition, Limits) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Null and absent are different: `length` may be null but must be present. Integers must be
  // written as such, so 10.0 is refused although it is whole. Accepted and refused neighbours mark
  // the bounds: 200 and 201 columns, 63 and 64 name characters, precision 38 and 39.
  const Case cases[] = {
      {table_json(columns_json(200)), true},
      {table_json(columns_json(201)), false},
      {table_json(""), false},
      {table_json(columns_json(1), std::string(63, 't')), true},
      {table_json(columns_json(1), std::string(64, 't')), false},
      {table_json(columns_json(1), "1orders"), false},
      {table_json(columns_json(1), "ord-ers"), false},
      {table_json(column_with("length", "null")), true},
      {table_json(column_with("length", "")), false},
      {table_json(column_with("length", "10485761")), false},
      {table_json(column_with("length", "10.0")), false},
      {table_json(column_with("length", "-1")), false},
      {table_json(column_with("precision", "38")), true},
      {table_json(column_with("precision", "39")), false},
      {table_json(column_with("scale", "39")), false},
      {table_json(column_with("type", "\"Text\"")), false},
      {table_json(column_with("type", "\"binary\"")), true},
      {table_json(column_with("default", R"({"kind": "value", "value": 5})")), false},
      {table_json(column_with("default", R"({"kind": "value", "value": ""})")), true},
      {table_json(column_with("default", R"({"kind": "value"})")), false},
      {table_json(column_with("default", R"({"kind": "None"})")), false},
      {table_json(column_with("default", "")), false},
      {table_json(column_with("id", "\"dc_0000000000000000000000000I\"")), false},
      {table_json(column_with("name", "\"c-1\"")), false},
      {table_json(column_with("notNull", "0")), false},
      {table_json(column_with("autoIncrement", "")), false},
      {table_json("[]"), false},
      // Rules across columns belong to the consumer.
      {table_json(column_json(1) + "," + column_json(1)), true},
      {R"({"id": "dt_1", "name": "t", "columns": [)" + column_json(1) + "]}", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    // The text is cut because the rows with 200 columns would flood the failure message.
    EXPECT_EQ(parse_data_table_definition(parse(c.text)).has_value(), c.accepted) << c.text.substr(0, 300);
  }
}

TEST(DataTableDefinition, ColumnTypeNames) {
  // The order must match the numeric values of `ColumnType`, because the index is cast to the
  // enum: `integer` at index 2 has to be value 2.
  const char* names[] = {"text", "varchar", "integer", "bigint", "decimal", "double",
                         "boolean", "date", "timestamp", "uuid", "json", "binary"};
  for (unsigned code = 0; code < 12; ++code) {
    EXPECT_EQ(column_type_from_name(names[code]), static_cast<ColumnType>(code)) << names[code];
  }
  // Matching is exact: no case folding, no aliases, and an empty name finds nothing.
  EXPECT_FALSE(column_type_from_name("TEXT"));
  EXPECT_FALSE(column_type_from_name("float"));
  EXPECT_FALSE(column_type_from_name(""));
}

// `text` must be a JSON list, as the array is taken without checking the kind first.
std::optional<std::vector<QueryParam>> params_of(std::string_view text) {
  json::Value v = parse(text);
  return parse_query_params(v.as_array());
}

// `rest` needs at least one member, because the template already puts a comma before it.
std::string param_json(std::string_view name, std::string_view type = "string", std::string_view rest =
                           R"("required": true, "defaultValue": "")") {
  return fmt::format(R"({{"name": "{}", "type": "{}", {}}})", name, type, rest);
}

TEST(QueryParams, ParsesInOrder) {
  // The unknown member `hint` is tolerated, and the default of an integer parameter is still given
  // as text.
  auto params = params_of("[" + param_json("from", "dateTime") + "," +
                          param_json("_n2", "integer", R"("required": false, "defaultValue": "5", "hint": 1)") + "]");
  ASSERT_TRUE(params);
  ASSERT_EQ(params->size(), 2u);
  EXPECT_EQ((*params)[0].name, "from");
  EXPECT_EQ((*params)[0].type, QueryParamType::dateTime);
  EXPECT_TRUE((*params)[0].required);
  EXPECT_EQ((*params)[1].type, QueryParamType::integer);
  EXPECT_EQ((*params)[1].defaultValue, "5");
  // An empty list is a valid result with no parameters, not a refusal.
  EXPECT_TRUE(params_of("[]") && params_of("[]")->empty());
}

TEST(QueryParams, RefusedElements) {
  std::string two_byte_1024;
  // Each "é" takes two bytes in UTF-8, so 1024 of them fill 2048 bytes. That text is accepted and
  // one more "é" is refused, so a limit of 1024 bytes would fail the test.
  for (int i = 0; i < 1024; ++i) two_byte_1024 += "é";
  struct Case {
    std::string list;
    bool accepted;
  };
  // One bad element refuses the whole list: in the first row `a` and `b` are fine, but `c` lacks
  // its default value.
  const Case cases[] = {
      {"[" + param_json("a") + "," + param_json("b") + "," + param_json("c", "string", R"("required": true)") + "]",
       false},
      {"[" + param_json("a", "string", R"("required": true, "defaultValue": ")" + two_byte_1024 + "\"") + "]", true},
      {"[" + param_json("a", "string", R"("required": true, "defaultValue": ")" + two_byte_1024 + "é\"") + "]",
       false},
      {"[" + param_json(std::string(64, 'p')) + "]", true},
      {"[" + param_json(std::string(65, 'p')) + "]", false},
      {"[" + param_json("1p") + "]", false},
      {"[" + param_json("p", "datetime") + "]", false},
      {"[" + param_json("p", "string", R"("required": 1, "defaultValue": "")") + "]", false},
      {"[" + param_json("p", "string", R"("required": true, "defaultValue": 1)") + "]", false},
      {R"(["p"])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(params_of(c.list).has_value(), c.accepted) << c.list.substr(0, 200);
}

TEST(SqlQuoting, DoublesTheQuoteCharacterOnly) {
  EXPECT_EQ(quote_sql_literal("it's"), "'it''s'");
  EXPECT_EQ(quote_sql_literal(""), "''");
  // Two quotes double to four, and the enclosing pair makes six.
  EXPECT_EQ(quote_sql_literal("''"), "''''''");
  // Backslashes are ordinary characters with standard_conforming_strings on.
  EXPECT_EQ(quote_sql_literal(R"(a\'b)"), R"('a\''b')");
  EXPECT_EQ(quote_sql_identifier("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(quote_sql_identifier(""), "\"\"");
  // In an identifier only the double quote is doubled; an apostrophe passes through.
  EXPECT_EQ(quote_sql_identifier("it's"), "\"it's\"");
}

TEST(SqlQuoting, RefusesNulInALiteral) {
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the length. As plain C strings these would end at the NUL and arrive as
  // "a" and an empty text, and the refusal would not be tested.
  EXPECT_FALSE(quote_sql_literal("a\0b"sv));
  EXPECT_FALSE(quote_sql_literal("\0"sv));
}

}  // namespace
}  // namespace kd::project
