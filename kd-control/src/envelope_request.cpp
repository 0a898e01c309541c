// Reading a request line of the envelope alone without the JSON parser.
#include "envelope_request.hpp"

#include <cstdint>
#include <limits>

namespace kd::control::detail {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A quoted run of ASCII letters at `at` (no escape, no other byte), which a key or a command name is; `at`
// moves past its closing quote.
std::optional<std::string_view> quoted_letters(std::string_view line, std::size_t& at) {
  if (at >= line.size() || line[at] != '"') return std::nullopt;
  const std::size_t start = at + 1;
  std::size_t end = start;
  while (end < line.size() && is_letter(line[end])) ++end;
  if (end == start || end >= line.size() || line[end] != '"') return std::nullopt;
  at = end + 1;
  return line.substr(start, end - start);
}

// The digits of a whole number at `at` in JSON's form (no sign, no leading zero) up to `max`; `at` moves past
// them. What follows them is left to the caller: a fraction or an exponent makes it refuse the line.
std::optional<std::uint64_t> whole_number(std::string_view line, std::size_t& at, std::uint64_t max) {
  const std::size_t start = at;
  std::uint64_t n = 0;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
    const auto digit = static_cast<std::uint64_t>(line[at] - '0');
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (at == start || (line[start] == '0' && at - start > 1)) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Command> command_without_fields(CommandTag tag) {
  switch (tag) {
    case CommandTag::hello: return Command(cmd::Hello{});
    case CommandTag::list: return Command(cmd::List{});
    case CommandTag::watch: return Command(cmd::Watch{});
    case CommandTag::publish_status: return Command(cmd::PublishStatus{});
    case CommandTag::publish_pairing_code: return Command(cmd::PublishPairingCode{});
    case CommandTag::publish_cancel_pairing: return Command(cmd::PublishCancelPairing{});
    default: return std::nullopt;
  }
}

std::optional<Request> read_envelope_request(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  Request request;
  bool has_v = false;
  bool has_id = false;
  std::optional<Command> command;
  std::size_t at = 1;
  for (int member = 0; member < 3; ++member) {
    if (member > 0) {
      if (at >= line.size() || line[at] != ',') return std::nullopt;
      ++at;
    }
    auto key = quoted_letters(line, at);
    if (!key || at >= line.size() || line[at] != ':') return std::nullopt;
    ++at;
    if (*key == "v" && !has_v) {
      auto v = whole_number(line, at, std::numeric_limits<std::uint32_t>::max());
      if (!v) return std::nullopt;
      request.v = static_cast<std::uint32_t>(*v);
      has_v = true;
    } else if (*key == "id" && !has_id) {
      auto id = whole_number(line, at, std::numeric_limits<std::uint64_t>::max());
      if (!id) return std::nullopt;
      request.id = *id;
      has_id = true;
    } else if (*key == "cmd" && !command) {
      auto name = quoted_letters(line, at);
      if (!name) return std::nullopt;
      auto tag = command_tag_from_str(*name);
      if (!tag) return std::nullopt;
      command = command_without_fields(*tag);
      if (!command) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (at + 1 != line.size() || line[at] != '}') return std::nullopt;
  request.command = std::move(*command);
  return request;
}

}  // namespace kd::control::detail
