// The process-wide structured log: events with a level, a target (module), a message and fields.
#pragma once

#include "kd/time_text.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace kd::log {

enum class Level { trace, debug, info, warn, error };

// A field's value: a display text written as it is (control characters escaped), a plain text written
// quoted, or a number or boolean.
struct Display {
  std::string text;
};
using FieldValue = std::variant<Display, std::string, std::int64_t, std::uint64_t, bool, double>;

struct Field {
  std::string_view name;
  FieldValue value;
};

inline Field display(std::string_view name, std::string text) { return Field{name, Display{std::move(text)}}; }
inline Field text(std::string_view name, std::string value) { return Field{name, std::move(value)}; }
inline Field number(std::string_view name, std::int64_t v) { return Field{name, v}; }
inline Field unsigned_number(std::string_view name, std::uint64_t v) { return Field{name, v}; }
inline Field flag(std::string_view name, bool v) { return Field{name, v}; }

// One line of manager.log, with its final line feed:
// "2025-03-01T08:15:02.123456Z  WARN message name=value\n". The target is not written.
std::string format_line(SystemTime at, Level level, std::string_view message, std::initializer_list<Field> fields);

// Receives every formatted line that passes the filter ("info": INFO, WARN and ERROR).
using Sink = std::function<void(std::string_view line)>;

// Installs the sink for every thread of the process; until then events go nowhere.
void install(Sink sink);

bool enabled(Level level);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::error, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::debug, target, message, fields);
}

}  // namespace kd::log
