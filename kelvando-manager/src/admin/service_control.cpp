// systemctl calls for the units of the Manager and the Database, and the clock of the waits.
#include "admin/service_control.hpp"

#include <sys/stat.h>

#include <thread>
#include <utility>

namespace kd::manager::admin {

namespace {

// Turns unit operations into systemctl runs and supplies the real clock for waits. Apart from the
// unit file lookup, which reads the file system directly, every operation goes through one private
// helper that maps a failed run to a ServiceError. The state queries then trim the printed word,
// and one of them maps it to a ServiceState. Starts and stops made without blocking return early,
// so a caller has to poll the state to learn the outcome.
class SteadyWaitClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// systemd's ActiveState words; anything else (an empty answer, a word of a later systemd) is unknown.
ServiceState state_of_word(std::string_view word) {
  if (word == "inactive" || word == "failed") return ServiceState::stopped;
  if (word == "activating") return ServiceState::starting;
  // A unit that is reloading its configuration is still up, so it counts as running.
  if (word == "active" || word == "reloading") return ServiceState::running;
  if (word == "deactivating") return ServiceState::stopping;
  return ServiceState::unknown;
}

}  // namespace

// The one clock is built on the first call and lives until the program ends, so the reference can
// be kept.
WaitClock& system_wait_clock() {
  static SteadyWaitClock clock;
  return clock;
}

// The runner and the clock are held by reference and must outlive this object; the folder is its
// own copy.
ServiceControl::ServiceControl(win::CommandRunner& runner, WaitClock& clock, std::filesystem::path unit_folder)
    : runner_(runner), clock_(clock), unit_folder_(std::move(unit_folder)) {}

// The unit must be a bare file name: joining an absolute path would replace the unit folder.
std::filesystem::path ServiceControl::unit_path(std::string_view unit) const { return unit_folder_ / unit; }

Result<bool, ServiceError> ServiceControl::is_installed(std::string_view unit) const {
  struct stat st {};
  if (::lstat(unit_path(unit).c_str(), &st) == 0) return true;
  IoError error = IoError::last();
  if (error.is_not_found()) return false;
  return ServiceError::io(std::move(error));
}

// An error from the runner keeps its I/O cause, while a non-zero exit code becomes tool_failed and
// the command's output is dropped.
Result<win::CommandOutput, ServiceError> ServiceControl::systemctl(std::vector<std::string> args) {
  auto run = runner_.run(systemctl_program, args);
  if (!run) return ServiceError::io(run.error());
  if (run->exit_code != 0) return ServiceError::tool_failed();
  return std::move(*run);
}

Result<void, ServiceError> ServiceControl::daemon_reload() {
  KD_CHECK(systemctl({"daemon-reload"}));
  return {};
}

// Without --no-block, systemctl waits for the start job, so a failed start can be reported here.
Result<void, ServiceError> ServiceControl::enable_now(std::string_view unit) {
  KD_CHECK(systemctl({"enable", "--now", std::string(unit)}));
  return {};
}

Result<void, ServiceError> ServiceControl::enable(std::string_view unit) {
  KD_CHECK(systemctl({"enable", std::string(unit)}));
  return {};
}

Result<void, ServiceError> ServiceControl::disable(std::string_view unit) {
  KD_CHECK(systemctl({"disable", std::string(unit)}));
  return {};
}

// Success means that the start job was queued, not that the unit is running.
Result<void, ServiceError> ServiceControl::start_no_block(std::string_view unit) {
  KD_CHECK(systemctl({"start", "--no-block", std::string(unit)}));
  return {};
}

Result<void, ServiceError> ServiceControl::stop_no_block(std::string_view unit) {
  KD_CHECK(systemctl({"stop", "--no-block", std::string(unit)}));
  return {};
}

Result<ServiceState, ServiceError> ServiceControl::query_state(std::string_view unit) {
  KD_TRY(auto output, systemctl({"show", "--property=ActiveState", "--value", std::string(unit)}));
  // This view points into output, which stays alive until the word is mapped. systemctl ends its
  // answer with a newline, and "active\n" untrimmed would read as unknown.
  std::string_view word = output.out;
  while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.remove_suffix(1);
  return state_of_word(word);
}

Result<std::string, ServiceError> ServiceControl::query_sub_state(std::string_view unit) {
  KD_TRY(auto output, systemctl({"show", "--property=SubState", "--value", std::string(unit)}));
  std::string word = std::move(output.out);
  while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.pop_back();
  return word;
}

}  // namespace kd::manager::admin
