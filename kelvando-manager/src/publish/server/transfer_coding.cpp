// Reading the Transfer-Encoding list of a request head.
#include "publish/server/transfer_coding.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

namespace {

namespace http = boost::beast::http;

// The codings of the HTTP registry; the server applies only `chunked`.
constexpr std::array<std::string_view, 6> known_codings{"chunked", "compress", "deflate", "gzip", "x-compress", "x-gzip"};

struct Coding {
  std::string name;  // lower case
  bool has_parameters = false;
};

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads the list into `out`: elements separated by commas (empty ones skipped), each a token with
// `;name=value` parameters whose value is a token or a quoted string. False on any other text.
class ListReader {
 public:
  explicit ListReader(std::string_view text) : text_(text) {}

  bool read(std::vector<Coding>& out) {
    for (;;) {
      skip_space();
      if (at_end()) return true;
      if (peek() == ',') {
        ++at_;
        continue;
      }
      Coding coding;
      std::string_view name = token();
      if (name.empty()) return false;
      for (char c : name) coding.name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      skip_space();
      while (!at_end() && peek() == ';') {
        ++at_;
        skip_space();
        if (token().empty()) return false;
        skip_space();
        if (at_end() || peek() != '=') return false;
        ++at_;
        skip_space();
        if (!value()) return false;
        skip_space();
        coding.has_parameters = true;
      }
      out.push_back(std::move(coding));
      if (at_end()) return true;
      if (peek() != ',') return false;
      ++at_;
    }
  }

 private:
  bool at_end() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++at_;
  }
  std::string_view token() {
    std::size_t start = at_;
    while (!at_end() && is_tchar(peek())) ++at_;
    return text_.substr(start, at_ - start);
  }
  bool value() {
    if (at_end() || peek() != '"') return !token().empty();
    for (++at_; !at_end(); ++at_) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (++at_ >= text_.size()) return false;
        continue;
      }
      if (c < 0x20 && c != '\t') return false;
      if (c == 0x7f) return false;
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool is_known(const std::string& name) {
  for (std::string_view known : known_codings)
    if (known == name) return true;
  return false;
}

}  // namespace

std::optional<ApiError> transfer_coding_refusal(const http::request_header<>& head, bool parsed_as_chunked) {
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return std::nullopt;
  const ApiError refused = ApiError::of("bad_request");
  // A peer of HTTP/1.0 may not know the coding at all: the framing is not to be trusted.
  if (head.version() < 11) return refused;
  std::vector<Coding> codings;
  for (auto field = first; field != last; ++field)
    if (!ListReader(field->value()).read(codings)) return refused;
  if (codings.empty()) return refused;
  for (std::size_t i = 0; i < codings.size(); ++i)
    if (codings[i].name == "chunked" && i + 1 != codings.size()) return refused;
  for (const Coding& coding : codings)
    if (!is_known(coding.name)) return ApiError::of("not_implemented");
  if (codings.size() != 1 || codings.front().has_parameters || !parsed_as_chunked) return refused;
  return std::nullopt;
}

}  // namespace kd::manager
