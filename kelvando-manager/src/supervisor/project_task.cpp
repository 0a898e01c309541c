// The project task's command loop, and ending project tasks one by one or all at shut-down.
#include "supervisor/project_task.hpp"

#include "kd/log.hpp"
#include "supervisor/supervisor.hpp"

#include <vector>

namespace kd::manager {

namespace {

constexpr std::string_view runtime_not_available = "Running the Kelvando Runtime is not available in this build";

struct StoppedPhase {
  const std::string& key;
  Supervisor& supervisor;

  // False when the task ends.
  bool handle(ProjectCommand& command) {
    return std::visit(
        [&](auto& c) -> bool {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, command::End>) {
            return false;
          } else if constexpr (std::is_same_v<C, command::Stop>) {
            supervisor.update_status(key, [](ProjectEntry& e) {
              if (e.status.state != RunState::error) e.status.state = RunState::stopped;
            });
            return true;
          } else if constexpr (std::is_same_v<C, command::Reload>) {
            if (c.answer) c.answer(control_error(ErrorCode::invalid, std::string(not_running_message)));
            return true;
          } else {
            kd::log::warn(supervisor_target, runtime_not_available, {kd::log::display("project", key)});
            return true;
          }
        },
        command);
  }
};

}  // namespace

awaitable<void> run_project_task(std::string key, std::shared_ptr<Supervisor> supervisor,
                                 std::shared_ptr<CommandChannel> commands) {
  StoppedPhase phase{key, *supervisor};
  for (;;) {
    // A closed queue (the entry was replaced or removed, or the Manager is going away) ends the task; it
    // never reads the closed queue again.
    auto [ec, command] = co_await commands->async_receive(as_tuple_awaitable);
    if (ec) co_return;
    if (!phase.handle(command)) co_return;
  }
}

awaitable<void> Supervisor::end_project_task(std::string uuid) {
  CommandSender sender;
  TaskHandle task;
  {
    std::lock_guard guard(projects_mutex_);
    auto it = projects_.find(uuid);
    if (it == projects_.end()) co_return;
    task = std::move(it->second.task);
    it->second.task = TaskHandle{};
    sender = it->second.commands;
  }
  bool sent = co_await sender.send_until(command::End{}, std::chrono::steady_clock::time_point::max());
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
    if (std::chrono::steady_clock::now() >= deadline) break;
    bool sent = co_await sender->send_until(command::End{}, deadline);
    (void)sent;
  }
  bool all_ended = true;
  for (auto& e : ending) {
    if (!e.task) continue;
    bool ended = co_await e.task.wait_until(deadline);
    if (!ended) {
      all_ended = false;
      break;
    }
  }
  co_return all_ended;
}

}  // namespace kd::manager
