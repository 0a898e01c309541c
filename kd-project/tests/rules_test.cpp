// The shared validators, as tables of accepted and refused texts.
#include "kd/project/rules.hpp"
#include "kd/unicode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace kd::project {
namespace {

struct Case {
  std::string text;
  bool valid;
};

// The check must return something that converts to bool by itself. A function returning an
// optional does not, which is why the scrypt table wraps its validator in a lambda. EXPECT lets
// the remaining rows run after a failure, and the message names the text.
void expect_all(const std::function<bool(std::string_view)>& check, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(check(c.text), c.valid) << "\"" << c.text << "\"";
}

const std::string ulid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

TEST(Rules, Ulids) {
  // 26 characters of 5 bits make 130 bits, but a ULID has 128, so the first character may not
  // exceed 7. The letters I, L, O and U are not in its alphabet. The signs "/", ":", "@" and "["
  // are the direct neighbours of the digit and letter ranges and catch bounds that are off by one.
  // The row with the two-byte letter is 26 bytes long, so a length check alone would let it
  // through.
  expect_all(is_valid_ulid, {{ulid, true},
                             {"00000000000000000000000000", true},
                             {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
                             {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", false},
                             {"01arz3ndektsv4rrffq69g5fav", false},
                             {"01ARZ3NDEKTSV4RRFFQ69G5FAI", false},
                             {"01ARZ3NDEKTSV4RRFFQ69G5FAL", false},
                             {"01ARZ3NDEKTSV4RRFFQ69G5FAO", false},
                             {"01ARZ3NDEKTSV4RRFFQ69G5FAU", false},
                             {"01ARZ3NDEKTSV4RRFFQ69G5FA@", false},
                             {"01ARZ3NDEKTSV4RRFFQ69G5FA[", false},
                             {"01ARZ3NDEKTSV4RRFFQ69G5FA:", false},
                             {"/1ARZ3NDEKTSV4RRFFQ69G5FAV", false},
                             {"01ARZ3NDEKTSV4RRFFQ69G5F\xC3\x89", false},
                             {ulid.substr(1), false},
                             {ulid + "0", false}});
  // The prefix is passed without its underscore, but the text must have it, and nothing may follow
  // the ULID.
  EXPECT_TRUE(is_prefixed_ulid("scr", "scr_" + ulid));
  EXPECT_FALSE(is_prefixed_ulid("scr", "scr" + ulid));
  EXPECT_FALSE(is_prefixed_ulid("scr", "rp_" + ulid));
  EXPECT_FALSE(is_prefixed_ulid("scr", "scr_" + ulid + "_"));
}

TEST(Rules, ProjectIds) {
  // The hex digits may be in either case, but the prefix must be upper-case, and underscores take
  // the place of the usual UUID hyphens. The other rows break one thing each, such as a "g" among
  // the digits or a missing last group.
  expect_all(is_valid_project_uuid, {{"KDP_0f8fad5b_d9cb_469f_a165_70867728950e", true},
                                     {"KDP_0F8FAD5B_D9CB_469F_A165_70867728950E", true},
                                     {"KDP_0f8fad5b-d9cb-469f-a165-70867728950e", false},
                                     {"kdp_0f8fad5b_d9cb_469f_a165_70867728950e", false},
                                     {"KDP_0f8fad5b_d9cb_469f_a165_70867728950e_", false},
                                     {"KDP_0f8fad5b_d9cb_469f_a165", false},
                                     {"KDP_0f8fad5g_d9cb_469f_a165_70867728950e", false},
                                     {"KDP_", false}});
}

TEST(Rules, HostNames) {
  // A label holds up to 63 characters and neither starts nor ends with a hyphen. Upper case and a
  // trailing dot are refused here, whereas the list parser below normalises both before it checks.
  expect_all(is_valid_host_name, {{"plant.example.com", true},
                                  {std::string(63, 'a') + ".com", true},
                                  {std::string(64, 'a') + ".com", false},
                                  {"-plant.com", false},
                                  {"plant-.com", false},
                                  {"Plant.com", false},
                                  {"plant.com.", false},
                                  {"pl_ant.com", false},
                                  {"", false}});
  // Each round adds 10 characters, so the loop ends at exactly 250 and the last label brings the
  // name to 253. Adding "d" makes only a four-letter label, so the total length is the sole reason
  // for the refusal.
  std::string long_name;
  while (long_name.size() < 250) long_name += "abcdefghi.";
  long_name += "abc";
  EXPECT_EQ(long_name.size(), 253u);
  EXPECT_TRUE(is_valid_host_name(long_name));
  EXPECT_FALSE(is_valid_host_name(long_name + "d"));
}

TEST(Rules, AllowedHostNameLists) {
  // White_Space (here U+3000 and NBSP), commas, semicolons and U+FEFF separate; lower-casing is full Unicode.
  HostNameList list = parse_allowed_host_names(
      "A.example.com\xE3\x80\x80" "a.EXAMPLE.com.\xC2\xA0*.example.org;*.org,\xEF\xBB\xBF" "b.example.com  ,;");
  EXPECT_EQ(list.names, (std::vector<std::string>{"a.example.com", "*.example.org", "b.example.com"}));
  EXPECT_EQ(list.invalid, (std::vector<std::string>{"*.org"}));
  EXPECT_FALSE(list.truncated);
  // A dotted capital I lower-cases to "i" and a combining dot, which no host name holds.
  EXPECT_EQ(parse_allowed_host_names("\xC4\xB0.com").invalid.size(), 1u);

  // The names are all different, since repeated ones would be merged and never reach the limit of
  // 100.
  auto names = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += fmt::format("h{}.example.com ", i);
    return text;
  };
  EXPECT_FALSE(parse_allowed_host_names(names(100)).truncated);
  HostNameList over = parse_allowed_host_names(names(101));
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.names.size(), 100u);
}

TEST(Rules, Texts) {
  auto fits4 = [](std::string_view t) { return fits_utf16_length(t, 4); };
  // Length is counted in UTF-16 units, so "a", an emoji and "b" make 1 + 2 + 1 = 4 and just fit.
  // Empty text is fine here, unlike in the two tables below. Control characters, invisible format
  // characters and broken UTF-8 are refused even when short enough.
  expect_all(fits4, {{"", true},
                     {"abcd", true},
                     {"abcde", false},
                     {"a\xF0\x9F\x98\x80" "b", true},  // an emoji is two units
                     {"ab\xF0\x9F\x98\x80" "c", false},
                     {"a\tb", false},
                     {"a\x7F", false},
                     {"a\xE2\x80\x8B", false},  // zero width space
                     {"a\xE2\x80\xAE", false},  // right-to-left override
                     {"a\xEF\xBB\xBF", false},
                     {"\xFF", false}});
  // The blank at the edge may be any white space, here also a no-break space. The line breaks
  // U+0085 and U+2028 are refused inside the name too.
  expect_all(is_valid_display_name, {{"Pump 1", true},
                                     {"", false},
                                     {" Pump", false},
                                     {"Pump\xC2\xA0", false},
                                     {"Pu\xC2\x85mp", false},
                                     {"Pu\xE2\x80\xA8mp", false},
                                     {std::string(128, 'x'), true},
                                     {std::string(129, 'x'), false}});
  // Longer texts may hold tabs and line breaks, but no other control characters: \x0B and \x1F
  // fail although \t, \r and \n pass.
  expect_all(is_valid_text, {{"Line 1\r\nLine\t2", true},
                             {"", false},
                             {std::string(4096, 'x'), true},
                             {std::string(4097, 'x'), false},
                             {"a\x0B", false},
                             {"a\x1F", false},
                             {"a\x7F", false}});
  // The length must match exactly, not just stay below a maximum, and "+" is outside the token
  // alphabet although "-" and "_" belong to it.
  auto token3 = [](std::string_view t) { return is_token_of_length(t, 3); };
  expect_all(token3, {{"a-_", true}, {"a+b", false}, {"ab", false}});
  EXPECT_EQ(parse_small_decimal("1"), 1u);
  EXPECT_EQ(parse_small_decimal("99"), 99u);
  // Only 1 to 99 in its shortest form is read. "05" is refused rather than taken as 5, and zero
  // gives no value at all.
  for (const char* bad : {"0", "00", "05", "100", "+1", "", "a"}) EXPECT_FALSE(parse_small_decimal(bad)) << bad;
}

TEST(Rules, LanguageCodes) {
  // "con" has the same shape as the accepted "gsw" but is a reserved device name on Windows.
  // "en-us-x1-y2" has four parts where "zh-Hant-TW" has three, and "de-123456789" has a part of
  // nine characters.
  expect_all(is_valid_language_code, {{"de", true},
                                      {"DE", false},
                                      {"gsw", true},
                                      {"zh-Hant-TW", true},
                                      {"en-US", true},
                                      {"en-us-x1-y2", false},
                                      {"en-", false},
                                      {"e", false},
                                      {"en-U", false},
                                      {"en_US", false},
                                      {"con", false},
                                      {"de-123456789", false}});
}

TEST(Rules, ReferenceKeys) {
  const std::string u = ulid;
  // The middle part of a screen key names an item and stays empty when the text belongs to the
  // screen itself, which gives the "//". A "#" is followed by eight lower-case hex digits; they
  // are optional after "text" but required after the nested "rows/label". Alarms, classes and
  // trends accept only certain field names, in exact case, and a "text:" key ends with its id.
  expect_all(is_valid_reference_key, {{"screen:scr_" + u + "//title", true},
                                      {"screen:scr_" + u + "//1title", false},
                                      {"screen:scr_" + u + "/si_" + u + "/text", true},
                                      {"screen:scr_" + u + "/si_" + u + "/text#0a1b2c3d", true},
                                      {"screen:scr_" + u + "/si_" + u + "/rows/label#0a1b2c3d", true},
                                      {"screen:scr_" + u + "/si_" + u + "/text#0A1B2C3D", false},
                                      {"screen:scr_" + u + "/si_" + u + "/rows/label", false},
                                      {"report:rp_" + u + "/si_" + u + "/caption", true},
                                      {"alarm:al_" + u + "/message", true},
                                      {"alarm:al_" + u + "/extraMessage", true},
                                      {"alarm:al_" + u + "/other", false},
                                      {"alarmClass:ac_" + u + "/name", true},
                                      {"trend:tr_" + u + "/title", true},
                                      {"trend:tr_" + u + "/Title", false},
                                      {"trend:tr_" + u + "/unit", true},
                                      {"text:lt_" + u, true},
                                      {"text:lt_" + u.substr(1), false},
                                      {"text:lt_" + u + "/", false},
                                      {"other:lt_" + u, false}});
  // 11 characters of prefix, 26 of ULID, 2 slashes and 220 letters make 259.
  EXPECT_FALSE(is_valid_reference_key("screen:scr_" + u + "//" + std::string(220, 'a')));  // over 256 bytes
}

TEST(Rules, ScryptHashes) {
  // Builds the six fields separated by "$". The numbers are passed as text so that cases can hold
  // leading zeros, and the hash part is always 43 characters long.
  auto hash = [](std::string n, std::string r, std::string p, std::size_t salt = 22) {
    return "scrypt$" + n + "$" + r + "$" + p + "$" + std::string(salt, 's') + "$" + std::string(43, 'H');
  };
  // All three cost numbers are at their upper limits together, so no stricter limit on their
  // combination may refuse them.
  const auto parsed = is_valid_scrypt_hash(hash("1048576", "32", "16"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->n, 1048576u);
  EXPECT_EQ(parsed->r, 32u);
  EXPECT_EQ(parsed->p, 16u);
  EXPECT_EQ(parsed->salt, std::string(22, 's'));
  auto valid = [](std::string_view t) { return is_valid_scrypt_hash(t).has_value(); };
  // The first number must be a power of two from 16384 (2^14) to 1048576 (2^20): 24576 lies in the
  // range but is none. The second runs from 8 to 32 and the third from 1 to 16, all without
  // leading zeros. In the last row substr(6) takes off "scrypt", so only the scheme name is wrong.
  expect_all(valid, {{hash("16384", "8", "1"), true},
                     {hash("16383", "8", "1"), false},
                     {hash("2097152", "8", "1"), false},
                     {hash("016384", "8", "1"), false},
                     {hash("32768", "8", "1"), true},
                     {hash("24576", "8", "1"), false},
                     {hash("16384", "7", "1"), false},
                     {hash("16384", "33", "1"), false},
                     {hash("16384", "08", "1"), false},
                     {hash("16384", "8", "17"), false},
                     {hash("16384", "8", "0"), false},
                     {hash("16384", "8", "1", 21), false},
                     {hash("16384", "8", "1") + "$x", false},
                     {"bcrypt" + hash("16384", "8", "1").substr(6), false}});
}

TEST(Rules, ReservedNames) {
  // These are names that every JavaScript object inherits. They are matched in exact case, as the
  // language does, while the device names below ignore case.
  for (const char* name : {"valueOf", "__proto__", "propertyIsEnumerable"}) EXPECT_TRUE(is_reserved_js_name(name));
  for (const char* name : {"ValueOf", "proto", ""}) EXPECT_FALSE(is_reserved_js_name(name));
  // Only the part before the first dot counts, without its trailing blanks, so "nul .log" is still
  // a device. It must match as a whole, which spares "console" and "auxiliary". One digit from 1
  // to 9 follows COM or LPT, and the superscript one (U+00B9) counts as such a digit.
  expect_all(is_reserved_device_name, {{"aux", true},
                                       {"AUX.txt", true},
                                       {"nul ", true},
                                       {"nul .log", true},
                                       {"COM1", true},
                                       {"lpt9.x", true},
                                       {"com\xC2\xB9", true},
                                       {"COM0", false},
                                       {"com10", false},
                                       {"conin$", true},
                                       {"CONOUT$.x", true},
                                       {"console", false},
                                       {"auxiliary", false}});
}

TEST(Rules, LocalPaths) {
  // Paths are absolute with forward slashes. Doubled slashes inside and one at the end are
  // accepted, but two at the start would name a network share. Each component is checked, so "nul
  // " is refused in the middle of a path as well, and no component may end in a dot or a blank.
  // The limit is 1024 bytes with the leading slash: 1 + 1023 passes.
  expect_all(is_valid_local_path, {{"/etc/kelvando/cert.pem", true},
                                   {"/etc//kelvando/", true},
                                   {"/", false},
                                   {"//server/share/cert.pem", false},
                                   {"/etc\\kelvando", false},
                                   {"etc/cert.pem", false},
                                   {"C:\\certs\\cert.pem", false},
                                   {"/certs/aux.pem", false},
                                   {"/certs/nul /x", false},
                                   {"/certs/COM1", false},
                                   {"/certs/cert.", false},
                                   {"/certs/cert /x", false},
                                   {"/certs/../x", false},
                                   {"/certs/./x", false},
                                   {"/certs/a:b", false},
                                   {"/certs/a*b", false},
                                   {"/certs/a\x01", false},
                                   {"/certs/a\xC2\x85", false},
                                   {std::string("/") + std::string(1023, 'a'), true},
                                   {std::string("/") + std::string(1024, 'a'), false}});
  // Both kinds of slash separate, and empty components are kept, so the doubled and the trailing
  // slash each give one. An empty text gives no component at all, not a single empty one. The
  // views point into the argument, so it has to outlive them.
  EXPECT_EQ(split_path_components("a//b\\c/"), (std::vector<std::string_view>{"a", "", "b", "c", ""}));
  EXPECT_TRUE(split_path_components("").empty());
}

TEST(Unicode, Services) {
  // The capital sharp s takes three bytes and its lower-case form two, so the result can differ in
  // byte length from the input.
  EXPECT_EQ(unicode::to_lower("\xC3\x84RGER \xE1\xBA\x9E"), "\xC3\xA4rger \xC3\x9F");
  EXPECT_EQ(unicode::utf16_length("a\xF0\x9F\x98\x80"), 3u);
  // A lead byte without its continuation is broken UTF-8 and gives no length, rather than a count
  // of zero.
  EXPECT_FALSE(unicode::utf16_length("\xC3"));
  // The count is in characters, not bytes: two letters of two bytes each give four bytes, and no
  // letter is cut in half.
  EXPECT_EQ(unicode::first_characters("\xC3\xA4\xC3\xB6\xC3\xBC", 2), "\xC3\xA4\xC3\xB6");
  // Both texts show as the same letter, but only the single code point U+00E9 is in composed form;
  // "e" with the combining accent U+0301 is not.
  EXPECT_TRUE(unicode::is_nfc("\xC3\xA9"));
  EXPECT_FALSE(unicode::is_nfc("e\xCC\x81"));
}

}  // namespace
}  // namespace kd::project
