// Reading and writing stored backup schedules and run results.
#include "base/schedule_record.hpp"

#include "kd/json_read.hpp"

#include <chrono>

namespace kd::manager {

namespace {

using json::Fields;
using json::JsonError;
using json::Value;

// Maps a project's backup schedule and the result of its last run to JSON and back, and supplies
// the clock for their times. Reading fills a StoredSchedule key by key and stops at the first
// error; writing emits every key, with null for an absent value, which the reader takes as
// missing. The key names on both sides have to stay the same.
template <class T>
json::Ordered or_null(const std::optional<T>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

Result<BackupRunInfo, JsonError> read_run_info(const Value& v) {
  // Keys beyond these four are dropped: older and newer Managers may add their own.
  KD_TRY(auto f, Fields::open(v, "struct BackupRunInfo", {"atMs", "ok", "file", "message"}, json::UnknownKeys::ignore));
  BackupRunInfo r;
  KD_TRY(r.at_ms, f.required<std::int64_t>("atMs"));
  KD_TRY(r.ok, f.required<bool>("ok"));
  KD_TRY(r.file, f.optional<std::string>("file"));
  KD_TRY(r.message, f.optional<std::string>("message"));
  return r;
}

}  // namespace

// Checks types, not meaning: a time of "99:99" or a part named twice is accepted, so code that
// uses the schedule must cope with such values.
Result<StoredSchedule, JsonError> read_stored_schedule(const Value& v) {
  KD_TRY(auto f, Fields::open(v, "struct StoredSchedule",
                              {"frequency", "weekday", "time", "folder", "keep", "parts", "password", "createdMs", "lastRun"}));
  StoredSchedule s;
  // Reads the word that backup_frequency_word writes in stored_schedule_json; the two must agree
  // or a saved schedule cannot be loaded.
  KD_TRY(s.frequency, f.required_with("frequency", [](const Value& x) {
    return control::read_backup_frequency(x, control::FrequencyForm::stored);
  }));
  KD_TRY(s.weekday, f.optional<std::uint8_t>("weekday"));
  KD_TRY(s.time, f.required<std::string>("time"));
  KD_TRY(s.folder, f.required<std::string>("folder"));
  KD_TRY(s.keep, f.required<std::uint32_t>("keep"));
  KD_TRY(s.parts, f.required<std::vector<std::string>>("parts"));
  KD_TRY(s.password, f.optional<std::string>("password"));
  KD_TRY(s.created_ms, f.required<std::int64_t>("createdMs"));
  // Null is what run_info_json writes for a schedule that has not run yet.
  if (const Value* last = f.find("lastRun"); last && !last->is_null()) {
    KD_TRY(auto info, read_run_info(*last));
    s.last_run = std::move(info);
  }
  return s;
}

json::Ordered run_info_json(const std::optional<BackupRunInfo>& info) {
  if (!info) return json::Ordered(nullptr);
  json::Ordered o = json::Ordered::object();
  o["atMs"] = info->at_ms;
  o["ok"] = info->ok;
  o["file"] = or_null(info->file);
  o["message"] = or_null(info->message);
  return o;
}

json::Ordered stored_schedule_json(const StoredSchedule& s) {
  json::Ordered o = json::Ordered::object();
  o["frequency"] = control::backup_frequency_word(s.frequency);
  o["weekday"] = or_null(s.weekday);
  o["time"] = s.time;
  o["folder"] = s.folder;
  o["keep"] = s.keep;
  o["parts"] = s.parts;
  o["password"] = or_null(s.password);
  o["createdMs"] = s.created_ms;
  o["lastRun"] = run_info_json(s.last_run);
  return o;
}

std::optional<BackupRunInfo> clone_backup_run_info(const std::optional<StoredSchedule>& schedule) {
  if (!schedule) return std::nullopt;
  return schedule->last_run;
}

std::int64_t now_unix_ms() {
  // floor rounds down before the epoch too: 1.5 ms before it gives -2, where a plain duration_cast
  // would give -1.
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return now.time_since_epoch().count();
}

}  // namespace kd::manager
