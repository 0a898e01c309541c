// Finding the machine's time zone and reading its offsets through ICU.
#include "backups/local_zone.hpp"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <system_error>

namespace kd::manager {

namespace {

// Finds the machine's time zone and answers offset questions for it through ICU. The TZ value is
// tried first, then the target of the localtime link, then ICU's own detection. The first two are
// cut down to a zone id by zone_id_of and tested by known_zone before they are accepted.
constexpr std::string_view zoneinfo_marker = "zoneinfo/";

// "Europe/Berlin" from "/usr/share/zoneinfo/Europe/Berlin" (also "zoneinfo/posix/..."), else the text as it is.
std::string zone_id_of(std::string_view text) {
  // The last marker counts: "/usr/share/zoneinfo/posix/Europe/Berlin" becomes
  // "posix/Europe/Berlin" here, and the loop then drops "posix/".
  if (auto at = text.rfind(zoneinfo_marker); at != std::string_view::npos) text.remove_prefix(at + zoneinfo_marker.size());
  for (std::string_view prefix : {"posix/", "right/"})
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

std::unique_ptr<icu::TimeZone> known_zone(std::string_view id) {
  if (id.empty()) return nullptr;
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))));
  // For an id it does not know, ICU returns its unknown zone, which behaves like UTC, and not
  // null.
  if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
  return zone;
}

}  // namespace

LocalZone LocalZone::machine() {
  const char* tz = std::getenv("TZ");
  return from_environment(tz ? std::optional<std::string_view>(tz) : std::nullopt, std::string(localtime_link_path));
}

LocalZone LocalZone::from_environment(std::optional<std::string_view> tz, const std::filesystem::path& localtime_link) {
  if (tz) {
    std::string_view value = *tz;
    if (value.starts_with(':')) value.remove_prefix(1);
    // A lone ":" ends up here too, as the colon is already gone.
    if (value.empty()) return *named("UTC");
    if (auto zone = known_zone(zone_id_of(value))) return LocalZone(std::move(zone));
  }
  // Also reached when TZ names no known zone. A localtime that is a plain file sets the error and
  // leads on to the detection.
  std::error_code ec;
  auto target = std::filesystem::read_symlink(localtime_link, ec);
  if (!ec) {
    if (auto zone = known_zone(zone_id_of(target.string()))) return LocalZone(std::move(zone));
  }
  return LocalZone(std::shared_ptr<const icu::TimeZone>(icu::TimeZone::detectHostTimeZone()));
}

std::optional<LocalZone> LocalZone::named(std::string_view id) {
  auto zone = known_zone(id);
  if (!zone) return std::nullopt;
  return LocalZone(std::move(zone));
}

std::string LocalZone::id() const {
  icu::UnicodeString id;
  zone_->getID(id);
  std::string out;
  id.toUTF8String(out);
  return out;
}

std::int64_t LocalZone::offset_ms_at(std::int64_t unix_ms) const {
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The false says that the instant is in UTC. Berlin in summer gives raw 3600000 and dst 3600000,
  // together 7200000.
  zone_->getOffset(static_cast<UDate>(unix_ms), false, raw, dst, status);
  if (U_FAILURE(status)) return 0;
  return static_cast<std::int64_t>(raw) + dst;
}

}  // namespace kd::manager
