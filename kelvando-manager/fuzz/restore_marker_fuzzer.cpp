// libFuzzer target: a client's account name (the first line) and a `restored` request (the rest) as the
// control socket reads it, written as restore.json: one compact object with its five keys in order, the
// texts cleaned and cut; read back and written again from what it holds, the same bytes.
#include "backups/restore_marker.hpp"
#include "fuzz_checks.hpp"
#include "kd/control/request.hpp"
#include "kd/json_parse.hpp"
#include "kd/text.hpp"
#include "kd/unicode.hpp"

#include <array>
#include <chrono>

namespace {

using kd::fuzz::require;

constexpr std::array<std::string_view, 5> marker_keys{"createdAt", "file", "parts", "restoredAt", "user"};

// No control character and at most `limit` characters.
void require_clean(const std::string& text, std::size_t limit) {
  std::size_t at = 0, count = 0;
  while (at < text.size()) {
    const std::int32_t cp = kd::unicode::next_code_point(text, at);
    require(!((cp >= 0 && cp <= 0x1f) || (cp >= 0x7f && cp <= 0x9f)));
    ++count;
  }
  require(count <= limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::manager;
  const std::string_view input = kd::fuzz::text_of(data, size);
  const auto line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view user = input.substr(0, line_end);
  auto request = kd::control::parse_request(input.substr(line_end + 1));
  if (!request) return 0;
  auto* restored = std::get_if<kd::control::cmd::Restored>(&request->command);
  if (!restored) return 0;

  // A fixed time with a fraction, so that the text is the same on each write.
  const std::chrono::system_clock::time_point at{std::chrono::nanoseconds(1766149205250000000)};
  const RecordedValues values = recorded_values(restored->info);
  auto text = restore_marker_text(values, user, at);
  // The only text the report does not clean is the account name, which the writer refuses unless UTF-8.
  require(text.has_value() == kd::is_valid_utf8(user));
  if (!text) return 0;
  require(text->find('\n') == std::string::npos);

  auto marker = kd::json::parse(*text);
  require(marker && marker->is_object() && marker->as_object().size() == marker_keys.size());
  const auto& members = marker->as_object();
  for (std::size_t i = 0; i < marker_keys.size(); ++i) require(members[i].key == marker_keys[i]);
  for (std::size_t i : {0, 1, 3, 4}) require(members[i].value.is_string());
  require(members[2].value.is_array());
  require(members[4].value.as_string() == user);
  require(members[3].value.as_string() == restored_at_text(at));

  RecordedValues read;
  read.created_at = members[0].value.as_string();
  read.file = members[1].value.as_string();
  for (const auto& part : members[2].value.as_array()) {
    require(part.is_string());
    read.parts.push_back(part.as_string());
  }
  require(read.created_at == values.created_at && read.file == values.file && read.parts == values.parts);
  require_clean(read.created_at, 40);
  require_clean(read.file, 200);
  require(read.file.find('/') == std::string::npos);

  // What the marker holds, reported again, is recorded as it stands.
  kd::control::RestoredInfo again = restored->info;
  again.file = read.file;
  again.created_at = read.created_at;
  again.parts = read.parts;
  auto second = restore_marker_text(recorded_values(again), user, at);
  require(second && *second == *text);
  return 0;
}
