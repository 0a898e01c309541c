// Serving the publish commands.
#include "control/publish_commands.hpp"

#include "base/control_error.hpp"
#include "control/trusted_caller.hpp"
#include "kd/win/links.hpp"
#include "publish/routes/pairing_service.hpp"
#include "publish/control/publish_control.hpp"
#include "supervisor/project_lookup.hpp"
#include "supervisor/supervisor.hpp"

#include <fmt/format.h>

#include <memory>

namespace kd::manager {

namespace {

namespace cmd = kd::control::cmd;
using kd::control::ControlReply;
using kd::control::error_reply;
using kd::control::ok_reply_text;

// Answers the publish commands of one control connection. A command passes the caller check first
// and the check for the publish service second, and is then handed to the function that matches
// its variant type, whose result becomes the reply. Reading the status is open to untrusted
// callers too. Allowing a project is the one branch that waits: it takes the supervisor's command
// lock and changes the registry entry, the saved projects file and the live flag in that order.
constexpr std::string_view no_such_project = "No such project";
constexpr std::string_view lock_not_taken = "The command was cancelled";

// Hands out a shared pointer, so the publish state stays alive for as long as the caller's
// coroutine keeps the result, even across a wait.
Result<std::shared_ptr<PublishState>, ControlError> get_publish_service(const ControlContext& context) {
  if (!context.publish) return control_error(ErrorCode::internal, std::string(publishing_not_available));
  return context.publish;
}

ControlReply status_reply(std::uint64_t id, Result<PublishStatus, ControlError> status) {
  if (!status) return error_reply(id, status.error());
  return ok_reply_text(id, status->to_text());
}

// The identity of the project's folder as publishing records it, or invalid with the folder and the reason.
Result<std::optional<std::string>, ControlError> folder_identity_of(Supervisor& supervisor, const std::string& uuid) {
  auto folder = supervisor.with_entry(uuid, [](const ProjectEntry& e) { return e.registered.folder; });
  if (!folder) return control_error(ErrorCode::not_found, std::string(no_such_project));
  auto opened = kd::win::open_folder_with_identity(*folder);
  if (!opened)
    return control_error(ErrorCode::invalid, fmt::format("Cannot use the project folder \"{}\" for publishing ({})",
                                                         *folder, opened.error().text()));
  return std::optional<std::string>(std::move(opened->identity));
}

// publishAllow under the command lock: the folder's identity, both fields saved together (or both put back),
// then the stagings, the live flag and the audit line.
awaitable<Result<ProjectStatus, ControlError>> allow_publishing(ControlContext& context, PublishState& publish,
                                                                const std::string& project, bool value) {
  Supervisor& supervisor = *context.supervisor;
  auto lock = co_await supervisor.command_lock().lock();
  if (!lock) co_return control_error(ErrorCode::internal, std::string(lock_not_taken));
  // The name is resolved only once the lock is held, so another command that takes the same lock
  // cannot change the registry between this lookup and the save.
  KD_CO_TRY(std::string uuid, find_project_by_name(supervisor, project));
  std::optional<std::string> identity;
  if (value) {
    // Runs before any field is touched, so an unusable folder leaves the project as it was. When
    // publishing is switched off the folder is not opened, and the empty identity clears the saved
    // root.
    KD_CO_TRY(identity, folder_identity_of(supervisor, uuid));
  }

  struct Fields {
    bool publish = false;
    std::optional<std::string> root;
  };
  // Writes both fields and returns the old pair, so the same function makes the change and undoes
  // it. The result is an error when the entry no longer exists.
  auto swap_fields = [&](Fields fields) {
    return supervisor.with_entry(uuid, [&](ProjectEntry& e) {
      Fields old{e.registered.publish, std::move(e.registered.publish_root)};
      e.registered.publish = fields.publish;
      e.registered.publish_root = std::move(fields.root);
      return old;
    });
  };
  auto previous = swap_fields(Fields{value, std::move(identity)});
  if (!previous) co_return control_error(ErrorCode::not_found, std::string(no_such_project));
  // The save writes what the entry now holds, so the fields must be set before it. If it fails,
  // the old pair goes back into memory, and the stagings, the live flag and the audit log stay
  // untouched.
  if (auto saved = supervisor.save_projects_file(); !saved) {
    (void)swap_fields(std::move(*previous));
    co_return saved.error();
  }
  if (!value && publish.remove_project_stagings) publish.remove_project_stagings(uuid);
  supervisor.set_publish_allowed(uuid, value);
  publish.audit_log.append(nlohmann::json{{"event", "allow"}, {"project", uuid}, {"value", value}});
  co_return supervisor.project_status(uuid);
}

}  // namespace

awaitable<ControlReply> publish_command_reply(ControlContext& context, const kd::win::PipeClient& client,
                                              std::uint64_t id, kd::control::Command& command) {
  const bool trusted = is_trusted_caller(*context.supervisor, client);
  const bool changes = !std::holds_alternative<cmd::PublishStatus>(command);
  // Comes before the service check, so an untrusted caller gets access_denied whether or not
  // publishing is available.
  if (changes && !trusted) co_return error_reply(id, ErrorCode::access_denied, std::string(only_administrators));
  auto service = get_publish_service(context);
  if (!service) co_return error_reply(id, service.error());
  const std::shared_ptr<PublishState>& state = *service;

  if (std::holds_alternative<cmd::PublishStatus>(command)) {
    PublishStatus status = publish_status_snapshot(*state);
    status.can_manage = trusted;
    co_return ok_reply_text(id, status.to_text());
  }
  if (auto* c = std::get_if<cmd::PublishEnable>(&command))
    co_return status_reply(id, change_publish_settings(state, c->enabled, c->port));
  if (std::holds_alternative<cmd::PublishPairingCode>(command)) {
    auto issued = create_pairing_code(*state);
    if (!issued) co_return error_reply(id, issued.error());
    co_return ok_reply_text(id, pairing_code_text(*issued, state->fingerprint));
  }
  if (std::holds_alternative<cmd::PublishCancelPairing>(command))
    co_return status_reply(id, cancel_publish_pairing(*state));
  if (auto* c = std::get_if<cmd::PublishRevokeKey>(&command))
    co_return status_reply(id, revoke_publish_key(*state, c->key_id));
  // The last alternative left: std::get throws for any other command type, so callers may pass
  // only publish commands. The reference points into the caller's command, which must outlive the
  // wait below.
  auto& allow = std::get<cmd::PublishAllow>(command);
  co_return kd::control::status_to_reply(id, co_await allow_publishing(context, *state, allow.project, allow.value));
}

}  // namespace kd::manager
