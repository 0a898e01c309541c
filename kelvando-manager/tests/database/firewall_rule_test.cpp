// The messages of failed nft calls: standard error (else standard output), trimmed, and never bytes that are
// not UTF-8.
#include "admin/fake_system.hpp"
#include "database/firewall_rule.hpp"

#include <gtest/gtest.h>

namespace kd::manager::database {
namespace {

using admin::testing::RecordingRunner;

TEST(FirewallRuleTest, MessagesOfAFailedNft) {
  struct Case {
    std::string name;
    win::CommandOutput failure;
    std::string text;
  } cases[] = {
      {"standard error", {1, "ignored", "  Error: No such file or directory\n"}, "Error: No such file or directory"},
      {"standard output when standard error is blank", {1, "out text\n", " \n"}, "out text"},
      {"invalid UTF-8 replaced", {1, "", "Error: bad \xff\xfe name\n"}, "Error: bad \uFFFD\uFFFD name"},
  };
  for (const auto& c : cases) {
    RecordingRunner listing([&](const std::vector<std::string>&) { return c.failure; });
    auto deleted = delete_database_firewall_rule(listing);
    ASSERT_FALSE(deleted) << c.name;
    EXPECT_EQ(deleted.error().text(), c.text) << c.name;

    // The add of the rule fails with the same text inside its own message.
    RecordingRunner adding([&](const std::vector<std::string>& call) {
      return call.size() > 2 && call[1] == "add" && call[2] == "rule" ? c.failure : win::CommandOutput{};
    });
    auto opened = open_database_firewall_port(5433, adding);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().text(), "cannot open port 5433 in nftables (" + c.text + ")") << c.name;
  }
}

}  // namespace
}  // namespace kd::manager::database
