// The meta and settings readers through whole loads: the project id, each setting's rule and reaction.
#include "kd/project/loader.hpp"

#include "project_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kd::project {
namespace {

// The SQL literal of a text.
std::string sql_text(std::string_view text) {
  // Quotes inside the text are doubled, so a'b becomes 'a''b' and stays one SQL literal.
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Adds a single settings row to the fixture project and loads the result. Both parts go through
// sql_text and the json is not checked here, so a case can store a value that does not parse.
Result<ProjectModel, ProjectLoadError> load_with_setting(std::string_view key, std::string_view json) {
  return load_project_database(
      fixture::project_image(fmt::format("INSERT INTO settings VALUES ({}, {});", sql_text(key), sql_text(json))));
}

// The changes run as SQL on a new fixture image each time. They cover a missing row, hyphens in
// place of underscores, no KDP_ prefix, a last group of 11 digits instead of 12, and a bad id next
// to another bad row.
TEST(Meta, ProjectIdIsRequired) {
  const std::string ok_lower = "KDP_0f8fad5b_d9cb_469f_a165_70867728950e";
  const std::string cases[] = {
      "DELETE FROM meta;",
      "UPDATE meta SET value = 'KDP_0f8fad5b-d9cb-469f-a165-70867728950e';",
      "UPDATE meta SET value = '0f8fad5b_d9cb_469f_a165_70867728950e';",
      "UPDATE meta SET value = 'KDP_0f8fad5b_d9cb_469f_a165_70867728950';",
      // An earlier error is dropped: the id problem is the only one.
      "UPDATE meta SET value = 'x'; INSERT INTO meta VALUES ('other', X'00');",
  };
  for (const std::string& change : cases) {
    auto r = load_project_database(fixture::project_image(change));
    ASSERT_FALSE(r) << change;
    // The whole list is compared, so an additional problem fails the test just as a missing one
    // does.
    EXPECT_EQ(r.error().problems(),
              (std::vector<Problem>{{"meta.project_uuid", "Project id (meta.project_uuid) is missing or invalid"}}))
        << change;
  }
  // Upper-case hex digits are accepted, and the id is kept as stored rather than folded to lower
  // case.
  auto upper = load_project_database(fixture::project_image("UPDATE meta SET value = upper(value);"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->meta.project_uuid, "KDP_0F8FAD5B_D9CB_469F_A165_70867728950E");
}

TEST(Meta, RowsAndLengths) {
  // SQLite's printf with '%.*c' repeats a character, so created_at is stored with 70 letters and
  // must come back cut to 64. The 4096-character value is the longest one that still loads.
  auto r = load_project_database(fixture::project_image(
      "INSERT INTO meta VALUES ('created_at', printf('%.*c', 70, 'a')), ('created_with', 'Studio 2.0'),"
      " ('long', printf('%.*c', 4096, 'x'));"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->meta.created_at, std::string(64, 'a'));
  EXPECT_EQ(r->meta.created_with, "Studio 2.0");

  // Three ways to break a row: a value one character over 4096, a blob as the key and a blob as
  // the value. A key that is not text cannot be put in the path, so #invalid stands in for it.
  auto bad = load_project_database(fixture::project_image(
      "INSERT INTO meta VALUES ('big', printf('%.*c', 4097, 'x')), (X'41', 'v'), ('n', X'00');"));
  ASSERT_FALSE(bad);
  // In key order: texts, then the blob.
  EXPECT_EQ(bad.error().problems(), (std::vector<Problem>{{"meta.big", "Invalid meta row"},
                                                          {"meta.n", "Invalid meta row"},
                                                          {"meta.#invalid", "Invalid meta row"}}));
}

TEST(Meta, TooManyRows) {
  // The recursive query counts from 1 to 100, which gives the keys k1 to k100 in addition to the
  // rows of the fixture.
  auto r = load_project_database(fixture::project_image(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO meta SELECT 'k' || i, 'v' FROM n;"));
  ASSERT_FALSE(r);
  // The id is read only when it is among the first 100 keys in order; here 'project_uuid' sorts after them.
  EXPECT_EQ(r.error().problems().size(), 1u);
}

// One stored setting and the reaction expected from a whole load.
struct SettingCase {
  std::string key;
  // The raw column text, which need not be valid JSON.
  std::string json;
  // What the load gives: no problem, a warning or an error at settings.<key> with this text.
  enum { ok, warning, error } outcome;
  // Left empty for ok cases, where no problem text is compared.
  std::string message = "";
};

// A warning leaves the project loaded and is listed in its warnings; an error makes the whole load
// fail. Which of the two a bad value causes depends on the key: a bad httpPort only warns, while a
// bad passwordMinLength fails the load.
TEST(Settings, RulesAndReactions) {
  // A well-formed hash has six parts split by $, the last two being 22 and 43 characters long. The
  // rejected hash in the table has a different first number and one-character parts at the end.
  const std::string hash = "scrypt$16384$8$1$" + std::string(22, 'a') + "$" + std::string(43, 'B');
  const std::string use_default = "Invalid value; the default is used";
  // Many cases sit on both sides of a limit: passwordMinLength loads with 4 and 128 but fails with
  // 3 and 129. A number may be written 8080.0 but not 80.5. An unknown key gives no problem even
  // when its value is not JSON.
  const SettingCase cases[] = {
      {"httpPort", "8080", SettingCase::ok},
      {"httpPort", "8080.0", SettingCase::ok},
      {"httpPort", "\"8080\"", SettingCase::warning, use_default},
      {"httpPort", "0", SettingCase::warning, use_default},
      {"httpPort", "65536", SettingCase::warning, use_default},
      {"httpPort", "80.5", SettingCase::warning, use_default},
      {"httpPort", "{\"a\": 1, \"a\": 2}", SettingCase::warning, use_default},
      {"httpPort", "not json", SettingCase::warning, use_default},
      {"passwordMinLength", "3", SettingCase::error, "Invalid value"},
      {"passwordMinLength", "129", SettingCase::error, "Invalid value"},
      {"passwordMinLength", "4", SettingCase::ok},
      {"passwordMinLength", "128", SettingCase::ok},
      {"passwordExpiryDays", "3651", SettingCase::error, "Invalid value"},
      {"loginLockoutMinutes", "0", SettingCase::error, "Invalid value"},
      {"passwordRequireDigit", "1", SettingCase::error, "Invalid value"},
      {"requireSignInToWrite", "\"yes\"", SettingCase::warning, "Invalid value; signing in is required to write tags"},
      {"runtimeAdminPasswordHash", "null", SettingCase::ok},
      {"runtimeAdminPasswordHash", "\"" + hash + "\"", SettingCase::ok},
      {"runtimeAdminPasswordHash", "\"scrypt$1$8$1$x$y\"", SettingCase::error, "Invalid value"},
      {"runtimeAdminUserName", "\"-admin\"", SettingCase::error, "Invalid value"},
      {"runtimeAdminUserName", std::string("\"") + std::string(65, 'a') + "\"", SettingCase::error, "Invalid value"},
      {"runtimeAdminUserName", "\"ops.admin_2@site\"", SettingCase::ok},
      {"runtimeDatabaseHost", "\"db\\u0001\"", SettingCase::warning, use_default},
      {"keyFile", "\"\"", SettingCase::ok},
      {"keyFile", "\"certs/key.pem\"", SettingCase::warning, use_default},
      {"certificateFile", "\"/etc/kelvando/cert.pem\"", SettingCase::ok},
      {"autoOpenBrowser", "2", SettingCase::ok},
      {"autoOpenBrowser", "-1", SettingCase::warning, use_default},
      {"someFutureSetting", "[1, 2]", SettingCase::ok},
      {"someFutureSetting", "not json", SettingCase::ok},
  };
  for (const SettingCase& c : cases) {
    auto r = load_with_setting(c.key, c.json);
    const std::string label = c.key + " = " + c.json;
    // Built for every case but compared only for warnings and errors.
    const std::vector<Problem> expected = {{"settings." + c.key, c.message}};
    switch (c.outcome) {
      case SettingCase::ok:
        // The streamed text is evaluated only when the assertion fails, so r.error() is not called
        // on a project that loaded.
        ASSERT_TRUE(r) << label << ": " << r.error().text();
        EXPECT_TRUE(r->warnings.empty()) << label;
        break;
      case SettingCase::warning:
        ASSERT_TRUE(r) << label << ": " << r.error().text();
        EXPECT_EQ(r->warnings, expected) << label;
        break;
      case SettingCase::error:
        // This must come before the next check, which reads r.error() and so needs a failed load.
        ASSERT_FALSE(r) << label;
        EXPECT_EQ(r.error().problems(), expected) << label;
        break;
    }
  }
}

TEST(Settings, ValuesReachTheModel) {
  auto r = load_project_database(fixture::project_image(
      "INSERT INTO settings VALUES ('httpPort', '8080.0'), ('httpsPort', '\"x\"'), ('requireSignInToWrite', '3'),"
      " ('runtimeAdminPasswordHash', 'null'), ('autoOpenBrowser', '0'), ('keyFile', '\"/k.pem\"');"));
  // The load succeeds although httpsPort and requireSignInToWrite hold bad values, because both
  // only cause warnings.
  ASSERT_TRUE(r) << r.error().text();
  const ProjectSettings& s = r->settings;
  EXPECT_EQ(s.httpPort, 8080);
  // The text "x" is no port, so the default 443 takes its place.
  EXPECT_EQ(s.httpsPort, 443);
  // The number 3 is not a boolean, and the fallback is the strict side: signing in stays required.
  EXPECT_TRUE(s.requireSignInToWrite);
  EXPECT_FALSE(s.runtimeAdminPasswordHash.has_value());
  EXPECT_EQ(s.autoOpenBrowser, 0);
  EXPECT_EQ(s.keyFile, "/k.pem");
  // The host and port of the runtime database have no row here, so these are the defaults.
  EXPECT_EQ(s.runtimeDatabaseHost, "localhost");
  EXPECT_EQ(s.runtimeDatabasePort, 5433);
}

TEST(Settings, AllowedHostNames) {
  // Spaces, commas and semicolons all separate names. Plant.Example.com. loses its final dot and
  // its capitals, *.example.org is kept, and bad_name and *.com are the two ignored names.
  auto r = load_with_setting("allowedHostNames", "\"Plant.Example.com. bad_name, *.example.org;*.com\"");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->settings.allowedHostNames, (std::vector<std::string>{"plant.example.com", "*.example.org"}));
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{"settings.allowedHostNames", "2 invalid host name(s) are ignored"}}));

  std::string many;
  // Gives h0 to h100, one name over the limit of 100. The space after the last name does not count
  // as another entry.
  for (int i = 0; i < 101; ++i) many += fmt::format("h{}.example.com ", i);
  auto t = load_with_setting("allowedHostNames", "\"" + many + "\"");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->settings.allowedHostNames.size(), 100u);
  EXPECT_EQ(t->warnings, (std::vector<Problem>{{"settings.allowedHostNames", "Only the first 100 host names are used"}}));

  // A text of 2049 characters is refused as a whole: the warning is the one for a bad value, not a
  // count of ignored names, and the list stays empty.
  auto long_text = load_with_setting("allowedHostNames", std::string("\"") + std::string(2049, 'a') + "\"");
  ASSERT_TRUE(long_text);
  EXPECT_TRUE(long_text->settings.allowedHostNames.empty());
  EXPECT_EQ(long_text->warnings,
            (std::vector<Problem>{{"settings.allowedHostNames", "Invalid value; the default is used"}}));
}

TEST(Settings, KeysAndValuesThatAreNotText) {
  auto r = load_project_database(fixture::project_image(
      "INSERT INTO settings VALUES (NULL, '1'), ('httpPort', X'3830');"));
  ASSERT_FALSE(r);
  // A key that is NULL fails the load under the path #null. The blob stored for httpPort adds no
  // error of its own to the list.
  EXPECT_EQ(r.error().problems(), (std::vector<Problem>{{"settings.#null", "Invalid setting key"}}));
}

}  // namespace
}  // namespace kd::project
