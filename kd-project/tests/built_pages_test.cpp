// The built pages check against a real project folder: each answer in the order of the checks.
#include "kd/project/built_pages.hpp"

#include "project_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kd::project {
namespace {

namespace fs = std::filesystem;
using fixture::Bytes;

// Two well-formed ids of 26 characters that differ only in the last one, so a case that mixes them
// up fails for the mismatch and not for the form.
const std::string ulid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string ulid2 = "01ARZ3NDEKTSV4RRFFQ69G5FAW";

// Makes one entry of the screens list. The id goes into both "id" and "file", so the two agree
// unless a test writes its own entry. "extra" lands before the closing brace and must therefore
// begin with a comma. Doubled braces are fmt's way to write a literal one.
std::string screen(const std::string& id, const std::string& hash = "abcdef", std::string_view extra = "") {
  return fmt::format(R"({{"id": "scr_{0}", "file": "screens/scr_{0}.{1}.js"{2}}})", id, hash, extra);
}

// GoogleTest builds a new object, and so a new project folder, for each test; tests can change the
// folder and "loaded" freely. The members are initialised in the order they are declared and each
// needs the one before: the folder lies in tmp, open() reads the folder, and sha is taken from the
// loaded project. They must not be reordered.
class BuiltPagesCheck : public ::testing::Test {
 protected:
  fixture::TempDir tmp;
  fs::path folder = fixture::make_project_folder(tmp.path(), "Plant", fixture::seal_container(fixture::project_image()));
  LoadedProject loaded = open();
  std::string sha = loaded.kdpSha256;

  LoadedProject open() {
    auto r = open_project_folder(folder);
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  // The tags and app defaults are acceptable content, so a test passes just the part it is about.
  // The build text has no default because it must carry the hash of this test's project file, or
  // differ from it on purpose.
  void pages(std::string_view build, std::string_view tags = fixture::tags_json(),
             std::string_view app = fixture::app_json()) {
    fixture::write_built_pages(folder, build, tags, app);
  }

  // "invalid: <text>", "out of date: <text>", "not built" or "ok".
  std::string outcome() {
    // Runs the check anew on each call, against the folder as it is now and the project as loaded
    // at the start. Tests can therefore change one file after another and ask again.
    auto r = check_built_pages(loaded);
    if (r) return "ok";
    switch (r.error().kind()) {
      case PagesCheckErrorKind::not_built: return "not built";
      case PagesCheckErrorKind::out_of_date: return "out of date: " + r.error().text();
      // Leaves the switch for the return below it, which gives the function a return on every
      // path.
      case PagesCheckErrorKind::invalid: break;
    }
    return "invalid: " + r.error().text();
  }
};

// Looks at the fields of a successful answer; the tests built on outcome() see only that a check
// passed or why it did not.
TEST_F(BuiltPagesCheck, ValidPagesAreDescribed) {
  pages(fixture::build_json(sha, fixture::test_project_uuid, R"("builderVersion": "2.0.6", "builtAt": "now")"),
        fixture::tags_json(R"([{"id": 0, "name": "Level", "dataType": "REAL", "writable": true, "system": false,
                                "internal": false, "enabled": true}])"),
        fixture::app_json("[" + screen(ulid, "abcdef", R"(, "name": "Main", "start": true, "permissionId": null)") + "]",
                          R"("reports": [{"id": "rp_)" + ulid + R"(", "file": "reports/rp_)" + ulid +
                              R"(.0123456789.json"}])"));
  auto r = check_built_pages(loaded);
  ASSERT_TRUE(r) << r.error().user_message();
  // Compared in canonical form because the temporary directory itself may be reached through a
  // symbolic link.
  EXPECT_EQ(r->wwwFolder, fs::canonical(folder / "pages" / "www"));
  EXPECT_EQ(r->builderVersion, "2.0.6");
  EXPECT_EQ(r->builtAt, "now");
  ASSERT_EQ(r->tags.size(), 1u);
  EXPECT_EQ(r->tags[0].name, "Level");
  EXPECT_TRUE(r->tags[0].writable && r->tags[0].enabled);
  ASSERT_EQ(r->screens.size(), 1u);
  EXPECT_EQ(r->screens[0].name, "Main");
  EXPECT_TRUE(r->screens[0].start);
  // A permissionId of null in the JSON means no permission, and is not taken for a reference to an
  // unknown one.
  EXPECT_FALSE(r->screens[0].permissionId);
  ASSERT_EQ(r->reports.size(), 1u);
  EXPECT_TRUE(r->pageFeatures.empty());
  EXPECT_EQ(r->contentSecurityPolicy, build_page_csp({}));
  EXPECT_TRUE(r->app.is_object());
}

// Only a missing pages entry counts as not built. Once something of that name exists, anything but
// a real folder is invalid.
TEST_F(BuiltPagesCheck, PagesFolder) {
  EXPECT_EQ(outcome(), "not built");
  fixture::write_file(folder / "pages", "x");
  EXPECT_EQ(outcome(), "invalid: pages is not a folder");
  fs::remove(folder / "pages");
  fs::create_directories(tmp.path() / "elsewhere");
  // The link's target is an existing folder, so the refusal can only come from the link itself.
  fs::create_directory_symlink(tmp.path() / "elsewhere", folder / "pages");
  EXPECT_EQ(outcome(), "invalid: pages is not a folder");
}

// The steps build on each other: the folder made here in place of the file also creates pages,
// which stays when build.json is removed. From then on a missing build.json is invalid and no
// longer "not built".
TEST_F(BuiltPagesCheck, BuildJsonFile) {
  fs::create_directories(folder / "pages" / "build.json");
  EXPECT_EQ(outcome(), "invalid: build.json is not a regular file");
  fs::remove(folder / "pages" / "build.json");
  EXPECT_EQ(outcome(), "invalid: build.json is missing");
  ASSERT_EQ(mkfifo((folder / "pages" / "build.json").c_str(), 0600), 0);  // must not hang the check
  EXPECT_EQ(outcome(), "invalid: build.json is not a regular file");
  fs::remove(folder / "pages" / "build.json");
  // Blank text is not valid JSON either, so this answer also shows that the size is judged before
  // the content is parsed.
  fixture::write_file(folder / "pages" / "build.json", std::string(65537, ' '));
  EXPECT_EQ(outcome(), "invalid: build.json is too large");
  // Only build.json exists while these cases run, so its answers must come before tags.json and
  // www are looked at. Version 2 alone is called newer. 1.0 is refused although it equals 1,
  // because the version must be written as an integer, and 9223372036854775808 is one more than a
  // signed 64-bit integer can hold, so it is unsupported and not newer.
  const struct {
    std::string text, outcome;
  } cases[] = {
      {fixture::build_json(sha) + ",", "invalid: build.json is not valid JSON"},
      {R"({"a": 1, "a": 2})", "invalid: build.json is not valid JSON"},
      {"[1]", "invalid: build.json: unknown format"},
      {R"({"format": "other", "version": 1})", "invalid: build.json: unknown format"},
      {R"({"format": "kelvando-pages", "version": 2})",
       "invalid: build.json was written by a newer Kelvando Studio; update Kelvando Runtime"},
      {R"({"format": "kelvando-pages", "version": 1.0})", "invalid: build.json: unsupported version"},
      {R"({"format": "kelvando-pages", "version": 0})", "invalid: build.json: unsupported version"},
      {R"({"format": "kelvando-pages", "version": "1"})", "invalid: build.json: unsupported version"},
      {R"({"format": "kelvando-pages", "version": 9223372036854775808})", "invalid: build.json: unsupported version"},
      {R"({"format": "kelvando-pages"})", "invalid: build.json: unsupported version"},
  };
  for (const auto& c : cases) {
    fixture::write_file(folder / "pages" / "build.json", c.text);
    EXPECT_EQ(outcome(), c.outcome) << c.text;
  }
}

// Shows the order of the identity checks. The case that starts with "g" has both a malformed hash
// and a foreign project, and the hash is what gets reported. A missing project id is treated like
// a foreign one. The hash may be in upper case, and a well-formed hash of another file means out
// of date, not invalid.
TEST_F(BuiltPagesCheck, BuildIdentity) {
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string other_sha(64, 'a');
  const struct {
    std::string build, outcome;
  } cases[] = {
      {fixture::build_json(upper), "ok"},
      {fixture::build_json(sha.substr(1)), "invalid: build.json: kdpSha256 is not a SHA-256"},
      {fixture::build_json("g" + sha.substr(1), "KDP_other"), "invalid: build.json: kdpSha256 is not a SHA-256"},
      {fixture::build_json(sha, "KDP_other"), "out of date: built for another project"},
      {R"({"format": "kelvando-pages", "version": 1, "kdpSha256": ")" + sha + R"("})",
       "out of date: built for another project"},
      {fixture::build_json(other_sha), "out of date: the project file changed after the build"},
  };
  for (const auto& c : cases) {
    pages(c.build);
    EXPECT_EQ(outcome(), c.outcome) << c.build;
  }
}

TEST_F(BuiltPagesCheck, Tags) {
  // The default "extra" supplies the "enabled" member; passing an empty string leaves it out,
  // which makes the entry incomplete.
  auto tag = [](int id, std::string_view name = "T", std::string_view extra = R"(, "enabled": true)") {
    return fmt::format(R"({{"id": {}, "name": "{}", "dataType": "BOOL", "writable": false, "system": false,
                          "internal": false{}}})",
                       id, name, extra);
  };
  // An id must equal the entry's position in the list: ids 0 and 2 fail at entry 1, and a list
  // that starts with id 1 fails at entry 0. An id of 0.0 is refused because it is not written as
  // an integer. A name may have 80 characters, and one of 81 makes the entry invalid instead of
  // being shortened.
  const struct {
    std::string tags, outcome;
  } cases[] = {
      {R"({"format": "kelvando-pages", "version": 1})", "invalid: tags.json: tags is missing"},
      {fixture::tags_json("[" + tag(0) + "," + tag(1) + "]"), "ok"},
      {fixture::tags_json("[" + tag(0) + "," + tag(2) + "]"), "invalid: tags.json: entry 1 is invalid"},
      {fixture::tags_json("[" + tag(1) + "]"), "invalid: tags.json: entry 0 is invalid"},
      {fixture::tags_json("[" + std::string(R"({"id": 0.0, "name": "T", "dataType": "BOOL", "writable": false,
                          "system": false, "internal": false, "enabled": true})") + "]"),
       "invalid: tags.json: entry 0 is invalid"},
      {fixture::tags_json("[" + tag(0, "T", "") + "]"), "invalid: tags.json: entry 0 is invalid"},
      {fixture::tags_json("[" + tag(0, std::string(81, 'n')) + "]"), "invalid: tags.json: entry 0 is invalid"},
      {fixture::tags_json("[" + tag(0, std::string(80, 'n')) + "]"), "ok"},
      {fixture::tags_json("[5]"), "invalid: tags.json: entry 0 is invalid"},
  };
  for (const auto& c : cases) {
    pages(fixture::build_json(sha), c.tags);
    EXPECT_EQ(outcome(), c.outcome) << c.tags;
  }
}

TEST_F(BuiltPagesCheck, TagLimit) {
  // The count is checked before the entries: 50,269 entries get as far as the first entry, one more does not.
  auto tags_of = [](int n) {
    // Builds n entries, the first one here and n - 1 in the loop. A bare 0 is never a valid entry,
    // so the message tells whether the count or the entries stopped the check, and the list stays
    // small for its length.
    std::string list = "[0";
    for (int i = 1; i < n; ++i) list += ",0";
    return fixture::tags_json(list + "]");
  };
  pages(fixture::build_json(sha), tags_of(50269));
  EXPECT_EQ(outcome(), "invalid: tags.json: entry 0 is invalid");
  pages(fixture::build_json(sha), tags_of(50270));
  EXPECT_EQ(outcome(), "invalid: tags.json: too many tags");
}

TEST_F(BuiltPagesCheck, WwwFolder) {
  pages(fixture::build_json(sha));
  fs::remove_all(folder / "pages" / "www");
  EXPECT_EQ(outcome(), "invalid: pages/www is missing");
  // The linked folder holds a usable app.json, so only the link can be the reason for the refusal.
  // It gets the same answer as a folder that is absent.
  fixture::write_file(tmp.path() / "other" / "app.json", fixture::app_json());
  fs::create_directory_symlink(tmp.path() / "other", folder / "pages" / "www");
  EXPECT_EQ(outcome(), "invalid: pages/www is missing");
}

// The part of the file name after the id takes 6 to 64 lower-case hex digits: 5, 65 and upper-case
// ones fail. The file must carry its own entry's id. The entry with the short id has no file at
// all, which shows that the id is judged first. Two entries with one id are a repeat even when
// their files differ. An unknown permission makes the pages out of date, not invalid, and a
// permissionId that is no string is answered the same way.
TEST_F(BuiltPagesCheck, Screens) {
  const struct {
    std::string screens, outcome;
  } cases[] = {
      {"[" + screen(ulid) + "," + screen(ulid2, std::string(64, 'f')) + "]", "ok"},
      {"[" + screen(ulid, "abcde") + "]", "invalid: app.json: screen 0 has an invalid file name"},
      {"[" + screen(ulid, std::string(65, 'a')) + "]", "invalid: app.json: screen 0 has an invalid file name"},
      {"[" + screen(ulid, "ABCDEF") + "]", "invalid: app.json: screen 0 has an invalid file name"},
      {R"([{"id": "scr_)" + ulid + R"(", "file": "screens/scr_)" + ulid2 + R"(.abcdef.js"}])",
       "invalid: app.json: screen 0 has an invalid file name"},
      {R"([{"id": "scr_)" + ulid.substr(1) + R"("}])", "invalid: app.json: screen 0 has an invalid id"},
      {"[" + screen(ulid) + "," + screen(ulid, "123456") + "]", "invalid: app.json: screen 1 is listed twice"},
      {"[" + screen(ulid, "abcdef", R"(, "permissionId": "perm_)" + ulid + "\"") + "]",
       "out of date: screen 0 refers to an unknown permission"},
      {"[" + screen(ulid, "abcdef", R"(, "permissionId": 5)") + "]",
       "out of date: screen 0 refers to an unknown permission"},
  };
  for (const auto& c : cases) {
    pages(fixture::build_json(sha), fixture::tags_json(), fixture::app_json(c.screens));
    EXPECT_EQ(outcome(), c.outcome) << c.screens;
  }
  pages(fixture::build_json(sha), fixture::tags_json(), R"({"format": "kelvando-pages", "version": 1})");
  EXPECT_EQ(outcome(), "invalid: app.json: screens is missing");
}

TEST_F(BuiltPagesCheck, ScreenPermissionsOfTheProject) {
  // Added to the loaded project in memory only. The file on disk and its hash stay as they were,
  // so the build still matches, and the check must be looking the permission up in "loaded".
  loaded.project.auth.permissions.push_back(Permission{"perm_" + ulid, "Operate", ""});
  pages(fixture::build_json(sha), fixture::tags_json(),
        fixture::app_json("[" + screen(ulid, "abcdef", R"(, "permissionId": "perm_)" + ulid + "\"") + "]"));
  auto r = check_built_pages(loaded);
  ASSERT_TRUE(r) << r.error().user_message();
  EXPECT_EQ(r->screens[0].permissionId, "perm_" + ulid);
}

// The two bytes form one character, so the name has 200 characters in 400 bytes. The first 128
// characters are 256 bytes, which shows that the cut counts characters and does not split one.
// Unlike a tag name, a long screen name is shortened, not refused.
TEST_F(BuiltPagesCheck, ScreenNamesKeep128Characters) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xC3\xA4";
  pages(fixture::build_json(sha), fixture::tags_json(),
        fixture::app_json("[" + screen(ulid, "abcdef", R"(, "name": ")" + name + "\"") + "]"));
  auto r = check_built_pages(loaded);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->screens[0].name, name.substr(0, 256));
}

TEST_F(BuiltPagesCheck, Reports) {
  auto report = [](const std::string& id, const std::string& hash = "0123456789") {
    return fmt::format(R"({{"id": "rp_{0}", "file": "reports/rp_{0}.{1}.json"}})", id, hash);
  };
  // Here the part after the id needs 10 digits: "0123456789" passes and "012345678" does not. A
  // reports member of null is refused, not treated as absent. The screens list is empty in these
  // cases, which is allowed.
  const struct {
    std::string members, outcome;
  } cases[] = {
      {R"("reports": null)", "invalid: app.json: reports is not a list"},
      {R"("reports": [)" + report(ulid) + "]", "ok"},
      {R"("reports": [)" + report(ulid, "012345678") + "]", "invalid: app.json: report 0 has an invalid file name"},
      {R"("reports": [{"id": "scr_)" + ulid + R"("}])", "invalid: app.json: report 0 has an invalid id"},
      {R"("reports": [)" + report(ulid) + "," + report(ulid) + "]", "invalid: app.json: report 1 is listed twice"},
  };
  for (const auto& c : cases) {
    pages(fixture::build_json(sha), fixture::tags_json(), fixture::app_json("[]", c.members));
    EXPECT_EQ(outcome(), c.outcome) << c.members;
  }
}

// An entry the check does not know, here "x", is counted and otherwise ignored. The pages stay
// valid and the policy is built from the known feature alone.
TEST_F(BuiltPagesCheck, PolicyFollowsPageCsp) {
  pages(fixture::build_json(sha, fixture::test_project_uuid, R"("pageCsp": ["googleMapsStatic", "x"])"));
  auto r = check_built_pages(loaded);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pageFeatures, (PageFeatures{PageFeature::googleMapsStatic}));
  EXPECT_EQ(r->ignoredCspEntries, 1u);
  EXPECT_EQ(r->contentSecurityPolicy, build_page_csp({PageFeature::googleMapsStatic}));
}

// Needs no project folder: the errors are made directly, which fixes the exact wording shown to a
// user for each kind.
TEST(PagesCheckErrorText, UserMessages) {
  EXPECT_EQ(PagesCheckError::not_built().user_message(), "Project is not built (Build the project in Kelvando Studio)");
  EXPECT_EQ(PagesCheckError::out_of_date("x").user_message(),
            "Project pages are out of date (x); build the project again in Kelvando Studio");
  EXPECT_EQ(PagesCheckError::invalid("y").user_message(),
            "Project pages are invalid (y); build the project again in Kelvando Studio");
}

}  // namespace
}  // namespace kd::project
