// libFuzzer target: any bytes as projects.json; what reads is written and read again to the same projects,
// and written again to the same bytes.
#include "base/projects_file.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::manager;
  auto read = parse_projects_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  auto text = projects_file_text(*read);
  if (!text) std::abort();
  auto again = parse_projects_text(*text);
  if (!again || *again != *read) std::abort();
  auto second = projects_file_text(*again);
  if (!second || *second != *text) std::abort();
  return 0;
}
