// The File Uploader reader through whole loads: ids, settings, order and the row limit.
#include "row_cases.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

using fixture::load_rows;
using fixture::sql_text;

// `id`, `screen` and `props` are SQL expressions, so a case can pass a blob such as X'73' where
// text is expected. `type` is plain text and is quoted here.
std::string item(std::string_view id, std::string_view screen, std::string_view props,
                 std::string_view type = "DxFileUploader", int sort = 0) {
  return fmt::format(
      "INSERT INTO screen_items (id, screen_id, type, name, sort_order, props) VALUES ({}, {}, {}, 'u', {}, {});",
      id, screen, sql_text(type), sort, props);
}

// "1_upload" is inserted second and has the higher sort order, yet comes first, so the order is
// that of the ids alone. The button's unparsable props bring no warning, because items of other
// types are left out.
TEST(UploadItems, KeptInIdOrderWithTheirSettings) {
  auto r = load_rows(item("'b_2'", "'scr_1'", "'{\"maxMb\": 5}'", "DxFileUploader", 1) +
                     item("'1_upload'", "'scr_2'", "'{}'", "DxFileUploader", 9) +
                     item("'button'", "'scr_1'", "'not json'", "DxButton"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->warnings.empty());
  ASSERT_EQ(r->uploadItems.size(), 2u);
  EXPECT_EQ(r->uploadItems[0].id, "1_upload");
  EXPECT_EQ(r->uploadItems[0].screenId, "scr_2");
  EXPECT_EQ(r->uploadItems[1].id, "b_2");
  ASSERT_TRUE(r->uploadItems[1].props);
  EXPECT_NE(r->uploadItems[1].props->find("maxMb"), nullptr);
}

TEST(UploadItems, Ids) {
  struct Case {
    std::string id, screen;
    bool accepted;
    std::string key = "up";  // of the warning path
  };
  // An id may have 64 characters and a screen id 128. The warning path cuts an overlong id to 64
  // characters and shows "#invalid" for an id that is not text; a bad screen id is reported under
  // the item's own id. X'7570' and X'73' hold the bytes of "up" and "s", so only their blob type
  // is at fault.
  const Case cases[] = {
      {sql_text(std::string(64, 'i')), "'s'", true},
      {sql_text(std::string(65, 'i')), "'s'", false, std::string(64, 'i')},
      {"'up-load'", "'s'", false, "up-load"},
      {"'up.load'", "'s'", false, "up.load"},
      {"'up'", sql_text(std::string(128, 's')), true},
      {"'up'", sql_text(std::string(129, 's')), false},
      {"'up'", "''", false},
      {"'up'", "X'73'", false},
      {"X'7570'", "'s'", false, "#invalid"},
  };
  for (const Case& c : cases) {
    auto r = load_rows(item(c.id, c.screen, "'{}'"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->uploadItems.size(), c.accepted ? 1u : 0u) << c.id << " " << c.screen;
    std::vector<Problem> expected;
    if (!c.accepted) expected.push_back({"screens.items." + c.key, "File Uploader has an invalid id; it cannot upload"});
    EXPECT_EQ(r->warnings, expected) << c.id << " " << c.screen;
  }
}

// Unlike a bad id, unreadable settings do not drop the item: it stays in the list with empty
// `props` and one warning.
TEST(UploadItems, UnreadableSettingsKeepTheItem) {
  // The frame {"a": ""} takes 9 bytes, so the filler is 9 short of the wanted size. This text is
  // exactly at the limit, and the next one is a byte over it.
  const std::string object_65536 = "{\"a\": \"" + std::string(65'536 - 9, 'x') + "\"}";
  ASSERT_EQ(object_65536.size(), 65'536u);
  const std::string object_65537 = "{\"a\": \"" + std::string(65'537 - 9, 'x') + "\"}";
  struct Case {
    std::string props;
    bool readable;
  };
  const Case cases[] = {
      {"'[]'", false}, {"'{'", false}, {"X'7b7d'", false}, {sql_text(object_65536), true}, {sql_text(object_65537), false},
  };
  for (const Case& c : cases) {
    auto r = load_rows(item("'up'", "'s'", c.props));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->uploadItems.size(), 1u);
    EXPECT_EQ(r->uploadItems[0].props.has_value(), c.readable) << c.props.substr(0, 20);
    std::vector<Problem> expected;
    if (!c.readable) expected.push_back({"screens.items.up.props", "File Uploader settings cannot be read; it cannot upload"});
    EXPECT_EQ(r->warnings, expected) << c.props.substr(0, 20);
  }
}

TEST(UploadItems, RowLimit) {
  auto items = [](unsigned count) {
    // The padding to five digits makes the text order of the ids equal to their number order. With
    // plain numbers "u9999" would sort after "u10000", and the check of the last kept item would
    // not hold.
    return fixture::generated_rows("screen_items", count, "id, screen_id, type, name, sort_order",
                                   "printf('u%05d', i), 'scr', 'DxFileUploader', 'u', 0");
  };
  auto r = load_rows(items(10'000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uploadItems.size(), 10'000u);
  EXPECT_TRUE(r->warnings.empty());
  // One row over the limit drops only that row, u10001, with a single warning for the whole table.
  r = load_rows(items(10'001));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uploadItems.size(), 10'000u);
  EXPECT_EQ(r->uploadItems.back().id, "u10000");
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{"screens", "Too many File Uploaders; the rest cannot upload"}}));
}

}  // namespace
}  // namespace kd::project
