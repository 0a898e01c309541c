// A real Manager over its socket, in a mount namespace of its own with the test's machine key and a stand-in
// for journald, backing up to real folders with a PostgreSQL server on loopback: the schedule checks, a
// scheduled run of a due schedule with retention, a folder swapped for a link, backupRun, and a restore from
// restoreBegin to the client's disconnection.
#include "backups/backup_sandbox.hpp"
#include "control/control_client.hpp"
#include "manager_process.hpp"
#include "supervision/supervision_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <set>

namespace kd::manager {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// The first eight bytes of an archive. The older archives made in SetUp begin with it, and the
// archive written by the scheduled run is checked against it.
constexpr std::string_view archive_start = "KDBACKUP";

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Gives 14 digits in UTC whatever the local time zone, which is the form the restored command
// takes as its ts.
std::string utc_stamp(std::time_t at) {
  std::tm t{};
  ::gmtime_r(&at, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &t);
  return buf;
}

// Each test gets its own Manager process, which it drives through the control socket and observes
// through the replies, the data folder, the log and the journal entries of the sandbox.
class BackupCommandsOfTheManager : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (!sandbox.can_enter()) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(sandbox.error(), "");
    const auto& dir = sandbox.dir();
    data = dir / "data";
    socket = dir / "manager.sock";
    fs::create_directories(data);
    // The host is stored as a JSON string, with its own quotes inside the SQL literal, and the
    // port as a bare number. Every project made below gets these settings and so points to the
    // sandbox's server.
    const std::string db = fmt::format("('runtimeDatabaseHost', '\"{}\"'), ('runtimeDatabasePort', '{}')",
                                       sandbox.server().host(), sandbox.server().port());
    // The number n picks both the project id and the HTTP port, so no two projects share either:
    // 51 gives port 8201 and 55 gives 8205.
    auto project = [&](const fs::path& parent, const std::string& name, int n) {
      return testing::make_built_project(parent, name, testing::project_id(n),
                                         fmt::format("INSERT INTO settings VALUES ('httpPort', '{}'), {};", 8150 + n, db));
    };
    plant = project(dir.path, "Plant", 51);
    line = project(dir.path, "Line", 52);
    kiln = project(dir.path, "Kiln", 53);
    // Same name as Kiln but another parent folder and id, for the check that two projects of one
    // name cannot share a backup folder.
    kiln_twin = project(dir / "twin", "Kiln", 54);
    mill = project(dir.path, "Mill", 55);
    fs::create_directories(data / testing::project_id(55));
    // Mill is the project the test really starts; this script for the fake runtime lets it reach
    // the running state.
    write_file(data / testing::project_id(55) / "fake-script.txt", testing::running_line() + "\n");

    // The system database of Plant, for its users part; the administrator reads as the Database sets it up.
    const std::string plant_db(testing::project_id(51));
    // The database is named after the project id. run_sql gives back the error text, so an empty
    // string means success.
    ASSERT_EQ(sandbox.server().run_sql(fmt::format("CREATE DATABASE \"{}\"", plant_db)), "");
    ASSERT_EQ(sandbox.server().run_sql("GRANT pg_read_all_data TO kelvando_admin"), "");
    ASSERT_EQ(sandbox.server().run_sql(
                  "CREATE TABLE kvd_runtime_meta (key text PRIMARY KEY, value text);"
                  "CREATE TABLE kvd_users (id bigint, user_name text, password_hash text, name text, surname text,"
                  " email text, description text, enabled boolean, must_change_password boolean,"
                  " password_changed_at timestamptz, failed_logins int, locked_until timestamptz, extra jsonb,"
                  " created_at timestamptz, last_login_at timestamptz, updated_at timestamptz);"
                  "INSERT INTO kvd_users (id, user_name, enabled) VALUES (1, 'admin', true);",
                  plant_db),
              "");

    plant_backups = dir / "plant-backups";
    line_backups = dir / "line-backups";
    fs::create_directories(plant_backups);
    fs::create_directories(line_backups);
    // With keep set to 2, the scheduled run has to remove the three oldest of these: four old
    // archives and the new one make five.
    for (const char* name : {"Plant_20201201-020000.kdbak", "Plant_20201202-020000.kdbak", "Plant_20201203-020000.kdbak",
                             "Plant_20201204-020000.kdbak"})
      write_file(plant_backups / name, std::string(archive_start) + " an older archive");
    // Older than all of Plant's archives but under another project's name, so retention for Plant
    // has to leave it alone.
    write_file(plant_backups / "Other_20200101-020000.kdbak", std::string(archive_start));

    // Plant and Line were due long ago; Kiln, its twin and Mill have no schedule yet.
    auto schedule = [](const fs::path& folder, json parts) {
      return json{{"frequency", "daily"}, {"time", "02:30"}, {"folder", folder.string()}, {"keep", 2},
                  {"parts", std::move(parts)}, {"createdMs", 1743249600000}};
    };
    json projects = json::array();
    projects.push_back({{"uuid", testing::project_id(51)}, {"folder", plant.string()}, {"autoStart", false},
                        {"backup", schedule(plant_backups, {"folder", "users"})}});
    projects.push_back({{"uuid", testing::project_id(52)}, {"folder", line.string()}, {"autoStart", false},
                        {"backup", schedule(line_backups, {"folder"})}});
    for (auto [n, folder] : {std::pair{53, kiln}, {54, kiln_twin}, {55, mill}})
      projects.push_back({{"uuid", testing::project_id(n)}, {"folder", folder.string()}, {"autoStart", false}});
    write_file(data / "projects.json", json{{"version", 1}, {"projects", projects}}.dump());

    ::setenv("TZ", "Europe/Berlin", 1);
    // TZ is set only around this start: the Manager inherits Europe/Berlin as its local time, and
    // the variable is gone from the test process again afterwards.
    manager = std::make_unique<testing::ManagerProcess>(
        std::vector<std::string>{"console", "--data-dir", data.string(), "--pipe", socket.string(), "--runtime",
                                 KD_FAKE_RUNTIME_EXE},
        dir / "stderr.txt", "", sandbox.enter());
    ::unsetenv("TZ");
    // Taken right after the start and before the wait for the log line. Taken later, the time
    // measured for the scheduled runs would come out too short for its lower bound.
    started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return log().find("Kelvando Runtime Manager started") != std::string::npos; }))
        << read_file(dir / "stderr.txt");
  }

  void TearDown() override {
    // TearDown also runs after a skip or a failed assertion in SetUp, when there may be no process
    // to stop.
    if (!manager) return;
    manager->send(SIGTERM);
    EXPECT_EQ(manager->wait(std::chrono::seconds(60)), 0) << log();
  }

  std::string log() const { return read_file(data / "logs" / "manager.log"); }

  // Without a reply this gives a null value. Reading "ok" from it as a bool throws, which fails
  // the test.
  json call(testing::ControlClient& client, const json& request) {
    auto reply = client.request(request.dump());
    return reply ? json::parse(*reply) : json();
  }
  // Opens a connection for this one request and closes it again. A restore lease ends with its
  // connection, so the restore steps use the other overload with a client that stays open.
  json call(const json& request) {
    testing::ControlClient client(socket.string());
    return call(client, request);
  }
  // Gives a null value for a project that is not in the list. Looking up keys in that result gives
  // null again, so a polling condition such as lastRun being an object is just false and is tried
  // again.
  json status_of(int n) {
    const json list = call({{"v", 1}, {"id", 1}, {"cmd", "list"}});
    for (const auto& p : list["data"])
      if (p["uuid"] == testing::project_id(n)) return p;
    return json();
  }
  static void expect_error(const json& reply, std::string_view code, std::string_view message) {
    EXPECT_FALSE(reply["ok"].get<bool>()) << reply;
    EXPECT_EQ(reply["error"]["code"], code) << reply;
    EXPECT_EQ(reply["error"]["message"], message) << reply;
  }
  // Looks for the text inside each entry. Two calls joined by && may therefore be met by two
  // different entries.
  bool journal_has(std::string_view field) {
    auto entries = sandbox.journal_entries();
    return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return e.find(field) != std::string::npos; });
  }

  // Declared before the manager and so destroyed after it: the folders and the database server
  // outlast the process that uses them.
  testing::BackupSandbox sandbox;
  fs::path data, socket, plant, line, kiln, kiln_twin, mill, plant_backups, line_backups;
  std::unique_ptr<testing::ManagerProcess> manager;
  std::chrono::steady_clock::time_point started;
};

// The steps build on one another and on a single Manager. Kiln's schedule set here is the one
// backupRun uses later, and the restore needs that run to be over. Meanwhile the due runs of Plant
// and Line start on their own about 30 seconds in, so Line's folder has to be swapped first.
TEST_F(BackupCommandsOfTheManager, SchedulesRunsAndRestores) {
  // Line's folder becomes a link after its schedule was set; its run is refused.
  const fs::path line_real = sandbox.dir() / "line-backups-real";
  fs::rename(line_backups, line_real);
  fs::create_directory_symlink(line_real, line_backups);

  // The checks of backupSchedule, first failing one answering.
  const fs::path link = sandbox.dir() / "link-to-backups";
  fs::create_directory_symlink(line_real, link);
  const fs::path kiln_backups = sandbox.dir() / "kiln-backups";
  fs::create_directories(kiln_backups);
  // Lays the changes over a schedule that is valid for Kiln, so each case below fails only for
  // what it changes. Options such as checkOnly and password also end up inside the schedule
  // object.
  auto schedule = [&](json changes) {
    json s = {{"frequency", "daily"}, {"time", "03:00"}, {"folder", kiln_backups.string()}, {"keep", 3}, {"parts", {"folder"}}};
    for (auto& [k, v] : changes.items()) s[k] = v;
    return json{{"v", 1}, {"id", 2}, {"cmd", "backupSchedule"}, {"project", testing::project_id(53)}, {"schedule", s}};
  };
  const std::string full_path =
      "The backup folder must be a local folder with a full path (for example /srv/backups); network paths are not supported";
  const std::string weekday = "A weekly backup needs a day (0 = Monday … 6 = Sunday)";
  const std::string time = "The backup time must be HH:MM (24-hour)";
  const std::string keep = "Keep must be 1 to 365 backups";
  struct Case {
    json changes;
    std::string message;  // a prefix of it
  } cases[] = {
      {{{"frequency", "weekly"}}, weekday},
      {{{"frequency", "weekly"}, {"weekday", 7}}, weekday},
      {{{"time", "24:00"}}, time},
      {{{"time", "12:60"}}, time},
      {{{"time", "7:30"}}, time},
      {{{"time", "07:30:00"}}, time},
      {{{"time", "+7:30"}}, time},
      {{{"keep", 0}}, keep},
      {{{"keep", 366}}, keep},
      {{{"parts", json::array()}}, "Backup parts: "},
      {{{"parts", {"Folder"}}}, "Backup parts: "},
      {{{"folder", "backups"}}, full_path},
      {{{"folder", "//srv/x"}}, full_path},
      {{{"folder", link.string()}}, fmt::format("\"{}\" is a link or not a folder", link.string())},
      {{{"folder", "/"}}, "Backups cannot be saved in \"/\": it is or contains"},
      {{{"folder", (plant / "pages").string()}},
       fmt::format("Backups cannot be saved in \"{}\": it is or contains \"{}\"", (plant / "pages").string(), plant.string())},
  };
  for (const auto& c : cases) {
    json reply = call(schedule(c.changes));
    EXPECT_FALSE(reply["ok"].get<bool>()) << c.changes << reply;
    EXPECT_EQ(reply["error"]["code"], "invalid") << c.changes;
    // rfind with position 0 tests whether the message starts with the expected text.
    EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind(c.message, 0), 0u) << c.changes << reply;
  }
  // 256 cut down to eight bits would be 0, a valid Monday, so the value has to be refused before
  // any such narrowing.
  EXPECT_FALSE(call(schedule({{"frequency", "weekly"}, {"weekday", 256}}))["ok"].get<bool>()) << "unreadable";

  // The part named twice is stored once, and weekday 2 is kept for the weekly schedule.
  json set = call(schedule({{"frequency", "weekly"}, {"weekday", 2}, {"parts", {"folder", "folder"}}}));
  ASSERT_TRUE(set["ok"].get<bool>()) << set;
  EXPECT_EQ(set["data"]["backup"]["weekday"], 2);
  EXPECT_EQ(set["data"]["backup"]["parts"], json({"folder"}));
  EXPECT_NE(log().find("Backup schedule set"), std::string::npos);
  // Kiln's twin of the same name may not share the folder: retention would take its archives.
  json twin = schedule({});
  twin["project"] = testing::project_id(54);
  expect_error(call(twin), "invalid",
               fmt::format("Another project named \"Kiln\" already saves its backups in \"{}\"; choose a separate folder",
                           kiln_backups.string()));

  // checkOnly changes nothing; a password is stored protected; keepPassword keeps it; no schedule turns it off.
  const fs::path twin_backups = sandbox.dir() / "twin-backups";
  fs::create_directories(twin_backups);
  // The folder is given with spaces around it and a slash at the end on purpose; the reply is
  // later compared with the plain path.
  auto twin_schedule = [&](json changes) {
    json request = schedule(std::move(changes));
    request["project"] = testing::project_id(54);
    request["schedule"]["folder"] = "  " + twin_backups.string() + "/ ";
    return request;
  };
  json checked = call(twin_schedule({{"checkOnly", true}, {"password", "secret-password"}}));
  ASSERT_TRUE(checked["ok"].get<bool>()) << checked;
  EXPECT_TRUE(checked["data"]["backup"].is_null());
  // checkOnly still applies the checks: "short" has 5 characters and the minimum is 8.
  expect_error(call(twin_schedule({{"checkOnly", true}, {"password", "short"}})), "invalid",
               "The backup password must be 8 to 1024 characters long");
  EXPECT_TRUE(fs::is_empty(twin_backups)) << "no write test with checkOnly";
  json with_password = call(twin_schedule({{"password", "secret-password"}}));
  ASSERT_TRUE(with_password["ok"].get<bool>()) << with_password;
  EXPECT_TRUE(with_password["data"]["backup"]["hasPassword"].get<bool>());
  EXPECT_EQ(with_password["data"]["backup"]["folder"], twin_backups.string()) << "trimmed, final path";
  EXPECT_TRUE(fs::is_empty(twin_backups)) << "the write test leaves nothing";
  // The raw text of the file is searched, so the password would be found under whatever key it was
  // stored.
  const std::string stored = read_file(data / "projects.json");
  EXPECT_EQ(stored.find("secret-password"), std::string::npos);
  EXPECT_EQ(log().find("secret-password"), std::string::npos);
  // The order matters: keepPassword carries over the password stored by the request before, and
  // the next schedule, with neither password nor keepPassword, drops it.
  EXPECT_TRUE(call(twin_schedule({{"keepPassword", true}}))["data"]["backup"]["hasPassword"].get<bool>());
  EXPECT_FALSE(call(twin_schedule({}))["data"]["backup"]["hasPassword"].get<bool>());
  // The request has no schedule member at all, and that is what turns the schedule off.
  json off = call({{"v", 1}, {"id", 2}, {"cmd", "backupSchedule"}, {"project", testing::project_id(54)}});
  ASSERT_TRUE(off["ok"].get<bool>()) << off;
  EXPECT_TRUE(off["data"]["backup"].is_null());
  EXPECT_NE(log().find("Backup schedule turned off"), std::string::npos);

  // backupRun twice: the second finds the first's mark.
  const json run = {{"v", 1}, {"id", 3}, {"cmd", "backupRun"}, {"project", testing::project_id(53)}};
  // The reply comes when the run is accepted, not when it is finished, so the second request can
  // meet it still in progress. The end shows later as lastRun.
  json first = call(run);
  ASSERT_TRUE(first["ok"].get<bool>()) << first;
  expect_error(call(run), "busy", "A backup of this project is already running");
  ASSERT_TRUE(eventually([&] { return status_of(53)["backup"]["lastRun"].is_object(); }, std::chrono::seconds(30)));
  json kiln_run = status_of(53)["backup"]["lastRun"];
  EXPECT_TRUE(kiln_run["ok"].get<bool>()) << kiln_run;
  // Comparing the whole folder also shows that the run left no temporary file beside its archive.
  EXPECT_EQ(names_in(kiln_backups), std::set<std::string>{kiln_run["file"].get<std::string>()});
  expect_error(call({{"v", 1}, {"id", 3}, {"cmd", "backupRun"}, {"project", testing::project_id(55)}}), "invalid",
               "This project has no backup schedule");

  // restoreBegin: refused for a running project, a token for a stopped one.
  ASSERT_TRUE(call({{"v", 1}, {"id", 4}, {"cmd", "start"}, {"project", "Mill"}})["ok"].get<bool>());
  ASSERT_TRUE(eventually([&] { return status_of(55)["state"] == "running"; })) << status_of(55);
  expect_error(call({{"v", 1}, {"id", 5}, {"cmd", "restoreBegin"}, {"project", "Mill"}}), "busy",
               "Stop the project before restoring it");

  // Two projects are named Kiln, so the id is needed to say which one; Mill can be addressed by
  // its name.
  const std::string kiln_id = testing::project_id(53);
  // This connection holds the restore lease and has to stay open until the disconnection is tested
  // at the end.
  auto restorer = std::make_unique<testing::ControlClient>(socket.string());
  json begun = call(*restorer, {{"v", 1}, {"id", 6}, {"cmd", "restoreBegin"}, {"project", kiln_id}});
  ASSERT_TRUE(begun["ok"].get<bool>()) << begun;
  const std::string token = begun["data"]["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(log().find(token), std::string::npos) << "the token is never logged";
  // Read after the reply, so the lease began no later than this. The time two seconds earlier that
  // is tried below stands for one before the restore.
  const std::time_t lease_start = std::time(nullptr);
  expect_error(call(*restorer, {{"v", 1}, {"id", 7}, {"cmd", "restoreBegin"}, {"project", kiln_id}}), "busy",
               "A restore of this project is already running");
  expect_error(call({{"v", 1}, {"id", 8}, {"cmd", "start"}, {"project", kiln_id}}), "busy",
               "A restore of this project is running");
  expect_error(call(run), "busy", "A restore of this project is running");

  // restored: its checks, then the report that moves the integrity state aside.
  write_file(data / kiln_id / "integrity.state", "userlog 17 mac1\n");
  // Sends a report with a path from elsewhere and an unknown part, to check that the marker keeps
  // just the file name and the known part.
  auto restored = [&](std::string ts, std::string with_token) {
    json info = {{"file", "/elsewhere/Kiln_20260101-000000.kdbak"}, {"createdAt", "2026-01-01T00:00:00Z"},
                 {"parts", {"userlog", "nonsense"}}, {"ts", ts}, {"token", with_token}};
    return call(*restorer, {{"v", 1}, {"id", 9}, {"cmd", "restored"}, {"project", kiln_id}, {"info", info}});
  };
  const std::string ts = utc_stamp(std::time(nullptr));
  const std::string no_copy = "No safety copy of a restore at this time was found; the integrity state was not reset";
  const std::string not_this = "The restore time does not belong to this restore";
  // The first value is one digit short of 14; the next has the right length but month 13.
  expect_error(restored(ts.substr(0, 13), token), "invalid", "Invalid restore time");
  expect_error(restored("20261301000000", token), "invalid", "Invalid restore time");
  // As long as a real token and also hexadecimal, so it is refused for not being the one handed
  // out.
  expect_error(restored(ts, std::string(64, '0')), "invalid", "No restore of this project was started through the Manager");
  expect_error(restored(utc_stamp(lease_start - 2), token), "invalid", not_this);
  expect_error(restored(utc_stamp(std::time(nullptr) + 62), token), "invalid", not_this);
  expect_error(restored(ts, token), "invalid", no_copy);  // neither a folder copy nor a database copy on the server
  // An empty folder next to the project, with the restore time in its name, is enough to count as
  // the safety copy. The refused reports before it did not use up the lease: the same time and
  // token are now accepted.
  fs::create_directory(kiln.string() + ".before-restore-" + ts);
  json reported = restored(ts, token);
  ASSERT_TRUE(reported["ok"].get<bool>()) << reported;
  EXPECT_FALSE(fs::exists(data / kiln_id / "integrity.state"));
  // The old state is moved and not deleted; its content stays available under a name that carries
  // the restore time.
  EXPECT_EQ(read_file(data / kiln_id / ("integrity.state.before-restore-" + ts)), "userlog 17 mac1\n");
  json marker = json::parse(read_file(data / kiln_id / "restore.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : marker.items()) keys.push_back(k);
  // The keys come out in alphabetical order because the JSON object is sorted. The exact match
  // also shows that the token is not written to the marker.
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "file", "parts", "restoredAt", "user"}));
  EXPECT_EQ(marker["file"], "Kiln_20260101-000000.kdbak");
  EXPECT_EQ(marker["parts"], json({"userlog"}));
  // The Manager runs with Berlin as its local time, which is never at offset zero today, so this
  // shows that the time is written in UTC.
  EXPECT_NE(marker["restoredAt"].get<std::string>().find("+00:00"), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    return journal_has("The tamper-detection high-water mark was reset; previous values: userlog 17 mac1") &&
           journal_has("PRIORITY=4");
  })) << log();
  // The lease is still held here, yet one restore can be reported only once.
  expect_error(restored(ts, token), "invalid", "This restore was already reported");

  // The client goes: its lease goes with it.
  restorer.reset();
  // The log line has to be awaited before backupRun: a request sent earlier could still meet the
  // lease and be refused as busy.
  EXPECT_TRUE(eventually([&] { return log().find("Restore ended (the client disconnected)") != std::string::npos; }));
  EXPECT_TRUE(call({{"v", 1}, {"id", 10}, {"cmd", "backupRun"}, {"project", kiln_id}})["ok"].get<bool>());

  // About 30 s after the start, the due schedules have run once, one after the other.
  ASSERT_TRUE(eventually([&] { return status_of(52)["backup"]["lastRun"].is_object(); }, std::chrono::seconds(60))) << log();
  // One second less than the 30 expected, to leave room for rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(29));
  json plant_run = status_of(51)["backup"]["lastRun"];
  ASSERT_TRUE(plant_run["ok"].get<bool>()) << plant_run << log();
  const std::string file = plant_run["file"];
  EXPECT_EQ(file.rfind("Plant_", 0), 0u) << file;
  // The time in the name cannot be known beforehand, so only the length is compared with a sample
  // name of the same form.
  EXPECT_EQ(file.size(), std::string("Plant_20261219-140000.kdbak").size()) << file;
  // Keeping 2 leaves the new archive and the youngest old one. The archive of the other project
  // stays although it is the oldest in the folder.
  EXPECT_EQ(names_in(plant_backups),
            (std::set<std::string>{"Plant_20201204-020000.kdbak", file, "Other_20200101-020000.kdbak"}));
  EXPECT_EQ(read_file(plant_backups / file).substr(0, 8), archive_start);
  EXPECT_FALSE(status_of(51)["backup"]["running"].get<bool>());

  // A refused run is recorded as well, with no file and the reason as its message.
  json line_run = status_of(52)["backup"]["lastRun"];
  EXPECT_FALSE(line_run["ok"].get<bool>());
  EXPECT_TRUE(line_run["file"].is_null());
  const std::string refused = fmt::format("the backup folder \"{}\" is a link or not a folder", line_backups.string());
  EXPECT_EQ(line_run["message"], refused);
  // Looks into the folder behind the link, where anything written through it would have ended up.
  EXPECT_TRUE(names_in(line_real).empty()) << "nothing was written through the link";
  EXPECT_TRUE(eventually([&] {
    return journal_has(fmt::format("MESSAGE=Scheduled backup of project \"Line\" failed: {}\n", refused)) &&
           journal_has("EVENT_ID=1002");
  }));
  // The results are in projects.json, and a run happens once per due time.
  json saved = json::parse(read_file(data / "projects.json"));
  // Plant is the first project SetUp wrote. A second run would have put another file name here.
  EXPECT_EQ(saved["projects"][0]["backup"]["lastRun"]["file"], file);
  EXPECT_EQ(names_in(plant_backups).size(), 3u);
}

}  // namespace
}  // namespace kd::manager
