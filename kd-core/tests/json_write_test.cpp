// The one-line string writer against the generic writer's text with invalid UTF-8 replaced.
#include "kd/json_write.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kd::json {
namespace {

std::string generic(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(JsonStringWriter, WritesWhatTheGenericWriterWrites) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("\0nul", 4),
      "\b\f\n\r\t\x01\x1f\x7f",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",        // two, three and four bytes
      "\xE2\x80\xA8\xE2\x80\xA9",                          // line and paragraph separators stay as they are
      "\xFF",                                              // never a UTF-8 byte
      "a\xC3",                                             // cut short at the end
      "\xC3(x",                                            // a lead byte without its continuation
      "\xC0\xAF",                                          // overlong
      "\xED\xA0\x80",                                      // an encoded surrogate
      "\xF4\x90\x80\x80",                                  // past U+10FFFF
      "\x80\x80 ok \xE2\x82",                              // stray continuations, then a cut sequence
      every_byte,
  };
  for (const std::string& text : cases) {
    std::string out = "prefix:";
    append_string_replacing_invalid(out, text);
    EXPECT_EQ(out, "prefix:" + generic(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace kd::json
