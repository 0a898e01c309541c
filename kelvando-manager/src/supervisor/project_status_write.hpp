// Writing a project status as JSON text straight from the record, in either of its two key orders.
#pragma once

#include "kd/control/json_line_writer.hpp"
#include "supervisor/project_status.hpp"

#include <string>

namespace kd::manager {

// Appends the status as compact JSON: with KeyOrder::sorted the keys of every object in ascending byte order
// (the form of control replies, the same text as ProjectStatus::to_json written sorted), with
// KeyOrder::as_built in the declared order (the form of status events, as to_event_json).
void append_status_json(std::string& out, const ProjectStatus& status, kd::control::KeyOrder order);

class Supervisor;
// Every registered project's status in id order, as the JSON array of the list reply (keys sorted).
std::string all_statuses_json(const Supervisor& supervisor);

// The whole status event line, line feed included.
std::string status_event_line(const ProjectStatus& status);

// A size that holds most statuses, for reserving a buffer of many.
inline constexpr std::size_t typical_status_json_bytes = 640;

}  // namespace kd::manager
