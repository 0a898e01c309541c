// The cluster files' exact texts and the edits of postgresql.conf: the include line and the port line.
#include "database/cluster_files.hpp"

#include <gtest/gtest.h>

namespace kd::manager::database {
namespace {

// Pins the generated configuration texts byte for byte by length or content, and runs the
// postgresql.conf edits over small tables of input and expected output. The edits are plain text
// functions, so no server or file is needed. Both tables rest on the same rule: a line behind "#"
// does not count as a setting.
TEST(ClusterFilesTest, ExactTexts) {
  EXPECT_EQ(kelvando_conf_text().size(), 627u);
  EXPECT_EQ(pg_hba_conf_text().size(), 313u);
  EXPECT_EQ(pg_hba_conf_text().find('\t'), std::string_view::npos);
  EXPECT_EQ(creation_block(5433),
            "\n# Kelvando Database (Kelvando db-init)\nport = 5433\npassword_encryption = scram-sha-256\n"
            "logging_collector = on\nlog_directory = 'log'\n");
}

TEST(ClusterFilesTest, IncludeLine) {
  struct Case {
    std::string conf;
    std::optional<std::string> result;
  } cases[] = {
      {"", "\ninclude_if_exists = 'kelvando.conf'\n"},
      {"a = 1", "a = 1\ninclude_if_exists = 'kelvando.conf'\n"},
      {"a = 1\n", "a = 1\ninclude_if_exists = 'kelvando.conf'\n"},
      {"  include_if_exists = 'kelvando.conf'  \n", std::nullopt},
      {"\tinclude_if_exists = 'kelvando.conf'", std::nullopt},
      {"#include_if_exists = 'kelvando.conf'\n", "#include_if_exists = 'kelvando.conf'\ninclude_if_exists = 'kelvando.conf'\n"},
  };
  // nullopt means that an active include line is already there, blanks around it ignored, and
  // nothing has to be written. Otherwise the line is appended, after a newline if the text does
  // not end in one: "a = 1" and "a = 1\n" give the same result.
  for (const auto& c : cases) EXPECT_EQ(with_include_line(c.conf), c.result) << c.conf;
}

TEST(ClusterFilesTest, PortLine) {
  struct Case {
    std::string conf;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"#port = 5432\n", std::nullopt},
      {"port = 5433\n", 5433},
      {"port=5440 # moved\n", 5440},
      {"port = '5441'\n", 5441},
      {"port = 5433\nport = 5434\n", 5434},
      {"port = 5433\n# port = 5434\n", 5433},
      {"portal = 1\nport = 99999\n", std::nullopt},
  };
  // The last active line wins, as in PostgreSQL itself: 5433 followed by 5434 gives 5434. A name
  // that merely begins with "port" is no match, and 99999 does not fit in 16 bits, so that text
  // has no port.
  for (const auto& c : cases) EXPECT_EQ(configured_port(c.conf), c.port) << c.conf;
  // Only the last port line is the one in force, so that one changes and the earlier 5433 stays.
  EXPECT_EQ(with_port("a\nport = 5433\nb\nport = 5434\nc\n", 6000), "a\nport = 5433\nb\nport = 6000\nc\n");
  EXPECT_EQ(with_port("#port = 5432", 6000), "#port = 5432\nport = 6000\n");
}

}  // namespace
}  // namespace kd::manager::database
