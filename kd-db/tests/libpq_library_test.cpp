// Loading the PostgreSQL client library on first use: the functions found, and the texts when it cannot be.
#include "libpq_library.hpp"

#include "kd/db/db_error.hpp"

#include <gtest/gtest.h>
#include <pg_config.h>

#include <string>

namespace kd::db {
namespace {

TEST(LibpqLibraryTest, LoadsTheClientLibraryWithEveryFunction) {
  auto lib = load_libpq();
  ASSERT_TRUE(lib) << lib.error();
  // The functions are the library's own: its version is the one the header was built with (major).
  EXPECT_EQ((*lib)->libVersion() / 10000, PG_MAJORVERSION_NUM);
  // A second call hands out the same table.
  auto again = load_libpq();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *lib);
  EXPECT_EQ(&pq(), *lib);
}

TEST(LibpqLibraryTest, FailedLoadsNameTheReason) {
  struct Case {
    const char* soname;
    std::string reason_part;  // found in the text after the fixed head
  } cases[] = {
      {"libkd-no-such-client.so.5", "libkd-no-such-client.so.5"},
      // A library that is there but is not libpq: the first function it lacks is named.
      {"libc.so.6", "libc.so.6: no PQlibVersion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    auto lib = load_libpq_from(c.soname);
    ASSERT_FALSE(lib);
    EXPECT_TRUE(lib.error().starts_with("Cannot load the PostgreSQL client library (")) << lib.error();
    EXPECT_NE(lib.error().find(c.reason_part), std::string::npos) << lib.error();
  }
}

TEST(LibpqLibraryTest, AFailedLoadReachesTheUserAsItsOwnReason) {
  ScramConnectError failure;
  failure.kind = ScramConnectError::Kind::postgres;
  failure.client = ClientError{"Cannot load the PostgreSQL client library (libpq.so.5: cannot open shared object "
                               "file: No such file or directory)",
                               std::nullopt, std::nullopt};
  EXPECT_EQ(map_connect_error(failure).text(),
            "Kelvando Database server is unreachable (Cannot load the PostgreSQL client library (libpq.so.5: cannot "
            "open shared object file: No such file or directory))");
}

}  // namespace
}  // namespace kd::db
