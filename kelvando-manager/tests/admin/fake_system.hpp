// Fakes of the system for in-process tests: a command runner that records every call and answers with a
// function the test gives, and a wait clock whose sleeps take no time.
#pragma once

#include "admin/service_control.hpp"
#include "kd/win/command_runner.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kd::manager::admin::testing {

class RecordingRunner final : public win::CommandRunner {
 public:
  using Answer = std::function<win::CommandOutput(const std::vector<std::string>& call)>;
  explicit RecordingRunner(Answer answer = {}) : answer_(std::move(answer)) {}

  Result<win::CommandOutput, IoError> run(std::string_view program, const std::vector<std::string>& args) override {
    std::string line(program);
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    std::vector<std::string> call{std::string(program)};
    call.insert(call.end(), args.begin(), args.end());
    if (!answer_) return win::CommandOutput{};
    return answer_(call);
  }

  std::vector<std::string> calls;

 private:
  Answer answer_;
};

class FakeClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() override { return start + elapsed; }
  void sleep_for(std::chrono::milliseconds d) override { elapsed += d; }
  std::chrono::steady_clock::time_point start{};
  std::chrono::milliseconds elapsed{0};
};

}  // namespace kd::manager::admin::testing
