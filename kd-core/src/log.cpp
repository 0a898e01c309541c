// The structured log: formatting, the fixed "info" filter and the process-wide sink.
#include "kd/log.hpp"

#include "kd/text.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace kd::log {

namespace {

// Never destroyed: threads that run until the process ends (the browser feed's) may log while it exits, after
// the destructors of statics have run.
std::mutex& sink_mutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}
// Holds null until install() is called. Read or replace it only with sink_mutex() held.
std::shared_ptr<const Sink>& current_sink() {
  static auto* const sink = new std::shared_ptr<const Sink>;
  return *sink;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    // Padded to five characters like the others, so that messages line up.
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

// Writes a field's value by its type: Display text is escaped but left bare, while a string also
// gets quotes, so its spaces cannot be taken for the gap before the next field.
struct ValueWriter {
  std::string& out;
  void operator()(const Display& d) const { out += escape_for_log(d.text); }
  void operator()(const std::string& s) const { out += quote_for_log(s); }
  void operator()(std::int64_t v) const { out += fmt::format("{}", v); }
  void operator()(std::uint64_t v) const { out += fmt::format("{}", v); }
  void operator()(bool v) const { out += v ? "true" : "false"; }
  void operator()(double v) const { out += fmt::format("{}", v); }
};

}  // namespace

// Gives one line for each event, since line feeds in the message or in text values are escaped. A
// message "ready" with a number field port of 80 ends in ` INFO ready port=80`.
std::string format_line(SystemTime at, Level level, std::string_view message, std::initializer_list<Field> fields) {
  std::string out = rfc3339_micros(at);
  out += ' ';
  out += level_text(level);
  out += ' ';
  out += escape_for_log(message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    std::visit(ValueWriter{out}, f.value);
  }
  out += '\n';
  return out;
}

void install(Sink sink) {
  auto shared = std::make_shared<const Sink>(std::move(sink));
  std::lock_guard guard(sink_mutex());
  current_sink() = std::move(shared);
}

// Relies on Level listing its values from least to most severe.
bool enabled(Level level) { return level >= Level::info; }

void emit(Level level, std::string_view, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  std::shared_ptr<const Sink> sink;
  {
    // Only the pointer is copied under the lock. The sink runs without it, so it may log or call
    // install() itself, and the copy keeps it alive if another thread replaces it meanwhile.
    // Threads may therefore be inside the sink at the same time.
    std::lock_guard guard(sink_mutex());
    sink = current_sink();
  }
  if (!sink) return;
  std::string line = format_line(std::chrono::system_clock::now(), level, message, fields);
  (*sink)(line);
}

}  // namespace kd::log
