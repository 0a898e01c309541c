// The event log: events to journald under their source's SYSLOG_IDENTIFIER, and the registration of
// sources as marker files.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kd::win {

inline constexpr std::string_view event_source_name = "Kelvando Runtime";
inline constexpr std::string_view default_event_source_folder = "/var/lib/kelvando/event-sources";

// The folder of the source markers (default_event_source_folder unless set, e.g. by tests).
std::filesystem::path event_source_folder();
void set_event_source_folder(std::filesystem::path folder);

// One event: MESSAGE the text, PRIORITY warning (4) or information (6), SYSLOG_IDENTIFIER the source,
// EVENT_ID the id. An error value when journald cannot be reached.
Result<void, IoError> report_event_log(std::string_view source, bool warning, std::uint32_t event_id,
                                       std::string_view text);

// Writes the source's marker (EventMessageFile and TypesSupported; other lines of an existing marker stay).
// An empty name or one with "\" or "/" is "invalid event source name".
Result<void, IoError> register_event_source(std::string_view source, const std::filesystem::path& message_file);

// Removes the marker: true when removed, false when there was none.
Result<bool, IoError> unregister_event_source(std::string_view source);

}  // namespace kd::win
