// Recognising the Runtime's output lines.
#include "runtime/runtime_line.hpp"

#include "kd/hex.hpp"
#include "kd/json_parse.hpp"
#include "kd/text.hpp"
#include "runtime/runtime_contract.hpp"

namespace kd::manager {

namespace {

// Turns one line of Runtime output into a RuntimeEvent, or into none when it is not recognised or
// a field is malformed. recognise_runtime_line chooses the parser: a reload answer is known by the
// very start of the line, the other kinds by a marker right after the first space, whatever the
// first field holds. Lines should pass through decode_runtime_line first, since the trimming in
// error_line relies on valid UTF-8. No state is kept between lines.
constexpr std::string_view reload_prefix = "KDRELOAD ";
constexpr std::string_view running_marker = "INFO Kelvando Runtime is running";
constexpr std::string_view monitor_marker = "INFO IDE monitor listening ";
constexpr std::string_view loaded_marker = "INFO Project loaded ";
constexpr std::string_view error_marker = "ERROR ";
constexpr std::string_view halted_message = "Kelvando Runtime halted";
constexpr std::string_view exit_code_marker = " exit_code=";
constexpr std::string_view monitor_url_start = "ws://127.0.0.1:";
constexpr std::size_t proof_length = 64;
constexpr std::size_t sha256_hex_length = 64;

bool is_any_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Calls f for each field between single spaces; f returns false to stop.
template <class F>
void for_each_field(std::string_view s, F&& f) {
  for (;;) {
    auto space = s.find(' ');
    // Without a further space, substr(0, npos) is the whole rest, so the last field is passed on
    // too. Two spaces in a row give an empty field.
    if (!f(s.substr(0, space)) || space == std::string_view::npos) return;
    s.remove_prefix(space + 1);
  }
}

// Code point of the valid UTF-8 sequence at s[i], and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte. For E2 80 A8, len is 3 and the mask 0x0F, so
  // 0x2, 0x00 and 0x28 join to U+2028, a line separator.
  char32_t cp = b & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the last character's lead byte, so that a
    // whole character is tested and removed.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes are not counted, so the cut falls just before a lead byte and splits no
    // character: with max_chars 2, "aéb" is cut at byte 3, after the two bytes of "é".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return s.substr(0, i);
    ++chars;
  }
  return s;
}

std::optional<RuntimeEvent> reload_answer(std::string_view rest) {
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view nonce = rest.substr(0, space);
  if (!is_reload_nonce(nonce)) return std::nullopt;
  // Everything after the first space is the JSON, further spaces included. An array or a bare
  // value is refused just as a parse error is.
  auto parsed = json::parse(rest.substr(space + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return runtime_event::ReloadAnswer{std::string(nonce), std::move(*parsed)};
}

std::optional<RuntimeEvent> monitor_listening(std::string_view fields) {
  std::optional<std::string_view> url, proof;
  // Reads to the end of the line, so the last of a repeated key counts; project_loaded stops at
  // the first.
  for_each_field(fields, [&](std::string_view f) {
    if (f.starts_with("url=")) url = f.substr(4);
    if (f.starts_with("proof=")) proof = f.substr(6);
    return true;
  });
  if (!url || !proof) return std::nullopt;
  std::string_view u = *url;
  if (!u.starts_with(monitor_url_start) || !u.ends_with('/')) return std::nullopt;
  std::string_view digits = u.substr(monitor_url_start.size(), u.size() - monitor_url_start.size() - 1);
  // Five digits keep port at 99999 or less, so it cannot overflow before the range check. Leading
  // zeros are accepted: "00080" is port 80.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  if (proof->size() != proof_length || !is_lower_hex(*proof)) return std::nullopt;
  return runtime_event::MonitorListening{static_cast<std::uint16_t>(port), std::string(*proof)};
}

std::optional<RuntimeEvent> project_loaded(std::string_view fields) {
  std::optional<std::string_view> hash_field;
  for_each_field(fields, [&](std::string_view f) {
    if (!f.starts_with("sha256=")) return true;
    hash_field = f;
    return false;
  });
  // 7 is the length of "sha256=".
  if (!hash_field || hash_field->size() != 7 + sha256_hex_length) return std::nullopt;
  std::string hash(hash_field->substr(7));
  for (char& c : hash) {
    if (!is_any_hex(c)) return std::nullopt;
    // Upper case is accepted but stored as lower case, so one hash has one spelling in events.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return runtime_event::ProjectLoaded{std::move(hash)};
}

std::optional<RuntimeEvent> error_line(std::string_view message) {
  // Must come before the trimming, which would remove the indent that is tested here.
  if (message.starts_with("  ")) return std::nullopt;
  message = trim_unicode_space(message);
  if (message.empty() || message == halted_message) return std::nullopt;
  // Cut before the length limit, so the suffix uses up none of the allowed characters.
  if (auto cut = find_exit_code_marker(message)) message = message.substr(0, *cut);
  return runtime_event::ErrorLine{std::string(first_chars(message, runtime_error_max_chars))};
}

}  // namespace

std::string_view strip_trailing_cr(std::string_view text) {
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

std::string decode_runtime_line(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(strip_trailing_cr(bytes));
  return std::string(strip_trailing_cr(utf8_lossy(bytes)));
}

std::optional<RuntimeEvent> recognise_runtime_line(std::string_view text) {
  if (text.starts_with(reload_prefix)) return reload_answer(text.substr(reload_prefix.size()));
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(space + 1);
  if (rest.starts_with(running_marker)) return runtime_event::Running{};
  if (rest.starts_with(monitor_marker)) return monitor_listening(rest.substr(monitor_marker.size()));
  if (rest.starts_with(loaded_marker)) return project_loaded(rest.substr(loaded_marker.size()));
  if (rest.starts_with(error_marker)) return error_line(rest.substr(error_marker.size()));
  return std::nullopt;
}

std::string sanitize_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed the bytes of non-ASCII text would be negative, pass
    // the test for below 0x20 and become spaces.
    auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      out.push_back(' ');
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back(' ');  // a C1 control (U+0080..U+009F)
      // Skips the second byte, so the pair C2 85 becomes one space, not two.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::size_t> find_exit_code_marker(std::string_view text) {
  // The last occurrence counts, so a message that itself contains the marker text loses only its
  // final suffix.
  auto at = text.rfind(exit_code_marker);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

}  // namespace kd::manager
