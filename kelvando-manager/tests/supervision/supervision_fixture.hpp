// A Supervisor that runs kd-fake-runtime for real project folders, and what the tests read back from it.
#pragma once

#include "manager_process.hpp"
#include "control/fixture_project.hpp"
#include "runtime/fake_runtime_fixture.hpp"
#include "supervisor/project_task.hpp"
#include "supervisor/supervision_timings.hpp"
#include "supervisor/supervisor.hpp"
#include "test_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace kd::manager::testing {

// "KDP_0f8fad5b_d9cb_469f_a165_7086772895NN".
inline std::string project_id(int n) { return fmt::format("KDP_0f8fad5b_d9cb_469f_a165_7086772895{:02d}", n); }

// A project folder that passes the project check, with this id and HTTP port.
inline std::filesystem::path make_checked_project(const std::filesystem::path& parent, const std::string& name,
                                                  const std::string& uuid, int http_port) {
  return make_built_project(parent, name, uuid, fmt::format("INSERT INTO settings VALUES ('httpPort', '{}');", http_port));
}

// Runs the task on the pool and waits for its result.
template <class T>
T run_on(asio::thread_pool& pool, awaitable<T> task) {
  return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

class SupervisionRig {
 public:
  TestDir dir;
  std::filesystem::path data = dir / "data";
  asio::thread_pool tasks{4};
  asio::thread_pool blocking{2};
  std::shared_ptr<Supervisor> supervisor;
  StatusBroadcast::Receiver events;

  explicit SupervisionRig(std::filesystem::path runtime = KD_FAKE_RUNTIME_EXE) : SupervisionRig({}, std::move(runtime)) {}
  explicit SupervisionRig(SupervisionTimings timings, std::filesystem::path runtime = KD_FAKE_RUNTIME_EXE)
      : supervisor(Supervisor::create(
            SupervisorConfig{data, std::move(runtime), false, true, blocking, std::move(timings)}, tasks.get_executor())),
        events(supervisor->subscribe_status()) {}
  ~SupervisionRig() {
    asio::co_spawn(tasks, supervisor->end_all_project_tasks(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
                   asio::use_future)
        .get();
    supervisor.reset();
    tasks.join();
    blocking.join();
  }

  // Registers a checked project folder named `name` whose fake Runtime runs `script`.
  std::string add(int n, const std::string& name, int http_port, const std::vector<std::string>& script) {
    std::string uuid = project_id(n);
    auto folder = make_checked_project(dir.path, name, uuid, http_port);
    Registered r;
    r.uuid = uuid;
    r.folder = folder.string();
    supervisor->start_project_task(r);
    set_script(uuid, script);
    while (events.try_receive()) {
    }  // the first status of the registration
    return uuid;
  }
  std::filesystem::path state_dir(const std::string& uuid) const { return data / uuid; }
  std::filesystem::path folder_of(const std::string& name) const { return dir / name; }

  void set_script(const std::string& uuid, const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    std::filesystem::create_directories(state_dir(uuid));
    write_file(state_dir(uuid) / "fake-script.txt", text);
  }

  void send(const std::string& uuid, ProjectCommand command) {
    EXPECT_TRUE(supervisor->send_project_command(uuid, std::move(command)));
  }

  // Takes status events until one of the project is in `state`; every status of the project seen on the
  // way is kept in `seen`.
  std::optional<ProjectStatus> wait_for(const std::string& uuid, RunState state,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      while (auto event = events.try_receive()) {
        if (!event->value) continue;
        auto* status = std::get_if<ProjectStatus>(&*event->value);
        if (!status || status->uuid != uuid) continue;
        seen[uuid].push_back(*status);
        if (status->state == state) return *status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the project did not reach state " << run_state_word(state);
    return std::nullopt;
  }

  // The states of the project's statuses seen so far, each change once.
  std::vector<RunState> states_seen(const std::string& uuid) {
    std::vector<RunState> states;
    for (const auto& s : seen[uuid])
      if (states.empty() || states.back() != s.state) states.push_back(s.state);
    return states;
  }

  // The texts after "<time> MANAGER " in the project's runtime.log.
  std::vector<std::string> manager_lines(const std::string& uuid) const {
    std::vector<std::string> texts;
    for (const auto& line : split_lines(read_file(ProjectStateDir(data, uuid).runtime_log()))) {
      auto at = line.find(" MANAGER ");
      if (at != std::string::npos) texts.push_back(line.substr(at + 9));
    }
    return texts;
  }

  std::vector<std::string> input_seen(const std::string& uuid) const {
    return split_lines(read_file(state_dir(uuid) / "fake-stdin.txt"));
  }

  std::map<std::string, std::vector<ProjectStatus>> seen;
};

// A Runtime line with a time stamp.
inline std::string runtime_line(std::string_view rest) { return fmt::format("out 2026-12-19T05:00:00.000Z {}", rest); }
inline std::string running_line() { return runtime_line("INFO Kelvando Runtime is running"); }

}  // namespace kd::manager::testing
