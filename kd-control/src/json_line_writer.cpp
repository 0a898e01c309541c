// Compact JSON output with sorted or built key order and the protocol's string escaping.
#include "kd/control/json_line_writer.hpp"

#include "kd/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kd::control {

namespace {

constexpr std::uint64_t every_byte(std::uint8_t b) { return 0x0101010101010101ULL * b; }

// True when one of the eight bytes needs a look: a quote, a backslash, a control byte or a byte of a
// non-ASCII character. Each test is exact for the word as a whole.
bool needs_a_look(std::uint64_t w) {
  auto has_zero = [](std::uint64_t v) { return ((v - every_byte(1)) & ~v & every_byte(0x80)) != 0; };
  const bool below_space = ((w - every_byte(0x20)) & ~w & every_byte(0x80)) != 0;
  return (w & every_byte(0x80)) != 0 || below_space || has_zero(w ^ every_byte('"')) || has_zero(w ^ every_byte('\\'));
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default: {
      const char code[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(code, sizeof code);
    }
  }
}

// Appends the quoted, escaped text; false (with `out` as it was) when the text is not valid UTF-8. Bytes
// that stand for themselves are copied in runs, eight at a time while no byte needs a look; the text after
// the first non-ASCII byte is checked for UTF-8 once.
bool append_escaped_utf8(std::string& out, std::string_view text) {
  const std::size_t at_start = out.size();
  out.reserve(at_start + text.size() + 2);
  out += '"';
  const char* run = text.data();
  const char* p = run;
  const char* const end = run + text.size();
  bool checked = false;
  while (p != end) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (needs_a_look(word)) break;
      p += 8;
    }
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      if (!checked && !is_valid_utf8(std::string_view(p, static_cast<std::size_t>(end - p)))) {
        out.resize(at_start);
        return false;
      }
      checked = true;
      ++p;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    out.append(run, p);
    append_escape(out, c);
    run = ++p;
  }
  out.append(run, end);
  out += '"';
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (!append_escaped_utf8(out, text)) (void)append_escaped_utf8(out, utf8_lossy(text));
}

void append_json_value(std::string& out, const json::Ordered& value, KeyOrder order) {
  using Type = json::Ordered::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary: out += "null"; return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>()); return;
    case Type::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>()); return;
    case Type::number_float: {
      double d = value.get<double>();
      // nlohmann's number form: the shortest text that reads back as the same double.
      out += std::isfinite(d) ? value.dump() : "null";
      return;
    }
    case Type::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, item, order);
      }
      out += ']';
      return;
    }
    case Type::object: {
      std::vector<const std::pair<const std::string, json::Ordered>*> members;
      members.reserve(value.size());
      for (const auto& m : value.get_ref<const json::Ordered::object_t&>()) members.push_back(&m);
      // std::string compares its bytes as unsigned char: ascending byte order, upper case before lower.
      if (order == KeyOrder::sorted)
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, m->first);
        out += ':';
        append_json_value(out, m->second, order);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace kd::control
