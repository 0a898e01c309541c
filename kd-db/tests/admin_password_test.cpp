// The administrator password derived from the machine key.
#include "kd/db/admin_password.hpp"

#include "kd/win/dpapi.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace kd::db {
namespace {

class AdminPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kd-db-key-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    saved_ = win::machine_key_path();
  }
  void TearDown() override {
    win::set_machine_key_path(saved_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, saved_;
};

TEST_F(AdminPasswordTest, NineteenLettersAndDigitsThatFollowTheKey) {
  win::set_machine_key_path(dir_ / "missing.key");
  auto missing = build_admin_password(false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing.key"), std::string::npos) << missing.error().text();

  win::set_machine_key_path(dir_ / "one.key");
  auto first = build_admin_password(true);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), admin_password_length);
  for (char c : *first) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *first;
  auto again = build_admin_password(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  win::set_machine_key_path(dir_ / "two.key");
  auto other = build_admin_password(true);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

}  // namespace
}  // namespace kd::db
