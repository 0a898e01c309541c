// libFuzzer target: any bytes as a stored backup schedule (the `backup` of a registration in projects.json);
// what reads is written and read again to the same schedule, and written again to the same bytes; in a
// registration, projects.json keeps it as it is.
#include "base/projects_file.hpp"
#include "base/schedule_record.hpp"
#include "fuzz_checks.hpp"
#include "kd/json_parse.hpp"

namespace {

std::string schedule_text(const kd::manager::StoredSchedule& schedule) {
  auto text = kd::json::to_pretty_text(kd::manager::stored_schedule_json(schedule));
  kd::fuzz::require(text.has_value());
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::manager;
  using kd::fuzz::require;
  auto value = kd::json::parse(kd::fuzz::text_of(data, size));
  if (!value) return 0;
  auto read = read_stored_schedule(*value);
  if (!read) return 0;
  const std::string text = schedule_text(*read);
  auto again_value = kd::json::parse(text);
  require(again_value.has_value());
  auto again = read_stored_schedule(*again_value);
  require(again && *again == *read);
  require(schedule_text(*again) == text);
  // The status block shows the same last run.
  require(kd::json::to_compact_text(run_info_json(read->last_run)).has_value());

  // In projects.json, as the registration's backup.
  Registered registered;
  registered.uuid = "KDP_plant";
  registered.folder = "/srv/plant";
  registered.backup = *read;
  auto file = projects_file_text({registered});
  require(file.has_value());
  auto projects = parse_projects_text(*file);
  require(projects && projects->size() == 1 && (*projects)[0] == registered);
  return 0;
}
