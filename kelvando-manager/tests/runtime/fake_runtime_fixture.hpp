// Helpers for tests that start kd-fake-runtime: its script, what it recorded, and running coroutines.
#pragma once

#include "kd/async.hpp"
#include "log/shared_log.hpp"
#include "runtime/runtime_contract.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kd::manager::testing {

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// What the fake wrote into fake-record.txt.
struct FakeRecord {
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> env;
  std::vector<int> fds;
  long pid = 0;
  long sid = 0;
  std::string nofile;  // "<soft> <hard>"
  std::string sigblk;  // blocked and ignored signals, 16 hexadecimal digits each
  std::string sigign;
};

// One fake Runtime's state folder (inside a test folder) and project folder.
struct FakeRuntime {
  TestDir dir;
  std::filesystem::path state_dir = dir / "KDP_state";
  std::filesystem::path project_dir = dir / "project folder";

  FakeRuntime() {
    std::filesystem::create_directories(state_dir);
    std::filesystem::create_directories(project_dir);
  }

  void script(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_file(state_dir / "fake-script.txt", text);
  }

  RuntimeLaunch launch() const { return RuntimeLaunch{KD_FAKE_RUNTIME_EXE, project_dir, state_dir, false, false}; }
  RuntimeCommand command() const { return make_runtime_command(launch()); }

  std::filesystem::path log_path() const { return state_dir / "logs" / "runtime.log"; }
  std::shared_ptr<SharedLog> open_log() const {
    auto file = RotatingFile::open(log_path(), runtime_log_limit, runtime_log_keep);
    EXPECT_TRUE(file.has_value());
    return SharedLog::make(std::move(*file));
  }
  std::vector<std::string> log_lines() const { return split_lines(read_file(log_path())); }

  // Waits (a little) for the fake to have written its record.
  FakeRecord record() const {
    auto path = state_dir / "fake-record.txt";
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FakeRecord r;
    for (const auto& line : split_lines(read_file(path))) {
      auto space = line.find(' ');
      std::string key = line.substr(0, space), value = line.substr(space + 1);
      if (key == "arg") r.args.push_back(value);
      else if (key == "cwd") r.cwd = value;
      else if (key == "env") r.env.push_back(value);
      else if (key == "fd") r.fds.push_back(std::stoi(value));
      else if (key == "pid") r.pid = std::stol(value);
      else if (key == "sid") r.sid = std::stol(value);
      else if (key == "nofile") r.nofile = value;
      else if (key == "sigblk") r.sigblk = value;
      else if (key == "sigign") r.sigign = value;
    }
    return r;
  }
  // The fake's standard input as it saw it: "line <text>" ... "eof".
  std::vector<std::string> input_seen() const { return split_lines(read_file(state_dir / "fake-stdin.txt")); }
};

// Runs the io_context until the coroutine is done (other work may stay queued); fails the test after `limit`.
template <class T>
T run_on_io(asio::io_context& io, awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { result = co_await std::move(task); }, asio::detached);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result && std::chrono::steady_clock::now() < deadline && !io.stopped()) io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(result.has_value()) << "the coroutine did not finish in time";
  io.restart();
  if (!result) return T{};
  return std::move(*result);
}

}  // namespace kd::manager::testing
