// A real Manager started on a projects.json with backup schedules shows each schedule's block, with its next
// run in the machine's zone (TZ), in the status it sends over its socket.
#include "control/control_client.hpp"
#include "manager_process.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>

namespace kd::manager {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_file;
namespace fs = std::filesystem;

// Starts a Manager process on a hand-written projects.json and compares the backup blocks in its
// list reply. The fixed times in the file make the next runs predictable: they count from the last
// run or the creation, not from the current time. The zone reaches the process through TZ, which
// is set just before the start and removed after it.
TEST(BackupStatusOfTheManager, ListShowsTheBlockWithTheNextRunInLocalTime) {
  testing::TestDir dir;
  const fs::path data = dir / "data", socket = dir / "manager.sock";
  fs::create_directories(data);
  testing::write_file(data / "projects.json", R"({"version":1,"projects":[
    {"uuid":"KDP_a","folder":"/srv/a","autoStart":false,"backup":{"frequency":"daily","time":"02:30",
     "folder":"/srv/backups","keep":2,"parts":["folder","data"],"password":"QUJD","createdMs":1,
     "lastRun":{"atMs":1743249600000,"ok":true,"file":"a_20250329-130000.kdbak"}}},
    {"uuid":"KDP_b","folder":"/srv/b","autoStart":false,"backup":{"frequency":{"weekly":null},"weekday":0,
     "time":"02:00","folder":"/srv/backups","keep":1,"parts":["users"],"createdMs":1748822430000}},
    {"uuid":"KDP_c","folder":"/srv/c","autoStart":false}]})");
  ::setenv("TZ", "Europe/Berlin", 1);
  testing::ManagerProcess manager({"console", "--data-dir", data.string(), "--pipe", socket.string(), "--runtime",
                                   "/bin/true"},
                                  dir / "stderr.txt");
  ::unsetenv("TZ");
  ASSERT_TRUE(eventually([&] {
    return read_file(data / "logs" / "manager.log").find("Kelvando Runtime Manager started") != std::string::npos;
  })) << read_file(dir / "stderr.txt");

  testing::ControlClient client(socket.string());
  ASSERT_TRUE(client.connected());
  // No reply becomes JSON null, which has no data, so the size check below fails with a readable
  // message.
  json list = json::parse(client.request(R"({"v":1,"id":1,"cmd":"list"})").value_or("null"));
  ASSERT_EQ(list["data"].size(), 3u) << list.dump();
  json a = list["data"][0]["backup"], b = list["data"][1]["backup"];
  // The last run was at 13:00 in Berlin on 29 March 2025. The next 02:30 falls into the hour
  // skipped on the 30th and becomes 03:30 summer time, 01:30 UTC.
  EXPECT_EQ(a, json::parse(R"({"folder":"/srv/backups","frequency":"daily","hasPassword":true,"keep":2,
      "lastRun":{"atMs":1743249600000,"file":"a_20250329-130000.kdbak","message":null,"ok":true},
      "nextRunMs":1743298200000,"parts":["folder","data"],"running":false,"time":"02:30","weekday":null})"));
  EXPECT_EQ(b["frequency"], "weekly");
  // Created on Monday 2 June 2025 at 02:00:30 local time, 30 s after that day's slot, so the next
  // run is Monday 9 June at 02:00.
  EXPECT_EQ(b["nextRunMs"], 1749427200000);
  EXPECT_TRUE(list["data"][2]["backup"].is_null());
  EXPECT_EQ(list.dump().find("QUJD"), std::string::npos) << "a status never carries the password";

  manager.send(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
}

}  // namespace
}  // namespace kd::manager
