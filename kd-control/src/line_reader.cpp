// Splitting the read bytes into request lines under the line limit.
#include "kd/control/line_reader.hpp"

namespace kd::control {

LineTake take_line_bytes(std::string& line, std::string_view held, std::size_t limit) {
  std::size_t lf = held.find('\n');
  std::size_t take = lf == std::string_view::npos ? held.size() : lf + 1;
  if (line.size() + take > limit + 1) return {LineStep::too_long, 0};
  line.append(held.substr(0, take));
  if (lf == std::string_view::npos) return {LineStep::need_more, take};
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {LineStep::complete, take};
}

}  // namespace kd::control
