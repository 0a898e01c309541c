// The control socket of a real Manager process, driven over the socket: the protocol checks, the project
// commands, the status watch, the socket's permissions and the connection limits.
#include "control_client.hpp"
#include "fixture_project.hpp"
#include "manager_process.hpp"
#include "test_dir.hpp"

#include "control/writer_queue.hpp"
#include "kd/win/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace kd::manager {
namespace {

using testing::ControlClient;
using testing::eventually;
using testing::make_built_project;
using testing::ManagerProcess;
using testing::read_file;
using testing::TestDir;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view project_id = kd::project::fixture::test_project_uuid;
constexpr std::string_view other_project_id = "KDP_1f8fad5b_d9cb_469f_a165_70867728950e";

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Others may pass through the folder, so that only the socket's own mode decides who may connect.
    ::chmod(dir.path.c_str(), 0755);
    manager.emplace(std::vector<std::string>{"console", "--data-dir", data.string(), "--pipe", socket.string(),
                                             "--runtime", "/bin/true"},
                    dir / "stderr.txt");
    ASSERT_TRUE(eventually([&] { return read_file(log()).find("Kelvando Runtime Manager started") != std::string::npos; }))
        << read_file(dir / "stderr.txt");
  }
  void TearDown() override {
    manager->send(SIGTERM);
    EXPECT_EQ(manager->wait(), 0) << read_file(dir / "stderr.txt").substr(read_file(log()).size(), 6000);
  }

  fs::path log() const { return data / "logs" / "manager.log"; }
  ControlClient connect() const { return ControlClient(socket.string()); }

  // Sends the request on `client` and reads its reply, skipping event lines.
  static json call(ControlClient& client, const std::string& request) {
    if (!client.send_line(request)) return json();
    for (;;) {
      auto line = client.read_line();
      if (!line) return json();
      json value = json::parse(*line);
      if (!value.contains("event")) return value;
    }
  }
  json call(const std::string& request) {
    auto client = connect();
    return call(client, request);
  }
  static std::string add_request(const fs::path& folder, int id = 2) {
    return json{{"v", 1}, {"id", id}, {"cmd", "add"}, {"folder", folder.string()}, {"autoStart", false}}.dump();
  }

  TestDir dir;
  fs::path data = dir / "data";
  fs::path socket = dir / "manager.sock";
  fs::path projects = dir / "projects";
  std::optional<ManagerProcess> manager;
};

TEST_F(ControlSocketTest, AnswersTheProtocolChecksAndKeepsTheConnectionOpen) {
  auto client = connect();
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.request(R"({"v":1,"id":1,"cmd":"hello"})"),
            R"({"v":1,"id":1,"ok":true,"data":{"capabilities":["ideSession","logFollow","reload","monitor","quietStart"],)"
            R"("managerVersion":"2.0.6","protocol":1,"user":")" + kd::win::computer_name() + R"(\\root"}})");
  EXPECT_EQ(client.request(R"({"v":2,"id":3,"cmd":"list"})"),
            R"j({"v":1,"id":3,"ok":false,"error":{"code":"unsupported_version","message":"Unsupported protocol version 2 (expected 1)"}})j");
  EXPECT_EQ(client.request(R"({"id":9,"cmd":"list"})"),
            R"({"v":1,"id":9,"ok":false,"error":{"code":"bad_request","message":"Unknown or invalid command"}})");
  EXPECT_EQ(client.request(R"({"v":1,"id":4,"cmd":"stop","project":"nope"})"),
            R"({"v":1,"id":4,"ok":false,"error":{"code":"not_found","message":"No registered project \"nope\""}})");
  EXPECT_EQ(client.request(R"({"v":1,"id":5,"cmd":"list"})"), R"({"v":1,"id":5,"ok":true,"data":[]})");
  // apply, rollback and backupRun name their project like every project command.
  EXPECT_EQ(call(client, R"({"v":1,"id":6,"cmd":"backupRun","project":"nope"})")["error"]["code"], "not_found");
  EXPECT_EQ(call(client, R"({"v":1,"id":6,"cmd":"apply","project":"nope"})")["error"]["code"], "not_found");
  EXPECT_EQ(call(client, R"({"v":1,"id":6,"cmd":"rollback","project":"nope"})")["error"]["code"], "not_found");
  EXPECT_EQ(call(client, R"({"v":1,"id":7,"cmd":"publishStatus"})")["data"]["canManage"], true);
  EXPECT_EQ(call(client, R"({"v":1,"id":8,"cmd":"ideStart","project":"nope"})")["error"]["message"],
            "Open an IDE session for this project first");
  // A line with an id that is not an unsigned whole number ends the connection without a word.
  ASSERT_TRUE(client.send_line(R"({"id":-7,"cmd":"list"})"));
  EXPECT_TRUE(client.closed_by_peer());

  auto text = read_file(log());
  EXPECT_NE(text.find("INFO Control command user=" + kd::win::computer_name() + "\\root command=Stop { project: \"nope\" }"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("command=Hello"), std::string::npos);
  EXPECT_EQ(text.find("command=List"), std::string::npos);
}

TEST_F(ControlSocketTest, AddsRefusesDuplicatesAndRemovesAProject) {
  fs::create_directories(projects);
  auto folder = make_built_project(projects, "Plant");

  EXPECT_EQ(call(add_request("relative/Plant"))["error"]["message"],
            "The project folder must be an absolute path on a local drive");

  json added = call(add_request(folder));
  ASSERT_TRUE(added["ok"]) << added;
  EXPECT_EQ(added["data"]["uuid"], project_id);
  EXPECT_EQ(added["data"]["name"], "Plant");
  EXPECT_EQ(added["data"]["folder"], folder.string());
  EXPECT_EQ(added["data"]["httpPort"], 80);
  EXPECT_EQ(added["data"]["url"], "http://localhost:80/");
  EXPECT_EQ(added["data"]["state"], "stopped");
  EXPECT_NE(read_file(data / "projects.json").find(std::string(project_id)), std::string::npos);

  json again = call(add_request(folder));
  EXPECT_EQ(again["error"]["code"], "conflict");
  EXPECT_EQ(again["error"]["message"], "This project is already registered (" + std::string(project_id) + ")");

  // Another project on the same HTTP port.
  auto other = make_built_project(projects, "Mill", other_project_id);
  json port = call(add_request(other));
  EXPECT_EQ(port["error"]["message"], "Port 80 is already used by project \"Plant\" (change it in Project Settings)");

  // By name, without case; autoStart is saved and changes nothing else.
  json auto_start = call(R"({"v":1,"id":3,"cmd":"autoStart","project":"plant","value":true})");
  EXPECT_EQ(auto_start["data"]["autoStart"], true);
  EXPECT_EQ(auto_start["data"]["state"], "stopped");
  EXPECT_NE(read_file(data / "projects.json").find("\"autoStart\": true"), std::string::npos);

  // The log tail of the project.
  fs::create_directories(data / std::string(project_id) / "logs");
  testing::write_file(data / std::string(project_id) / "logs" / "runtime.log", "one\ntwo\r\nthree\n");
  EXPECT_EQ(call(R"({"v":1,"id":4,"cmd":"logs","project":"Plant","lines":2})")["data"], json::parse(R"(["two","three"])"));

  // Start is queued; the stand-in Runtime (/bin/true) exits at once with 0, so the project ends stopped.
  json started = call(R"({"v":1,"id":5,"cmd":"start","project":")" + folder.string() + R"(/"})");
  EXPECT_TRUE(started["ok"]) << started;
  EXPECT_EQ(started["data"]["uuid"], project_id);
  // The project was stopped before the start as well: its run must have begun before "stopped" means it ended.
  const auto runtime_log = data / std::string(project_id) / "logs" / "runtime.log";
  EXPECT_TRUE(eventually([&] { return read_file(runtime_log).find("MANAGER Kelvando Runtime started") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return call(R"({"v":1,"id":8,"cmd":"list"})")["data"][0]["state"] == "stopped"; }));

  fs::create_directories(data / std::string(project_id) / "last-good");
  testing::write_file(data / std::string(project_id) / "publish-version.json", "{}");
  json removed = call(R"({"v":1,"id":6,"cmd":"remove","project":"Plant"})");
  EXPECT_EQ(removed, json::parse(R"({"v":1,"id":6,"ok":true,"data":null})"));
  EXPECT_FALSE(fs::exists(data / std::string(project_id) / "last-good"));
  EXPECT_FALSE(fs::exists(data / std::string(project_id) / "publish-version.json"));
  EXPECT_TRUE(fs::exists(data / std::string(project_id) / "logs" / "runtime.log"));
  EXPECT_EQ(call(R"({"v":1,"id":7,"cmd":"list"})")["data"], json::array());
  EXPECT_EQ(read_file(data / "projects.json").find(std::string(project_id)), std::string::npos);

  // The other project now fits.
  EXPECT_TRUE(call(add_request(other))["ok"]);
}

TEST_F(ControlSocketTest, AWatchSeesTheStatusEventsOfAnotherConnectionsCommands) {
  fs::create_directories(projects);
  auto folder = make_built_project(projects, "Plant");
  auto watcher = connect();
  EXPECT_EQ(watcher.request(R"({"v":1,"id":1,"cmd":"watch"})"), R"({"v":1,"id":1,"ok":true,"data":[]})");
  // A second watch gets the list again but no second stream: each event below comes once.
  EXPECT_EQ(watcher.request(R"({"v":1,"id":2,"cmd":"watch"})"), R"({"v":1,"id":2,"ok":true,"data":[]})");

  auto commands = connect();
  ASSERT_TRUE(call(commands, add_request(folder))["ok"]);
  ASSERT_TRUE(call(commands, R"({"v":1,"id":3,"cmd":"stop","project":"Plant"})")["ok"]);
  ASSERT_TRUE(call(commands, R"({"v":1,"id":4,"cmd":"remove","project":"Plant"})")["ok"]);

  auto next_event = [&] {
    auto line = watcher.read_line();
    return line ? json::parse(*line) : json();
  };
  auto first = watcher.read_line();
  ASSERT_TRUE(first);
  // The status event keeps the status's own field order.
  EXPECT_EQ(first->find(R"("project":{"uuid":)"), 24u) << *first;
  json added = json::parse(*first);
  EXPECT_EQ(added["v"], 1);
  EXPECT_EQ(added["event"], "status");
  EXPECT_EQ(added["project"]["uuid"], project_id);
  // The status event keeps the status's own field order.
  json stopped = next_event();
  EXPECT_EQ(stopped["event"], "status");
  EXPECT_EQ(stopped["project"]["state"], "stopped");
  EXPECT_EQ(next_event(), json::parse(R"({"v":1,"event":"removed","uuid":")" + std::string(project_id) + R"("})"));
}

TEST_F(ControlSocketTest, ASocketClientAsNobodyIsRefusedByTheSocketsPermissions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(2);
    ControlClient client(socket.string());
    _exit(!client.connected() && client.errno_value() == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The number after `name` in /proc/<pid>/<file>.
std::size_t status_number(pid_t pid, const std::string& file, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name)) return std::stoull(line.substr(name.size()));
  return 0;
}
std::size_t resident_bytes(pid_t pid) { return status_number(pid, "status", "VmRSS:") * 1024; }

class ControlSocketMemoryTest : public ControlSocketTest {
 protected:
  void SetUp() override {
    // The address checker keeps freed memory aside for a while; here only what the Manager holds counts.
    std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (options + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    ControlSocketTest::SetUp();
  }
};

TEST_F(ControlSocketMemoryTest, RepliesNobodyReadsHoldAtMostTheByteBudgetOfEachConnection) {
  fs::create_directories(projects);
  ASSERT_TRUE(call(add_request(make_built_project(projects, "Plant")))["ok"]);
  // 2,000 lines of 2,000 bytes: a reply of 4 MB.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += fmt::format("{:04} {}\n", i, std::string(1995, 'x'));
  fs::create_directories(data / std::string(project_id) / "logs");
  testing::write_file(data / std::string(project_id) / "logs" / "runtime.log", text);
  const std::string logs = R"({"v":1,"id":1,"cmd":"logs","project":"Plant","lines":2000})";
  const std::size_t reply_bytes = call(logs).dump().size();
  ASSERT_GT(reply_bytes, 4'000'000u);
  // Every logs request served reads the log once: the bytes the Manager has read tell how many it took.
  auto bytes_read = [&] { return status_number(manager->pid(), "io", "rchar:"); };
  const std::size_t read_before = bytes_read();
  auto served = [&] { return (bytes_read() - read_before) / text.size(); };

  const std::size_t before = resident_bytes(manager->pid());
  std::vector<ControlClient> idle;
  for (int c = 0; c < 4; ++c) {
    idle.push_back(connect());
    std::string burst;
    for (int i = 0; i < 30; ++i) burst += logs + "\n";
    ASSERT_TRUE(idle.back().write(burst));
  }
  // Each connection holds its budget and the one reply that waits for room; some room is left for the
  // replies still being made and for the address checker's shadow of what is held.
  const std::size_t allowed = 4 * (writer_queue_byte_budget + reply_bytes) + 48 * 1024 * 1024;
  const std::size_t at_most_served = 4 * (writer_queue_byte_budget / reply_bytes + 2);
  // Watched until the Manager, once it has taken enough for the other client's turn, takes no more requests
  // for three seconds (or has taken them all). A slow start on a loaded machine is no stall.
  std::size_t most = before;
  std::size_t taken = 0;
  bool other_answered = false;
  auto still = std::chrono::steady_clock::now();
  for (auto end = still + 60s; std::chrono::steady_clock::now() < end && most - before <= allowed;) {
    most = std::max(most, resident_bytes(manager->pid()));
    if (std::size_t now = served(); now != taken) {
      taken = now;
      still = std::chrono::steady_clock::now();
    }
    if (!other_answered && taken >= 8) {
      EXPECT_EQ(call(R"({"v":1,"id":2,"cmd":"list"})")["data"][0]["name"], "Plant") << "another client is answered";
      other_answered = true;
    }
    if (taken == 4 * 30 || (other_answered && std::chrono::steady_clock::now() - still > 3s)) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(other_answered);
  EXPECT_LE(taken, at_most_served) << "requests read while their replies were not";
  EXPECT_LE(most - before, allowed) << "grew by " << (most - before) / (1024 * 1024) << " MiB";
}

// How often the log holds the text.
std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A client that writes its requests one line at a time and reads the replies only afterwards is read on
// while the replies wait for it, and gets every reply as it would have alone, in order. The replies are
// large enough (a long name in each) that the socket alone holds far fewer than the queue.
TEST_F(ControlSocketTest, AClientThatReadsLateGetsEveryReplyInOrder) {
  const std::string name(2000, 'n');
  auto stop = [&](int id) { return fmt::format(R"({{"v":1,"id":{},"cmd":"stop","project":"{}"}})", id, name); };
  auto reply = [&](int id) {
    return fmt::format(R"({{"v":1,"id":{},"ok":false,"error":{{"code":"not_found","message":"No registered project \"{}\""}}}})",
                       id, name);
  };
  auto alone = connect();
  ASSERT_EQ(alone.request(stop(1)), reply(1));

  constexpr int lines = 256;
  auto late = connect();
  for (int id = 1; id <= lines; ++id) ASSERT_TRUE(late.send_line_within(stop(id), 10s)) << "held after " << id - 1 << " lines";
  for (int id = 1; id <= lines; ++id) ASSERT_EQ(late.read_line(), reply(id));
}

// The same with commands that change something: 256 adds, then 256 starts written before any of their
// replies is read. The writer queue holds 256 lines, so however many of the replies the socket itself takes,
// every start is read, queued and run.
TEST_F(ControlSocketTest, AddsAndStartsWhoseRepliesAreReadLateAllRun) {
  constexpr int count = 256;
  auto id_of = [](int i) { return fmt::format("KDP_0f8fad5b_d9cb_469f_a165_70867728{:04d}", i); };
  fs::create_directories(projects);
  std::vector<fs::path> folders;
  for (int i = 0; i < count; ++i)
    folders.push_back(make_built_project(projects, fmt::format("Plant{:03d}", i), id_of(i),
                                         fmt::format("INSERT INTO settings VALUES ('httpPort', '{}');", 21000 + i)));
  auto late = connect();
  auto read_replies = [&](int first) {
    for (int i = first; i < first + count; ++i) {
      auto line = late.read_line(20s);
      ASSERT_TRUE(line) << "reply " << i;
      json value = json::parse(*line);
      ASSERT_EQ(value["id"], i) << *line;
      ASSERT_EQ(value["ok"], true) << *line;
      ASSERT_EQ(value["data"]["uuid"], id_of(i % count)) << *line;
    }
  };
  for (int i = 0; i < count; ++i) ASSERT_TRUE(late.send_line_within(add_request(folders[i], i), 10s)) << "add " << i;
  read_replies(0);
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(late.send_line_within(
        fmt::format(R"({{"v":1,"id":{},"cmd":"start","project":"{}"}})", count + i, id_of(i)), 10s))
        << "start " << i;
  read_replies(count);
  for (int i = 0; i < count; ++i) {
    const auto runtime_log = data / id_of(i) / "logs" / "runtime.log";
    EXPECT_TRUE(eventually([&] { return read_file(runtime_log).find("MANAGER Kelvando Runtime started") != std::string::npos; }))
        << id_of(i);
  }
}

// A client that never reads: the Manager reads on until the writer queue is full (one line more waits to be
// queued, one is in the writer's hands), then no further request; once the writer has waited out its write
// limit the connection ends, and what was queued is never sent.
TEST_F(ControlSocketTest, AClientThatNeverReadsIsHeldAtTheQueuesLinesThenClosed) {
  const std::string stop = R"({"v":1,"id":7,"cmd":"stop","project":"nope"})";
  const std::string reply = connect().request(stop).value_or("");
  ASSERT_EQ(reply.find(R"({"v":1,"id":7,"ok":false,)"), 0u) << reply;
  const std::string logged = "command=Stop { project: \"nope\" }";
  const std::size_t before = occurrences(read_file(log()), logged);

  auto idle = connect();
  const auto started = std::chrono::steady_clock::now();
  int written = 0;
  // The client stops writing once the Manager has taken nothing for five seconds.
  while (written < 5000 && idle.send_line_within(stop, 5s)) ++written;
  ASSERT_LT(written, 5000) << "the Manager never stopped reading";
  // The whole replies in the socket; after them the writer's line (the rest of a reply the socket took in
  // part, or a whole one), 256 queued and one waiting to be queued.
  auto read_requests = [&] { return occurrences(read_file(log()), logged) - before; };
  auto in_socket = [&] { return idle.unread_bytes() / (reply.size() + 1); };
  std::size_t sent = 0;
  EXPECT_TRUE(eventually([&] {
    sent = in_socket();
    return read_requests() == sent + 1 + writer_queue_capacity + 1;
  })) << read_requests() << " requests read, " << sent << " replies in the socket";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s) << "too slow to see the queue full before the write limit";

  // The write limit ends the writer; the waiting reply fails, the connection ends and the queued lines go.
  EXPECT_TRUE(idle.hung_up(70s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 55s);
  std::size_t received = 0;
  while (auto line = idle.read_line(5s)) {
    EXPECT_EQ(*line, reply);
    ++received;
  }
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(received, sent);
  EXPECT_EQ(read_requests(), sent + 1 + writer_queue_capacity + 1);
}

// Every byte of a line is read, a NUL byte included; keys no command reads take any value of the grammar.
TEST_F(ControlSocketTest, ANulByteEndsTheConnectionAndIgnoredKeysTakeAnyJsonValue) {
  const std::string hello = R"({"v":1,"id":7,"cmd":"hello")";
  struct Case {
    std::string line;
    bool answered;
  } cases[] = {
      {hello + "}" + std::string(1, '\0') + "}}}{not json", false},
      {hello + std::string(1, '\0') + "}", false},
      {hello + R"(,"x":1e400})", true},
      {hello + R"(,"x":-1e400})", true},
      {hello + R"(,"x":"\ud800"})", true},
  };
  for (const auto& c : cases) {
    auto client = connect();
    ASSERT_TRUE(client.send_line(c.line));
    if (c.answered) {
      auto reply = client.read_line();
      ASSERT_TRUE(reply) << c.line;
      EXPECT_EQ(json::parse(*reply)["ok"], true) << *reply;
    } else {
      EXPECT_TRUE(client.closed_by_peer()) << c.line;
    }
  }
}

// The Manager killed while it adds and removes projects at full speed, again and again: each start removes
// what the crashed writes left beside projects.json and the version record, and only that.
TEST_F(ControlSocketTest, AStartRemovesTheTemporaryFilesOfWritesThatACrashCutShort) {
  fs::create_directories(projects);
  auto folder = make_built_project(projects, "Plant");
  auto start_again = [&] {
    manager->send(SIGKILL);
    (void)manager->wait();
    manager.emplace(std::vector<std::string>{"console", "--data-dir", data.string(), "--pipe", socket.string(),
                                             "--runtime", "/bin/true"},
                    dir / "stderr.txt");
    return eventually([&] { return connect().request(R"({"v":1,"id":1,"cmd":"hello"})").has_value(); }, 60s);
  };
  auto leftovers = [&](const fs::path& folder_path, std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder_path))
      if (e.path().filename().string().starts_with(prefix) && e.is_regular_file() && !e.is_symlink())
        found.push_back(e.path().filename().string());
    return found;
  };
  std::mt19937 random(7);
  for (int round = 0; round < 10; ++round) {
    std::atomic<bool> go{true};
    std::thread burst([&] {
      auto client = connect();
      for (int i = 0; go; ++i) {
        std::string line = i % 2 == 0 ? add_request(folder, i) : R"({"v":1,"id":1,"cmd":"remove","project":"Plant"})";
        if (!client.request(line)) return;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
    manager->send(SIGKILL);
    go = false;
    burst.join();
    ASSERT_TRUE(start_again()) << round << ": " << manager->stderr_text();
  }
  // What a cut-short write leaves, planted by hand as well, since a kill may never fall inside a write; a
  // link of such a name is not the writer's and stays, with what it points to.
  json registered = call(add_request(folder));
  if (!registered["ok"]) {
    ASSERT_EQ(registered["error"]["code"], "conflict") << registered;
  }
  const fs::path state = data / std::string(project_id);
  fs::create_directories(state);
  testing::write_file(data / "projects.json.tmp-00112233445566ff", "{");
  testing::write_file(state / "publish-version.json.tmp-00112233445566ff", "{");
  testing::write_file(dir / "elsewhere.txt", "kept");
  fs::create_symlink(dir / "elsewhere.txt", data / "projects.json.tmp-0011223344556677");
  ASSERT_TRUE(start_again());
  EXPECT_EQ(leftovers(data, "projects.json.tmp-"), std::vector<std::string>{});
  // The started Manager writes the version record itself: a write in flight has its temporary file for a
  // moment, a stale one never goes.
  EXPECT_TRUE(eventually([&] { return leftovers(state, "publish-version.json.tmp-").empty(); }, 5s))
      << fmt::format("{}", fmt::join(leftovers(state, "publish-version.json.tmp-"), " "));
  EXPECT_TRUE(fs::is_symlink(data / "projects.json.tmp-0011223344556677"));
  EXPECT_EQ(read_file(dir / "elsewhere.txt"), "kept");
  // And before each write while it runs.
  testing::write_file(data / "projects.json.tmp-8899aabbccddeeff", "{");
  EXPECT_TRUE(call(R"({"v":1,"id":3,"cmd":"autoStart","project":"Plant","value":true})")["ok"]);
  EXPECT_EQ(leftovers(data, "projects.json.tmp-"), std::vector<std::string>{});
}

TEST_F(ControlSocketTest, ALineOfOneMebibyteIsReadAndOneByteMoreEndsTheConnection) {
  const std::string hello = R"({"v":1,"id":1,"cmd":"hello"})";
  std::string longest = hello + std::string(1024 * 1024 - hello.size() - 1, ' ') + "\r";
  ASSERT_EQ(longest.size(), 1024u * 1024u);
  auto accepted = connect();
  ASSERT_TRUE(accepted.send_line(longest));
  auto reply = accepted.read_line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["ok"], true);

  auto refused = connect();
  ASSERT_TRUE(refused.send_line(longest + " "));
  EXPECT_TRUE(refused.closed_by_peer());
}

TEST_F(ControlSocketTest, ThirtyTwoConnectionsAreServedAndTheThirtyThirdIsClosed) {
  std::vector<ControlClient> open;
  for (int i = 0; i < 32; ++i) {
    open.push_back(connect());
    ASSERT_TRUE(open.back().request(R"({"v":1,"id":1,"cmd":"hello"})")) << i;
  }
  auto extra = connect();
  EXPECT_TRUE(extra.closed_by_peer());
  EXPECT_TRUE(eventually([&] {
    return read_file(log()).find("WARN Too many control connections; closing the new one") != std::string::npos;
  }));
  // One connection ends; the next client is served.
  open.pop_back();
  EXPECT_TRUE(eventually([&] {
    auto next = connect();
    auto reply = next.request(R"({"v":1,"id":2,"cmd":"hello"})");
    return reply.has_value();
  }));
}

TEST_F(ControlSocketTest, ASilentClientIsClosedAfterTenSecondsWithoutAWord) {
  auto silent = connect();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_peer(15s));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 9500ms);
  EXPECT_LE(waited, 12s);
}

}  // namespace
}  // namespace kd::manager
