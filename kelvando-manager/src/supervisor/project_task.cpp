// The project task: when a project's Runtime runs, what each run's outcome makes of the project, the
// restart back-off; and ending project tasks one by one or all at shut-down.
#include "supervisor/project_task.hpp"

#include "kd/log.hpp"
#include "supervisor/restart_backoff.hpp"
#include "supervisor/runtime_run.hpp"
#include "supervisor/supervision_timings.hpp"
#include "supervisor/supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <vector>

namespace kd::manager {

namespace {

using namespace run_outcome;

// A Reload needs a running Runtime to pass it on to, so outside a run it is refused at once. The
// result of the send is ignored, as there is nothing left to do for a requester that has gone.
void answer_not_running(command::Reload& reload) {
  (void)reload.answer.try_send(ControlError::of(control::ErrorCode::invalid, std::string(not_running_message)));
}

// Alternates between waiting for commands and running the Runtime. run_wanted_ picks the side,
// ide_ and ide_session_ carry a request over to the next run, and apply() turns a run's outcome
// into these values. The queue has one reader at a time: the run while it lasts, otherwise one of
// the two wait methods.
class ProjectTask {
 public:
  ProjectTask(std::string key, std::shared_ptr<Supervisor> supervisor, CommandChannel& commands)
      : key_(std::move(key)), supervisor_(std::move(supervisor)), commands_(commands) {}

  awaitable<void> run() {
    for (;;) {
      // A command that does not ask for a run, such as Stop or Reload, leaves run_wanted_ false,
      // so the loop comes back here and waits for the next one.
      if (!run_wanted_) {
        if (!co_await wait_while_stopped()) co_return;
        continue;
      }
      // Both values are taken and cleared, so they count for one run only: a later restart by the
      // back-off is not an IDE run unless a new command says so.
      bool ide = std::exchange(ide_, false);
      std::uint64_t ide_session = std::exchange(ide_session_, 0);
      RunOutcome outcome = co_await run_runtime_once(supervisor_, key_, commands_, ide, ide_session);
      // The monitor belongs to the run that has just ended. A missing entry counts as no IDE run.
      const bool ide_run = supervisor_->with_entry(key_, [](ProjectEntry& e) {
        e.monitor.reset();
        return e.status.ide_run;
      }).value_or(false);
      // The new Failed is complete before it replaces the outcome that `exited` points into, so
      // moving the message out first is sound; `exited` must not be used after this.
      if (auto* exited = std::get_if<Exited>(&outcome); exited && ide_run)
        outcome = Failed{std::move(exited->message), exited->exit_code};  // IDE runs are never restarted
      if (!co_await apply(std::move(outcome))) co_return;
    }
  }

 private:
  // False when the task ends.
  awaitable<bool> apply(RunOutcome outcome) {
    // The task lives on after a stop: with run_wanted_ false the loop goes back to waiting for
    // commands.
    if (std::holds_alternative<Stopped>(outcome)) {
      run_wanted_ = false;
      supervisor_->update_status(key_, [](ProjectEntry& e) {
        e.status.state = RunState::stopped;
        e.status.pid.reset();
        e.status.message.reset();
      });
      co_return true;
    }
    // run_wanted_ is still true here, so the loop starts the next run at once, without the
    // back-off delay.
    if (auto* restart = std::get_if<Restart>(&outcome)) {
      ide_ = restart->ide;
      ide_session_ = restart->ide_session;
      co_return true;
    }
    // The run has already taken End or found no entry for the project, so no status is written
    // here.
    if (std::holds_alternative<Ended>(outcome)) co_return false;
    // A failure is not retried: the project stays in the error state until a Start or Restart
    // arrives.
    if (auto* failed = std::get_if<Failed>(&outcome)) {
      run_wanted_ = false;
      log::warn(supervisor_target, fmt::format("Project stopped with an error: {}", failed->message),
                {log::display("project", key_)});
      supervisor_->update_status(key_, [&](ProjectEntry& e) {
        e.status.state = RunState::error;
        e.status.pid.reset();
        e.status.exit_code = failed->exit_code;
        e.status.message = failed->message;
      });
      co_return true;
    }
    // Exited is the one outcome left, and std::get would throw for a new one that is not handled
    // above.
    auto& exited = std::get<Exited>(outcome);
    // Two exits in a row after 5 s runs give delays of 2 s and then 4 s; if the next run lasts 300
    // s, its exit gives 2 s again.
    std::chrono::seconds delay = backoff_.next_delay(exited.ran_for);
    log::warn(supervisor_target, fmt::format("Kelvando Runtime exited; restarting: {}", exited.message),
              {log::display("project", key_),
               exited.exit_code ? log::number("code", *exited.exit_code) : log::text("code", "none"),
               log::unsigned_number("delay_s", static_cast<std::uint64_t>(delay.count()))});
    supervisor_->update_status(key_, [&](ProjectEntry& e) {
      e.status.state = RunState::restarting;
      e.status.pid.reset();
      e.status.exit_code = exited.exit_code;
      ++e.status.restarts;
      e.status.message = fmt::format("{} (restarting in {} s)", exited.message, delay.count());
    });
    // run_wanted_ stays true through the delay, so the run follows unless a Stop or a restore
    // clears it.
    co_return co_await wait_to_restart(delay);
  }

  // False when the task ends.
  awaitable<bool> wait_while_stopped() {
    auto command = co_await commands_.receive();
    // No command means that the queue is closed, so nothing could start the project any more.
    if (!command) co_return false;
    return_value_t result = std::visit(
        [&](auto& c) -> return_value_t {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, command::Start> || std::is_same_v<C, command::Restart>) {
            // The command is used up even when a restore holds the project; it has to be sent
            // again after the restore.
            if (held_by_restore()) return true;
            run_wanted_ = true;
            ide_ = c.ide;
            ide_session_ = c.ide_session;
            backoff_.reset();
          } else if constexpr (std::is_same_v<C, command::Stop>) {
            supervisor_->update_status(key_, [](ProjectEntry& e) {
              // A Stop does not wipe out an error: the state and its message stay visible until
              // the next run.
              if (e.status.state != RunState::error) e.status.state = RunState::stopped;
            });
          } else if constexpr (std::is_same_v<C, command::End>) {
            return false;
          } else {
            // Only Reload gets here. A new command type would not compile until it has a branch of
            // its own.
            answer_not_running(c);
          }
          return true;
        },
        *command);
    co_return result;
  }

  // False when the task ends.
  awaitable<bool> wait_to_restart(std::chrono::seconds delay) {
    using namespace asio::experimental::awaitable_operators;
    // The end of the delay is fixed once, so commands handled meanwhile do not prolong it. The
    // seconds are scaled by restart_second, so the real wait can differ from the number shown in
    // the status.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::now() + delay.count() * supervisor_->config().timings.restart_second);
    for (;;) {
      // Commands race by readiness and are taken after the race, so that none is lost with the timer's win.
      auto next = co_await (timer.async_wait(as_tuple_awaitable) || commands_.wait_ready());
      if (next.index() == 0) {  // the delay has passed: run again
        (void)held_by_restore();
        co_return true;
      }
      std::optional<ProjectCommand> command = commands_.try_receive();
      if (!command) {
        // An empty queue ends the task only when it is closed; otherwise the wait goes on with the
        // same timer.
        if (commands_.is_closed()) co_return false;
        continue;
      }
      if (std::holds_alternative<command::Start>(*command) || std::holds_alternative<command::Restart>(*command)) {
        // True keeps the task alive; run_wanted_ is false by now, so it goes on in
        // wait_while_stopped().
        if (held_by_restore()) co_return true;
      }
      if (auto* start = std::get_if<command::Start>(&*command)) {
        // An explicit start cuts the delay short and also forgets the earlier failures, so the
        // next exit waits 2 s again.
        backoff_.reset();
        ide_ = start->ide;
        ide_session_ = start->ide_session;
        co_return true;
      }
      if (auto* restart = std::get_if<command::Restart>(&*command)) {
        backoff_.reset();
        ide_ = restart->ide;
        ide_session_ = restart->ide_session;
        co_return true;
      }
      if (std::holds_alternative<command::Stop>(*command)) {
        // Without this the loop would take the return below as the end of the delay and start the
        // Runtime.
        run_wanted_ = false;
        supervisor_->update_status(key_, [](ProjectEntry& e) {
          e.status.state = RunState::stopped;
          e.status.message.reset();
        });
        co_return true;
      }
      if (std::holds_alternative<command::End>(*command)) co_return false;
      answer_not_running(std::get<command::Reload>(*command));
    }
  }

  // A start taken while a restore holds the project (queued before the lease, or the back-off's own) leaves
  // it stopped, saying why.
  bool held_by_restore() {
    // Success means that no restore holds the project. Otherwise run_wanted_ is cleared here, so
    // callers only have to return to the loop.
    if (supervisor_->restore_leases().ensure_none(key_)) return false;
    run_wanted_ = false;
    supervisor_->update_status(key_, [](ProjectEntry& e) {
      e.status.state = RunState::stopped;
      e.status.pid.reset();
      e.status.message = std::string(restore_running_text);
    });
    return true;
  }

  using return_value_t = bool;

  std::string key_;
  std::shared_ptr<Supervisor> supervisor_;
  // Only a reference: project_task_on_strand holds the shared pointer that keeps the channel alive
  // while the task runs.
  CommandChannel& commands_;
  bool run_wanted_ = false;
  bool ide_ = false;
  std::uint64_t ide_session_ = 0;
  RestartBackoff backoff_;
};

awaitable<void> project_task_on_strand(std::string key, std::shared_ptr<Supervisor> supervisor,
                                       std::shared_ptr<CommandChannel> channel) {
  ProjectTask task(std::move(key), std::move(supervisor), *channel);
  co_await task.run();
}

}  // namespace

awaitable<void> run_project_task(std::string key, std::shared_ptr<Supervisor> supervisor,
                                 std::shared_ptr<CommandChannel> commands) {
  // The task, its run and the run's pumps share one strand.
  auto strand = asio::any_io_executor(asio::make_strand(supervisor->executor()));
  co_await asio::co_spawn(strand, project_task_on_strand(std::move(key), std::move(supervisor), std::move(commands)),
                          use_awaitable);
}

awaitable<void> Supervisor::end_project_task(std::string uuid) {
  CommandSender sender;
  TaskHandle task;
  {
    std::lock_guard guard(projects_mutex_);
    auto it = projects_.find(uuid);
    if (it == projects_.end()) co_return;
    // The handle is taken out under the lock, so only one caller waits for the task; a later one
    // finds an empty handle. The lock is released before the first co_await.
    task = std::move(it->second.task);
    it->second.task = TaskHandle{};
    sender = it->second.commands;
  }
  ProjectCommand end = command::End{};  // built before the co_await: no temporary lives across it
  // There is no deadline: with a full queue this waits until the task makes room.
  bool sent = co_await sender.send_until(std::move(end), std::chrono::steady_clock::time_point::max());
  (void)sent;
  if (task) {
    bool ended = co_await task.wait();
    (void)ended;
  }
}

awaitable<bool> Supervisor::end_all_project_tasks(std::chrono::steady_clock::time_point deadline) {
  struct Ending {
    CommandSender sender;
    TaskHandle task;
  };
  // Filled completely before pointers to its senders are taken below; growing it later would leave
  // them dangling.
  std::vector<Ending> ending;
  {
    std::lock_guard guard(projects_mutex_);
    for (auto& [id, entry] : projects_) {
      ending.push_back(Ending{entry.commands, std::move(entry.task)});
      entry.task = TaskHandle{};
    }
  }
  // End goes to every queue that has room first, so that one stuck task cannot keep the others from
  // hearing it; a full queue is then waited on, but only until the shared deadline, so that a stuck task
  // cannot hold up the rest of the shut-down either.
  std::vector<CommandSender*> full;
  for (auto& e : ending) {
    if (e.sender.try_send(command::End{}) == CommandSender::TrySend::full) full.push_back(&e.sender);
  }
  for (CommandSender* sender : full) {
    // Once the deadline has passed, the remaining full queues get no End.
    if (std::chrono::steady_clock::now() >= deadline) break;
    ProjectCommand end = command::End{};
    bool sent = co_await sender->send_until(std::move(end), deadline);
    (void)sent;
  }
  bool all_ended = true;
  for (auto& e : ending) {
    if (!e.task) continue;
    // The deadline is shared, not given to each task anew, so the first task that misses it
    // settles the answer as false.
    bool ended = co_await e.task.wait_until(deadline);
    if (!ended) {
      all_ended = false;
      break;
    }
  }
  co_return all_ended;
}

}  // namespace kd::manager
