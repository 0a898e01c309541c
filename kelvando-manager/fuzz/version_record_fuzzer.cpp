// libFuzzer target: any bytes as a version record; what reads is written and read again to the same record,
// and written again to the same bytes.
#include "versions/record.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::manager;
  auto read = parse_version_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  auto text = version_record_text(*read);
  if (!text) std::abort();
  auto again = parse_version_record(*text);
  if (!again || *again != *read) std::abort();
  auto second = version_record_text(*again);
  if (!second || *second != *text) std::abort();
  return 0;
}
