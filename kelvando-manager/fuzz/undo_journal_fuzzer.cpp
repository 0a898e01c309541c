// libFuzzer target: any bytes as an undo journal; every entry read is written and read back to the same
// entry, and the checks of a journal read back take whatever was read.
#include "versions/undo_journal.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::manager;
  const auto entries = read_undo_entries(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const Undo& entry : entries) {
    auto line = undo_line(entry);
    if (!line) continue;  // a text that is not UTF-8 is never written
    auto again = parse_undo_line(std::string_view(*line).substr(0, line->size() - 1));
    if (!again || *again != entry) std::abort();
  }
  (void)check_undo_entries(entries, "/srv/plant", "/data/publish/apply/KDP_x/undo");
  return 0;
}
