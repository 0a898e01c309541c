// The strict JSON reader: refusals with their places, exact integers, records with known keys only.
#include "kd/json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace kd::json {
namespace {

// The marker for an accepted text matches none of the expected errors, so a wrongly accepted text
// fails the check and shows why.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  return r ? std::string("<parsed>") : r.error().text();
}

TEST(JsonParse, RefusesWhatAStoredFileMustNotHold) {
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {"", "unexpected end of input"},
      {"{\"a\":1,\"a\":2}", "duplicate key \"a\""},
      {"{\"a\":1} x", "expected end of input"},
      {"{\"a\":1,}", "syntax error"},
      {"[1,2", "unexpected end of input"},
      {"\"\xff\"", "ill-formed UTF-8"},
      {"// c\n{}", "syntax error"},
      {"{'a':1}", "syntax error"},
  };
  for (const auto& c : cases) {
    // Looks for a part of the message, so the wording and the place around it are free to differ.
    EXPECT_NE(parse_error(c.text).find(c.error_part), std::string::npos) << c.text << " -> " << parse_error(c.text);
  }
}

// Every byte of the text is read: a NUL byte is refused where it stands, even after a whole value.
TEST(JsonParse, ANulByteIsAnErrorWithItsPlace) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows; a std::string made from a plain literal would
  // stop at the first NUL. The column is the number of bytes before the NUL on its line: {"v":1}
  // is seven bytes long, so the NUL after it is at column 7.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"v\":1}\0"s, "unexpected NUL byte at line 1 column 7"},
      {"{\"v\":1}\0 garbage {{{"s, "unexpected NUL byte at line 1 column 7"},
      {"{\"v\":1}\n  \0"s, "unexpected NUL byte at line 2 column 2"},
      {"\0{}"s, "unexpected NUL byte at line 1 column 0"},
      {"[\"a\0b\"]"s, "unexpected NUL byte at line 1 column 3"},
  };
  for (const auto& c : cases)
    for (auto mode : {Unrepresentable::refuse, Unrepresentable::approximate}) {
      // Approximate reading loosens numbers and surrogates but not this rule, so both modes must
      // give the same error.
      auto r = parse(c.text, mode);
      EXPECT_EQ(r ? "<parsed>" : r.error().text(), c.error) << c.text;
    }
}

// Numbers beyond a double and lone surrogates: refused by default, read approximately when asked.
TEST(JsonParse, WhatTheGrammarAllowsButNoValueHoldsAsWritten) {
  struct Case {
    std::string text;
    std::string refused;   // a part of the error
    std::string described; // the approximate value
  } cases[] = {
      {"1e400", "number overflow", "floating point `1e400`"},
      {"[-1E+400]", "number overflow", "sequence"},
      {"1" + std::string(400, '0'), "number overflow", "floating point `1" + std::string(400, '0') + "`"},
      // The shortest plain number that passes the largest double: 309 digits.
      {"2" + std::string(308, '0'), "number overflow", "floating point `2" + std::string(308, '0') + "`"},
      {R"("\ud800")", "surrogate", "string \"\xEF\xBF\xBD\""},
      {R"("a\uDC00b")", "surrogate", "string \"a\xEF\xBF\xBD" "b\""},
      {R"("\ud800\ud800\udc00")", "surrogate", "string \"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
  };
  for (const auto& c : cases) {
    auto refused = parse(c.text);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_NE(refused.error().text().find(c.refused), std::string::npos) << refused.error().text();
    auto read = parse(c.text, Unrepresentable::approximate);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(read->describe(), c.described) << c.text;
  }
  // Mixes numbers too large for a double with ordinary ones, to show that the approximation stays
  // with the values that need it.
  auto numbers = parse(R"({"a":[1e400,2,-1e400],"b":0.5})", Unrepresentable::approximate);
  ASSERT_TRUE(numbers);
  const Value& a = *numbers->find("a");
  // The approximate value is infinity with the sign of the text, while float_text keeps the number
  // as it was written.
  EXPECT_EQ(a.as_array()[0].as_double(), HUGE_VAL);
  EXPECT_EQ(a.as_array()[1].as_uint(), 2u);
  EXPECT_EQ(a.as_array()[2].as_double(), -HUGE_VAL);
  EXPECT_EQ(a.as_array()[2].float_text(), "-1e400");
  EXPECT_EQ(numbers->find("b")->as_double(), 0.5);
  // 308 nines are just under 1e308, and the largest double is about 1.8e308, so this long number
  // is still finite.
  auto widest = parse(std::string(308, '9'), Unrepresentable::approximate);
  ASSERT_TRUE(widest);
  EXPECT_TRUE(std::isfinite(widest->as_double()));
  // Places after a stand-in are those of the text as written.
  auto late = parse("[1e400, x]", Unrepresentable::approximate);
  ASSERT_FALSE(late);
  // The x is the ninth character as written. If the place were counted in a text where 1e400 had
  // been swapped for something of another length, the column would be off.
  EXPECT_NE(late.error().text().find("line 1 column 9"), std::string::npos) << late.error().text();
}

TEST(JsonParse, DuplicateKeyFoundInLargeObjects) {
  std::string text = "{";
  // Each member ends in a comma, so the repeated one can be appended straight after the loop.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k50\":1}";
  EXPECT_NE(parse_error(text).find("duplicate key \"k50\""), std::string::npos);
}

// Where asked, a repeated key is no error: its later value takes the place of the earlier one, in a small
// object and in one large enough to be looked up by hash, nested values included; nothing else is let pass.
TEST(JsonParse, ARepeatedKeyKeepsItsLastValueWhenAsked) {
  // Lists the members in stored order, with containers reduced to their size: {"a":{},"b":1} gives
  // "a={0} b=1 ". The order is part of what the cases check.
  auto members = [](std::string_view text) {
    auto r = parse(text, Unrepresentable::refuse, RepeatedKeys::last_counts);
    std::string out;
    if (!r) return std::string("refused");
    for (const auto& m : r->as_object()) {
      out += m.key + "=";
      const Value& v = m.value;
      out += v.is_object() ? "{" + std::to_string(v.as_object().size()) + "}"
             : v.is_array() ? "[" + std::to_string(v.as_array().size()) + "]"
             : v.kind() == Kind::unsigned_integer ? std::to_string(v.as_uint())
                                                  : v.describe();
      out += " ";
    }
    return out;
  };
  std::string large = "{";
  for (int i = 0; i < 100; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  large += "\"k50\":7,\"k99\":{\"x\":1}}";
  // In the first case a=3 comes before b=2, since the later value moves into the earlier slot. In
  // the second, a goes from object to array to empty object: values are replaced, not merged. The
  // last two show that other syntax errors are still refused.
  struct Case {
    std::string text;
    std::string members;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", "a=3 b=2 "},
      {R"({"a":{"x":1},"b":1,"a":[2,3],"a":{}})", "a={0} b=1 "},
      {R"({"a":1,"a":{"c":1,"c":2}})", "a={1} "},
      {R"({"a":1,"a":2} x)", "refused"},
      {R"({"a":1,"a":2,})", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(members(c.text), c.members) << c.text;
  auto r = parse(large, Unrepresentable::refuse, RepeatedKeys::last_counts);
  ASSERT_TRUE(r);
  // 102 members are written, but k50 and k99 each repeat, so 100 remain.
  ASSERT_EQ(r->as_object().size(), 100u);
  // k50 is still at index 50, which shows that the repeat did not move to the end.
  EXPECT_EQ(r->as_object()[50].value.as_uint(), 7u);
  EXPECT_TRUE(r->as_object()[99].value.is_object());
  // A neighbour of the replaced member must still be found by its key, with its own value.
  EXPECT_EQ(r->find("k49")->as_uint(), 49u);
  // The other rules stay: a NUL byte, nesting beyond the limit.
  EXPECT_FALSE(parse(std::string("{\"a\":1,\"a\":2}\0", 14), Unrepresentable::refuse, RepeatedKeys::last_counts));
  EXPECT_FALSE(parse(std::string(129, '[') + std::string(129, ']'), Unrepresentable::refuse, RepeatedKeys::last_counts));
}

TEST(JsonParse, NestingIsLimitedTo128) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)));
  // One level past the limit must fail for the depth itself, not for some other reason.
  EXPECT_NE(parse_error(nested(129)).find("recursion limit exceeded"), std::string::npos);
  // Far deeper input must fail cleanly, not exhaust the stack.
  EXPECT_FALSE(parse(nested(100000)));
}

TEST(JsonParse, ErrorsNameLineAndColumn) {
  // The column counts from 1 and points at the closing quote of the second "a": two spaces, then
  // the quote, the letter and the quote in column 5.
  EXPECT_EQ(parse_error("{\n  \"a\": 1,\n  \"a\": 2\n}"), "duplicate key \"a\" at line 3 column 5");
  auto v = parse("{\n  \"n\": \"x\"\n}");
  ASSERT_TRUE(v);
  // The text parses well and fails only when read as a number, yet the error still has a place,
  // because the value keeps its own. Column 10 is the closing quote of "x".
  auto n = read<std::uint32_t>(*v->find("n"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "invalid type: string \"x\", expected u32 at line 2 column 10");
}

TEST(JsonRead, IntegersAreExact) {
  // Each text is read as four integer types. 256 is too large for u8 alone, -1 fits just i64, and
  // 4294967296 is one more than u32 holds. 1.0 and 1e2 are whole numbers but written as floats, so
  // no integer type takes them.
  struct Case {
    std::string text;
    bool ok_u8, ok_u32, ok_i64, ok_u64;
  } cases[] = {
      {"0", true, true, true, true},
      {"255", true, true, true, true},
      {"256", false, true, true, true},
      {"-1", false, false, true, false},
      {"4294967296", false, false, true, true},
      {"18446744073709551615", false, false, false, true},
      {"18446744073709551616", false, false, false, false},  // beyond u64: a float, refused
      {"1.0", false, false, false, false},
      {"1e2", false, false, false, false},
      {"true", false, false, false, false},
      {"\"5\"", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(bool(read<std::uint8_t>(*v)), c.ok_u8) << c.text;
    EXPECT_EQ(bool(read<std::uint32_t>(*v)), c.ok_u32) << c.text;
    EXPECT_EQ(bool(read<std::int64_t>(*v)), c.ok_i64) << c.text;
    EXPECT_EQ(bool(read<std::uint64_t>(*v)), c.ok_u64) << c.text;
  }
  auto big = parse("18446744073709551615");
  // A detour through double would round this to 18446744073709551616, so equality shows that the
  // digits were kept.
  EXPECT_EQ(*read<std::uint64_t>(*big), 18446744073709551615ull);
}

enum class Color { red, dark_blue };

// Covers the kinds of field a record can have here: required, read by a function of its own,
// optional without a default, and optional with one.
struct Paint {
  std::string name;
  Color color;
  std::uint32_t coats;
  std::optional<std::string> note;
  bool glossy;
};

}  // namespace

template <>
struct Reader<Paint> {
  // The key list serves both to refuse unknown keys and to name the expected ones, in this order,
  // in the error text. A new field must be added to the list as well as read below, or input that
  // holds it is refused.
  static Result<Paint, JsonError> read(const Value& v) {
    KD_TRY(auto f, Fields::open(v, "struct Paint", {"name", "color", "coats", "note", "glossy"}));
    Paint p;
    KD_TRY(p.name, f.required<std::string>("name"));
    // The JSON spelling differs from the enumerator: "darkBlue" gives dark_blue. An unlisted word
    // is an error that names the accepted ones.
    KD_TRY(p.color, f.required_with("color", [](const Value& c) {
      return read_enum<Color>(c, {{"red", Color::red}, {"darkBlue", Color::dark_blue}});
    }));
    KD_TRY(p.coats, f.required<std::uint32_t>("coats"));
    // A null gives an empty optional, as the first text of the test below shows.
    KD_TRY(p.note, f.optional<std::string>("note"));
    // A missing key gives false, so the field is a plain bool.
    KD_TRY(p.glossy, f.optional<bool>("glossy", false));
    return p;
  }
};

namespace {

TEST(JsonRead, RecordsReadKnownKeysAndRefuseTheRest) {
  // Has a null note and no glossy key at all, so it covers both ways of leaving a field without a
  // value.
  auto ok = parse_as<Paint>(R"({"name":"n","color":"darkBlue","coats":2,"note":null})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->color, Color::dark_blue);
  EXPECT_FALSE(ok->note.has_value());
  EXPECT_FALSE(ok->glossy);

  // The places follow the part at fault. An unknown field is reported at the end of its value,
  // column 45 for the 1 after "extra". A missing field has no place of its own, so the end of the
  // whole object is given, column 26.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"name":"n","color":"red","coats":2,"extra":1})",
       "unknown field `extra`, expected one of `name`, `color`, `coats`, `note`, `glossy` at line 1 column 45"},
      {R"({"name":"n","color":"red"})", "missing field `coats` at line 1 column 26"},
      {R"({"name":"n","color":"green","coats":1})",
       "unknown variant \"green\", expected `red` or `darkBlue` at line 1 column 27"},
      {R"([1])", "invalid type: sequence, expected struct Paint at line 1 column 3"},
      {R"({"name":"n","color":"red","coats":-2})", "invalid value: integer `-2`, expected u32 at line 1 column 36"},
  };
  for (const auto& c : cases) {
    auto r = parse_as<Paint>(c.text);
    ASSERT_FALSE(r) << c.text;
    // The whole text is compared, so a change to the wording, the key order or the column breaks
    // this test.
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace kd::json
