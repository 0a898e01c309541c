// ProjectStatus: its two JSON forms (ascending keys in replies, declared order in events) and the
// update-state rule.
#include "supervisor/project_status.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

// Pins the JSON text a ProjectStatus turns into and the update state computed from it. Each test
// starts from fresh(), which sets three texts and since_ms and leaves the other fields at their
// defaults, so the first test pins those defaults too. The JSON tests compare dumped text rather
// than parsed values, because the order of the keys is part of what they check. The last test runs
// compute_update_state over a table of cases.
ProjectStatus fresh() {
  ProjectStatus s;
  s.uuid = "KDP_a";
  s.name = "plant";
  s.folder = "/srv/plant";
  s.since_ms = 1700000000000;
  return s;
}

TEST(ProjectStatus, AFreshStatusHasEveryKeyWithNulls) {
  auto event = fresh().to_event_json();
  EXPECT_EQ(event.dump(),
            R"({"uuid":"KDP_a","name":"plant","folder":"/srv/plant","autoStart":false,"state":"stopped","pid":null,)"
            R"("exitCode":null,"message":null,"httpPort":null,"httpsPort":null,"url":null,"restarts":0,)"
            R"("sinceMs":1700000000000,"runFrom":"folder","running":null,"folderVersion":null,"folderMissing":false,)"
            R"("update":"none","lastGood":null,"uploads":false,"reportOutput":false,"backup":null,"publish":false,)"
            R"("published":null,"ideRun":false})");
}

TEST(ProjectStatus, RepliesSortTheKeysAndEventsKeepTheirOrder) {
  ProjectStatus s = fresh();
  // The exit code has to stay signed in the JSON: taken as an unsigned 32-bit number, this value
  // would print as 3221225786.
  s.exit_code = -1073741510;
  s.http_port = 8080;
  s.url = "http://localhost:8080/";
  // running leaves both optional fields empty and last_good fills them, so the nested object is
  // checked with nulls and with values.
  s.running = LastGoodInfo{"ab", std::nullopt, std::nullopt};
  s.last_good = LastGoodInfo{"cd", "2025-01-01T00:00:00Z", -5};
  s.published = PublishInfo{3, "publish", "ide", 17, std::nullopt};
  // A start count must not reach the JSON: the reply below still has restarts at 0, and the event
  // has no startCount key.
  s.start_count = 9;

  std::string reply = s.to_json().dump();
  EXPECT_EQ(reply,
            R"({"autoStart":false,"backup":null,"exitCode":-1073741510,"folder":"/srv/plant","folderMissing":false,)"
            R"("folderVersion":null,"httpPort":8080,"httpsPort":null,"ideRun":false,)"
            R"("lastGood":{"builtAt":"2025-01-01T00:00:00Z","sha256":"cd","takenMs":-5},"message":null,"name":"plant",)"
            R"("pid":null,"publish":false,"published":{"atMs":17,"by":"ide","kind":"publish","note":null,"seq":3},)"
            R"("reportOutput":false,"restarts":0,"runFrom":"folder","running":{"builtAt":null,"sha256":"ab","takenMs":null},)"
            R"("sinceMs":1700000000000,"state":"stopped","update":"none","uploads":false,)"
            R"("url":"http://localhost:8080/","uuid":"KDP_a"})");
  std::string event = s.to_event_json().dump();
  EXPECT_NE(event.find(R"("lastGood":{"sha256":"cd","builtAt":"2025-01-01T00:00:00Z","takenMs":-5})"), std::string::npos);
  EXPECT_NE(event.find(R"("published":{"seq":3,"kind":"publish","by":"ide","atMs":17,"note":null})"), std::string::npos);
  EXPECT_EQ(event.find("startCount"), std::string::npos);
  // Objects of nlohmann::json compare by key and value, so this shows that both forms carry the
  // same data whatever their order.
  EXPECT_EQ(nlohmann::json::parse(event), s.to_json());
}

TEST(ProjectStatus, UpdateStateRule) {
  LastGoodInfo v1{"1111", std::nullopt, std::nullopt};
  LastGoodInfo v2{"2222", std::nullopt, std::nullopt};
  // The rows also fix which condition wins. Without a folder version the result is none, even on
  // last_good. Run from last_good with a complete build, it is available even when both versions
  // are "2222". Run from the folder, only a loaded version that differs counts: "1111" against
  // "2222" is available, nothing loaded is none.
  struct Case {
    const char* what;
    RunState state;
    RunFrom run_from;
    std::optional<LastGoodInfo> running;
    std::optional<LastGoodInfo> folder;
    bool complete;
    UpdateState expected;
  } cases[] = {
      {"no folder version", RunState::running, RunFrom::last_good, v1, std::nullopt, true, UpdateState::none},
      {"incomplete build", RunState::stopped, RunFrom::folder, std::nullopt, v1, false, UpdateState::incomplete},
      {"incomplete while running", RunState::running, RunFrom::folder, v1, v2, false, UpdateState::incomplete},
      {"stopped on lastGood", RunState::stopped, RunFrom::last_good, std::nullopt, v1, true, UpdateState::available},
      {"error on folder", RunState::error, RunFrom::folder, std::nullopt, v1, true, UpdateState::none},
      {"running other version", RunState::running, RunFrom::folder, v1, v2, true, UpdateState::available},
      {"running same version", RunState::running, RunFrom::folder, v2, v2, true, UpdateState::none},
      {"starting, nothing loaded", RunState::starting, RunFrom::folder, std::nullopt, v2, true, UpdateState::none},
      {"restarting on lastGood", RunState::restarting, RunFrom::last_good, v2, v2, true, UpdateState::available},
  };
  for (const auto& c : cases) {
    ProjectStatus s = fresh();
    s.state = c.state;
    s.run_from = c.run_from;
    s.running = c.running;
    s.folder_version = c.folder;
    EXPECT_EQ(compute_update_state(s, c.complete), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kd::manager
