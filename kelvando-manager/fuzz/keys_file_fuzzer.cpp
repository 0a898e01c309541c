// libFuzzer target: any bytes as keys.json; the keys read are written and read again to the same keys, and
// written again to the same bytes.
#include "fuzz_checks.hpp"
#include "publish/keys/key_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::manager;
  using kd::fuzz::require;
  auto read = parse_keys_file(kd::fuzz::text_of(data, size));
  if (!read) return 0;
  require(read->size() <= max_key_records);
  auto text = keys_file_text(*read);
  require(text.has_value());
  auto again = parse_keys_file(*text);
  require(again && *again == *read);
  auto second = keys_file_text(*again);
  require(second && *second == *text);
  return 0;
}
