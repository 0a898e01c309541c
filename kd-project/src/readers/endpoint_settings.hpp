// Checking the settings object of an API endpoint script.
#pragma once

#include "kd/json_value.hpp"
#include "kd/project/model/endpoint_settings.hpp"

#include <optional>

namespace kd::project {

// The settings, or nothing when any rule fails (the object is refused as a whole).
std::optional<EndpointSettings> parse_endpoint_settings(const json::Value& value);

}  // namespace kd::project
