// Serving watch, ideSession, ideStart, ideApply and reload on the connection that holds their state.
#include "control/connection_commands.hpp"

#include "control/status_watch.hpp"
#include "kd/log.hpp"
#include "runtime/runtime_line.hpp"
#include "supervisor/project_log_tail.hpp"
#include "supervisor/project_lookup.hpp"
#include "supervisor/project_reload.hpp"
#include "supervisor/supervisor.hpp"

namespace kd::manager {

namespace {

namespace cmd = kd::control::cmd;
using kd::control::ErrorCode;
using kd::control::error_reply;

// Runs the commands that need a connection's own state, mostly through tasks that outlive the
// request. serve gives a refusal back to the reading loop as a Reply; work that is accepted yields
// AnsweredLater, and its answer travels through the writer queue. An attach has to succeed first,
// because ideStart, ideApply and reload are refused unless they name the attached project. At the
// disconnect end() must finish before the caller drops its own sender and waits for the writer.
constexpr std::string_view session_first_text = "Open an IDE session for this project first";
constexpr std::string_view already_attached_text = "This connection already has an IDE session";
constexpr std::string_view too_many_pending_text = "Too many pending commands";
constexpr std::string_view reload_busy_text = "A reload is already in progress";

ConnectionStep reply(kd::control::ControlReply r) { return connection_step::Reply{std::move(r)}; }

// The reload's reply goes out through the writer queue when the answer is there.
awaitable<void> reload_project_task(std::shared_ptr<Supervisor> supervisor, std::string project, std::string nonce,
                                    WriterQueue::Sender out, std::uint64_t id) {
  // The strings and the pointer are parameters by value, so they live in this coroutine's frame
  // after the request that brought them is gone.
  auto answer = co_await reload_project(std::move(supervisor), std::move(project), std::move(nonce));
  std::string line = kd::control::encode_reply_line(kd::control::value_to_reply(id, answer));
  (void)co_await out.send(std::move(line));
}

}  // namespace

// This list must match the branches of serve, whose last step takes whatever is left for a Reload:
// another type let in here would make std::get throw. The dispatcher refuses the same four types.
bool ConnectionCommands::serves(const kd::control::Command& command) {
  return std::holds_alternative<cmd::IdeSession>(command) || std::holds_alternative<cmd::IdeStart>(command) ||
         std::holds_alternative<cmd::IdeApply>(command) || std::holds_alternative<cmd::Reload>(command);
}

void ConnectionCommands::start_watch() {
  // watch_stop_ doubles as the "already started" mark. A second watch on the connection starts no
  // second task and just gets the list again from the dispatcher.
  if (watch_stop_) return;
  auto [sender, receiver] = make_watch(false);
  // The subscription comes before the list is read, so that no change is missed.
  auto subscription = context_.supervisor->subscribe_status();
  watch_task_ = spawn_task(context_.supervisor->executor(), control_watch_task(std::move(subscription), queue_.sender(),
                                                                               context_.supervisor, std::move(receiver)));
  watch_stop_.emplace(std::move(sender));
}

awaitable<ConnectionStep> ConnectionCommands::serve(const kd::win::PipeClient& client, std::uint64_t id,
                                                    kd::control::Command& command, const WriterQueue::Sender& replies) {
  // Only an attach may suspend here; the other three check, hand over their work and return at
  // once, so the reading loop goes on to the next request.
  if (auto* attach_request = std::get_if<cmd::IdeSession>(&command))
    co_return co_await attach(client, id, *attach_request, replies);
  if (auto* start = std::get_if<cmd::IdeStart>(&command))
    co_return queue_ide_command(id, start->project, PendingIdeCommand::Kind::start);
  if (auto* apply = std::get_if<cmd::IdeApply>(&command))
    co_return queue_ide_command(id, apply->project, PendingIdeCommand::Kind::apply);
  co_return reload(id, std::get<cmd::Reload>(command));
}

awaitable<ConnectionStep> ConnectionCommands::attach(const kd::win::PipeClient& client, std::uint64_t id,
                                                     const cmd::IdeSession& request, const WriterQueue::Sender& replies) {
  // ide_ is set by a successful attach and not cleared afterwards, so a second ideSession is a
  // conflict even for the same project. A refused attach leaves it empty, and the client may try
  // again.
  if (ide_) co_return reply(error_reply(id, ErrorCode::conflict, std::string(already_attached_text)));
  Supervisor& supervisor = *context_.supervisor;
  auto key = find_project_by_name(supervisor, request.project);
  if (!key) co_return reply(error_reply(id, key.error()));

  // Both subscriptions come before the tail is read, so that nothing falls between the tail and the events.
  auto begun = begin_ide_session(context_.supervisor, *key, connection_id_);
  if (!begun) co_return reply(error_reply(id, begun.error()));
  IdeSessionStart start = std::move(*begun);
  // The tail is optional: with 0 nothing is read, and a failed read starts the session with an
  // empty tail instead of refusing it.
  if (request.tail > 0) {
    auto lines = co_await read_runtime_log_tail(supervisor, *key, request.tail);
    if (lines) {
      start.tail.reserve(lines->size());
      for (const auto& line : *lines) start.tail.push_back(sanitize_control_chars(line));
    }
  }

  // When the reply cannot be queued, the guard goes with `start` and no session is made.
  std::string line = kd::control::encode_reply_line(kd::control::ok_reply(id, start.status.to_json()));
  // The reply is queued here, not returned as a Reply, because the session task writes to the same
  // queue: started first, it could get its lines in ahead of the answer to ideSession.
  if (!co_await replies.send(std::move(line))) co_return connection_step::EndConnection{};
  kd::log::info(control_target, "IDE session attached",
                {kd::log::display("user", client.account), kd::log::display("project", *key)});

  IdeCommandQueue commands(ide_command_queue_capacity);
  // The sender has to be taken before the next statement moves the queue into the session task.
  ide_.emplace(AttachedIdeSession{*key, commands.sender()});
  ide_task_.start(supervisor.executor(), ide_session_task(std::move(start), queue_.sender(), std::move(commands)));
  co_return connection_step::AnsweredLater{};
}

// The name is looked up afresh for each command and the keys are compared, not the texts. A name
// that finds no project does not match, nor does any name while no session is attached.
bool ConnectionCommands::session_matches(const std::string& project) const {
  if (!ide_) return false;
  auto key = find_project_by_name(*context_.supervisor, project);
  return key && *key == ide_->key;
}

ConnectionStep ConnectionCommands::queue_ide_command(std::uint64_t id, const std::string& project,
                                                     PendingIdeCommand::Kind kind) {
  // A match also proves that ide_ holds a value, which the next line dereferences.
  if (!session_matches(project)) return reply(error_reply(id, ErrorCode::bad_request, std::string(session_first_text)));
  // try_send does not wait for room: when the command is not queued the client gets busy at once,
  // and the reading loop is not held up. The id travels along so that the answer can be matched to
  // its request.
  if (ide_->commands.try_send(PendingIdeCommand{kind, id}) != TrySend::queued)
    return reply(error_reply(id, ErrorCode::busy, std::string(too_many_pending_text)));
  return connection_step::AnsweredLater{};
}

ConnectionStep ConnectionCommands::reload(std::uint64_t id, const cmd::Reload& request) {
  if (!session_matches(request.project))
    return reply(error_reply(id, ErrorCode::bad_request, std::string(session_first_text)));
  // One reload at a time for this connection, since reload_ holds a single task. A reload started
  // from another connection is not seen by this check.
  if (reload_.running()) return reply(error_reply(id, ErrorCode::busy, std::string(reload_busy_text)));
  reload_.start(context_.supervisor->executor(),
                reload_project_task(context_.supervisor, request.project, request.nonce, queue_.sender(), id));
  return connection_step::AnsweredLater{};
}

awaitable<void> ConnectionCommands::end() {
  // watch_task_ is set only together with watch_stop_, so without a watch there is nothing to
  // signal or await.
  if (watch_stop_) {
    (void)watch_stop_->send(true);
    (void)co_await watch_task_.wait();
  }
  co_await ide_task_.stop();
  co_await reload_.stop();
}

}  // namespace kd::manager
