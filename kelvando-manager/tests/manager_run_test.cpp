// The running Manager, as the real executable in a console: start-up line, browser feed, single-Manager
// guard, projects.json, run body failures and the stop on SIGINT and SIGTERM.
#include "manager_process.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace kd::manager {
namespace {

using testing::eventually;
using testing::ManagerProcess;
using testing::read_file;
using testing::TestDir;
using testing::write_file;
namespace fs = std::filesystem;

// Starts the Manager as a separate process in a temporary folder and judges it from outside, by
// its log, standard error, files, threads and exit code. The tests that expect a running Manager
// first poll the log for the start-up line, since the process comes up on its own time, and read
// the final log only after wait has returned. The others expect an early end with exit code 1 and
// compare the message. The log patterns below fix the exact line format.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A folder that cannot be read gives an empty list instead of an exception. The names are sorted
// because directory order is unspecified.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// dir must stay the first member: data and socket are built from it. Tests declare the run before
// its processes, so a failed assertion kills the process before the folder is removed.
struct ConsoleRun {
  TestDir dir;
  fs::path data = dir / "data";
  fs::path socket = dir / "manager.sock";
  fs::path log() const { return data / "logs" / "manager.log"; }
  // The data folder is a parameter so that two Managers can share the socket while keeping
  // separate data. The Manager's own executable serves as the runtime because that path has to
  // exist.
  std::vector<std::string> args(const fs::path& data_dir) const {
    return {"console", "--data-dir", data_dir.string(), "--pipe", socket.string(), "--runtime", KD_MANAGER_EXE};
  }
  bool started() const { return read_file(log()).find("Kelvando Runtime Manager started") != std::string::npos; }
};

// The version is part of the pattern, so it must change along with the Manager's version. The
// level is padded to five columns, hence two spaces before INFO but one before ERROR. The group
// takes the fields after the version.
const std::regex started_line(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO Kelvando Runtime Manager started version=2\.0\.6 (.*)$)");
const std::regex info_line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO (.*)$)");

TEST(ManagerConsole, StartsWritesTheEmptyFeedAndStopsInOrderOnEachSignal) {
  // Each signal gets a fresh folder, so the line counts below start from an empty log.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ConsoleRun run;
    ManagerProcess manager(run.args(run.data), run.dir / "stderr.txt");
    ASSERT_TRUE(eventually([&] { return run.started(); }));

    auto lines = lines_of(read_file(run.log()));
    // One line exactly: nothing else may be logged between the start and the signal.
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, started_line)) << lines[0];
    EXPECT_EQ(m[1].str(), "data_dir=" + run.data.string() + " runtime=" + KD_MANAGER_EXE + " pipe=" +
                              run.socket.string() + " projects=0");

    auto feed = files_in(run.data / "browser");
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_TRUE(std::regex_match(feed[0], std::regex(R"(running-\d{20}\.json)"))) << feed[0];
    // Even without projects a feed file is written, whereas projects.json is not created just by
    // starting.
    EXPECT_EQ(read_file(run.data / "browser" / feed[0]), R"({"projects":[],"v":1})");
    EXPECT_FALSE(fs::exists(run.data / "projects.json"));

    // The runtime's workers and the feed's own thread, by name.
    std::map<std::string, int> threads;
    // Linux lists each thread as a folder under task, with its name in comm; lines_of drops the
    // newline that ends it.
    for (auto& t : fs::directory_iterator("/proc/" + std::to_string(manager.pid()) + "/task"))
      ++threads[lines_of(read_file(t.path() / "comm")).at(0)];
    EXPECT_GE(threads["kd-manager"], 2);
    EXPECT_EQ(threads["browser-feed"], 1);

    manager.send(sig);
    EXPECT_EQ(manager.wait(), 0);
    lines = lines_of(read_file(run.log()));
    // Three lines in total, so the stop may add only these two, in this order.
    ASSERT_EQ(lines.size(), 3u);
    std::smatch stopping, stopped;
    ASSERT_TRUE(std::regex_match(lines[1], stopping, info_line));
    ASSERT_TRUE(std::regex_match(lines[2], stopped, info_line));
    EXPECT_EQ(stopping[1].str(), "Kelvando Runtime Manager stopping");
    EXPECT_EQ(stopped[1].str(), "Kelvando Runtime Manager stopped");
    // The console echoes every line to standard error.
    EXPECT_EQ(manager.stderr_text(), read_file(run.log()));
  }
}

TEST(ManagerConsole, ASecondManagerOnTheSameSocketEndsAtOnce) {
  ConsoleRun run;
  ManagerProcess first(run.args(run.data), run.dir / "first.txt");
  ASSERT_TRUE(eventually([&] { return run.started(); }));

  // The second one must not get as far as its browser folder or projects.json.
  fs::path other = run.dir / "other";
  fs::create_directories(other);
  // Bait: a Manager that read this file would fail over its contents. Getting the message about
  // the socket instead shows that the guard is taken first.
  write_file(other / "projects.json", "not json");
  // Same socket but another data folder, so it is the socket that decides, not the data.
  ManagerProcess second(run.args(other), run.dir / "second.txt");
  EXPECT_EQ(second.wait(), 1);
  std::string message = "Another Kelvando Runtime Manager is already running (control pipe " + run.socket.string() +
                        " is in use)";
  auto err = lines_of(second.stderr_text());
  ASSERT_GE(err.size(), 1u);
  EXPECT_EQ(err[0], "error: " + message);
  // The refusal is also logged, in the second Manager's own data folder, so its log is already
  // open when the guard fails.
  EXPECT_NE(read_file(other / "logs" / "manager.log").find("ERROR " + message), std::string::npos);
  EXPECT_FALSE(fs::exists(other / "browser"));

  first.send(SIGINT);
  EXPECT_EQ(first.wait(), 0);
  // The guard is free again once the first Manager has stopped.
  ManagerProcess third(run.args(run.dir / "third"), run.dir / "third.txt");
  EXPECT_TRUE(eventually([&] { return read_file(run.dir / "third" / "logs" / "manager.log").find("started") != std::string::npos; }));
  third.send(SIGINT);
  EXPECT_EQ(third.wait(), 0);
}

TEST(ManagerConsole, EveryRegisteredProjectGetsAnEntry) {
  ConsoleRun run;
  fs::create_directories(run.data);
  // Only KDP_b has autoStart set, and it is listed first although its uuid does not sort first.
  write_file(run.data / "projects.json", R"({"version":1,"projects":[
    {"uuid":"KDP_b","folder":"/srv/b","autoStart":true},
    {"uuid":"KDP_a","folder":"/srv/a","autoStart":false},
    {"uuid":"KDP_c","folder":"/srv/c","autoStart":false,"runFrom":"lastGood"}]})");
  // Kept to show at the end that a full run leaves the file byte for byte as it was.
  std::string before = read_file(run.data / "projects.json");
  ManagerProcess manager(run.args(run.data), run.dir / "stderr.txt");
  ASSERT_TRUE(eventually([&] { return run.started(); }));
  std::string log = read_file(run.log());
  EXPECT_NE(log.find(" projects=3\n"), std::string::npos) << log;
  // Only the autoStart project was asked to start.
  ASSERT_TRUE(eventually([&] { return read_file(run.log()).find("project=KDP_b") != std::string::npos; }));
  manager.send(SIGINT);
  EXPECT_EQ(manager.wait(), 0);
  // Read again after the exit, when no more lines can be added, so a missing project name is
  // conclusive.
  log = read_file(run.log());
  EXPECT_EQ(log.find("project=KDP_a"), std::string::npos);
  EXPECT_EQ(log.find("project=KDP_c"), std::string::npos);
  EXPECT_EQ(log.find("did not stop in time"), std::string::npos);
  EXPECT_NE(log.find("Kelvando Runtime Manager stopped"), std::string::npos);
  EXPECT_EQ(read_file(run.data / "projects.json"), before);
}

TEST(ManagerConsole, ALinkedBrowserFolderOnlyWarns) {
  ConsoleRun run;
  fs::create_directories(run.data);
  fs::create_directories(run.dir / "elsewhere");
  // The link has to exist before the Manager starts, since the folder is prepared ahead of the
  // start-up line.
  fs::create_directory_symlink(run.dir / "elsewhere", run.data / "browser");
  ManagerProcess manager(run.args(run.data), run.dir / "stderr.txt");
  ASSERT_TRUE(eventually([&] { return run.started(); }));
  manager.send(SIGINT);
  EXPECT_EQ(manager.wait(), 0);
  auto lines = lines_of(read_file(run.log()));
  ASSERT_GE(lines.size(), 2u);
  // The warning precedes the start-up line, and the Manager still starts and stops with exit code
  // 0.
  EXPECT_NE(lines[0].find("Z  WARN Projects cannot open a web browser at sign-in: the browser folder cannot be "
                          "prepared (the folder is a link)"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], started_line));
  // Nothing may have been written through the link into its target.
  EXPECT_TRUE(fs::is_empty(run.dir / "elsewhere"));
}

TEST(ManagerConsole, AnInvalidProjectsFileEndsTheManagerBeforeAnythingStarts) {
  ConsoleRun run;
  fs::create_directories(run.data);
  // Valid JSON whose version is not accepted, so the refusal comes from the content and not from
  // the syntax.
  write_file(run.data / "projects.json", R"({"version":2,"projects":[]})");
  ManagerProcess manager(run.args(run.data), run.dir / "stderr.txt");
  EXPECT_EQ(manager.wait(), 1);
  auto err = lines_of(manager.stderr_text());
  ASSERT_GE(err.size(), 1u);
  std::string prefix = "error: " + (run.data / "projects.json").string() + " is invalid: ";
  // Only the beginning is compared; the reason after the colon may be worded freely.
  EXPECT_EQ(err[0].substr(0, prefix.size()), prefix) << err[0];
  EXPECT_EQ(read_file(run.log()).find("started"), std::string::npos);
}

TEST(ManagerConsole, RunBodyFailuresAreReportedWithTheirTexts) {
  TestDir dir;
  write_file(dir / "file", "x");
  // A folder stands where the log file belongs, so opening the log fails with error 21. In the
  // first case a plain file stands where a parent folder is needed, which gives error 20.
  fs::create_directories(dir / "logdir" / "logs" / "manager.log");
  std::string sock = (dir / "m.sock").string();
  struct Case {
    std::string data;
    std::string runtime;
    std::string message;
    bool logged;  // the log was open when it failed
  } cases[] = {
      {(dir / "file" / "data").string(), KD_MANAGER_EXE,
       "Cannot create " + (dir / "file" / "data").string() + " (Not a directory (os error 20))", false},
      {(dir / "logdir").string(), KD_MANAGER_EXE,
       "Cannot open " + (dir / "logdir" / "logs" / "manager.log").string() + " (Is a directory (os error 21))", false},
      {(dir / "data").string(), (dir / "missing-runtime").string(), (dir / "missing-runtime").string() + " was not found",
       true},
  };
  // The cases share one socket path and one stderr file. That works because each process has ended
  // before the next starts, and ManagerProcess truncates the file on opening it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ManagerProcess manager({"console", "--data-dir", c.data, "--pipe", sock, "--runtime", c.runtime},
                           dir / "stderr.txt");
    EXPECT_EQ(manager.wait(), 1);
    std::string expected = "error: " + c.message + "\n";
    std::string err = manager.stderr_text();
    // Only the start is compared here, because a case with an open log has the echoed ERROR line
    // after it.
    EXPECT_EQ(err.substr(0, expected.size()), expected);
    if (c.logged) {
      // Logged once more as an ERROR line, and echoed.
      EXPECT_NE(read_file(fs::path(c.data) / "logs" / "manager.log").find("Z ERROR " + c.message + "\n"), std::string::npos);
      EXPECT_NE(err.find("Z ERROR " + c.message + "\n"), std::string::npos);
    } else {
      // With no log open there is no echo, so the message must be the whole output.
      EXPECT_EQ(err, expected);
    }
  }
}

}  // namespace
}  // namespace kd::manager
