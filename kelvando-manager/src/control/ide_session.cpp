// The IDE session task: the tail, then status, log and monitor events and the answers of the session's
// ideStart and ideApply requests, until the session ends.
#include "control/ide_session.hpp"

#include "kd/control/control_event.hpp"
#include "kd/control/control_reply.hpp"
#include "supervisor/apply_folder.hpp"
#include "supervisor/project_lookup.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

namespace kd::manager {

namespace {

using kd::control::ControlReply;
using kd::control::ErrorCode;
namespace event = kd::control::event;

constexpr std::string_view too_many_pending_text = "Too many pending commands";
constexpr std::string_view stopped_before_running_text = "The project stopped before it was running";

// A state that answers the requests of the starts it has reached.
bool settles(RunState state) {
  return state == RunState::stopped || state == RunState::running || state == RunState::restarting ||
         state == RunState::error;
}

struct PendingAnswer {
  std::uint64_t request_id = 0;
  std::uint64_t start_number = 0;  // the start count whose outcome answers the request
};

class IdeSession {
 public:
  IdeSession(IdeSessionStart start, WriterQueue::Sender out, IdeCommandQueue commands)
      : start_(std::move(start)),
        out_(std::move(out)),
        commands_(std::move(commands)),
        random_(static_cast<std::uint32_t>(start_.connection_id ^
                                           std::chrono::steady_clock::now().time_since_epoch().count())) {}
  IdeSession(const IdeSession&) = delete;
  IdeSession& operator=(const IdeSession&) = delete;
  // Later requests of the connection are refused once the session is gone.
  ~IdeSession() { commands_.close(); }

  awaitable<void> run() {
    for (auto& batch : split_log_batches(std::move(start_.tail))) {
      std::string line = line_of(event::Log{start_.key, std::move(batch)});
      if (!co_await send_line(std::move(line))) co_return;
    }
    if (start_.status.ide_run) {
      if (!co_await send_monitor_event()) co_return;
      announced_start_ = start_.status.start_count;
    }
    while (co_await next()) {
    }
  }

 private:
  Supervisor& supervisor() { return *start_.supervisor; }

  // One step of the loop: a ready source, looked at in a random order so that none is starved. Only the
  // readiness of the sources is raced, so that what the losers would have taken stays where it is. False
  // when the session ends.
  awaitable<bool> next() {
    using namespace asio::experimental::awaitable_operators;
    std::array<int, 3> order{0, 1, 2};
    for (;;) {
      std::shuffle(order.begin(), order.end(), random_);
      for (int source : order) {
        if (source == 0) {
          if (auto received = start_.status_subscription.try_receive()) co_return co_await on_status_message(*received);
        } else if (source == 1) {
          if (auto received = start_.log_subscription.try_receive()) co_return co_await on_log(std::move(*received));
        } else if (commands_.ready()) {
          auto command = co_await commands_.receive();
          co_return co_await on_command(command);
        }
      }
      auto ready = co_await (start_.status_subscription.wait_ready() || start_.log_subscription.wait_ready() ||
                             commands_.wait_ready());
      const bool woken = std::visit([](bool b) { return b; }, ready);
      if (!woken) co_return false;  // cancelled
    }
  }

  // Every line is made in a statement of its own before it is awaited: temporaries that live across a
  // co_await are not safe with every compiler this builds with.
  static std::string line_of(const kd::control::ControlEvent& e) { return kd::control::encode_event_line(e); }
  static std::string line_of(const ControlReply& r) { return kd::control::encode_reply_line(r); }

  // Waits for room in the writer queue; false when the writer has ended.
  awaitable<bool> send_line(std::string line) { co_return co_await out_.send(std::move(line)); }

  awaitable<bool> send_removed() {
    std::string line = line_of(event::Removed{start_.key});
    co_return co_await send_line(std::move(line));
  }

  // The monitor of the project's current IDE run, when this session asked for that run.
  awaitable<bool> send_monitor_event() {
    std::optional<MonitorInfo> monitor;
    supervisor().with_entry(start_.key, [&](const ProjectEntry& e) {
      if (e.monitor && e.monitor->ide_session == start_.connection_id) monitor = e.monitor;
    });
    if (!monitor) co_return true;
    std::string line = line_of(event::Monitor{start_.key, monitor->url, monitor->proof, monitor->token});
    monitor.reset();
    co_return co_await send_line(std::move(line));
  }

  awaitable<bool> announce_monitor(const ProjectStatus& status) {
    if (!status.ide_run || status.state != RunState::running || status.start_count == announced_start_) co_return true;
    announced_start_ = status.start_count;
    co_return co_await send_monitor_event();
  }

  awaitable<bool> settle_pending(const ProjectStatus& status) {
    std::vector<PendingAnswer> settled;
    std::erase_if(pending_, [&](const PendingAnswer& p) {
      if (status.start_count < p.start_number || !settles(status.state)) return false;
      settled.push_back(p);
      return true;
    });
    for (const PendingAnswer& p : settled) {
      if (status.state == RunState::running) {
        if (status.ide_run && !co_await send_monitor_event()) co_return false;
        std::string line = line_of(kd::control::ok_reply(p.request_id, status.to_json()));
        if (!co_await send_line(std::move(line))) co_return false;
        continue;
      }
      ControlReply reply = kd::control::error_reply(p.request_id, ErrorCode::failed, std::string(stopped_before_running_text));
      reply.data = status.to_json();
      std::string line = line_of(reply);
      if (!co_await send_line(std::move(line))) co_return false;
    }
    co_return true;
  }

  awaitable<bool> on_status(const ProjectStatus& status) {
    std::string line = line_of(event::Status{status.to_event_json()});
    if (!co_await send_line(std::move(line))) co_return false;
    if (!co_await announce_monitor(status)) co_return false;
    co_return co_await settle_pending(status);
  }

  awaitable<bool> on_current_status() {
    auto current = supervisor().project_status(start_.key);
    if (!current) {
      (void)co_await send_removed();
      co_return false;
    }
    co_return co_await on_status(*current);
  }

  awaitable<bool> on_status_message(const Received<StatusMessage>& received) {
    if (!received.value) co_return co_await on_current_status();  // messages were lost
    if (const auto* status = std::get_if<ProjectStatus>(&*received.value)) {
      if (status->uuid != start_.key) co_return true;
      co_return co_await on_status(*status);
    }
    if (std::get<ProjectRemoved>(*received.value).uuid != start_.key) co_return true;
    (void)co_await send_removed();
    co_return false;
  }

  // Log lines never wait for the pipe: while the client reads slowly they are counted, and the count is
  // told once the writer queue has drained.
  awaitable<bool> on_log(Received<std::string> received) {
    if (!received.value) {
      skipped_ += received.missed;
      co_return flush_gap();
    }
    std::vector<std::string> batch;
    std::size_t bytes = received.value->size();
    batch.push_back(std::move(*received.value));
    while (batch.size() < log_batch_max_lines && bytes < log_batch_max_bytes) {
      auto more = start_.log_subscription.try_receive();
      if (!more) break;
      if (!more->value) {
        skipped_ += more->missed;
        break;
      }
      bytes += more->value->size();
      batch.push_back(std::move(*more->value));
    }
    if (!flush_gap()) co_return false;
    const std::size_t lines = batch.size();
    if (skipped_ > 0 || out_.queued() >= log_event_writer_backlog) {
      skipped_ += lines;
      co_return true;
    }
    switch (out_.try_send(kd::control::encode_event_line(event::Log{start_.key, std::move(batch)}))) {
      case TrySend::queued: break;
      case TrySend::full: skipped_ += lines; break;
      case TrySend::closed: co_return false;
    }
    co_return true;
  }

  // Tells the client how many lines it did not get, once the writer queue is short. False when the writer
  // has ended.
  bool flush_gap() {
    if (skipped_ == 0 || out_.queued() >= log_event_writer_backlog) return true;
    switch (out_.try_send(kd::control::encode_event_line(event::LogGap{start_.key, skipped_}))) {
      case TrySend::queued: skipped_ = 0; break;
      case TrySend::full: break;  // counted on into the next gap
      case TrySend::closed: return false;
    }
    return true;
  }

  // The start number of an ideStart: the running start itself, or the one its Start command begins.
  Result<std::uint64_t, ControlError> start_for_ide() {
    KD_CHECK(supervisor().restore_leases().ensure_none(start_.key));
    KD_CHECK(ensure_not_publishing(supervisor(), start_.key));
    std::uint64_t start_count = 0;
    bool started = false;
    auto found = supervisor().with_entry(start_.key, [&](const ProjectEntry& e) {
      start_count = e.status.start_count;
      started = e.status.state == RunState::starting || e.status.state == RunState::running;
    });
    if (!found) return ControlError::of(ErrorCode::not_found, "No such project");
    if (started) return start_count;
    if (!supervisor().send_project_command(start_.key, command::Start{true, start_.connection_id}))
      return project_busy_error();
    return start_count + 1;
  }

  awaitable<Result<std::uint64_t, ControlError>> apply_for_ide() {
    std::shared_ptr<Supervisor> supervisor = start_.supervisor;
    std::string project = start_.key;
    auto applied = co_await apply_project_folder(std::move(supervisor), std::move(project), true, start_.connection_id);
    if (!applied) co_return applied.error();
    co_return applied->start_number;
  }

  awaitable<bool> on_command(const std::optional<PendingIdeCommand>& command) {
    if (!command) co_return false;  // the connection is gone
    const std::uint64_t id = command->request_id;
    if (pending_.size() >= ide_pending_limit) {
      std::string line = line_of(kd::control::error_reply(id, ErrorCode::busy, std::string(too_many_pending_text)));
      co_return co_await send_line(std::move(line));
    }
    Result<std::uint64_t, ControlError> start_number = ControlError();
    if (command->kind == PendingIdeCommand::Kind::start) start_number = start_for_ide();
    else start_number = co_await apply_for_ide();
    if (!start_number) {
      std::string line = line_of(kd::control::error_reply(id, start_number.error()));
      co_return co_await send_line(std::move(line));
    }
    pending_.push_back(PendingAnswer{id, *start_number});
    auto current = supervisor().project_status(start_.key);
    if (!current) co_return true;  // gone: the removal ends the session
    co_return co_await settle_pending(*current);
  }

  IdeSessionStart start_;
  WriterQueue::Sender out_;
  IdeCommandQueue commands_;
  std::minstd_rand random_;
  std::vector<PendingAnswer> pending_;
  std::uint64_t skipped_ = 0;
  std::uint64_t announced_start_ = 0;
};

}  // namespace

std::vector<std::vector<std::string>> split_log_batches(std::vector<std::string> lines) {
  std::vector<std::vector<std::string>> batches;
  std::size_t bytes = 0;
  for (auto& line : lines) {
    if (batches.empty() || batches.back().size() >= log_batch_max_lines || bytes >= log_batch_max_bytes) {
      batches.emplace_back();
      bytes = 0;
    }
    bytes += line.size();
    batches.back().push_back(std::move(line));
  }
  return batches;
}

void IdeSessionGuard::release() {
  if (!supervisor_) return;
  supervisor_->with_entry(key_, [](ProjectEntry& e) {
    if (e.ide_sessions > 0) --e.ide_sessions;
  });
  supervisor_.reset();
}

Result<IdeSessionStart, ControlError> begin_ide_session(std::shared_ptr<Supervisor> supervisor, const std::string& key,
                                                        std::uint64_t connection_id) {
  auto status_subscription = supervisor->subscribe_status();
  std::optional<ProjectStatus> status;
  std::optional<ProjectLog::Receiver> log_subscription;
  supervisor->with_entry(key, [&](ProjectEntry& e) {
    if (!e.log) return;
    status = e.status;
    log_subscription.emplace(e.log->subscribe());
    ++e.ide_sessions;
  });
  if (!status) return ControlError::of(ErrorCode::not_found, "No such project");
  IdeSessionGuard session_guard(supervisor, key);
  return IdeSessionStart{std::move(*status),
                         key,
                         connection_id,
                         std::move(status_subscription),
                         std::move(*log_subscription),
                         {},
                         std::move(supervisor),
                         std::move(session_guard)};
}

awaitable<void> ide_session_task(IdeSessionStart start, WriterQueue::Sender out, IdeCommandQueue commands) {
  IdeSession session(std::move(start), std::move(out), std::move(commands));
  co_await session.run();
}

}  // namespace kd::manager
