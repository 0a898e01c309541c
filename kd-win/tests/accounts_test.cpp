// SID strings, account lookups in the real user and group databases, and local groups through the runner.
#include "kd/win/accounts.hpp"
#include "test_support.hpp"

#include <map>

namespace kd::win {
namespace {

// Records each run and answers with a scripted output.
class RecordingRunner final : public CommandRunner {
 public:
  std::vector<std::vector<std::string>> calls;
  CommandOutput answer;
  Result<CommandOutput, IoError> run(std::string_view program, const std::vector<std::string>& args) override {
    std::vector<std::string> call{std::string(program)};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    return answer;
  }
};

TEST(Accounts, SidStrings) {
  EXPECT_EQ(user_sid_string(0), "S-1-5-18");
  EXPECT_EQ(user_sid_string(65534), "S-1-22-1-65534");
  EXPECT_EQ(group_sid_string(0), "S-1-22-2-0");
  EXPECT_EQ(group_sid_string(65534), "S-1-22-2-65534");
}

TEST(Accounts, LookupAccountSid) {
  const std::string host = computer_name();
  struct Case {
    std::string name;
    std::optional<std::string> sid;
  } cases[] = {
      {"root", "S-1-5-18"},
      {"nobody", "S-1-22-1-65534"},
      {"nogroup", "S-1-22-2-65534"},
      {host + "\\nobody", "S-1-22-1-65534"},
      {".\\nobody", "S-1-22-1-65534"},
      {"some-other-computer\\nobody", std::nullopt},
      {"Administrators", "S-1-5-32-544"},
      {"BUILTIN\\Administrators", "S-1-5-32-544"},
      {"NT AUTHORITY\\SYSTEM", "S-1-5-18"},
      {"Users", "S-1-5-32-545"},
      {"kd-no-such-account-4711", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = lookup_account_sid(c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.sid) << c.name;
  }
  auto nul = lookup_account_sid(std::string("no\0body", 7));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "text contains NUL");
}

TEST(Accounts, AccountNamesAndTheProcessUser) {
  auto name = account_name_of_uid(65534);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, computer_name() + "\\nobody");
  auto unknown = account_name_of_uid(3999999);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  auto self = current_user_sid_string();
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, user_sid_string(geteuid()));
  if (geteuid() != 0) return;
  EXPECT_EQ(*self, "S-1-5-18");
  EXPECT_EQ(test::run_as_nobody([] { return current_user_sid_string().value() == "S-1-22-1-65534" ? 0 : 1; }), 0);
}

TEST(LocalGroups, CreateLooksFirst) {
  RecordingRunner runner;
  auto existing = create_local_group("root", "comment", runner);
  ASSERT_TRUE(existing);
  EXPECT_FALSE(*existing);
  EXPECT_TRUE(runner.calls.empty());

  auto created = create_local_group("kd-test-new-group", "Members can start projects", runner);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"/usr/sbin/groupadd", "kd-test-new-group"}));

  runner.answer.exit_code = 9;  // created by someone else meanwhile
  auto raced = create_local_group("kd-test-new-group", "", runner);
  ASSERT_TRUE(raced);
  EXPECT_FALSE(*raced);

  runner.answer = {10, "", "groupadd: cannot lock /etc/group; try again later.\n"};
  auto failed = create_local_group("kd-test-new-group", "", runner);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "/usr/sbin/groupadd failed (exit code 10): groupadd: cannot lock /etc/group; try again later.");

  auto option_like = create_local_group("-o", "", runner);
  ASSERT_FALSE(option_like);
}

TEST(LocalGroups, AddMemberLooksFirst) {
  RecordingRunner runner;
  struct Case {
    std::string group, member;
    std::optional<bool> result;  // none: an error
    bool runs;
  } cases[] = {
      {"root", "root", false, false},  // root's primary group
      {"nogroup", "nobody", false, false},
      {"daemon", "nobody", true, true},
      {"daemon", computer_name() + "\\nobody", true, true},
      {"daemon", "other-computer\\nobody", std::nullopt, false},
      {"daemon", "kd-no-such-user-4711", std::nullopt, false},
      {"kd-no-such-group-4711", "nobody", std::nullopt, false},
      {"daemon", "-r", std::nullopt, false},
  };
  for (const auto& c : cases) {
    runner.calls.clear();
    auto r = add_local_group_member(c.group, c.member, runner);
    ASSERT_EQ(r.has_value(), c.result.has_value()) << c.group << " " << c.member;
    if (r) {
      EXPECT_EQ(*r, *c.result) << c.group << " " << c.member;
    }
    EXPECT_EQ(runner.calls.size(), c.runs ? 1u : 0u) << c.group << " " << c.member;
    if (c.runs) {
      EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"/usr/sbin/usermod", "-aG", c.group, "nobody"}));
    }
  }
  auto missing = add_local_group_member("daemon", "kd-no-such-user-4711", runner);
  EXPECT_EQ(missing.error().text(), "the user kd-no-such-user-4711 does not exist");

  runner.answer = {6, "", "usermod: group 'daemon' does not exist\n"};
  auto failed = add_local_group_member("daemon", "nobody", runner);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "/usr/sbin/usermod failed (exit code 6): usermod: group 'daemon' does not exist");
}

TEST(CommandRunner, RunsRealProcesses) {
  auto& runner = system_command_runner();
  auto r = runner.run("/bin/sh", {"-c", "echo out; echo err >&2; echo \"$PATH\"; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n/usr/sbin:/usr/bin:/sbin:/bin\n");
  EXPECT_EQ(r->err, "err\n");

  auto killed = runner.run("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, 128 + 9);

  auto missing = runner.run("/nonexistent/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace kd::win
