// GET server, GET projects and GET projects/(id)/logs.
#include "publish/routes/routes.hpp"

#include "base/command_line.hpp"
#include "kd/log.hpp"
#include "publish/base/display_text.hpp"
#include "publish/routes/status_views.hpp"
#include "versions/folder_build.hpp"
#include "supervisor/project_log_tail.hpp"
#include "supervisor/supervisor.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace kd::manager {

namespace {

// Answers a publish client's questions about the server: its description, the projects that accept
// publishing, and the tail of one project's log. The description comes from a per-thread memo of
// ready JSON text, while the project list is built for each request from the supervisor's entries.
// The log route goes through resolve_publish_target before it reads, so a project closed to
// publishing shows no log lines.
constexpr unsigned publish_api_version = 1;
constexpr std::size_t description_memo_entries = 16;

// Everything the server description is made of besides constants.
struct DescriptionInputs {
  std::string server_id;
  std::string server_name;
  std::string key_id;
  std::string key_name;
  std::vector<std::string> scopes;

  // Compares the fields that vary in the description text; one added to the JSON in
  // description_text has to be added here too, or a memo entry would be served with the old value.
  // Scopes compare in order, so the same scopes in another order make a separate entry.
  bool matches(const PublishState& state, const AuthorizedKey& key) const {
    return key_id == key.key_id && key_name == key.key_name && scopes == key.scopes && server_id == state.server_id &&
           server_name == state.server_name;
  }
};

struct MemoEntry {
  DescriptionInputs inputs;
  std::string text;
};

// The description's compact text, made once for each set of inputs on each connection thread: an entry is
// found only by all of its inputs, so a key renamed or given other scopes (or another server) makes a new
// text and never meets an old one. The oldest entry gives way when the memo is full.
const std::string& description_text(const PublishState& state, const AuthorizedKey& key) {
  // One memo for each thread needs no lock, as description_text does not suspend. The returned
  // reference points into the vector, and a later call on the thread may move or overwrite the
  // entry; server_route therefore copies the text into its reply at once.
  thread_local std::vector<MemoEntry> memo;
  // Stays 0 until the memo is full, and slot 0 is then the oldest. The 17th distinct set of inputs
  // replaces slot 0, the 18th slot 1, and after slot 15 the index wraps to 0.
  thread_local std::size_t next_replaced = 0;
  for (const MemoEntry& entry : memo)
    if (entry.inputs.matches(state, key)) return entry.text;
  nlohmann::json description{
      {"apiVersion", publish_api_version},
      {"capabilities", publish_capabilities_json()},
      {"key", {{"keyId", key.key_id}, {"keyName", key.key_name}, {"scopes", key.scopes}}},
      {"managerVersion", std::string(manager_version)},
      {"serverId", state.server_id},
      {"serverName", state.server_name},
  };
  // The inputs follow the field order of DescriptionInputs. The first four are strings, so two
  // swapped by mistake would still compile and the entry would not match its own inputs.
  MemoEntry made{{state.server_id, state.server_name, key.key_id, key.key_name, key.scopes}, compact_json(description)};
  if (memo.size() < description_memo_entries) {
    memo.push_back(std::move(made));
    return memo.back().text;
  }
  MemoEntry& replaced = memo[next_replaced];
  next_replaced = (next_replaced + 1) % description_memo_entries;
  replaced = std::move(made);
  return replaced.text;
}

}  // namespace

// Copies the publish flag and the folder out of the entry inside the callback, so nothing refers
// to the entry once with_entry has returned.
Result<PublishTarget, ApiError> resolve_publish_target(Supervisor& supervisor, std::string_view project_id) {
  auto found = supervisor.with_entry(project_id, [](const ProjectEntry& e) {
    return std::make_pair(e.registered.publish, std::filesystem::path(e.registered.folder));
  });
  if (!found) return ApiError::of("project_not_found");
  auto [allowed, folder] = std::move(*found);
  if (!allowed)
    return ApiError::of("forbidden",
                        "Publishing to this project is not allowed on the server; allow it in Kelvando Runtime Manager");
  return PublishTarget{folder, folder_project_name(folder)};
}

nlohmann::json publish_capabilities_json() { return nlohmann::json::array({"publish", "rollback", "logs"}); }

Result<PublishReply, ApiError> server_route(const PublishState& state, const AuthorizedKey& key) {
  return PublishReply::json_text_reply(200, description_text(state, key));
}

awaitable<Result<PublishReply, ApiError>> projects_route(PublishState& state, const AuthorizedKey& key) {
  // The statuses are copied first because the callback cannot co_await, and building the JSON for
  // a project may suspend.
  std::vector<ProjectStatus> allowed;
  state.supervisor->for_each_entry([&](const std::string&, const ProjectEntry& entry) {
    if (entry.registered.publish) allowed.push_back(entry.status);
  });
  nlohmann::json projects = nlohmann::json::array();
  for (const ProjectStatus& status : allowed)
    projects.push_back(co_await project_publish_status_json(state, status, key.key_id));
  co_return PublishReply::json_reply(200, nlohmann::json{{"projects", std::move(projects)}});
}

awaitable<Result<PublishReply, ApiError>> logs_route(PublishState& state, std::string_view project_id, unsigned lines) {
  auto target = resolve_publish_target(*state.supervisor, project_id);
  if (!target) co_return target.error();
  auto tail = co_await read_runtime_log_tail(*state.supervisor, project_id, lines);
  if (!tail) {
    // The cause of the failure goes to the server's log with the project id; the client gets the
    // bare `internal`.
    kd::log::warn(apply_target, fmt::format("Cannot read the project log for a publish client ({})", tail.error().message()),
                  {kd::log::text("project", std::string(project_id))});
    co_return ApiError::of("internal");
  }
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& line : *tail) out.push_back(sanitize_display_text(line, log_line_max_chars));
  co_return PublishReply::json_reply(200, nlohmann::json{{"lines", std::move(out)}});
}

}  // namespace kd::manager
