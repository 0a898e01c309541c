// The machine's local time zone with its daylight-saving rules, as the backup schedules read local times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace kd::manager {

inline constexpr std::string_view localtime_link_path = "/etc/localtime";

class LocalZone {
 public:
  // The machine's zone: TZ when it names a zone ("Europe/Berlin", ":Europe/Berlin", a path under a zoneinfo
  // folder; an empty TZ is UTC), else the zone that /etc/localtime links to, else the zone detection of the
  // time-zone library. Read anew on every call.
  static LocalZone machine();
  // The same with the environment value and the link given (tests).
  static LocalZone from_environment(std::optional<std::string_view> tz, const std::filesystem::path& localtime_link);
  // A zone by its IANA id; none when the id names no zone.
  static std::optional<LocalZone> named(std::string_view id);

  std::string id() const;
  // The zone's offset from UTC (with daylight saving) at the instant, in milliseconds.
  std::int64_t offset_ms_at(std::int64_t unix_ms) const;

 private:
  explicit LocalZone(std::shared_ptr<const icu::TimeZone> zone) : zone_(std::move(zone)) {}
  std::shared_ptr<const icu::TimeZone> zone_;
};

}  // namespace kd::manager
