// The quick path of the JSON parser against the library-based one: the same values and places, and nothing
// taken that the library-based parser refuses.
#include "json_plain_parse.hpp"

#include "kd/json_parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

namespace kd::json {
namespace {

// Empty when both are the same; else where they first differ.
std::string difference(const Value& a, const Value& b, const std::string& at = "$") {
  // Kinds are compared first, so the accessors below are used on two values of the same kind. The
  // path grows on the way down, as in "$.b.c[2]: integer".
  if (a.kind() != b.kind()) return at + ": kind";
  if (a.position().line != b.position().line || a.position().column != b.position().column) {
    return at + ": place " + std::to_string(a.position().line) + ":" + std::to_string(a.position().column) + " vs " +
           std::to_string(b.position().line) + ":" + std::to_string(b.position().column);
  }
  switch (a.kind()) {
    case Kind::null: return {};
    case Kind::boolean: return a.as_bool() == b.as_bool() ? "" : at + ": boolean";
    case Kind::integer: return a.as_int() == b.as_int() ? "" : at + ": integer";
    case Kind::unsigned_integer: return a.as_uint() == b.as_uint() ? "" : at + ": unsigned";
    // -0.0 == 0.0 is true, so the sign bit is compared separately. The float text is compared too,
    // since two spellings can give the same double.
    case Kind::floating:
      return a.as_double() == b.as_double() && std::signbit(a.as_double()) == std::signbit(b.as_double()) &&
                     a.float_text() == b.float_text()
                 ? ""
                 : at + ": float";
    case Kind::string: return a.as_string() == b.as_string() ? "" : at + ": string";
    case Kind::array: {
      if (a.as_array().size() != b.as_array().size()) return at + ": size";
      for (std::size_t i = 0; i < a.as_array().size(); ++i) {
        if (auto d = difference(a.as_array()[i], b.as_array()[i], at + "[" + std::to_string(i) + "]"); !d.empty())
          return d;
      }
      return {};
    }
    case Kind::object: {
      if (a.as_object().size() != b.as_object().size()) return at + ": size";
      // Members are paired by index, so a different member order counts as a difference even when
      // the keys and values match.
      for (std::size_t i = 0; i < a.as_object().size(); ++i) {
        const Member& m = a.as_object()[i];
        if (m.key != b.as_object()[i].key) return at + ": key " + m.key;
        if (auto d = difference(m.value, b.as_object()[i].value, at + "." + m.key); !d.empty()) return d;
      }
      return {};
    }
  }
  return at + ": unknown kind";
}

// What the quick path must leave to the library-based parser, or refuse like it.
std::string compare_ways(std::string_view text) {
  // An empty answer also means that the quick path left the text alone. A test that needs the text
  // to be taken must check parse_plain itself.
  auto plain = detail::parse_plain(text);
  auto library = detail::parse_with_library(text);
  if (!plain) return {};
  // The one-sided case that matters: a text the quick path accepts and the library-based parser
  // refuses.
  if (!library) return "taken by the quick path only";
  return difference(*plain, *library);
}

// For n = 3 this gives {"k0":0,"k1":1,"k2":2}. Keys are distinct, and each value equals its index.
std::string many_members(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

// nested(2) is "[[]]": the depth counts the innermost empty array too.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonPlainParse, TakesPlainTextsWithTheSameValuesAndPlaces) {
  // The long integers sit at the edges of the number kinds: the largest and smallest signed 64-bit
  // values, the largest unsigned one, and their neighbours one step outside, where the kind has to
  // change in the same way for both parsers.
  const std::string texts[] = {
      "{}", "[]", "0", "-0", "5", "-5", "true", "false", "null", "\"\"", "  \"x\"  \n",
      "9223372036854775807", "-9223372036854775808", "9223372036854775808", "18446744073709551615",
      "18446744073709551616", "-9223372036854775809", "1.5", "-1.5e10", "1E2", "0.1", "2.5E-3",
      "123456789012345678901234567890", "{\"a\": [1, 2.0, \"3\", true, null, {}], \"b\": {\"c\": []}}",
      "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    -2\n  ]\n}\r\n",
      "[\"tab\\t\", \"quote\\\"\", \"back\\\\slash\", \"\\/\", \"\\u00e9\", \"\\ud83d\\ude00\", \"a\\u0000b\"]",
      "{\"key with \\\"quote\\\"\": \"value:with,colons]and}\", \"k2\" : 1}", "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]",
      "[1,[2,[3,[4]]],{\"a\":{\"b\":{\"c\":5}}}]", many_members(15), many_members(40), nested(128),
      "{\"a\":1e308,\"b\":-2.5e-300}", "[0,-0.0,1e0,1E+2,1e-2]",
      // Runs of backslashes before a quote, and lines that strings and escapes do not end.
      "[\"a\\\\\", 1]", "{\"k\\\\\\\"\": [\"\\\\\\\\\", \"\\\"\", 2]}", "[\n\"a\\n\",\n\n 3, \"\\\\\"\n]",
  };
  for (const auto& text : texts) {
    // Both checks are needed: without this one, compare_ways would pass by returning empty for a
    // text the quick path had declined.
    EXPECT_TRUE(detail::parse_plain(text).has_value()) << text;
    EXPECT_EQ(compare_ways(text), "") << text;
  }
  // Below the normal range: either way, the same value.
  for (const std::string text : {"1e-400", "-1e-320", "[4.9e-324]"}) EXPECT_EQ(compare_ways(text), "") << text;
}

TEST(JsonPlainParse, LeavesToTheLibraryWhatItRefusesOrDecidesItself) {
  // The long expression strips the outer braces from many_members(30) and appends a second "k3",
  // so the repeat stands far from the first one in a larger object. nested(129) is one level
  // deeper than the deepest text taken above.
  const std::string texts[] = {
      "", " ", "{\"a\":1,\"a\":2}", "{" + many_members(30).substr(1, many_members(30).size() - 2) + ",\"k3\":0}",
      nested(129), "1e400", "-1e400", "[\"\\ud800\"]", "[\"\\udc00x\"]", "\xef\xbb\xbf{}", "{\"a\":1,}", "[1,]",
      "// c\n{}", "{'a':1}", "[1 2]", "01", "1.", ".5", "-", "+1", "tru", "[\"\xff\"]", "[\"\xed\xa0\x80\"]",
      "\"a\nb\"", "{} x", "{}}", "[", "NaN", "Infinity", "[1e5000]",
  };
  // Shows just that the quick path declines. What the library-based parser says about these texts
  // is not checked here.
  for (const auto& text : texts) EXPECT_FALSE(detail::parse_plain(text).has_value()) << text;
}

// Random documents and random damage to them: whatever the quick path takes, the library-based parser takes
// with the same value and places.
TEST(JsonPlainParse, AgreesWithTheLibraryOnRandomTexts) {
  // The fixed seed gives the same number sequence on each run, so a failing text comes back when
  // the test is run again.
  std::mt19937 random(26);
  // Gives 0 to n - 1. n must be above zero, or the remainder divides by zero; the literal
  // arguments below must match the array sizes.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const char* spaces[] = {"", " ", "\n", "\t", "\r\n", "  \n "};
  const char* scalars[] = {"0", "-1", "42", "3.25", "-0.5e3", "1e-7", "true", "false", "null", "\"s\"",
                           "\"\\u00fc\\n\"", "\"\xc3\xbc\"", "18446744073709551615", "-9223372036854775808",
                           "99999999999999999999", "\"a,b:c]\""};
  // A std::function, because the lambda has to call itself by name.
  std::function<std::string(int)> document = [&](int depth) -> std::string {
    // Below depth 4 a scalar is forced, which ends the recursion: arrays and objects occur at
    // depths 0 to 4, so at most five are nested.
    const int kind = depth > 4 ? 2 : pick(3);
    std::string ws = spaces[pick(6)];
    if (kind == 0) {
      std::string text = "[" + ws;
      for (int i = 0, n = pick(5); i < n; ++i) text += (i ? "," : "") + ws + document(depth + 1) + spaces[pick(6)];
      return text + "]";
    }
    if (kind == 1) {
      std::string text = "{" + ws;
      // Up to four members draw from six keys, so repeats happen by chance and produce texts that
      // the quick path must decline.
      for (int i = 0, n = pick(5); i < n; ++i) {
        text += (i ? "," : "") + ws + "\"k" + std::to_string(pick(6)) + "\"" + spaces[pick(6)] + ":" + document(depth + 1);
      }
      return text + spaces[pick(6)] + "}";
    }
    return scalars[pick(16)];
  };
  // Mostly characters with a meaning in JSON, so one replacement tends to change the structure.
  // The last is a UTF-8 lead byte, which is ill-formed unless a continuation byte follows.
  const char damage[] = {'"', ',', ':', '[', ']', '{', '}', '\\', '-', '.', 'e', '0', ' ', '\n', 'x', '\xc3'};
  int taken = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = spaces[pick(6)] + document(0) + spaces[pick(6)];
    // Odd rounds overwrite one byte, and even rounds keep the document as built.
    if (i % 2 == 1 && !text.empty()) text[static_cast<std::size_t>(pick(static_cast<int>(text.size())))] = damage[pick(16)];
    if (detail::parse_plain(text)) ++taken;
    ASSERT_EQ(compare_ways(text), "") << text;
  }
  // Guards against an empty success: if the quick path declined everything, each comparison above
  // would still pass.
  EXPECT_GT(taken, 1000);  // the rest hold a repeated key or damage
}

}  // namespace
}  // namespace kd::json
