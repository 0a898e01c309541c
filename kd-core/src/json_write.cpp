// JSON text output.
#include "kd/json_write.hpp"

#include "kd/text.hpp"

#include <cstdint>
#include <cstring>

namespace kd::json {

namespace {

Result<std::string, ErrorText> dump(const Ordered& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return ErrorText::of(what);
  }
}
}  // namespace

Result<std::string, ErrorText> to_pretty_text(const Ordered& value) { return dump(value, 2); }
Result<std::string, ErrorText> to_compact_text(const Ordered& value) { return dump(value, -1); }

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

}  // namespace

// Bytes that stand for themselves are copied in runs, eight at a time while no byte needs a look; the text
// after the first non-ASCII byte is checked for UTF-8 once.
bool append_utf8_string(std::string& out, std::string_view text) {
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

void append_string_replacing_invalid(std::string& out, std::string_view text) {
  if (append_utf8_string(out, text)) return;
  // The replacement follows the library's own rules for where a bad sequence ends.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Ordered to_ordered(const Value& value) {
  switch (value.kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return value.as_bool();
    case Kind::integer: return value.as_int();
    case Kind::unsigned_integer: return value.as_uint();
    case Kind::floating: return value.as_double();
    case Kind::string: return value.as_string();
    case Kind::array: {
      Ordered out = Ordered::array();
      for (const Value& item : value.as_array()) out.push_back(to_ordered(item));
      return out;
    }
    case Kind::object: {
      Ordered out = Ordered::object();
      for (const Member& member : value.as_object()) out[member.key] = to_ordered(member.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace kd::json
