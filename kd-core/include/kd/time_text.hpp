// Times: milliseconds since the Unix epoch and RFC 3339 texts in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kd {

using SystemTime = std::chrono::system_clock::time_point;

// Milliseconds since the Unix epoch (UTC); 0 for times before it.
std::uint64_t unix_millis(SystemTime t);
std::uint64_t unix_millis_now();

// "2025-03-01T08:15:02.123456Z": UTC with six fractional digits.
std::string rfc3339_micros(SystemTime t);
// "2025-03-01T08:15:02Z" or with milliseconds: "2025-03-01T08:15:02.123Z".
std::string rfc3339_seconds(SystemTime t);
std::string rfc3339_millis(SystemTime t);

}  // namespace kd
