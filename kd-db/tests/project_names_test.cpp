// Project ids and the names of a project's databases.
#include "kd/db/project_names.hpp"

#include <gtest/gtest.h>

namespace kd::db {
namespace {

// Checks which texts pass as a project id and how a database name is built from one: upper-case
// KDP_, then hex groups of 8, 4, 4, 4 and 12 digits in either case, joined by underscores.
TEST(ProjectNamesTest, ProjectIds) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"KDP_0123abcd_4567_89ab_cdef_0123456789ab", true},
      {"KDP_0123ABCD_4567_89AB_CDEF_0123456789AB", true},
      {"KDP_0123abcd-4567-89ab-cdef-0123456789ab", false},
      {"KDP_0123abcd_4567_89ab_cdef_0123456789ab_0000", false},
      {"kdp_0123abcd_4567_89ab_cdef_0123456789ab", false},
      {"KDP_0123abcd_4567_89ab_cdef_0123456789ab_", false},
      {"KDP_0123abcd__4567_89ab_cdef_0123456789a", false},
      {"KDP_0123abcg_4567_89ab_cdef_0123456789ab", false},
      {"KDP_0123abcd_4567_89ab_cdef_0123456789a", false},
      {"KDP_", false},
      {"", false},
  };
  // The id with the doubled underscore is exactly as long as a valid one, so a length check alone
  // would let it through.
  for (const auto& c : cases) EXPECT_EQ(is_valid_project_id(c.id), c.valid) << c.id;
}

// A valid id is kept unchanged and gains _data; an invalid one yields an error instead of a name.
TEST(ProjectNamesTest, DataDatabaseName) {
  auto name = make_data_database_name("KDP_0123abcd_4567_89ab_cdef_0123456789ab");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "KDP_0123abcd_4567_89ab_cdef_0123456789ab_data");
  auto bad = make_data_database_name("KDP_x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid project id for the database name");
}

}  // namespace
}  // namespace kd::db
