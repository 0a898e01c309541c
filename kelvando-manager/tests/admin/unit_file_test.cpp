// The unit file's text and the quoting of ExecStart arguments.
#include "admin/unit_file.hpp"

#include <gtest/gtest.h>

namespace kd::manager::admin {
namespace {

// Doubling and quoting are two separate steps. A percent sign starts a specifier and a dollar sign
// a variable in ExecStart, so each is doubled and needs no quotes: "/data/50%" gives "/data/50%%".
// A space, quote, backslash, newline, semicolon or an empty argument puts the whole argument in
// double quotes; without them an empty argument would disappear from the command line.
TEST(UnitFile, QuotesOnlyWhatSystemdWouldSplitOrExpand) {
  struct Case {
    std::string_view argument, quoted;
  };
  const Case cases[] = {
      {"/opt/kelvando/bin/kelvando-manager", "/opt/kelvando/bin/kelvando-manager"},
      {"/opt/Kelvando Runtime/x", "\"/opt/Kelvando Runtime/x\""},
      {"/data/50%", "/data/50%%"},
      {"/data/$HOME", "/data/$$HOME"},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      {"/line\nbreak", "\"/line\\x0abreak\""},
      {"/semi;colon", "\"/semi;colon\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_unit_argument(c.argument), c.quoted) << c.argument;
}

TEST(UnitFile, WholeTextWithoutOptions) {
  // The two empty options are the data folder and the runtime path, in that order, so ExecStart
  // has to end right after "service".
  std::string text = runtime_unit_text({"/opt/kelvando/kelvando-manager", std::nullopt, std::nullopt});
  EXPECT_EQ(text,
            "# Runs Kelvando Studio projects (web pages, PLC communication) in the background.\n"
            "# Written by \"kelvando-manager install\"; \"kelvando-manager uninstall\" removes it.\n"
            "[Unit]\n"
            "Description=Kelvando Runtime Manager\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=/opt/kelvando/kelvando-manager service\n"
            "User=kelvando\n"
            "SupplementaryGroups=kelvando-operators\n"
            "RuntimeDirectory=kelvando\n"
            "RuntimeDirectoryMode=0755\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=90\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitFile, CarriesTheDataFolderAndRuntimeThatInstallWasGiven) {
  std::string text = runtime_unit_text({"/opt/k m/kelvando-manager", "/srv/kelvando data", "/opt/rt/kelvando-runtime"});
  // The newlines at both ends pin the whole line, so an extra argument would fail the search. Each
  // argument is quoted by itself: the runtime path has no space and stays bare.
  EXPECT_NE(text.find("\nExecStart=\"/opt/k m/kelvando-manager\" service --data-dir \"/srv/kelvando data\" "
                      "--runtime /opt/rt/kelvando-runtime\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kd::manager::admin
