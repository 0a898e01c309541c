// The manager main task.
#include "service/manager_task.hpp"

#include "backups/backup_scheduler.hpp"
#include "backups/backup_status_refresh.hpp"
#include "base/command_line.hpp"
#include "control/control_server.hpp"
#include "control/open_connections.hpp"
#include "kd/atomic_file.hpp"
#include "kd/log.hpp"
#include "kd/win/pipe_instance.hpp"
#include "kd/win/pipe_name.hpp"
#include "base/projects_file.hpp"
#include "publish/server/listener.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/state/staging_cleanup.hpp"
#include "service/async_runtime.hpp"
#include "service/control_pipe_sddl.hpp"
#include "supervisor/browser_feed_start.hpp"
#include "supervisor/folder_watch.hpp"
#include "supervisor/partly_applied.hpp"
#include "supervisor/supervisor.hpp"
#include "versions/interrupted_rollback.hpp"
#include "versions/project_state_dir.hpp"
#include "versions/startup_undo.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include <csignal>
#include <optional>
#include <set>
#include <string>

namespace kd::manager {

using namespace asio::experimental::awaitable_operators;

namespace {

// Console mode stops on Ctrl+C (SIGINT), SIGTERM or the stop signal. The handlers are installed before
// start-up begins, so that a signal that comes while the Manager starts is kept for the wait and leads to a
// clean shut-down rather than ending the process on the spot.
class ConsoleSignals {
 public:
  explicit ConsoleSignals(const asio::any_io_executor& executor) : signals_(executor) {
    signals_.add(SIGINT, error_);
    if (!error_) signals_.add(SIGTERM, error_);
  }

  awaitable<void> wait(WatchReceiver& stop) {
    if (error_) co_return;  // without the handler the Manager goes straight to shut-down
    auto which = co_await (signals_.async_wait(as_tuple_awaitable) || stop.changed());
    (void)which;
  }

 private:
  asio::signal_set signals_;
  boost::system::error_code error_;
};

// Service mode: the stop signal alone (the service entry turns SIGTERM into it).
awaitable<void> wait_for_stop_signal(WatchReceiver& stop) {
  bool changed = co_await stop.changed();
  (void)changed;
}

}  // namespace

awaitable<Result<void, ErrorText>> run_manager_task(ManagerTaskInputs in, WatchReceiver stop, AsyncRuntime& runtime) {
  std::optional<ConsoleSignals> console_signals;
  if (in.console) console_signals.emplace(co_await asio::this_coro::executor);

  // The single-Manager guard: the first instance of the control socket.
  auto first_instance = kd::win::create_pipe_instance(in.pipe, control_pipe_sddl(), true);
  if (!first_instance) {
    if (kd::win::is_pipe_in_use(first_instance.error()))
      co_return ErrorText::of(
          fmt::format("Another Kelvando Runtime Manager is already running (control pipe {} is in use)", in.pipe));
    co_return ErrorText::of(fmt::format("Cannot open the control pipe {} ({})", in.pipe, first_instance.error().text()));
  }

  // The Supervisor.
  auto supervisor = Supervisor::create(SupervisorConfig{in.data_dir, in.runtime, in.options.no_database, in.console,
                                                        runtime.blocking_pool(), {}, in.runtime_open_files},
                                       runtime.executor());

  // The browser folder and feed; a failure only warns.
  // A job that failed outright ends the start-up like any other failure of the main task.
  auto feed = co_await run_blocking(runtime.blocking_pool(), [&] { return start_browser_feed(in.data_dir); });
  if (!feed) co_return ErrorText::of(feed.error().text());
  supervisor->set_browser_feed(std::move(*feed));

  // An apply that a stop cut short is undone before any project task can run its folder; it never stops
  // the start. The projects whose apply folder stays may hold a partly applied version.
  auto kept = co_await run_blocking(runtime.blocking_pool(), [&] { return undo_interrupted_publishes(in.data_dir); });
  const std::set<std::string> partly_applied = kept ? std::set<std::string>(kept->begin(), kept->end())
                                                    : std::set<std::string>{};

  // projects.json. What the atomic writes of a crashed Manager left of their temporary files goes first; a
  // rollback whose record was written gets the switch to its last good copy that a stop kept from it.
  auto read = co_await run_blocking(runtime.blocking_pool(), [&] {
    (void)remove_stale_atomic_temps(in.data_dir / projects_file_name);
    auto file = read_projects_file(in.data_dir);
    if (file) {
      for (const Registered& project : *file)
        (void)remove_stale_atomic_temps(ProjectStateDir(in.data_dir, project.uuid).version_record());
      (void)finish_interrupted_rollbacks(in.data_dir, *file);
    }
    return file;
  });
  if (!read) co_return ErrorText::of(read.error().text());
  auto& projects = *read;
  if (!projects) co_return ErrorText::of(projects.error().to_message());

  // One project task per registered project, with its backup block; Start right after the registration of an
  // autoStart one, unless its folder may hold a partly applied version: that one shows so instead.
  for (Registered& project : *projects) {
    std::string uuid = project.uuid;
    bool auto_start = project.auto_start;
    bool scheduled = project.backup.has_value();
    supervisor->start_project_task(std::move(project));
    if (scheduled) refresh_backup_status(*supervisor, uuid);
    if (partly_applied.count(uuid) != 0) mark_partly_applied(*supervisor, uuid);
    else if (auto_start) (void)supervisor->send_project_command(uuid, command::Start{false});
  }

  // The start-up line; it names the socket that the pipe name stands for.
  kd::log::info(service_target, "Kelvando Runtime Manager started",
                {kd::log::display("version", std::string(manager_version)),
                 kd::log::display("data_dir", in.data_dir.string()), kd::log::display("runtime", in.runtime.string()),
                 kd::log::display("pipe", kd::win::pipe_socket_path(in.pipe).value_or(in.pipe)),
                 kd::log::unsigned_number("projects", projects->size())});

  // The internal shut-down signal and the publish service; without its state the Manager runs without
  // publishing.
  auto [shutdown, shutdown_receiver] = make_watch(false);
  auto publish = publish_load_state(PublishLoadInputs{supervisor, in.options.publish_port,
                                                      in.options.publish_loopback, shutdown_receiver});
  std::shared_ptr<PublishState> publish_state;
  if (publish) {
    publish_state = std::move(*publish);
    co_await remove_stale_staging_folders_async(*publish_state);
    run_publish_service(publish_state);
  } else {
    kd::log::error(service_target, fmt::format("Publishing is not available: {}", publish.error().text()));
  }

  // The folder watch and the backup scheduler. Last, the control socket server, which takes the first
  // instance (and with it the single-Manager guard) over.
  TaskHandle folder_watch =
      spawn_task(runtime.executor(), watch_project_folders(*supervisor, shutdown_receiver, runtime.blocking_pool()));
  TaskHandle backup_scheduler = spawn_task(runtime.executor(), backup_scheduler_loop(supervisor, shutdown_receiver));
  auto connections = std::make_shared<OpenConnections>();
  TaskHandle control_server =
      spawn_task(runtime.executor(), control_accept_loop(std::move(*first_instance), in.pipe,
                                                         ControlContext{supervisor, connections, publish_state},
                                                         shutdown_receiver));

  if (console_signals)
    co_await console_signals->wait(stop);
  else
    co_await wait_for_stop_signal(stop);

  // Shut-down.
  kd::log::info(service_target, "Kelvando Runtime Manager stopping");
  (void)shutdown.send(true);
  // The publish listener stops taking connections; then every staging not being applied goes, folder and all.
  if (publish_state) {
    stop_publish_listener(*publish_state);
    co_await remove_stale_staging_folders_async(*publish_state);
  }
  supervisor->stopping().store(true);
  (void)co_await control_server.wait();
  (void)co_await folder_watch.wait();
  bool backups_stopped =
      co_await backup_scheduler.wait_until(std::chrono::steady_clock::now() + backup_scheduler_stop_limit);
  if (!backups_stopped) kd::log::error(service_target, "The backup scheduler did not stop in time");
  bool projects_stopped =
      co_await supervisor->end_all_project_tasks(std::chrono::steady_clock::now() + project_tasks_stop_limit);
  if (!projects_stopped) kd::log::error(service_target, "Some projects did not stop in time");
  kd::log::info(service_target, "Kelvando Runtime Manager stopped");
  // Control connections work on through the shut-down; the process ends them now, in order.
  co_await connections->close_all(std::chrono::steady_clock::now() + control_connections_close_limit);
  co_return Result<void, ErrorText>{};
}

}  // namespace kd::manager
