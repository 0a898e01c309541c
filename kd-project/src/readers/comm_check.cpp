// The check of devices and tags against each other: unique ids and names, and the device of each tag.
#include "readers/cell_rules.hpp"
#include "readers/reader_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kd::project {

namespace {

// Whether any hash occurs twice: an open-addressing table at most half full, 0 marking a free slot.
bool any_hash_repeated(const std::vector<std::string_view>& texts) {
  const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, texts.size() * 2));
  std::vector<std::size_t> table(slots, 0);
  for (std::string_view t : texts) {
    std::size_t h = std::hash<std::string_view>{}(t);
    if (h == 0) h = 1;
    std::size_t at = h & (slots - 1);
    for (; table[at] != 0; at = (at + 1) & (slots - 1)) {
      if (table[at] == h) return true;
    }
    table[at] = h;
  }
  return false;
}

// Whether any text occurs twice. Distinct hashes prove distinct texts, and a table of the hashes costs far
// less than a set of all texts; only when two hashes meet are the texts themselves compared.
bool any_repeated(std::vector<std::string_view> texts) {
  if (!any_hash_repeated(texts)) return false;
  std::sort(texts.begin(), texts.end());
  return std::adjacent_find(texts.begin(), texts.end()) != texts.end();
}

// The lower-cased names of a list, each lowered once, and how often each lowered name occurs. The counts are
// keyed by views into `lowered`, which is complete before the first view is taken.
struct NameCounts {
  std::vector<std::string> lowered;
  std::unordered_map<std::string_view, std::size_t> counts;

  bool any = false;  // some lowered name occurs more than once; only then are the counts kept

  template <typename Items, typename Name>
  NameCounts(const Items& items, Name name) {
    lowered.reserve(items.size());
    for (const auto& item : items) lowered.push_back(ascii_lower(name(item)));
    any = any_repeated(std::vector<std::string_view>(lowered.begin(), lowered.end()));
    if (!any) return;
    counts.reserve(lowered.size());
    for (const std::string& l : lowered) ++counts[l];
  }
  bool repeated(std::size_t index) const { return any && counts.find(lowered[index])->second > 1; }
};

}  // namespace

void check_tag_devices(const ProjectModel& model, Diagnostics& diagnostics) {
  // Views into the model, which outlives this check.
  std::vector<std::string_view> all_ids;
  all_ids.reserve(model.devices.size() + model.tags.size());
  for (const Device& device : model.devices) all_ids.push_back(device.id);
  for (const Tag& tag : model.tags) all_ids.push_back(tag.id);
  // Ids are only collected in order (for the errors at each repeat) when some id does repeat.
  const bool ids_repeat = any_repeated(std::move(all_ids));
  std::unordered_set<std::string_view> ids;
  auto repeated_id = [&](std::string_view id) { return ids_repeat && !ids.insert(id).second; };
  std::unordered_set<std::string_view> device_ids;
  device_ids.reserve(model.devices.size());
  for (const Device& device : model.devices) {
    if (repeated_id(device.id)) diagnostics.error(fmt::format("comm.devices.{}", device.id), "Duplicate id");
    device_ids.insert(device.id);
  }
  const NameCounts device_names(model.devices, [](const Device& d) -> std::string_view { return d.name; });
  for (std::size_t i = 0; i < model.devices.size(); ++i) {
    const Device& device = model.devices[i];
    if (device_names.repeated(i)) {
      diagnostics.error(fmt::format("comm.devices.{}.name", device.id),
                        fmt::format("Device name \"{}\" is used more than once", device.name));
    }
  }
  for (const Tag& tag : model.tags) {
    if (repeated_id(tag.id)) diagnostics.error(fmt::format("comm.tags.{}", tag.id), "Duplicate id");
    if (tag.deviceId && !device_ids.contains(*tag.deviceId)) {
      diagnostics.error(fmt::format("comm.tags.{}.deviceId", tag.id), "Tag refers to a device that does not exist");
    }
  }
  const NameCounts tag_names(model.tags, [](const Tag& t) -> std::string_view { return t.name; });
  for (std::size_t i = 0; i < model.tags.size(); ++i) {
    const Tag& tag = model.tags[i];
    if (tag_names.repeated(i)) {
      diagnostics.error(fmt::format("comm.tags.{}.name", tag.id),
                        fmt::format("Tag name \"{}\" is used more than once", tag.name));
    }
  }
}

}  // namespace kd::project
