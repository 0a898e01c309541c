// One run of a project's Runtime: preparation, start, the waiting loop, the stop and the exit.
#include "supervisor/runtime_run.hpp"

#include "kd/io_kind_text.hpp"
#include "kd/json_write.hpp"
#include "async/task_handle.hpp"
#include "kd/log.hpp"
#include "log/rotating_file.hpp"
#include "runtime/child_process.hpp"
#include "runtime/output_pump.hpp"
#include "runtime/process_group.hpp"
#include "runtime/runtime_contract.hpp"
#include "runtime/runtime_event_queue.hpp"
#include "runtime/runtime_exit.hpp"
#include "runtime/runtime_stop.hpp"
#include "versions/record_writers.hpp"
#include "versions/last_good.hpp"
#include "supervisor/last_good_task.hpp"
#include "supervisor/monitor_token.hpp"
#include "supervisor/port_reservations.hpp"
#include "supervisor/project_check.hpp"
#include "supervisor/project_task.hpp"
#include "supervisor/supervision_timings.hpp"
#include "supervisor/supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace kd::manager {

namespace {

using namespace run_outcome;
using Clock = std::chrono::steady_clock;

constexpr std::string_view check_failed_text = "Project check failed";
constexpr std::string_view reload_busy_text = "A reload is already in progress";
constexpr std::string_view reload_late_text = "Kelvando Runtime did not answer the reload in time";
constexpr std::string_view reload_send_failed_text = "Cannot send the reload to Kelvando Runtime";
constexpr std::string_view no_token_text = "No random source for the IDE monitor token; live values are off";
constexpr std::string_view monitor_send_failed_text = "Cannot pass the IDE monitor token to Kelvando Runtime";
constexpr std::string_view output_held_text =
    "The output of Kelvando Runtime was still held open after it ended; closing it";

// The Runtime's answer to a reload is awaited for this reload.
struct PendingReload {
  std::string nonce;
  ReloadAnswerSender answer;
  Clock::time_point deadline;
};

awaitable<bool> never_ready() {
  asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await forever.async_wait(as_tuple_awaitable);
  co_return false;
}

awaitable<bool> until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  auto [ec] = co_await timer.async_wait(as_tuple_awaitable);
  co_return !ec;
}

// The snapshot folder of the project's last good copy, when it has a usable one.
std::optional<std::string> last_good_folder_to_run(const ProjectStateDir& state_dir) {
  auto folder = last_good_run_folder(state_dir);
  if (!folder) return std::nullopt;
  return folder->string();
}

// The project check on the blocking pool. A check that fails abnormally is none.
awaitable<std::optional<Result<CheckedProject, ControlError>>> check_on_pool(Supervisor& supervisor, std::string folder) {
  auto check = co_await supervisor.check_folder(std::move(folder));
  if (!check) co_return std::nullopt;
  co_return std::move(*check);
}

// The project's runtime.log, opened on the blocking pool: making its folder and the file is file system
// work that would otherwise hold up a thread that serves every project. Opened here when the pool cannot
// take the job.
awaitable<Result<RotatingFile, IoError>> open_runtime_log(Supervisor& supervisor, std::filesystem::path path) {
  auto open = [&path] { return RotatingFile::open(path, runtime_log_limit, runtime_log_keep); };
  auto opened = co_await run_blocking(supervisor.blocking(), open);
  if (opened) co_return std::move(*opened);
  co_return open();
}

LogWatchers log_watchers(std::shared_ptr<ProjectLog> log) {
  if (!log) return {};
  return LogWatchers{[log] { return log->has_receivers(); },
                     [log](std::shared_ptr<const std::string> line) { log->send(*line); }};
}

// The run's own state once the process has started.
class StartedRun {
 public:
  StartedRun(Supervisor& supervisor, std::string key, CheckedProject checked, std::shared_ptr<SharedLog> log,
             RuntimeChild child, std::optional<std::string> token, std::uint64_t ide_session, Registered registered)
      : supervisor_(supervisor),
        key_(std::move(key)),
        ide_session_(ide_session),
        registered_(std::move(registered)),
        checked_(std::move(checked)),
        log_(std::move(log)),
        child_(std::move(child)),
        token_(std::move(token)) {}

  ~StartedRun() {
    // A pending reload's answer channel closes with the run: its request learns that the project stopped.
    pending_.reset();
    if (input_) input_->close();
    if (token_) wipe_string(*token_);
  }

  awaitable<RunOutcome> run(CommandChannel& commands, std::shared_ptr<ProjectLog> log_sender) {
    RunOutcome outcome = co_await follow(commands, std::move(log_sender));
    co_await close_output();
    co_return outcome;
  }

 private:
  // The pumps of the output pipes, which end at the pipes' end or when told to stop.
  struct OutputPumps {
    TaskStop stop_out;
    TaskStop stop_err;
    TaskHandle out;
    TaskHandle err;
  };

  awaitable<RunOutcome> follow(CommandChannel& commands, std::shared_ptr<ProjectLog> log_sender) {
    using namespace asio::experimental::awaitable_operators;
    auto strand = co_await asio::this_coro::executor;
    const pid_t pid = child_.pid();
    const std::uint32_t shown_pid = pid > 0 ? static_cast<std::uint32_t>(pid) : 0;
    log_->write_manager_line(fmt::format("Kelvando Runtime started (pid {})", shown_pid));
    log::info(supervisor_target, "Kelvando Runtime started",
              {log::display("project", checked_.name), log::unsigned_number("pid", shown_pid)});
    supervisor_.set_pid(key_, shown_pid);

    auto queue = make_runtime_event_queue();
    events_ = std::move(queue.receiver);
    pumps_.emplace();
    if (auto out = child_.take_stdout())
      pumps_->out = spawn_task(strand, pump_runtime_output(std::move(*out), log_, queue.sender.another(), log_watchers(log_sender)),
                               pumps_->stop_out);
    if (auto err = child_.take_stderr())
      pumps_->err = spawn_task(strand, pump_runtime_output(std::move(*err), log_, std::move(queue.sender), log_watchers(log_sender)),
                               pumps_->stop_err);
    input_ = child_.take_stdin();

    if (token_ && input_) {
      auto written = co_await input_->write_line(monitor_input_line(*token_));
      if (!written) log::warn(supervisor_target, monitor_send_failed_text, {log::display("project", key_)});
    }
    started_ = Clock::now();

    for (;;) {
      Clock::time_point deadline = pending_ ? pending_->deadline : Clock::now() + std::chrono::hours(24 * 365);
      // Each source is made before the wait: g++ 12 mishandles temporaries of a conditional inside co_await.
      // Events and commands race by readiness only and are taken after the race: a losing branch has then
      // taken nothing, so no event or command goes down with it.
      awaitable<ChildExit> exit_source = child_.wait();
      awaitable<bool> event_source = events_.is_closed() ? never_ready() : events_.wait_ready();
      awaitable<bool> deadline_source = until(deadline);
      awaitable<bool> command_source = commands.wait_ready();
      auto next = co_await (std::move(exit_source) || std::move(event_source) || std::move(deadline_source) ||
                            std::move(command_source));
      switch (next.index()) {
        case 0:
          co_await close_output();
          co_return co_await exited(std::get<0>(next));
        case 1:
          if (auto event = events_.try_receive()) co_await on_event(std::move(*event));
          break;
        case 2:
          if (pending_ && Clock::now() >= pending_->deadline) {
            auto reload = std::move(*pending_);
            pending_.reset();
            (void)reload.answer.try_send(ControlError::of(control::ErrorCode::failed, std::string(reload_late_text)));
          }
          break;
        case 3: {
          std::optional<ProjectCommand> command = commands.try_receive();
          if (!command) {
            if (!commands.is_closed()) break;
            command.emplace(command::End{});  // the project's entry is gone: end as on End
          }
          if (auto outcome = co_await on_command(std::move(*command))) co_return std::move(*outcome);
          break;
        }
      }
    }
  }

  // Once the Runtime has ended, its pipes reach their end unless something it started still holds them:
  // after a short grace our ends are closed all the same, so that no leftover writes on into the log.
  awaitable<void> close_output() {
    if (!pumps_) co_return;
    OutputPumps pumps = std::move(*pumps_);
    pumps_.reset();
    const auto deadline = Clock::now() + timings().output_grace;
    bool ended = co_await pumps.out.wait_until(deadline);
    ended = co_await pumps.err.wait_until(deadline) && ended;
    if (ended) co_return;
    const std::size_t left = count_live_group_members(child_.pid());
    pumps.stop_out.emit();
    pumps.stop_err.emit();
    (void)co_await pumps.out.wait();
    (void)co_await pumps.err.wait();
    log::warn(supervisor_target, output_held_text,
              {log::display("project", key_), log::unsigned_number("processes", left)});
  }

  awaitable<void> on_event(RuntimeEvent event) {
    if (auto* loaded = std::get_if<runtime_event::ProjectLoaded>(&event)) {
      if (!loaded_hash_) on_project_loaded(loaded->kdp_sha256);
    } else if (std::holds_alternative<runtime_event::Running>(event)) {
      supervisor_.update_status(key_, [](ProjectEntry& e) {
        if (e.status.state == RunState::starting) e.status.state = RunState::running;
      });
      consider_last_good_copy();
    } else if (auto* error = std::get_if<runtime_event::ErrorLine>(&event)) {
      if (!first_error_) first_error_ = error->message;
    } else if (auto* monitor = std::get_if<runtime_event::MonitorListening>(&event)) {
      on_monitor(*monitor);
    } else if (auto* answer = std::get_if<runtime_event::ReloadAnswer>(&event)) {
      if (pending_ && pending_->nonce == answer->nonce) {
        auto reload = std::move(*pending_);
        pending_.reset();
        (void)reload.answer.try_send(json::to_ordered(answer->answer));
      }
    }
    co_return;
  }

  void on_project_loaded(const std::string& hash) {
    std::optional<std::string> built_at;
    if (checked_.kdp_sha256 == hash) built_at = checked_.built_at;
    record_version_of_loaded_build(hash, built_at);
    loaded_hash_ = hash;
    supervisor_.update_status(key_, [&](ProjectEntry& e) { e.status.running = LastGoodInfo{hash, built_at, std::nullopt}; });
  }

  // The loaded build becomes the version record's (a local record unless the record names it already),
  // and the status's published block follows the file.
  void record_version_of_loaded_build(const std::string& hash, const std::optional<std::string>& built_at) {
    record_running_version(state_dir(), hash, built_at);
    supervisor_.reload_folder_version(key_);
  }

  // After a good start, a copy of the running build becomes the last good version unless it is already, or
  // the run is of the copy itself. The save runs on its own; the run does not wait for it.
  void consider_last_good_copy() {
    if (!loaded_hash_) return;
    if (registered_.run_from == RunFrom::last_good) return;
    auto last_good = supervisor_.with_entry(key_, [](const ProjectEntry& e) { return e.status.last_good; });
    if (!last_good) return;
    if (!should_take_last_good_copy(registered_.run_from, loaded_hash_, *last_good,
                                    read_version_record_locked(state_dir())))
      return;
    start_last_good_save(supervisor_.shared_from_this(), supervisor_.blocking(), key_, registered_.folder, checked_.name, *loaded_hash_);
  }

  ProjectStateDir state_dir() const { return supervisor_.state_dir(key_); }
  const SupervisionTimings& timings() const { return supervisor_.config().timings; }

  void on_monitor(const runtime_event::MonitorListening& monitor) {
    if (!token_ || !verify_monitor_proof(*token_, monitor.port, monitor.proof)) return;
    supervisor_.with_entry(key_, [&](ProjectEntry& e) {
      if (e.monitor) return;
      e.monitor = MonitorInfo{fmt::format("ws://127.0.0.1:{}/", monitor.port), monitor.proof,
                              control::SecretText(*token_), ide_session_};
    });
  }

  // The outcome when the command ends the run.
  awaitable<std::optional<RunOutcome>> on_command(ProjectCommand command) {
    if (std::holds_alternative<command::Start>(command)) co_return std::nullopt;
    if (auto* reload = std::get_if<command::Reload>(&command)) {
      co_await on_reload(std::move(*reload));
      co_return std::nullopt;
    }
    auto stopped = co_await stop();
    if (std::holds_alternative<command::End>(command)) {
      if (!stopped) {
        supervisor_.update_status(key_, [&](ProjectEntry& e) {
          e.status.state = RunState::error;
          e.status.message = stopped.error().text();
        });
      } else {
        supervisor_.update_status(key_, [](ProjectEntry& e) {
          e.status.state = RunState::stopped;
          e.status.pid.reset();
        });
      }
      co_return RunOutcome{Ended{}};
    }
    // A Runtime that could not be stopped may still run: it is not "stopped", and no new one starts.
    if (!stopped) co_return RunOutcome{Failed{stopped.error().text(), std::nullopt}};
    if (auto* restart = std::get_if<command::Restart>(&command)) co_return RunOutcome{Restart{restart->ide, restart->ide_session}};
    co_return RunOutcome{Stopped{}};
  }

  awaitable<void> on_reload(command::Reload reload) {
    if (pending_) {
      (void)reload.answer.try_send(ControlError::of(control::ErrorCode::busy, std::string(reload_busy_text)));
      co_return;
    }
    if (!input_ || !input_->is_open()) {
      (void)reload.answer.try_send(ControlError::of(control::ErrorCode::invalid, std::string(not_running_message)));
      co_return;
    }
    auto written = co_await input_->write_line(reload_input_line(reload.nonce));
    if (!written) {
      (void)reload.answer.try_send(ControlError::of(control::ErrorCode::internal, std::string(reload_send_failed_text)));
      co_return;
    }
    pending_ = PendingReload{std::move(reload.nonce), std::move(reload.answer), Clock::now() + timings().reload_wait};
  }

  awaitable<Result<StopResult, StopError>> stop() {
    supervisor_.update_status(key_, [](ProjectEntry& e) { e.status.state = RunState::stopping; });
    auto result = co_await stop_runtime(child_, input_, *log_, key_, timings().stop_wait);
    if (!result)
      log::warn(supervisor_target, result.error().text(), {log::display("project", key_)});
    co_return result;
  }

  awaitable<RunOutcome> exited(ChildExit exit) {
    using namespace asio::experimental::awaitable_operators;
    // Error lines written just before the exit may still be on their way.
    while (!events_.is_closed()) {
      auto next = co_await (events_.wait_ready() || until(Clock::now() + timings().exit_drain));
      if (next.index() == 1) break;
      std::optional<RuntimeEvent> event = events_.try_receive();
      if (!event) continue;
      if (auto* error = std::get_if<runtime_event::ErrorLine>(&*event); error && !first_error_)
        first_error_ = error->message;
    }
    const std::string exit_text = runtime_exit_message(exit.code);
    log_->write_manager_line(fmt::format("Kelvando Runtime exited ({})", exit_text));
    std::string message = first_error_.value_or(exit_text);
    switch (runtime_exit_next(exit.code)) {
      case ExitNext::stopped: co_return RunOutcome{Stopped{}};
      case ExitNext::failed: co_return RunOutcome{Failed{std::move(message), exit.code}};
      case ExitNext::restart: break;
    }
    co_return RunOutcome{Exited{std::move(message), exit.code, Clock::now() - started_}};
  }

  Supervisor& supervisor_;
  std::string key_;
  std::uint64_t ide_session_ = 0;  // the IDE session that asked for this run, told its monitor
  Registered registered_;  // as the run began: the folder it copies and where it ran from
  CheckedProject checked_;
  std::shared_ptr<SharedLog> log_;
  RuntimeChild child_;
  std::optional<std::string> token_;
  std::optional<RuntimeInput> input_;
  RuntimeEventReceiver events_;
  std::optional<OutputPumps> pumps_;
  Clock::time_point started_;
  std::optional<std::string> first_error_;
  std::optional<std::string> loaded_hash_;
  std::optional<PendingReload> pending_;
};

RunOutcome failed(std::string message) { return Failed{std::move(message), std::nullopt}; }

}  // namespace

awaitable<RunOutcome> run_runtime_once(std::shared_ptr<Supervisor> supervisor_ptr, std::string key,
                                       CommandChannel& commands, bool ide, std::uint64_t ide_session) {
  Supervisor& supervisor = *supervisor_ptr;
  const SupervisorConfig& config = supervisor.config();

  // The registration and the log sender; the monitor of the last run is gone.
  Registered registered;
  std::shared_ptr<ProjectLog> log_sender;
  auto found = supervisor.with_entry(key, [&](ProjectEntry& e) {
    registered = e.registered;
    e.monitor.reset();
    log_sender = e.log;
  });
  if (!found) co_return Ended{};

  // Starting.
  supervisor.update_status(key, [&](ProjectEntry& e) {
    e.status.state = RunState::starting;
    e.status.message.reset();
    e.status.exit_code.reset();
    e.status.run_from = registered.run_from;
    e.status.running.reset();
    ++e.status.start_count;
    e.status.ide_run = ide;
  });

  // The folder to run.
  const ProjectStateDir state_dir = supervisor.state_dir(key);
  std::string folder_to_run = registered.folder;
  if (registered.run_from == RunFrom::last_good) {
    auto snapshot = last_good_folder_to_run(state_dir);
    if (!snapshot) co_return failed(std::string(last_good_missing_text));
    folder_to_run = *snapshot;
  }

  // The project check, and that the folder still holds this project.
  auto checked = co_await check_on_pool(supervisor, folder_to_run);
  if (!checked) co_return failed(std::string(check_failed_text));
  if (!*checked) co_return failed(checked->error().message());
  CheckedProject project = std::move(**checked);
  if (project.uuid != key)
    co_return failed(fmt::format("The folder now contains a different project ({}); remove it and add it again", project.uuid));

  // The ports, checked and taken in one section.
  if (auto conflict = reserve_project_ports(supervisor, key, project)) co_return failed(port_conflict_text(*conflict));

  // The browser entry: an IDE run opens no browser while an IDE session is attached.
  bool wanted = true;
  if (ide) wanted = supervisor.with_entry(key, [](const ProjectEntry& e) { return e.ide_sessions == 0; }).value_or(false);
  std::optional<BrowserEntry> browser;
  if (wanted) {
    ProjectStatus shown;
    apply_project_info(shown, project);
    browser = BrowserEntry{shown.url.value_or(""), project.cert_sha256, project.auto_open_browser};
  }
  supervisor.set_browser_entry(key, std::move(browser));

  // The project's runtime.log.
  auto file = co_await open_runtime_log(supervisor, state_dir.runtime_log());
  if (!file) co_return failed(fmt::format("Cannot open the project log ({})", io_kind_text(file.error())));
  auto log = SharedLog::make(std::move(*file));

  // The command.
  std::optional<std::string> token;
  if (ide) {
    token = make_monitor_token();
    if (!token) log::warn(supervisor_target, no_token_text, {log::display("project", key)});
  }
  RuntimeLaunch launch{config.runtime, folder_to_run, state_dir.path(), config.no_database, token.has_value(),
                       config.runtime_open_files};
  RuntimeCommand command = make_runtime_command(launch);

  // The process.
  auto child = RuntimeChild::spawn(co_await asio::this_coro::executor, command);
  if (!child) {
    if (token) wipe_string(*token);
    co_return failed(fmt::format("Cannot start {} ({})", config.runtime.string(), io_kind_text(child.error())));
  }

  if (config.timings.started_for_test) config.timings.started_for_test(*child);
  StartedRun run(supervisor, key, std::move(project), std::move(log), std::move(*child), std::move(token),
                 ide ? ide_session : 0, std::move(registered));
  co_return co_await run.run(commands, std::move(log_sender));
}

}  // namespace kd::manager
