// Benchmark of a whole publish through the real executable, against the way it is done by hand.
//
// Ours: the Manager (kelvando-manager console) runs a project of 2,000 images of 256 KiB with the tests' fake
// Runtime; each sample publishes a new build of it (the project file sealed again, its build.json and 148
// images: 150 files changed) through the publish API over TLS: open, the uploads the Manager asks for,
// commit, apply, until the project's status says running again. By hand: `rsync -a --delete --fsync` of the
// same build folder to an rsync daemon on 127.0.0.1 (a network hop over loopback) that writes into another
// copy of the project, each file it writes flushed as the Manager flushes what it writes, then
// `supervisorctl restart` of the same fake Runtime under supervisord. The sides take
// turns, three samples each, with wall and CPU time (ours: the Manager with the Runtimes it waited for, and
// this process, the client; by hand: rsync, supervisorctl, the rsync daemon and supervisord with the
// processes they waited for). Beside them, the downtime: ours from the project's "stopping" status event to
// its "running" one (a status watch on the control socket); by hand the restart window, from the restart
// asked for (`supervisorctl restart` started) to the running line of the new fake, and the part of it from
// supervisord's SIGTERM (its debug log) on. Before the samples, one publish and one restart of each side
// are run and not counted: every counted publish is then one that saves the running version as the last
// good copy, as every publish but the first after a start does.
//
// Needs rsync and supervisord. Everything lies in a folder under /var/tmp (about 2.5 GB while it runs),
// removed at the end. KD_E2E_MANAGER names another Manager executable to measure (an earlier build, for a
// before-and-after run).
#include "control/control_client.hpp"
#include "control/fixture_project.hpp"
#include "kd/win/links.hpp"
#include "manager_process.hpp"
#include "publish/publish_fixture.hpp"
#include "publish/tls_client.hpp"

#include "../../kd-core/bench/paired_runs.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace kd::manager::testing;
namespace fs = std::filesystem;
namespace fx = kd::project::fixture;
using Clock = std::chrono::steady_clock;

constexpr int image_count = 2000;
constexpr std::size_t image_size = 256 * 1024;
constexpr int images_per_folder = 100;
constexpr int changed_images = 148;  // with the project file and build.json: 150 files a build
constexpr std::string_view project_name = "Plant";
constexpr std::string_view project_uuid = "KDP_0f8fad5b_d9cb_469f_a165_708677289561";
constexpr std::string_view running_text = "INFO Kelvando Runtime is running";
constexpr auto wait_limit = std::chrono::seconds(120);

std::string manager_exe() {
  const char* other = std::getenv("KD_E2E_MANAGER");
  return other != nullptr && *other != '\0' ? other : KD_MANAGER_EXE;
}

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }
std::int64_t wall_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

pid_t spawn(std::vector<std::string> args, const fs::path& output = "/dev/null") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  check(failed == 0, "cannot start " + args[0]);
  return pid;
}

void run_tool(std::vector<std::string> args) {
  const std::string name = args[0];
  pid_t pid = spawn(std::move(args));
  int status = 0;
  ::waitpid(pid, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, name + " failed");
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string image_path(int i) { return fmt::format("images/g{:02}/img{:04}.png", i / images_per_folder, i); }

// The status events of the project as a watching client sees them, with the time each arrived.
class StatusWatch {
 public:
  struct Seen {
    Clock::time_point at;
    std::string state;
  };
  explicit StatusWatch(const fs::path& socket) : client_(socket.string()) {
    check(client_.connected() && client_.send_line(R"({"v":1,"id":1,"cmd":"watch"})") && client_.read_line(),
          "cannot watch the Manager");
    reader_ = std::thread([this] { read(); });
  }
  ~StatusWatch() {
    done_ = true;
    reader_.join();
  }
  std::size_t count() {
    std::lock_guard guard(mutex_);
    return seen_.size();
  }
  // The index of the first `state` event from event `from` on; waits for it.
  std::optional<std::size_t> wait_for(const std::string& state, std::size_t from) {
    const auto end = Clock::now() + wait_limit;
    while (Clock::now() < end) {
      {
        std::lock_guard guard(mutex_);
        for (std::size_t i = from; i < seen_.size(); ++i)
          if (seen_[i].state == state) return i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  Clock::time_point at(std::size_t i) {
    std::lock_guard guard(mutex_);
    return seen_[i].at;
  }

 private:
  void read() {
    while (!done_) {
      auto line = client_.read_line(std::chrono::milliseconds(100));
      if (!line) continue;
      const auto at = Clock::now();
      auto event = nlohmann::json::parse(*line, nullptr, false);
      if (!event.is_object() || event.value("event", "") != "status") continue;
      const auto& project = event["project"];
      if (project.value("uuid", "") != project_uuid) continue;
      std::lock_guard guard(mutex_);
      seen_.push_back(Seen{at, project.value("state", "")});
    }
  }

  ControlClient client_;
  std::thread reader_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

struct ManifestEntry {
  std::size_t size = 0;
  std::string sha256;
};

// The benchmark's folder under /var/tmp, its two project copies and the build folder they are fed from.
class Rig {
 public:
  Rig() {
    char tmpl[] = "/var/tmp/kd-publish-e2e-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir_ = tmpl;
    data_ = dir_ / "data";
    make_build_folder();
    fs::create_directories(dir_ / "projects");
    run_tool({"cp", "-a", build_.string(), (dir_ / "projects").string() + "/"});
    fs::create_directories(dir_ / "by-hand");
    run_tool({"cp", "-a", build_.string(), (dir_ / "by-hand").string() + "/"});
    run_tool({"sync"});
    start_manager();
    start_by_hand();
  }
  ~Rig() {
    watch_.reset();
    if (manager_) {
      manager_->send(SIGTERM);
      (void)manager_->wait(std::chrono::seconds(60));
    }
    stop_child(supervisord_);
    stop_child(rsyncd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A new build in the build folder: the project file sealed again (new bytes and hash), its build.json and
  // the next 148 images.
  void next_build() {
    ++build_number_;
    const auto kdp = fx::seal_container(image_);
    kdp_sha_ = fx::sha256_hex(kdp);
    put_file(build_ / kdp_name(), std::string_view(reinterpret_cast<const char*>(kdp.data()), kdp.size()));
    note(kdp_name());
    put_file(build_ / "pages/build.json", fx::build_json(kdp_sha_, project_uuid));
    note("pages/build.json");
    for (int j = 0; j < changed_images; ++j) {
      const int i = (build_number_ * changed_images + j) % image_count;
      put_file(build_ / image_path(i), random_bytes(image_size));
      note(image_path(i));
    }
  }

  // Ours: open, uploads, commit, apply, until running again. Returns the downtime in ms.
  double publish(kd::bench::Sample& sample) {
    // The fake Runtime's next start reports the new build, as the Runtime does.
    put_file(data_ / std::string(project_uuid) / "fake-script.txt",
             fmt::format("out 2026-12-19T05:00:00.000Z INFO Project loaded sha256={}\nout 2026-12-19T05:00:00.000Z {}\n",
                         kdp_sha_, running_text));
    const std::size_t from = watch_->count();
    const double manager_cpu = kd::bench::pid_cpu_s(manager_->pid(), true);
    const double own_cpu = kd::bench::process_cpu_s();
    const auto began = Clock::now();

    nlohmann::json manifest = nlohmann::json::array();
    for (const auto& [path, entry] : manifest_) manifest.push_back({{"path", path}, {"size", entry.size}, {"sha256", entry.sha256}});
    HttpAnswer opened = call("/projects/" + std::string(project_uuid) + "/publish",
                             nlohmann::json{{"baseSeq", seq_}, {"force", false}, {"manifest", manifest}}.dump());
    check(opened.status == 201, "open: " + opened.body);
    const auto reply = nlohmann::json::parse(opened.body);
    const std::string staging = reply["stagingId"];
    const auto open_done = Clock::now();
    std::unique_ptr<TlsClient> client;
    for (const auto& need : reply["need"]) {
      const std::string path = need.get<std::string>();
      if (!client) {
        client = std::make_unique<TlsClient>(port_);
        check(client->connect(), "connect");
      }
      HttpAnswer sent = client->request(http::verb::put, "/kd-publish/v1/staging/" + staging + "/file?path=" + path,
                                        {{"Authorization", key_.authorization()}, {"content-type", "application/octet-stream"}},
                                        read_file(build_ / path));
      check(sent.status == 200, "upload: " + sent.body);
      for (const auto& [name, value] : sent.headers)
        if (name == "connection" && value == "close") client.reset();
    }
    const auto uploads_done = Clock::now();
    HttpAnswer committed = call("/staging/" + staging + "/commit");
    check(committed.status == 200, "commit: " + committed.body);
    const auto commit_done = Clock::now();
    HttpAnswer applied = call("/staging/" + staging + "/apply");
    check(applied.status == 200, "apply: " + applied.body);
    const auto apply_done = Clock::now();
    seq_ = nlohmann::json::parse(applied.body)["version"]["seq"].get<std::uint64_t>();
    auto stopping = watch_->wait_for("stopping", from);
    check(stopping.has_value(), "no stopping event");
    auto running = watch_->wait_for("running", *stopping);
    check(running.has_value(), "no running event");
    const auto ended = watch_->at(*running);

    sample.wall_s = ms_between(began, ended) / 1e3;
    sample.cpu_s = kd::bench::pid_cpu_s(manager_->pid(), true) - manager_cpu + kd::bench::process_cpu_s() - own_cpu;
    const double down = ms_between(watch_->at(*stopping), ended);
    std::fprintf(stderr, "  publish: open %.0f ms, %zu uploads %.0f ms, commit %.0f ms, apply %.0f ms, to running %.0f ms\n",
                 ms_between(began, open_done), reply["need"].size(), ms_between(open_done, uploads_done),
                 ms_between(uploads_done, commit_done), ms_between(commit_done, apply_done), ms_between(apply_done, ended));
    check(read_file(dir_ / "projects" / std::string(project_name) / kdp_name()) == read_file(build_ / kdp_name()),
          "the Manager's folder does not hold the new build");
    return down;
  }

  // The restart window by hand: from the restart asked for, and from supervisord's SIGTERM, to running.
  struct Window {
    double asked_ms = 0;
    double killed_ms = 0;
  };

  // By hand: rsync to the daemon, then supervisorctl restart, until the new fake's running line.
  Window by_hand(kd::bench::Sample& sample) {
    const std::size_t runs_before = running_lines();
    const double children_cpu = kd::bench::children_cpu_s();
    const double servers_cpu = kd::bench::pid_cpu_s(rsyncd_, true) + kd::bench::pid_cpu_s(supervisord_, true);
    const auto began = Clock::now();
    run_tool({"rsync", "-a", "--delete", "--fsync", build_.string() + "/", fmt::format("rsync://127.0.0.1:{}/plant/", rsync_port_)});
    const auto synced = Clock::now();
    run_tool({"supervisorctl", "-c", (dir_ / "supervisord.conf").string(), "restart", "plant"});
    const auto restarted = Clock::now();
    const auto end = Clock::now() + wait_limit;
    while (running_lines() == runs_before) {
      check(Clock::now() < end, "the fake did not run again");
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const auto ended = Clock::now();
    const std::int64_t ended_wall = wall_ms_now();
    sample.wall_s = ms_between(began, ended) / 1e3;
    sample.cpu_s = kd::bench::children_cpu_s() - children_cpu + kd::bench::pid_cpu_s(rsyncd_, true) +
                   kd::bench::pid_cpu_s(supervisord_, true) - servers_cpu;
    const Window window{ms_between(synced, ended), static_cast<double>(ended_wall - last_kill_ms())};
    std::fprintf(stderr, "  by hand: rsync %.0f ms, supervisorctl restart %.0f ms, to running %.0f ms\n",
                 ms_between(began, synced), ms_between(synced, restarted), ms_between(restarted, ended));
    check(read_file(dir_ / "by-hand" / std::string(project_name) / kdp_name()) == read_file(build_ / kdp_name()),
          "the copy by hand does not hold the new build");
    return window;
  }

 private:
  std::string kdp_name() const { return std::string(project_name) + ".kdp"; }

  std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      const std::uint64_t v = random_();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
  }

  void note(const std::string& path) {
    const std::string bytes = read_file(build_ / path);
    manifest_[path] = ManifestEntry{bytes.size(), kd::manager::sha256_hex(bytes)};
  }

  void make_build_folder() {
    const std::string script = "PRAGMA user_version = 20;" + fx::schema_sql() + fx::minimal_rows_sql(project_uuid) +
                               fmt::format("INSERT INTO settings VALUES ('httpPort', '{}');", free_port());
    image_ = fx::build_image(script);
    const auto kdp = fx::seal_container(image_);
    kdp_sha_ = fx::sha256_hex(kdp);
    build_ = fx::make_project_folder(dir_ / "build", project_name, kdp);
    fx::write_built_pages(build_, fx::build_json(kdp_sha_, project_uuid), fx::tags_json(), fx::app_json());
    for (int i = 0; i < image_count; ++i) put_file(build_ / image_path(i), random_bytes(image_size));
    for (const auto& e : fs::recursive_directory_iterator(build_))
      if (e.is_regular_file()) note(fs::relative(e.path(), build_).string());
  }

  HttpAnswer call(const std::string& path, const std::string& body = "") const {
    TlsClient c(port_);
    check(c.connect(), "connect");
    return c.request(http::verb::post, "/kd-publish/v1" + path,
                     {{"Authorization", key_.authorization()}, {"content-type", "application/json"}}, body);
  }

  void start_manager() {
    const fs::path folder = dir_ / "projects" / std::string(project_name);
    key_ = make_key("00000000000000e2", "Benchmark IDE");
    port_ = free_port();
    fs::create_directories(data_ / "publish");
    fs::create_directories(data_ / std::string(project_uuid));
    write_file(data_ / "publish" / "keys.json", keys_json_text({key_.record}));
    write_file(data_ / "publish" / "settings.json", fmt::format(R"({{"enabled":true,"port":{}}})", port_));
    auto identity = kd::win::open_folder_with_identity(folder);
    check(identity.has_value(), "project folder identity");
    nlohmann::json project{{"uuid", project_uuid}, {"folder", folder.string()}, {"autoStart", false}, {"publish", true},
                           {"publishRoot", identity->identity}};
    write_file(data_ / "projects.json", nlohmann::json{{"version", 1}, {"projects", {project}}}.dump());
    put_file(data_ / std::string(project_uuid) / "fake-script.txt",
             fmt::format("out t INFO Project loaded sha256={}\nout t {}\n", kdp_sha_, running_text));
    const fs::path socket = dir_ / "m.sock";
    manager_ = std::make_unique<ManagerProcess>(
        std::vector<std::string>{"console", "--data-dir", data_.string(), "--pipe", socket.string(), "--runtime",
                                 KD_FAKE_RUNTIME_EXE, "--publish-port", std::to_string(port_), "--publish-loopback"},
        dir_ / "manager-stderr.txt", "", std::function<bool()>(), manager_exe());
    check(eventually([&] { return read_file(data_ / "logs" / "manager.log").find("Publish listener started") != std::string::npos; },
                     wait_limit),
          "the Manager did not start");
    watch_ = std::make_unique<StatusWatch>(socket);
    ControlClient control(socket.string());
    check(control.send_line(R"({"v":1,"id":2,"cmd":"start","project":"Plant"})") && control.read_line(), "start");
    check(watch_->wait_for("running", 0).has_value(), "the project did not run");
    // The copy of the first good start, taken in the background, is done before anything is measured.
    check(eventually([&] { return read_file(data_ / "logs" / "manager.log").find("Saved the last good version") != std::string::npos; },
                     wait_limit),
          "no last good copy after the start");
    seq_ = nlohmann::json::parse(read_file(data_ / std::string(project_uuid) / "publish-version.json"))["seq"].get<std::uint64_t>();
  }

  void start_by_hand() {
    const fs::path state = dir_ / "by-hand-state";
    fs::create_directories(state);
    put_file(state / "fake-script.txt", fmt::format("out t INFO Project loaded sha256={}\nout t {}\n", kdp_sha_, running_text));
    rsync_port_ = free_port();
    write_file(dir_ / "rsyncd.conf", fmt::format("use chroot = no\nlog file = {}\n[plant]\npath = {}\nread only = no\n"
                                                 "uid = root\ngid = root\n",
                                                 (dir_ / "rsyncd.log").string(), (dir_ / "by-hand" / std::string(project_name)).string()));
    rsyncd_ = spawn({"rsync", "--daemon", "--no-detach", "--config=" + (dir_ / "rsyncd.conf").string(),
                     "--port=" + std::to_string(rsync_port_), "--address=127.0.0.1"});
    check(eventually([&] {
            TlsClient probe(rsync_port_);
            return probe.connect_tcp();
          }, wait_limit),
          "the rsync daemon did not listen");
    const fs::path conf = dir_ / "supervisord.conf";
    write_file(conf, fmt::format("[unix_http_server]\nfile={0}/supervisor.sock\n[supervisord]\nlogfile={0}/supervisord.log\n"
                                 "loglevel=debug\npidfile={0}/supervisord.pid\nnodaemon=true\nchildlogdir={0}\n"
                                 "[rpcinterface:supervisor]\nsupervisor.rpcinterface_factory = "
                                 "supervisor.rpcinterface:make_main_rpcinterface\n[supervisorctl]\n"
                                 "serverurl=unix://{0}/supervisor.sock\n[program:plant]\ncommand={1} --state-dir {2}\n"
                                 "autostart=true\nautorestart=true\nstartsecs=0\nstopsignal=TERM\n"
                                 "stdout_logfile={0}/plant.out\nstdout_logfile_maxbytes=0\nredirect_stderr=true\n",
                                 dir_.string(), KD_FAKE_RUNTIME_EXE, state.string()));
    supervisord_ = spawn({"supervisord", "-c", conf.string()});
    check(eventually([&] { return running_lines() > 0; }, wait_limit), "supervisord did not start the fake");
  }

  std::size_t running_lines() const {
    const std::string text = read_file(dir_ / "plant.out");
    std::size_t n = 0;
    for (std::size_t at = text.find(running_text); at != std::string::npos; at = text.find(running_text, at + 1)) ++n;
    return n;
  }

  // When supervisord last sent the fake its SIGTERM, in ms since 1970 (its log has local times in ms).
  std::int64_t last_kill_ms() const {
    const std::string text = read_file(dir_ / "supervisord.log");
    const std::size_t at = text.rfind("killing plant");
    check(at != std::string::npos, "no kill in supervisord's log");
    const std::size_t line = text.rfind('\n', at);
    const std::string stamp = text.substr(line == std::string::npos ? 0 : line + 1, 23);
    std::tm tm{};
    check(::strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm) != nullptr, "supervisord's time stamp");
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(::mktime(&tm)) * 1000 + std::stoi(stamp.substr(20, 3));
  }

  fs::path dir_;
  fs::path build_;
  fs::path data_;
  fx::Bytes image_;
  std::string kdp_sha_;
  int build_number_ = 0;
  std::map<std::string, ManifestEntry> manifest_;
  std::mt19937_64 random_{20261227};
  TestKey key_;
  std::uint16_t port_ = 0;
  std::uint64_t seq_ = 0;
  std::unique_ptr<ManagerProcess> manager_;
  std::unique_ptr<StatusWatch> watch_;
  std::uint16_t rsync_port_ = 0;
  pid_t rsyncd_ = -1;
  pid_t supervisord_ = -1;
};

void BM_PublishAgainstRsyncAndRestart(benchmark::State& state) {
  std::fprintf(stderr, "load average at the start: %s", read_file("/proc/loadavg").c_str());
  Rig rig;
  std::vector<double> ours_down, peer_asked, peer_killed;
  kd::bench::Sample unused;
  // Not counted: the first publish after the start finds the last good copy taken already.
  rig.next_build();
  (void)rig.publish(unused);
  (void)rig.by_hand(unused);
  auto ours = [&](kd::bench::Sample& sample) {
    rig.next_build();
    ours_down.push_back(rig.publish(sample));
    return true;
  };
  auto peer = [&](kd::bench::Sample& sample) {
    const Rig::Window window = rig.by_hand(sample);
    peer_asked.push_back(window.asked_ms);
    peer_killed.push_back(window.killed_ms);
    return true;
  };
  kd::bench::compare_once(state, {"publish", ours}, {"rsync and supervisorctl restart", peer});
  for (std::size_t i = 0; i < ours_down.size() && i < peer_asked.size(); ++i)
    std::fprintf(stderr, "downtime, sample %zu: publish %.0f ms; by hand %.0f ms from the restart asked for, %.0f ms from "
                 "the SIGTERM\n", i + 1, ours_down[i], peer_asked[i], peer_killed[i]);
  const double o = kd::bench::median(ours_down), a = kd::bench::median(peer_asked), k = kd::bench::median(peer_killed);
  state.counters["ours_down_ms"] = o;
  state.counters["peer_window_ms"] = a;
  state.counters["peer_sigterm_ms"] = k;
  if (a > 0) state.counters["down_ratio"] = o / a;
  if (k > 0) state.counters["down_ratio_sigterm"] = o / k;
  std::fprintf(stderr, "downtime, medians: publish %.0f ms; by hand %.0f ms from the restart asked for (ratio %.3g), "
               "%.0f ms from the SIGTERM (ratio %.3g)\n", o, a, a > 0 ? o / a : 0.0, k, k > 0 ? o / k : 0.0);
  std::fprintf(stderr, "load average at the end: %s", read_file("/proc/loadavg").c_str());
}

BENCHMARK(BM_PublishAgainstRsyncAndRestart)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
