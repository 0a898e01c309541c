// The run body.
#include "service/run_body.hpp"

#include "backups/backup_threads.hpp"
#include "base/command_line.hpp"
#include "base/data_folder.hpp"
#include "kd/io_error.hpp"
#include "kd/log.hpp"
#include "log/rotating_file.hpp"
#include "log/shared_log.hpp"
#include "service/async_runtime.hpp"
#include "service/manager_task.hpp"
#include "service/open_file_limit.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>

namespace kd::manager {

namespace fs = std::filesystem;

Result<void, ErrorText> run_manager(const ManagerOptions& options, WatchReceiver stop, bool console) {
  // One absolute, plain spelling of the data folder from here on: every path below it (logs, projects.json,
  // the state folders a Runtime is handed, the publish folder, the journal of an apply) is then the same
  // text in every run, whatever the working folder or the spelling of --data-dir.
  KD_TRY(fs::path typed_data_dir, default_data_dir(options));
  KD_TRY(fs::path data_dir, plain_data_folder(typed_data_dir));

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return ErrorText::of(fmt::format("Cannot create {} ({})", data_dir.string(), IoError::from_errno(ec.value()).text()));

  fs::path log_path = data_dir / "logs" / "manager.log";
  auto file = RotatingFile::open(log_path, manager_log_limit, manager_log_keep);
  if (!file) return ErrorText::of(fmt::format("Cannot open {} ({})", log_path.string(), file.error().text()));

  ManagerLogWriter writer(SharedLog::make(std::move(*file)), console);
  kd::log::install([writer](std::string_view line) { writer.write_event(line); });

  // Each running project holds five descriptors: the usual soft limit of 1,024 would stop the Manager short
  // of its 256 projects. Its Runtimes get the limit it was started with.
  const std::optional<OpenFileLimit> runtime_open_files = raise_open_file_limit();

  KD_TRY(fs::path runtime_exe, default_runtime_exe(options));
  std::string pipe = options.pipe ? *options.pipe : std::string(default_pipe_name);

  KD_TRY(auto runtime, AsyncRuntime::start());

  // This thread drives the main task on a context of its own; what the task spawns runs on the workers.
  std::optional<Result<void, ErrorText>> outcome;
  {
    asio::io_context main_context;
    ManagerTaskInputs inputs{data_dir, pipe, runtime_exe, options, console, runtime_open_files};
    asio::co_spawn(main_context, run_manager_task(std::move(inputs), std::move(stop), *runtime),
                   [&](std::exception_ptr failure, Result<void, ErrorText> result) {
                     if (failure)
                       outcome = ErrorText::of("The Manager's main task failed unexpectedly");
                     else
                       outcome = std::move(result);
                   });
    main_context.run();
    runtime.reset();  // joins the workers and drops what is left, before the main context goes
  }
  // A backup thread is never joined: one still running (its run not waited for, or past the scheduler's
  // wait) is stopped now, before the process's own teardown could run beside it.
  (void)stop_backup_threads(std::chrono::steady_clock::now() + backup_threads_stop_limit);
  return outcome ? std::move(*outcome) : Result<void, ErrorText>(ErrorText::of("The Manager's main task did not finish"));
}

}  // namespace kd::manager
