// The authorization reader through whole loads: rows, their rules, names, group permissions and Administrators.
#include "reader_cases.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

using fixture::load_errors;
using fixture::load_rows;
using fixture::test_id;

// Users of these ids rely on the load already containing the Administrators group, which has
// number 1. The group added by the tests is therefore number 2.
const std::string perm1 = test_id("perm", 1);
const std::string perm2 = test_id("perm", 2);
const std::string ugr2 = test_id("ugr", 2);
const std::string uf1 = test_id("uf", 1);
const std::string uf2 = test_id("uf", 2);

// The name is put between SQL quotes without escaping, so it must not contain an apostrophe.
std::string permission_row(const std::string& id, std::string_view name) {
  return fmt::format("INSERT INTO auth_permissions (id, name, sort_order) VALUES ('{}', '{}', 0);", id, name);
}
// Sort order 1 places the group after Administrators. It also lets the tests change this row alone
// with WHERE sort_order = 1. The permissions are passed as JSON text, which may be malformed on
// purpose.
std::string group_row(const std::string& id, std::string_view permissions) {
  return fmt::format("INSERT INTO auth_groups (id, name, permissions, sort_order) VALUES ('{}', 'Operators', '{}', 1);",
                     id, permissions);
}
// Only the columns needed for a valid field are set. The cases change the others with an UPDATE
// that follows the insert.
std::string field_row(const std::string& id, std::string_view name = "badge") {
  return fmt::format("INSERT INTO auth_user_fields (id, name, type, sort_order) VALUES ('{}', '{}', 'text', 0);", id,
                     name);
}
// A JSON array of `count` option texts.
std::string options_sql(int count) {
  // The recursive query counts from 1 to count and joins the texts, so a count of 2 gives
  // ["o1","o2"]. The outer parentheses make it a scalar subquery, which can stand on the right
  // side of SET.
  return fmt::format(
      "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "SELECT '[' || group_concat('\"o' || i || '\"', ',') || ']' FROM n)",
      count);
}

TEST(Auth, MainPath) {
  // The order of the statements matters. The first UPDATE has no WHERE and runs before perm2 is
  // inserted, so only perm1 gets the description of 257 characters. The group UPDATE selects by
  // sort order to leave Administrators alone.
  auto r = load_rows(
      permission_row(perm1, "Operate") + "UPDATE auth_permissions SET description = printf('%.*c', 257, 'd');" +
      permission_row(perm2, "View") + group_row(ugr2, "[\"" + perm2 + "\", \"" + perm1 + "\"]") +
      "UPDATE auth_groups SET auto_logoff = 1440, description = 'Shift' WHERE sort_order = 1;" + field_row(uf1) +
      "UPDATE auth_user_fields SET type = 'list', required = 1, max_length = 4096, min_value = 10, "
      "max_value = 1e15, options = '[\" a \", \"b\"]';");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->auth.permissions.size(), 2u);
  EXPECT_EQ(r->auth.permissions[0].description, "");  // too long: dropped without a problem
  // The two groups are Administrators, which the load already has, and the one added here.
  ASSERT_EQ(r->auth.groups.size(), 2u);
  EXPECT_EQ(r->auth.groups[0].id, std::string(administrators_group_id));
  const UserGroup& operators = r->auth.groups[1];
  // The permissions keep the order of the JSON array, in which perm2 comes first; they are not
  // sorted by id.
  EXPECT_EQ(operators.permissions, (std::vector<std::string>{perm2, perm1}));
  // 1440 is the highest value accepted; the Errors test has 1441 refused.
  EXPECT_EQ(operators.autoLogoff, 1440);
  EXPECT_EQ(operators.description, "Shift");
  ASSERT_EQ(r->auth.userFields.size(), 1u);
  // The length of 4096 is the upper limit, as 4097 is refused in the Errors test. The maximum of
  // 1e15 passes, while 1.5e15 is refused there as a minimum.
  const UserField& field = r->auth.userFields[0];
  EXPECT_EQ(field.type, UserFieldType::list);
  EXPECT_TRUE(field.required);
  // The statements above never set unique_value, so this checks the default.
  EXPECT_FALSE(field.unique);
  EXPECT_EQ(field.maxLength, 4096u);
  EXPECT_EQ(field.minValue, 10.0);
  EXPECT_EQ(field.maxValue, 1e15);
  // Spaces around an option are kept, although an option made only of spaces is refused in the
  // Errors test.
  EXPECT_EQ(field.options, (std::vector<std::string>{" a ", "b"}));
  EXPECT_TRUE(r->warnings.empty());
}

TEST(Auth, Errors) {
  // Problems are reported under the list name and the row id. A problem of one column adds the
  // column name, as in the permissions case below.
  const std::string g = "auth.groups." + ugr2;
  const std::string f = "auth.userFields." + uf1;
  const std::string field = field_row(uf1);
  // The comparison covers the whole list, so the number and the order of the errors count as well.
  // An empty list stands for a load without errors.
  struct Case {
    std::string sql;
    std::vector<Problem> errors;
  };
  // A broken row here fails the load instead of being dropped with a warning. One cause can lead
  // to two errors: the renamed Administrators row is refused and then counts as missing. A group
  // that names the same unknown permission twice gets one error for each mention. Of two
  // permissions or fields whose names differ only in case, just the second is reported. The
  // options are tested on both sides of their limit, with 200 accepted and 201 refused.
  const Case cases[] = {
      {"DELETE FROM auth_groups;", {{"auth.groups", "The Administrators group is missing"}}},
      {"UPDATE auth_groups SET name = 'Admin istrators';",
       {{"auth.groups.ugr_00000000000000000000000001", "Invalid user group"},
        {"auth.groups", "The Administrators group is missing"}}},
      {permission_row(perm1, "Operate") + permission_row(perm2, "operate"),
       {{"auth.permissions." + perm2, "Duplicate permission name"}}},
      {permission_row(perm1, "1st"), {{"auth.permissions." + perm1, "Invalid permission"}}},
      {permission_row(perm1, "Operate") + "UPDATE auth_permissions SET data = '[]';",
       {{"auth.permissions." + perm1 + ".data", "Record data must be a JSON object"}}},
      {group_row(ugr2, "[]"), {}},
      {group_row(ugr2, "{}"), {{g, "Invalid user group"}}},
      {group_row(ugr2, "[\"x\"]"), {{g, "Invalid user group"}}},
      {group_row(ugr2, "["), {{g + ".permissions", "Invalid JSON"}, {g, "Invalid user group"}}},
      {group_row(ugr2, "[\"" + perm1 + "\", \"" + perm1 + "\"]"),
       {{g, "Group refers to a permission that does not exist"},
        {g, "Group refers to a permission that does not exist"}}},
      // A permission whose own row is invalid does not exist either.
      {permission_row(perm1, "a-b") + group_row(ugr2, "[\"" + perm1 + "\"]"),
       {{"auth.permissions." + perm1, "Invalid permission"}, {g, "Group refers to a permission that does not exist"}}},
      {group_row(ugr2, "[]") + "UPDATE auth_groups SET auto_logoff = 1441 WHERE sort_order = 1;",
       {{g, "Invalid user group"}}},
      {group_row(ugr2, "[]") + "UPDATE auth_groups SET auto_logoff = -1 WHERE sort_order = 1;",
       {{g, "Invalid user group"}}},
      {field + "UPDATE auth_user_fields SET max_length = 0;", {{f, "Invalid user field"}}},
      {field + "UPDATE auth_user_fields SET max_length = 4097;", {{f, "Invalid user field"}}},
      {field + "UPDATE auth_user_fields SET min_value = 1.5e15;", {{f, "Invalid user field"}}},
      {field + "UPDATE auth_user_fields SET type = 'Text';", {{f, "Invalid user field"}}},
      {field + "UPDATE auth_user_fields SET unique_value = 2;", {{f, "Invalid user field"}}},
      {field + "UPDATE auth_user_fields SET label = printf('%.*c', 65, 'l');", {{f, "Invalid user field"}}},
      {field + "UPDATE auth_user_fields SET options = '[\"   \"]';", {{f, "Invalid user field"}}},
      {field + "UPDATE auth_user_fields SET options = " + options_sql(200) + ";", {}},
      {field + "UPDATE auth_user_fields SET options = " + options_sql(201) + ";", {{f, "Invalid user field"}}},
      {field + field_row(uf2, "BADGE"), {{"auth.userFields." + uf2, "Duplicate user field name"}}},
  };
  // The SQL is printed with a failure, because the loop gives no other hint which case went wrong.
  for (const Case& c : cases) EXPECT_EQ(load_errors(load_rows(c.sql)), c.errors) << c.sql;
}

TEST(Auth, RowLimits) {
  // The names p1, p2 and so on are distinct, so that the limit is the only rule these rows can
  // break.
  auto permissions = [](int count) {
    return fixture::numbered_rows("auth_permissions", "id, name, sort_order", "printf('perm_%026d', i), 'p' || i, i",
                                  count);
  };
  auto at_limit = load_rows(permissions(1000));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->auth.permissions.size(), 1000u);
  // Passing the limit fails the load with one error for the whole list.
  EXPECT_EQ(load_errors(load_rows(permissions(1001))),
            (std::vector<Problem>{{"auth.permissions", "More than 1000 permissions"}}));
  auto groups = [](int count) {
    // Administrators counts towards the limit, so one row less is inserted and numbering starts at
    // 2. For a count of 201, the 200 new rows and Administrators make 201 groups.
    return fixture::numbered_rows("auth_groups", "id, name, sort_order", "printf('ugr_%026d', i), 'g' || i, i",
                                  count - 1, 2);
  };
  EXPECT_TRUE(load_rows(groups(200)));
  EXPECT_EQ(load_errors(load_rows(groups(201))), (std::vector<Problem>{{"auth.groups", "More than 200 user groups"}}));
  // No field is there beforehand, so the count is the number of inserted rows, numbered from 1.
  auto fields = [](int count) {
    return fixture::numbered_rows("auth_user_fields", "id, name, type, sort_order",
                                  "printf('uf_%026d', i), 'f' || i, 'date', i", count);
  };
  EXPECT_TRUE(load_rows(fields(100)));
  EXPECT_EQ(load_errors(load_rows(fields(101))),
            (std::vector<Problem>{{"auth.userFields", "More than 100 user fields"}}));
}

}  // namespace
}  // namespace kd::project
