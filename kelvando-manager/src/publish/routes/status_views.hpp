// The publish API's views of a project: its current version record (made when missing), the record's JSON
// object and the project's publish status object.
#pragma once

#include "kd/async.hpp"
#include "versions/record.hpp"
#include "supervisor/project_status.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace kd::manager {

struct PublishState;

inline constexpr std::size_t status_message_max_chars = 1000;
inline constexpr std::size_t status_name_max_chars = 255;

// The record the project's state folder holds; without one, the initial record of the version in use (from
// the status, else from the project folder). Never fails: with no version at all, a placeholder that is
// not stored (seq 0, 64 zeros).
awaitable<VersionRecord> current_version_record(PublishState& state, std::string_view project_id);

// The record's object; keys in byte order.
nlohmann::json version_record_json(const VersionRecord& record);

// The project's publish status object for the key `viewing_key_id`.
awaitable<nlohmann::json> project_publish_status_json(PublishState& state, const ProjectStatus& status,
                                                      std::string_view viewing_key_id);

// The reply of an apply or a rollback: `previous`, the project's publish status as `project`, and the
// record written as `version`.
awaitable<nlohmann::json> version_change_reply(PublishState& state, const ProjectStatus& status,
                                               std::string_view viewing_key_id, const VersionRecord& previous,
                                               const VersionRecord& written);

// Whether the text has the shape of a UTC time stamp: YYYY-MM-DDTHH:MM:SS then "Z" or "." 1-9 digits "Z".
bool is_utc_time_shape(std::string_view text);

}  // namespace kd::manager
