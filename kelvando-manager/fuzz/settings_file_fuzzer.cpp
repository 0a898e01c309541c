// libFuzzer target: any bytes as the publish settings.json; the settings read are written and read again to
// the same settings, and written again to the same bytes.
#include "fuzz_checks.hpp"
#include "publish/state/publish_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::manager;
  using kd::fuzz::require;
  auto read = parse_publish_settings(kd::fuzz::text_of(data, size));
  if (!read) return 0;
  auto text = settings_file_text(read->enabled, read->port);
  require(text.has_value());
  auto again = parse_publish_settings(*text);
  require(again && again->enabled == read->enabled && again->port == read->port);
  auto second = settings_file_text(again->enabled, again->port);
  require(second && *second == *text);
  return 0;
}
