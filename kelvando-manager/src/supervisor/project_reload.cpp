// The request side of a project reload.
#include "supervisor/project_reload.hpp"

#include "runtime/runtime_contract.hpp"
#include "supervisor/project_lookup.hpp"
#include "supervisor/supervision_timings.hpp"
#include "supervisor/supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kd::manager {

namespace {

using control::ErrorCode;

// Carries one reload request from its checks to the Runtime's answer. A single visit to the
// project's entry tests the run and claims its busy flag; a guard then holds the flag while the
// command is queued and the answer is awaited against a time limit. The answer's sender travels
// inside the command, so a command dropped by the project task also ends the wait.
constexpr std::string_view invalid_nonce_text = "Invalid reload nonce";
constexpr std::string_view not_from_ide_text = "The project is not running from Kelvando Studio";
constexpr std::string_view reload_busy_text = "A reload is already in progress";
constexpr std::string_view stopped_text = "The project stopped before the reload finished";
constexpr std::string_view late_text = "Kelvando Runtime did not answer the reload in time";

ControlError error(ErrorCode code, std::string_view text) { return ControlError::of(code, std::string(text)); }

// Holds the project's reload busy flag; releasing it clears the flag of the entry, if it is still there.
class ReloadGuard {
 public:
  // Does not set the flag: `reload_busy` must already have been claimed, else the destructor would
  // clear another request's claim.
  ReloadGuard(Supervisor& supervisor, std::string key) : supervisor_(supervisor), key_(std::move(key)) {}
  ReloadGuard(const ReloadGuard&) = delete;
  ReloadGuard& operator=(const ReloadGuard&) = delete;
  ~ReloadGuard() {
    supervisor_.with_entry(key_, [](ProjectEntry& e) { e.reload_busy = false; });
  }

 private:
  Supervisor& supervisor_;
  std::string key_;
};

}  // namespace

// The arguments are held by value because the coroutine outlives the call that starts it; the
// shared pointer keeps the Supervisor alive through the waits.
awaitable<ReloadAnswer> reload_project(std::shared_ptr<Supervisor> supervisor_ptr, std::string project,
                                       std::string nonce) {
  using namespace asio::experimental::awaitable_operators;
  Supervisor& supervisor = *supervisor_ptr;
  if (!is_reload_nonce(nonce)) co_return error(ErrorCode::invalid, invalid_nonce_text);
  KD_CO_TRY(std::string key, find_project_by_name(supervisor, project));
  KD_CO_CHECK(supervisor.restore_leases().ensure_none(key));
  KD_CO_CHECK(ensure_not_publishing(supervisor, key));

  CommandSender commands;
  // Testing and setting the flag in one visit leaves no suspension between them, so a second
  // request finds it set. The sender is copied out for use after the visit.
  auto refused = supervisor.with_entry(key, [&](ProjectEntry& entry) -> std::optional<ControlError> {
    const RunState state = entry.status.state;
    if (!entry.status.ide_run || (state != RunState::starting && state != RunState::running))
      return error(ErrorCode::invalid, not_from_ide_text);
    if (entry.reload_busy) return error(ErrorCode::busy, reload_busy_text);
    entry.reload_busy = true;
    commands = entry.commands;
    return std::nullopt;
  });
  // No outer value means that the entry went away after the lookup; an inner value is a refusal,
  // given before the flag was set.
  if (!refused) co_return error(ErrorCode::not_found, "No such project");
  if (*refused) co_return std::move(**refused);

  // Declared outside the block so that the guard clears the flag before the answer is returned.
  std::optional<ReloadAnswer> outcome;
  {
    ReloadGuard busy(supervisor, key);
    auto [sender, receiver] = new_reload_answer_channel();
    // A full or closed queue refuses at once, and the request is answered as busy.
    if (commands.try_send(command::Reload{nonce, std::move(sender)}) != CommandSender::TrySend::queued) {
      outcome = project_busy_error();
    } else {
      asio::steady_timer limit(co_await asio::this_coro::executor, supervisor.config().timings.reload_request_wait);
      auto ready = co_await (receiver.wait_ready() || limit.async_wait(as_tuple_awaitable));
      // Index 1 is the time limit. Otherwise the receiver is ready, with an answer or because its
      // sender is gone.
      if (ready.index() == 1) outcome = error(ErrorCode::failed, late_text);
      else if (auto value = receiver.try_receive()) outcome = std::move(*value);
      else outcome = error(ErrorCode::failed, stopped_text);  // the sender went without an answer
    }
  }
  co_return std::move(*outcome);
}

}  // namespace kd::manager
