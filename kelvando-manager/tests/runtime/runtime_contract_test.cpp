// The Runtime's command line, environment allow-list and input lines.
#include "runtime/runtime_contract.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kd::manager {
namespace {

// Pins the exact strings that pass from the Manager to a Runtime: the argument list, the
// environment and the lines written to its input. The tests start no process; the environment is
// built through a lookup function that each test supplies, so the machine's own variables play no
// part. Lists are compared whole, which makes their order part of the contract. The last two tests
// cover the nonce check for reloads and the wiping of a line that carries a secret.
TEST(RuntimeContract, ArgumentsInTheirOrder) {
  struct Case {
    bool no_database, ide_monitor;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {false, false, {}},
      {true, false, {"--no-database"}},
      {false, true, {"--ide-monitor"}},
      {true, true, {"--no-database", "--ide-monitor"}},
  };
  for (const auto& c : cases) {
    RuntimeLaunch launch{"/opt/kelvando/kelvando-runtime", "/srv/my project", "/var/lib/kelvando/runtime/KDP_x",
                         c.no_database, c.ide_monitor};
    std::vector<std::string> expected = {"--project", "/srv/my project", "--state-dir",
                                         "/var/lib/kelvando/runtime/KDP_x", "--stop-on-stdin-eof"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(runtime_arguments(launch), expected);
  }
}

TEST(RuntimeContract, CommandRunsInTheStateFolder) {
  RuntimeLaunch launch{"/opt/rt", "/p", "/s", false, false};
  // The lookup finds nothing, so what remains is the one entry that does not depend on the
  // Manager's environment.
  RuntimeCommand cmd = make_runtime_command(launch, [](std::string_view) { return std::nullopt; });
  EXPECT_EQ(cmd.executable, "/opt/rt");
  EXPECT_EQ(cmd.working_dir, "/s");
  EXPECT_EQ(cmd.environment, std::vector<std::string>{"NO_COLOR=1"});
}

// The order is the list's own, not the map's sorted one: TEMP comes before PATH. A NO_COLOR=0 from
// the Manager still ends as NO_COLOR=1, and LD_PRELOAD and KD_SECRET are left out. TMPDIR is set
// but empty and must stay as "TMPDIR=", unlike a name for which the lookup gives nullopt.
TEST(RuntimeContract, EnvironmentIsTheAllowListThenNoColor) {
  std::map<std::string, std::string, std::less<>> manager_env = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", "/var/lib/kelvando"}, {"TZ", "Europe/Berlin"},
      {"TEMP", "C:\\t"},         {"LANG", "de_DE.UTF-8"},       {"NO_COLOR", "0"},
      {"LD_PRELOAD", "/evil.so"}, {"KD_SECRET", "s3cret"},      {"TMPDIR", ""}};
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = manager_env.find(name);
    if (it == manager_env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(runtime_environment(lookup),
            (std::vector<std::string>{"TEMP=C:\\t", "PATH=/usr/bin:/bin", "HOME=/var/lib/kelvando",
                                      "LANG=de_DE.UTF-8", "TZ=Europe/Berlin", "TMPDIR=", "NO_COLOR=1"}));
}

TEST(RuntimeContract, InputLines) {
  EXPECT_EQ(monitor_input_line("ab12"), "monitor ab12\n");
  EXPECT_EQ(reload_input_line("0123456789abcdef0123456789abcdef"), "reload 0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(stop_input_line, "stop\n");
}

TEST(RuntimeContract, ReloadNonces) {
  EXPECT_TRUE(is_reload_nonce("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_reload_nonce("0123456789abcdef0123456789abcde"));     // 31
  EXPECT_FALSE(is_reload_nonce("0123456789abcdef0123456789abcdef0"));   // 33
  EXPECT_FALSE(is_reload_nonce("0123456789ABCDEF0123456789abcdef"));    // upper case
  // The length is right, but "g" is no hex digit.
  EXPECT_FALSE(is_reload_nonce("0123456789abcdeg0123456789abcdef"));
}

TEST(RuntimeContract, WipedSecretLeavesNothingBehind) {
  std::string line = monitor_input_line(std::string(64, 'f'));
  // Pointer and capacity are taken before the wipe, because the check covers the whole buffer and
  // not just the size left afterwards. "monitor " has no "f", so one found later can only come
  // from the secret.
  const char* data = line.data();
  std::size_t capacity = line.capacity();
  wipe_string(line);
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(line.data(), data);
  EXPECT_EQ(std::string(data, capacity).find('f'), std::string::npos);
}

}  // namespace
}  // namespace kd::manager
