// libFuzzer target: any bytes as one request line, checked against the rules both line readers must share.
#include "kd/control/request.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// A reply line is one line: it ends with its only line feed.
void require_one_line(const std::string& line) {
  require(!line.empty() && line.find('\n') == line.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::control;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = parse_request(line);
  auto probed = reply_id_of_unreadable_line(line);
  if (request) {
    // Every request is also a JSON object with a usable id, and the probe must find the same one.
    require(probed && *probed == request->id);
    require(debug_text(request->command).find('\n') == std::string::npos);
    // A blank before the line changes nothing, however the line was read (the compact envelope lines take a
    // quicker road than the rest).
    auto spaced = parse_request(" " + std::string(line));
    require(spaced && spaced->v == request->v && spaced->id == request->id && spaced->command == request->command);
  }
  LineOutcome outcome = read_request_line(line);
  if (auto* reply = std::get_if<ControlReply>(&outcome)) {
    require(reply->error.has_value());
    require_one_line(encode_reply_line(*reply));
  }
  require(std::holds_alternative<Request>(outcome) == (request && request->v == protocol_version));
  return 0;
}
