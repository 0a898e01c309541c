// The language reader through whole loads: kept and dropped languages, translations and limits.
#include "reader_cases.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

using fixture::load_rows;
using fixture::sql_text;
using fixture::test_id;

// The code, name and translations go through sql_text, so a case can pass any text, including
// translations that are not JSON. The number becomes the row id and is independent of the sort
// order.
std::string language_row(unsigned n, std::string_view code, std::string_view name, std::string_view translations,
                         int sort = 0) {
  return fmt::format("INSERT INTO languages (id, code, name, sort_order, translations) VALUES ('{}', {}, {}, {}, {});",
                     test_id("lg", n), sql_text(code), sql_text(name), sort, sql_text(translations));
}

// A key is made of a kind, an id and, for alarms and alarm classes, the name of the translated
// member. Of these three, the reader puts only the first two into alarmTexts.
const std::string alarm_key = "alarm:" + test_id("al", 5) + "/message";
const std::string class_key = "alarmClass:" + test_id("ac", 5) + "/name";
const std::string text_key = "text:" + test_id("lt", 5);

TEST(Languages, KeepsAlarmTextsOfValidEntries) {
  // The five entries cover the possible outcomes. The alarm and alarm class texts are kept, and
  // the extra "note" does no harm. The "text" entry is valid but is not an alarm text. The key
  // without a kind and the text that is a number are invalid, which makes the 2 in the warning
  // below.
  const std::string translations =
      fmt::format(R"({{"{}": {{"text": "Störung", "note": 1}}, "{}": {{"text": "Klasse"}}, "{}": {{"text": "x"}},)"
                  R"( "nokey": {{"text": "y"}}, "{}": {{"text": 5}}}})",
                  alarm_key, class_key, text_key, "trend:" + test_id("tr", 1) + "/title");
  // Sort order 0 puts lg 2 ahead of lg 1, so the result follows the sort order and not the ids.
  auto r = load_rows(language_row(2, "de-CH", "Deutsch (Schweiz)", translations) +
                     language_row(1, "en", "English", translations, 1));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->languages.size(), 2u);
  const Language& de = r->languages[0];
  EXPECT_EQ(de.id, test_id("lg", 2));
  EXPECT_EQ(de.code, "de-CH");
  EXPECT_EQ(de.alarmTexts, (std::map<std::string, std::string>{{alarm_key, "Störung"}, {class_key, "Klasse"}}));
  // The untranslated language checks its entries but keeps none.
  EXPECT_EQ(r->languages[1].id, std::string(untranslated_language_id));
  EXPECT_TRUE(r->languages[1].alarmTexts.empty());
  const std::string path = "multilanguage.languages." + test_id("lg", 2) + ".translations";
  // The invalid entries are counted in one warning for the language instead of being reported one
  // by one.
  EXPECT_EQ(fixture::messages_at(r->warnings, path),
            (std::vector<std::string>{"2 invalid translation(s) are ignored"}));
}

TEST(Languages, DroppedLanguages) {
  struct Case {
    std::string rows;
    std::string warning;  // at the row path of lg 2
  };
  // This valid row comes first in the duplicate case and claims the code, so the "de-ch" of lg 2
  // is refused despite its different case.
  const std::string ok = language_row(1, "de-CH", "Deutsch", "{}");
  // The duplicate has translations that are not JSON, yet only the duplicate is reported. Its
  // translations must therefore not be parsed, because malformed JSON fails the whole load in the
  // next test.
  const Case cases[] = {
      {ok + language_row(2, "de-ch", "Other", "not json"), "Duplicate language; it is not available"},
      {language_row(2, "DE", "Deutsch", "{}"), "Invalid language; it is not available"},
      {language_row(2, "de", " Deutsch", "{}"), "Invalid language; it is not available"},
      {language_row(2, "de", std::string(65, 'n'), "{}"), "Invalid language; it is not available"},
      {language_row(2, "de", "D", "{}", 0) + "UPDATE languages SET sort_order = 2147483648;",
       "Invalid language; it is not available"},
      {language_row(2, "de", "D", "[]"), "Translations must be a JSON object; they are ignored"},
  };
  for (const Case& c : cases) {
    auto r = load_rows(c.rows);
    ASSERT_TRUE(r) << c.rows << ": " << r.error().text();
    const std::string path = "multilanguage.languages." + test_id("lg", 2);
    EXPECT_EQ(fixture::messages_at(r->warnings, path), std::vector<std::string>{c.warning}) << c.rows;
    // The language must be gone in every case, also in the last one, whose warning speaks only of
    // the translations.
    for (const Language& l : r->languages) EXPECT_NE(l.id, test_id("lg", 2)) << c.rows;
  }
  // Names are counted in UTF-16 units: 64 passes.
  auto edge = load_rows(language_row(2, "de", std::string(64, 'n'), "{}"));
  ASSERT_TRUE(edge);
  // The count of 1 also shows that the load brings no language of its own.
  EXPECT_EQ(edge->languages.size(), 1u);
  EXPECT_TRUE(edge->warnings.empty());
}

TEST(Languages, TranslationsThatAreNotJsonFailTheLoad) {
  // A lone brace cannot be parsed and fails the load, whereas the "[]" above is valid JSON of the
  // wrong type and leads only to a warning.
  auto r = load_rows(language_row(2, "de", "Deutsch", "{"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().problems(),
            (std::vector<Problem>{{"multilanguage.languages." + test_id("lg", 2) + ".translations", "Invalid JSON"}}));
}

TEST(Languages, RowLimit) {
  // The code is the letter l and two letters computed from the row number: row 1 gives "lab" and
  // row 33 gives "lbh". The codes stay distinct, so no duplicate is reported.
  auto rows = [](int count) {
    return fixture::numbered_rows("languages", "id, code, name, sort_order",
                                  "printf('lg_%026d', i), 'l' || char(97 + i / 26, 97 + i % 26), 'L' || i, i", count);
  };
  auto at_limit = load_rows(rows(32));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->languages.size(), 32u);
  EXPECT_TRUE(at_limit->warnings.empty());
  auto over = load_rows(rows(33));
  ASSERT_TRUE(over);
  // The row beyond the limit is dropped and the first 32 are kept.
  EXPECT_EQ(over->languages.size(), 32u);
  EXPECT_EQ(over->warnings, (std::vector<Problem>{{"multilanguage", "More than 32 languages; the rest are ignored"}}));
}

}  // namespace
}  // namespace kd::project
