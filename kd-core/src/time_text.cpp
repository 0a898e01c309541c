// RFC 3339 time texts.
#include "kd/time_text.hpp"

#include <fmt/format.h>

namespace kd {

namespace {
// One instant cut into UTC calendar fields. micros is the fraction inside the second, 0 to 999999,
// not a count since the epoch.
struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t micros;
};

// The date comes from floor, not truncation, so the time of day stays non-negative before 1970
// too: one second before the epoch gives 1969-12-31 and 23:59:59. The unsigned fields rely on
// that.
Parts split(SystemTime t) {
  using namespace std::chrono;
  auto us = time_point_cast<microseconds>(t);
  auto days = floor<std::chrono::days>(us);
  year_month_day ymd{days};
  auto in_day = us - days;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  auto frac = (in_day - h - m - s).count();
  return Parts{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(h.count()), unsigned(m.count()),
               unsigned(s.count()), frac};
}
}  // namespace

std::uint64_t unix_millis(SystemTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A time before 1970 becomes 0. Cast to unsigned, -1 would wrap to the largest 64-bit value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

std::string rfc3339_micros(SystemTime t) {
  Parts p = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", p.year, p.month, p.day, p.hour, p.minute, p.second,
                     p.micros);
}

std::string rfc3339_seconds(SystemTime t) {
  Parts p = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

std::string rfc3339_millis(SystemTime t) {
  Parts p = split(t);
  // Written digit by digit: this stamps every line of the publish audit log.
  if (p.year >= 0 && p.year <= 9999) {
    std::string text = "0000-00-00T00:00:00.000Z";
    // Fills from the right with the lowest digit first, so 7 with width 3 gives "007". Digits
    // beyond the width are dropped, hence the year check above.
    auto put = [&text](std::size_t at, std::size_t width, std::uint64_t value) {
      for (std::size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, 4, static_cast<std::uint64_t>(p.year));
    put(5, 2, p.month);
    put(8, 2, p.day);
    put(11, 2, p.hour);
    put(14, 2, p.minute);
    put(17, 2, p.second);
    // Division cuts rather than rounds: 999999 gives 999 and can't carry into the next second.
    put(20, 3, static_cast<std::uint64_t>(p.micros / 1000));
    return text;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", p.year, p.month, p.day, p.hour, p.minute, p.second,
                     p.micros / 1000);
}

}  // namespace kd
