// libFuzzer target: any bytes as the publish server.json; a server id read is kept only when it is one, and
// such an id is written and read again to the same id, and written again to the same bytes.
#include "fuzz_checks.hpp"
#include "publish/state/publish_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::manager;
  using kd::fuzz::require;
  auto read = parse_server_file(kd::fuzz::text_of(data, size));
  if (!read || !is_server_id(*read)) return 0;  // a file without a usable id gets a new one
  const std::string text = server_file_text(*read);
  auto again = parse_server_file(text);
  require(again && *again == *read);
  require(server_file_text(*again) == text);
  return 0;
}
