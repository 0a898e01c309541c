// The plain path of the JSON parser against the full one: same values and places wherever it answers.
#include "json_plain_parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kd::json::detail {
namespace {

// Both values alike in kind, content, float text and place, all the way down; the first difference otherwise.
std::string difference(const Value& a, const Value& b, const std::string& at = "$") {
  if (a.kind() != b.kind()) return at + ": kind";
  if (a.position().line != b.position().line || a.position().column != b.position().column) {
    return at + ": position " + std::to_string(a.position().line) + ":" + std::to_string(a.position().column) +
           " against " + std::to_string(b.position().line) + ":" + std::to_string(b.position().column);
  }
  switch (a.kind()) {
    case Kind::null: return {};
    case Kind::boolean: return a.as_bool() == b.as_bool() ? "" : at + ": boolean";
    case Kind::integer: return a.as_int() == b.as_int() ? "" : at + ": integer";
    case Kind::unsigned_integer: return a.as_uint() == b.as_uint() ? "" : at + ": integer";
    case Kind::floating:
      if (a.float_text() != b.float_text()) return at + ": float text";
      return a.as_double() == b.as_double() || (a.as_double() != a.as_double()) ? "" : at + ": float";
    case Kind::string: return a.as_string() == b.as_string() ? "" : at + ": string";
    case Kind::array: {
      if (a.as_array().size() != b.as_array().size()) return at + ": length";
      for (std::size_t i = 0; i < a.as_array().size(); ++i) {
        if (auto d = difference(a.as_array()[i], b.as_array()[i], at + "[" + std::to_string(i) + "]"); !d.empty()) return d;
      }
      return {};
    }
    case Kind::object: {
      if (a.as_object().size() != b.as_object().size()) return at + ": size";
      for (std::size_t i = 0; i < a.as_object().size(); ++i) {
        const Member& ma = a.as_object()[i];
        const Member& mb = b.as_object()[i];
        if (ma.key != mb.key) return at + ": key";
        if (auto d = difference(ma.value, mb.value, at + "." + ma.key); !d.empty()) return d;
      }
      return {};
    }
  }
  return {};
}

// Where the plain path answers, the full path gives the same value; where the full path refuses, the plain
// path does not answer.
void expect_agreement(const std::string& text) {
  const auto plain = parse_plain(text);
  const auto full = parse_full(text);
  if (!full) {
    EXPECT_FALSE(plain.has_value()) << "accepted what the full parser refuses: " << text;
    return;
  }
  if (plain) {
    EXPECT_EQ(difference(*plain, *full), "") << text;
  }
}

TEST(JsonPlainParse, AgreesWithTheFullParserOnChosenTexts) {
  const std::vector<std::string> texts = {
      "", " ", "{}", "[]", "  {\n}\n", "null", "true", "false", "0", "-0", "7", "-7", "12 ", "\n\n  42",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1.5", "-0.0", "1e5", "1E+5", "2.5e-3", "1e400", "-1e400", "1e-400", "01", "1.", ".5", "-", "+1", "1e",
      "\"\"", "\"abc\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "\"\\u0041\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"",
      "\"\\x\"", "\"tab\there\"", "\"\x7f\"", "\"caf\xc3\xa9\"", "\"\xe2\x82\xac\"", "\"\xf0\x9f\x98\x80\"",
      "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xc3\"", "\"\xff\"",
      "\xef\xbb\xbf{}", "tru", "nul", "truex", "[1,2,3]", "[1,]", "[,1]", "[1 2]",
      "{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}", "{\"a\":1,\"a\":2}", "{\"a\" 1}", "{\"a\":}",
      "{a:1}", "{\"a\":1,}", "{\"a\":1} x", "[1] [2]",
      "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2.25,\n    {\"k\": null}\n  ]\n}\n",
      "[1,\r\n2,\t3]", "[\"\\n\", \"line\nbreak\"]", "[-]", "[1.5e]", "{\"k\":1.25}", "[0,-0,0.0,-0.0]",
      std::string("\"a\0b\"", 5), std::string("[1,\0]", 5),
  };
  for (const auto& text : texts) expect_agreement(text);
}

TEST(JsonPlainParse, TakesOrdinaryDocuments) {
  for (const std::string text : {"{\"a\": [1, -2, 3.5, \"x\\n\"], \"b\": {\"c\": null, \"d\": true}}", "[]", "\"caf\xc3\xa9\""}) {
    EXPECT_TRUE(parse_plain(text).has_value()) << text;
  }
}

TEST(JsonPlainParse, LeavesDepthAndManyMembersAsTheFullParserHasThem) {
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  expect_agreement(nested(128));
  expect_agreement(nested(129));
  expect_agreement(nested(100000));
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  expect_agreement(many + "}");
  expect_agreement(many + ",\"k3\":0}");
  expect_agreement(many + ",\"k39\":0}");
}

// Random documents and damaged copies of them: whitespace and new lines everywhere, every kind of value.
std::string random_value(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto space = [&] {
    static const char* const spaces[] = {"", " ", "\n", "\r\n  ", "\t"};
    return std::string(spaces[pick(5)]);
  };
  switch (depth > 4 ? pick(6) : pick(8)) {
    case 0: return "null";
    case 1: return pick(2) ? "true" : "false";
    case 2: return std::to_string(static_cast<std::int64_t>(rng()) - (1LL << 31)) + (pick(4) ? "" : "000000000000");
    case 3: {
      static const char* const floats[] = {"0.5", "-1.25e3", "3E-2", "1e308", "2.0", "-0.0", "123456789.123456789"};
      return floats[pick(7)];
    }
    case 4:
    case 5: {
      static const char* const parts[] = {"a", "Z", "0", " ", "\\n", "\\\"", "\\\\", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\u00e9", "/"};
      std::string s = "\"";
      for (int n = pick(6); n > 0; --n) s += parts[pick(12)];
      return s + "\"";
    }
    case 6: {
      std::string s = "[" + space();
      for (int n = pick(4); n > 0; --n) s += random_value(rng, depth + 1) + space() + (n > 1 ? "," + space() : "");
      return s + "]";
    }
    default: {
      std::string s = "{" + space();
      for (int n = pick(4); n > 0; --n) {
        s += "\"k" + std::to_string(pick(5)) + "\"" + space() + ":" + space() + random_value(rng, depth + 1) + space() +
             (n > 1 ? "," + space() : "");
      }
      return s + "}";
    }
  }
}

TEST(JsonPlainParse, AgreesWithTheFullParserOnRandomAndDamagedDocuments) {
  std::mt19937 rng(20261219);
  static const char damage[] = {'"', ',', ']', '}', '\\', '\n', '1', '.', 'e', '-', ' ', '\x80', '\0'};
  for (int i = 0; i < 3000; ++i) {
    std::string text = random_value(rng, 0);
    expect_agreement(text);
    if (text.empty()) continue;
    std::string damaged = text;
    const std::size_t at = rng() % damaged.size();
    switch (rng() % 3) {
      case 0: damaged.erase(at, 1); break;
      case 1: damaged.insert(at, 1, damage[rng() % sizeof damage]); break;
      default: damaged[at] = damage[rng() % sizeof damage]; break;
    }
    expect_agreement(damaged);
  }
}

}  // namespace
}  // namespace kd::json::detail
