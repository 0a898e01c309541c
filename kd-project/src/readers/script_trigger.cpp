// Parsing and checking the triggers of action scripts.
#include "readers/script_trigger.hpp"

#include "kd/decimal.hpp"
#include "kd/project/rules.hpp"
#include "readers/cell_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kd::project {

namespace {

// Turns the JSON object of a trigger into a ScriptTrigger or a single error text.
// parse_script_trigger picks the schedule, cyclic or tag parser by the "type" member; that parser
// fills a local struct member by member and returns at the first failed check, so a refused
// trigger never yields a half-filled value. The helpers for names, numbers, times, durations and
// dates only answer with an empty optional, and their callers choose the message. Nothing is
// shared between calls, so the order of checks matters only for which message wins.
constexpr std::string_view invalid_trigger = "The trigger is invalid";
constexpr std::string_view no_times = "Add at least one time of day";
constexpr std::string_view repeated_time = "A time of day is listed more than once";
constexpr std::string_view repeated_day = "A day, month or week is listed more than once";
constexpr std::string_view invalid_date = "Enter a valid date (YYYY-MM-DD)";
constexpr std::string_view no_weekdays = "Select at least one day of the week";
constexpr std::string_view no_months = "Select at least one month";
constexpr std::string_view no_weeks = "Select at least one week of the month";
constexpr std::string_view no_days = "Select at least one day of the month or Last";
constexpr std::string_view empty_condition = "The tag condition is empty";
constexpr std::string_view invalid_annotation = "The annotation of the trigger is invalid";
constexpr std::string_view empty_title = "The annotation title is empty";

constexpr std::uint64_t min_interval_ms = 100;
constexpr std::size_t max_times = 24;
// Kept signed here, so parse_trigger_duration casts it before comparing it with the unsigned
// factor.
constexpr std::int64_t max_factor = 2'147'483'647;
constexpr std::size_t max_expr_units = 2048;
// Counted in UTF-16 code units by fits_utf16_length, so a character outside the Basic Multilingual
// Plane uses two of the 128.
constexpr std::size_t max_title_units = 128;
constexpr std::size_t max_annotation_text_units = 2000;
constexpr std::size_t max_annotation_trends = 32;

constexpr std::array<std::pair<std::string_view, ScheduleRepeat>, 4> repeats{{{"daily", ScheduleRepeat::daily},
                                                                              {"weekly", ScheduleRepeat::weekly},
                                                                              {"monthly", ScheduleRepeat::monthly},
                                                                              {"once", ScheduleRepeat::once}}};
constexpr std::array<std::pair<std::string_view, MonthMode>, 2> month_modes{
    {{"weekdays", MonthMode::weekdays}, {"days", MonthMode::days}}};
constexpr std::array<std::pair<std::string_view, WeekOfMonth>, 5> weeks_of_month{{{"first", WeekOfMonth::first},
                                                                                  {"second", WeekOfMonth::second},
                                                                                  {"third", WeekOfMonth::third},
                                                                                  {"fourth", WeekOfMonth::fourth},
                                                                                  {"last", WeekOfMonth::last}}};
constexpr std::array<std::pair<std::string_view, TagTriggerMode>, 2> tag_modes{
    {{"whileTrue", TagTriggerMode::whileTrue}, {"rising", TagTriggerMode::rising}}};

Result<ScriptTrigger, ErrorText> refuse(std::string_view message) { return ErrorText::of(std::string(message)); }

// The value a string member names.
template <typename E, std::size_t N>
std::optional<E> named_member(const json::Value& object, std::string_view key,
                              const std::array<std::pair<std::string_view, E>, N>& names) {
  // Absent, not a string and unknown name all give the same empty result. The comparison is exact,
  // so "Daily" does not match "daily".
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  for (const auto& [name, value] : names) {
    if (name == v->as_string()) return value;
  }
  return std::nullopt;
}

// A JSON number without fraction, exponent or sign.
std::optional<std::uint64_t> plain_integer(const json::Value& v) {
  // Stricter than json_whole_number of the settings: a value the parser holds as floating, such as
  // 5.0, is refused here and accepted there.
  if (v.kind() != json::Kind::unsigned_integer) return std::nullopt;
  return v.as_uint();
}

// Decimal digits with an optional leading "+".
std::optional<std::uint32_t> read_unsigned(std::string_view text) {
  auto value = parse_plus_decimal(text, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::int32_t> read_signed(std::string_view text) {
  // Strips one "-" and leaves the digits to read_unsigned. The only caller passes the four bytes
  // of a year, so the magnitude is far below the int32 limit when it is cast; a caller with longer
  // text would need its own range check.
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // read_unsigned takes a leading "+" itself, so without this line "-+01" would be read as -1.
  if (!text.empty() && text[0] == '+' && negative) return std::nullopt;
  const auto magnitude = read_unsigned(text);
  if (!magnitude) return std::nullopt;
  return negative ? -static_cast<std::int32_t>(*magnitude) : static_cast<std::int32_t>(*magnitude);
}

// "HH:MM": two bytes on each side of the first ":".
std::optional<TimeOfDay> parse_time_of_day(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view text = v.as_string();
  // Splitting at the first colon sends any further one into the minutes, where the length check
  // refuses it: "12:3:4" leaves "3:4", three bytes.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hour_text = text.substr(0, colon);
  const std::string_view minute_text = text.substr(colon + 1);
  if (hour_text.size() != 2 || minute_text.size() != 2) return std::nullopt;
  // A "+" may fill one of the two bytes, so "+9:30" gives 9 and 30, the same time as "09:30".
  // Later comparisons therefore use the numbers and not the text.
  const auto hour = read_unsigned(hour_text);
  const auto minute = read_unsigned(minute_text);
  if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
  return TimeOfDay{*hour, *minute};
}

Result<ScriptTrigger, ErrorText> parse_schedule(const json::Value& object) {
  ScheduleTrigger s;
  // The shape of every member is checked whatever the repeat is, so a daily schedule must still
  // carry "weekdays", "months", "days", "monthMode", "lastDay", "weeks" and "date". Whether an
  // empty list or an unusable date matters is decided only in the switch at the end.
  const auto repeat = named_member(object, "repeat", repeats);
  if (!repeat) return refuse(invalid_trigger);
  s.repeat = *repeat;

  const json::Value* times = object.find("times");
  // The size is checked before any entry is parsed; exactly 24 times still pass.
  if (times == nullptr || !times->is_array() || times->as_array().size() > max_times) return refuse(invalid_trigger);
  for (const json::Value& t : times->as_array()) {
    const auto time = parse_time_of_day(t);
    if (!time) return refuse(invalid_trigger);
    s.times.push_back(*time);
  }
  if (s.times.empty()) return refuse(no_times);
  // Sorting puts equal times next to each other, which the adjacent_find below depends on. It also
  // means the stored times are in day order, whatever the order in the JSON: 18:00, 06:30 becomes
  // 06:30, 18:00.
  std::sort(s.times.begin(), s.times.end(), [](const TimeOfDay& a, const TimeOfDay& b) {
    return std::tie(a.hour, a.minute) < std::tie(b.hour, b.minute);
  });
  if (std::adjacent_find(s.times.begin(), s.times.end()) != s.times.end()) return refuse(repeated_time);

  auto weekdays = parse_number_list(object, "weekdays", 7);
  if (!weekdays) return refuse(repeated_day);
  auto months = parse_number_list(object, "months", 12);
  if (!months) return refuse(repeated_day);
  auto days = parse_number_list(object, "days", 31);
  if (!days) return refuse(repeated_day);
  s.weekdays = std::move(*weekdays);
  s.months = std::move(*months);
  s.days = std::move(*days);

  const auto month_mode = named_member(object, "monthMode", month_modes);
  if (!month_mode) return refuse(invalid_trigger);
  s.monthMode = *month_mode;

  const json::Value* last_day = object.find("lastDay");
  if (last_day == nullptr || last_day->kind() != json::Kind::boolean) return refuse(invalid_trigger);
  s.lastDay = last_day->as_bool();

  const json::Value* weeks = object.find("weeks");
  if (weeks == nullptr || !weeks->is_array()) return refuse(invalid_trigger);
  for (const json::Value& w : weeks->as_array()) {
    // Stays empty for an entry that is no string as well as for an unknown name, so one check
    // after the loop refuses both.
    std::optional<WeekOfMonth> week;
    if (w.is_string()) {
      for (const auto& [name, value] : weeks_of_month) {
        if (name == w.as_string()) week = value;
      }
    }
    if (!week) return refuse(invalid_trigger);
    // Weeks keep the order of the JSON, unlike the sorted number lists, so a repeat has to be
    // searched for among those already stored. This also bounds the list: with five known names, a
    // sixth entry must be unknown or a repeat.
    if (std::find(s.weeks.begin(), s.weeks.end(), *week) != s.weeks.end()) return refuse(repeated_day);
    s.weeks.push_back(*week);
  }

  const json::Value* date = object.find("date");
  if (date == nullptr || !date->is_string()) return refuse(invalid_trigger);
  // An unreadable date is not refused yet; it leaves s.date empty, so "" passes for a daily
  // schedule and fails only for "once".
  s.date = parse_calendar_date(date->as_string());

  // Requires just the members that the chosen repeat uses. Lists that it does not use stay in the
  // result as they were read.
  switch (s.repeat) {
    case ScheduleRepeat::once:
      if (!s.date) return refuse(invalid_date);
      break;
    case ScheduleRepeat::daily:
      break;
    case ScheduleRepeat::weekly:
      if (s.weekdays.empty()) return refuse(no_weekdays);
      break;
    case ScheduleRepeat::monthly:
      if (s.months.empty()) return refuse(no_months);
      // Weekdays mode needs both a week and a weekday, such as "first" with weekday 1. Days mode
      // needs a day number or lastDay, so an empty "days" with lastDay true is accepted.
      if (s.monthMode == MonthMode::weekdays) {
        if (s.weeks.empty()) return refuse(no_weeks);
        if (s.weekdays.empty()) return refuse(no_weekdays);
      } else if (s.days.empty() && !s.lastDay) {
        return refuse(no_days);
      }
      break;
  }
  return ScriptTrigger(std::move(s));
}

Result<ScriptTrigger, ErrorText> parse_cyclic(const json::Value& object) {
  // A malformed duration and one that is too short get different messages: factor 0 is an invalid
  // trigger, while factor 50 with unit "ms" gives 50 and is told the minimum of 100 ms.
  const auto interval = parse_trigger_duration(object);
  if (!interval) return refuse(invalid_trigger);
  if (*interval < min_interval_ms) return refuse(fmt::format("The interval must be at least {} ms", min_interval_ms));
  return ScriptTrigger(CyclicTrigger{*interval});
}

Result<ScriptTrigger, ErrorText> parse_tag(const json::Value& object) {
  TagTrigger t;
  const json::Value* expr = object.find("expr");
  if (expr == nullptr || !expr->is_string() || !is_line_text(expr->as_string(), max_expr_units)) {
    return refuse(invalid_trigger);
  }
  // Trimming serves only this emptiness test; the expression is stored with its white space. It is
  // checked as text here, not parsed as a condition.
  if (trim_white_space(expr->as_string()).empty()) return refuse(empty_condition);
  t.expr = expr->as_string();
  const auto mode = named_member(object, "mode", tag_modes);
  if (!mode) return refuse(invalid_trigger);
  t.mode = *mode;
  // The duration must be well formed in both modes, but the minimum applies to whileTrue alone: 1
  // ms is accepted with "rising" and refused with "whileTrue".
  const auto interval = parse_trigger_duration(object);
  if (!interval) return refuse(invalid_trigger);
  if (t.mode == TagTriggerMode::whileTrue && *interval < min_interval_ms) {
    return refuse(fmt::format("The repeat interval must be at least {} ms", min_interval_ms));
  }
  t.intervalMs = *interval;
  // An absent annotation is fine and leaves the member unset, but a JSON null counts as present
  // and is refused because it is not an object. The error text of the annotation becomes that of
  // the whole trigger.
  if (const json::Value* annotation = object.find("annotation")) {
    auto parsed = parse_trigger_annotation(*annotation);
    if (!parsed) return parsed.error();
    t.annotation = std::move(*parsed);
  }
  return ScriptTrigger(std::move(t));
}

}  // namespace

Result<ScriptTrigger, ErrorText> parse_script_trigger(const json::Value& value) {
  // A value that is no object, a missing type and an unknown type share one message. The parsers
  // called below rely on getting an object.
  if (!value.is_object() || value.as_object().empty()) return refuse(invalid_trigger);
  const json::Value* type = value.find("type");
  if (type == nullptr || !type->is_string()) return refuse(invalid_trigger);
  if (type->as_string() == "schedule") return parse_schedule(value);
  if (type->as_string() == "cyclic") return parse_cyclic(value);
  if (type->as_string() == "tag") return parse_tag(value);
  return refuse(invalid_trigger);
}

std::optional<std::uint64_t> parse_trigger_duration(const json::Value& trigger) {
  const json::Value* factor_value = trigger.find("factor");
  if (factor_value == nullptr) return std::nullopt;
  const auto factor = plain_integer(*factor_value);
  // The upper bound keeps the product below from overflowing: 2,147,483,647 hours of 3,600,000 ms
  // are about 7.7e15, well within 64 bits.
  if (!factor || *factor < 1 || *factor > static_cast<std::uint64_t>(max_factor)) return std::nullopt;
  const auto unit = named_member(trigger, "unit", duration_units);
  if (!unit) return std::nullopt;
  return *factor * *unit;
}

std::optional<std::vector<std::uint32_t>> parse_number_list(const json::Value& object, std::string_view key,
                                                            std::uint32_t max) {
  const json::Value* list = object.find(key);
  // An empty array is not an error: it gives an empty list, and the caller decides whether that is
  // allowed.
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<std::uint32_t> numbers;
  numbers.reserve(list->as_array().size());
  for (const json::Value& e : list->as_array()) {
    const auto n = plain_integer(e);
    // Compared while still 64 bits wide, before the narrowing cast. Otherwise 4,294,967,297 would
    // wrap to 1 and pass.
    if (!n || *n < 1 || *n > max) return std::nullopt;
    numbers.push_back(static_cast<std::uint32_t>(*n));
  }
  // The duplicate test sees only neighbours, so it needs the sorted order: 5, 1, 5 becomes 1, 5, 5
  // and is refused.
  std::sort(numbers.begin(), numbers.end());
  if (std::adjacent_find(numbers.begin(), numbers.end()) != numbers.end()) return std::nullopt;
  return numbers;
}

std::optional<CalendarDate> parse_calendar_date(std::string_view text) {
  // The fixed length and dash positions make the substr calls below stay in range. Positions are
  // bytes, and the year field has four including any sign, so "-001-01-01" is year -1.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = read_signed(text.substr(0, 4));
  const auto month = read_unsigned(text.substr(5, 2));
  const auto day = read_unsigned(text.substr(8, 2));
  // The month range must be settled here, because the month indexes month_days below.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  constexpr std::array<std::uint32_t, 12> month_days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year through the 400 rule and 1900 is not. Year 0 and negative years work too,
  // since only a remainder of zero is tested.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // February of a leap year is the one case not taken from the table: 2024-02-29 passes, while
  // 2023-02-29 exceeds 28 and is refused.
  const std::uint32_t length = *month == 2 && leap ? 29 : month_days[*month - 1];
  if (*day > length) return std::nullopt;
  return CalendarDate{*year, *month, *day};
}

Result<TriggerAnnotation, ErrorText> parse_trigger_annotation(const json::Value& value) {
  // refuse() returns a Result of ScriptTrigger, so this function needs its own helper; the
  // ErrorText converts to the Result returned here.
  auto refused = [](std::string_view message) { return ErrorText::of(std::string(message)); };
  if (!value.is_object()) return refused(invalid_annotation);
  // Unknown members are refused here, while the trigger objects themselves may carry extra ones. A
  // new annotation member must be added to this list as well as read below.
  for (const json::Member& m : value.as_object()) {
    if (m.key != "typeId" && m.key != "title" && m.key != "text" && m.key != "trends")
      return refused(invalid_annotation);
  }
  TriggerAnnotation a;
  const json::Value* type_id = value.find("typeId");
  if (type_id == nullptr || !type_id->is_string() || !is_prefixed_ulid("at", type_id->as_string())) {
    return refused(invalid_annotation);
  }
  a.typeId = type_id->as_string();
  const json::Value* title = value.find("title");
  if (title == nullptr || !title->is_string() || !fits_utf16_length(title->as_string(), max_title_units)) {
    return refused(invalid_annotation);
  }
  // A blank title has its own message, so this check comes after the one for type and length. The
  // title is stored untrimmed.
  if (trim_white_space(title->as_string()).empty()) return refused(empty_title);
  a.title = title->as_string();
  const json::Value* text = value.find("text");
  if (text == nullptr || !text->is_string() || !is_multiline_text(text->as_string(), max_annotation_text_units)) {
    return refused(invalid_annotation);
  }
  a.text = text->as_string();
  const json::Value* trends = value.find("trends");
  // "trends" must be present, but it may be an empty array. Entries keep their order and repeats
  // are not looked for.
  if (trends == nullptr || !trends->is_array() || trends->as_array().size() > max_annotation_trends) {
    return refused(invalid_annotation);
  }
  for (const json::Value& t : trends->as_array()) {
    if (!t.is_string() || !is_identifier(t.as_string())) return refused(invalid_annotation);
    a.trends.push_back(t.as_string());
  }
  return a;
}

}  // namespace kd::project
