// The annotation type reader through whole loads: the built-in type, the row rules and duplicates.
#include "reader_cases.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

using fixture::load_rows;
using fixture::sql_text;
using fixture::test_id;

// The numbers start at 2 to stay clear of the built-in type, whose id comes from
// builtin_annotation_type_id. Where both rows are loaded, at2 gets the lower sort order.
const std::string at2 = test_id("at", 2);
const std::string at3 = test_id("at", 3);
// The reader gives this one text whichever column is wrong, so a case below shows which rule it
// tests only if it breaks a single rule.
const std::string invalid = "Invalid annotation type; annotations of this type cannot be written";

// The name goes through sql_text and may hold quotes, while the id is put between quotes as it is.
// The color mixes upper and lower case, so each load that keeps such a row also shows that both
// are accepted. The closing semicolon lets callers append further rows and UPDATE statements.
std::string type_row(const std::string& id, std::string_view name, int sort = 0) {
  return fmt::format(
      "INSERT INTO annotation_types (id, name, color, marker, sort_order) VALUES ('{}', {}, '#aB12eF', 'flag', {});",
      id, sql_text(name), sort);
}

TEST(AnnotationTypes, BuiltInType) {
  // No row is added here, so the one type found is supplied by the reader itself.
  auto empty = load_rows("");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->annotationTypes.size(), 1u);
  EXPECT_EQ(empty->annotationTypes[0].id, std::string(builtin_annotation_type_id));
  EXPECT_EQ(empty->annotationTypes[0].name, "Note");
  EXPECT_FALSE(empty->annotationTypes[0].permissionId);
  EXPECT_FALSE(empty->annotationTypes[0].requireReason);

  // A valid row with the built-in id takes the place of the supplied type, so the count stays 1.
  auto renamed = load_rows(type_row(std::string(builtin_annotation_type_id), "Remark"));
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->annotationTypes.size(), 1u);
  EXPECT_EQ(renamed->annotationTypes[0].name, "Remark");

  // A broken row with the built-in id: the built-in type goes first.
  auto broken = load_rows(type_row(at2, "Alarm") + type_row(std::string(builtin_annotation_type_id), "Remark", 1) +
                          "UPDATE annotation_types SET color = '#12345' WHERE sort_order = 1;");
  ASSERT_TRUE(broken);
  // The color has five digits, so the second row is dropped and the default "Note" returns in its
  // place. It stands ahead of at2, although its row had the higher sort order.
  ASSERT_EQ(broken->annotationTypes.size(), 2u);
  EXPECT_EQ(broken->annotationTypes[0].name, "Note");
  EXPECT_EQ(broken->annotationTypes[1].id, at2);
  EXPECT_EQ(broken->warnings,
            (std::vector<Problem>{{"trends.annotationTypes." + std::string(builtin_annotation_type_id), invalid}}));
}

TEST(AnnotationTypes, RowRules) {
  struct Case {
    std::string change;  // applied to the row at2 named "Shift change"
    // True expects the built-in type, the row and no warning; false expects the built-in type
    // alone and one warning.
    bool valid;
  };
  // Limits are tested from both sides: a name of 64 characters passes and one of 65 does not, an
  // icon of seven parts passes and one of eight does not. The name of 64 two-byte letters takes
  // 128 bytes and still passes, so bytes are not what is counted. A sort order of 2147483648 is
  // one more than a signed 32-bit integer holds. The well-formed permission id passes without a
  // permission row being added, so this reader checks only its form.
  const Case cases[] = {
      {"", true},
      {"name = ' Shift'", false},
      {"name = 'Shift '", false},
      {"name = 'a/b'", false},
      {"name = '-x'", false},
      {"name = ''", false},
      {"name = 'Größe 2.x_y-z'", true},
      {"name = '٣ أيام'", true},
      {"name = printf('%.*c', 64, 'n')", true},
      {"name = printf('%.*c', 65, 'n')", false},
      // 64 characters of two bytes each.
      {"name = replace(printf('%.*c', 64, 'n'), 'n', 'ä')", true},
      {"color = '#ABCDEF0'", false},
      {"color = 'ABCDEF0'", false},
      {"marker = 'Flag'", false},
      {"marker = 'circle'", true},
      {"icon = 'mdi-alert-circle'", true},
      {"icon = 'mdi--alert'", false},
      {"icon = 'mdi-Alert'", false},
      {"icon = 'a-b-c-d-e-f-g'", true},
      {"icon = 'a-b-c-d-e-f-g-h'", false},
      {"icon = X'00'", false},
      {"permission_id = 'perm_1'", false},
      {"permission_id = '" + test_id("perm", 1) + "', require_reason = 1", true},
      {"require_reason = 2", false},
      {"sort_order = 2147483648", false},
  };
  for (const Case& c : cases) {
    // The UPDATE needs no WHERE because the built-in type is not a row of the table, which leaves
    // at2 as the only row it can change.
    auto r = load_rows(type_row(at2, "Shift change") +
                       (c.change.empty() ? "" : "UPDATE annotation_types SET " + c.change + ";"));
    // A broken annotation type costs only its own row; the load must still succeed.
    ASSERT_TRUE(r) << c.change;
    if (c.valid) {
      ASSERT_EQ(r->annotationTypes.size(), 2u) << c.change;
      EXPECT_TRUE(r->warnings.empty()) << c.change;
    } else {
      EXPECT_EQ(r->annotationTypes.size(), 1u) << c.change;
      EXPECT_EQ(r->warnings, (std::vector<Problem>{{"trends.annotationTypes." + at2, invalid}})) << c.change;
    }
  }
  // The table above only shows that these two columns are accepted; this load checks that their
  // values arrive in the result.
  auto with_permission = load_rows(type_row(at2, "Shift") + "UPDATE annotation_types SET permission_id = '" +
                                   test_id("perm", 1) + "', require_reason = 1;");
  ASSERT_TRUE(with_permission);
  // Index 0 belongs to the built-in type, so the row is at index 1.
  EXPECT_EQ(with_permission->annotationTypes[1].permissionId, test_id("perm", 1));
  EXPECT_TRUE(with_permission->annotationTypes[1].requireReason);
}

TEST(AnnotationTypes, DuplicateNames) {
  // The names in a pair differ only in case. The Greek and Cyrillic pairs would get through a
  // comparison that folds ASCII letters alone.
  const std::pair<std::string, std::string> pairs[] = {{"Alarm", "ALARM"}, {"Σύνοψη", "ΣΎΝΟΨΗ"}, {"Отчёт", "ОТЧЁТ"}};
  for (const auto& [first, second] : pairs) {
    // The sort orders 0 and 1 decide which row counts as the first and keeps the name.
    auto r = load_rows(type_row(at2, first, 0) + type_row(at3, second, 1));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->annotationTypes.size(), 2u) << first;
    EXPECT_EQ(r->annotationTypes[1].name, first);
    EXPECT_EQ(r->warnings,
              (std::vector<Problem>{{"trends.annotationTypes." + at3, "Duplicate annotation type; it is ignored"}}));
  }
}

TEST(AnnotationTypes, RowLimit) {
  // Numbering starts at 2, away from the built-in id. Each name contains its number, as in T2 and
  // T3, so no duplicate warning can mix with the limit warning.
  auto rows = [](int count) {
    return fixture::numbered_rows("annotation_types", "id, name, color, marker, sort_order",
                                  "printf('at_%026d', i), 'T' || i, '#000000', 'line', i", count, 2);
  };
  auto at_limit = load_rows(rows(1000));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->annotationTypes.size(), 1001u);  // the built-in type is added to the 1000 rows
  EXPECT_TRUE(at_limit->warnings.empty());
  // One row too many gives a single warning at the path of the whole list, not at a row, and does
  // not fail the load.
  auto over = load_rows(rows(1001));
  ASSERT_TRUE(over);
  EXPECT_EQ(
      over->warnings,
      (std::vector<Problem>{{"trends.annotationTypes", "More than 1000 annotation types; the rest are ignored"}}));
}

}  // namespace
}  // namespace kd::project
