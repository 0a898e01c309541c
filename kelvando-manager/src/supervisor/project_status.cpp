// The words of the status enums, the two JSON forms of a status and the update-state rule.
#include "supervisor/project_status.hpp"

namespace kd::manager {

// Gives a project's status its words and JSON, and decides whether an update is on offer. Both
// JSON forms come from the same templates, instantiated with a sorting or an order-keeping object
// type, so the order of the assignments is the key order of the streamed form. An optional without
// a value is written as null, so its key is present either way.
std::string_view run_state_word(RunState state) {
  switch (state) {
    case RunState::stopped: return "stopped";
    case RunState::starting: return "starting";
    case RunState::running: return "running";
    case RunState::stopping: return "stopping";
    case RunState::restarting: return "restarting";
    case RunState::error: return "error";
  }
  // Reached only with a value outside the enumerators. The switch has no default, so a compiler
  // can warn when a new state lacks its word.
  return "error";
}

std::string_view update_state_word(UpdateState state) {
  switch (state) {
    case UpdateState::none: return "none";
    case UpdateState::available: return "available";
    case UpdateState::incomplete: return "incomplete";
  }
  return "none";
}

std::string_view run_from_word(RunFrom run_from) { return run_from == RunFrom::folder ? "folder" : "lastGood"; }

namespace {

// One builder for both forms: a sorted json object sorts the keys itself, an ordered one keeps this order.
template <class J, class V>
J optional_value(const std::optional<V>& v) {
  // Both arms are made a J, since a conditional expression needs one common type.
  return v ? J(*v) : J(nullptr);
}

template <class J>
J version_json(const std::optional<LastGoodInfo>& info) {
  if (!info) return J(nullptr);
  J o = J::object();
  o["sha256"] = info->sha256;
  o["builtAt"] = optional_value<J>(info->built_at);
  o["takenMs"] = optional_value<J>(info->taken_ms);
  return o;
}

template <class J>
J published_json(const std::optional<PublishInfo>& info) {
  if (!info) return J(nullptr);
  J o = J::object();
  o["seq"] = info->seq;
  o["kind"] = info->kind;
  o["by"] = optional_value<J>(info->by);
  o["atMs"] = info->at_ms;
  o["note"] = optional_value<J>(info->note);
  return o;
}

// The block is stored with its own key order. The streamed form copies it as it is; the sorted
// form goes through text, because parsing into the sorting type orders the keys at every depth.
template <class J>
J backup_json(const std::optional<json::Ordered>& block) {
  if (!block) return J(nullptr);
  if constexpr (std::is_same_v<J, json::Ordered>) {
    return *block;
  } else {
    return J::parse(block->dump());
  }
}

// `append_status_json` writes these same members from a table of its own, so a member added here
// must be added there too, at the same position.
template <class J>
J status_json(const ProjectStatus& s) {
  J o = J::object();
  o["uuid"] = s.uuid;
  o["name"] = s.name;
  o["folder"] = s.folder;
  o["autoStart"] = s.auto_start;
  o["state"] = run_state_word(s.state);
  o["pid"] = optional_value<J>(s.pid);
  o["exitCode"] = optional_value<J>(s.exit_code);
  o["message"] = optional_value<J>(s.message);
  o["httpPort"] = optional_value<J>(s.http_port);
  o["httpsPort"] = optional_value<J>(s.https_port);
  o["url"] = optional_value<J>(s.url);
  o["restarts"] = s.restarts;
  o["sinceMs"] = s.since_ms;
  o["runFrom"] = run_from_word(s.run_from);
  o["running"] = version_json<J>(s.running);
  o["folderVersion"] = version_json<J>(s.folder_version);
  o["folderMissing"] = s.folder_missing;
  o["update"] = update_state_word(s.update);
  o["lastGood"] = version_json<J>(s.last_good);
  o["uploads"] = s.uploads;
  o["reportOutput"] = s.report_output;
  o["backup"] = backup_json<J>(s.backup);
  o["publish"] = s.publish;
  o["published"] = published_json<J>(s.published);
  o["ideRun"] = s.ide_run;
  return o;
}

}  // namespace

nlohmann::json ProjectStatus::to_json() const { return status_json<nlohmann::json>(*this); }

json::Ordered ProjectStatus::to_event_json() const { return status_json<json::Ordered>(*this); }

// The order of the tests is the rule: without a folder version there is nothing to offer, and an
// incomplete build hides any update.
UpdateState compute_update_state(const ProjectStatus& s, bool folder_build_complete) {
  if (!s.folder_version) return UpdateState::none;
  if (!folder_build_complete) return UpdateState::incomplete;
  bool active = is_active(s.state);
  // A project set to run from the last good version is offered the folder's complete build even
  // when stopped and without comparing hashes.
  if (s.run_from == RunFrom::last_good) return UpdateState::available;
  if (!active || !s.running) return UpdateState::none;
  // Running "aa" with "bb" in the folder gives available; "aa" in both gives none.
  return s.running->sha256 != s.folder_version->sha256 ? UpdateState::available : UpdateState::none;
}

}  // namespace kd::manager
