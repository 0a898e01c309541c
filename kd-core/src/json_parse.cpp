// The strict JSON parser, on nlohmann::json's SAX interface.
#include "kd/json_parse.hpp"

#include "json_plain_parse.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <unordered_map>

namespace kd::json {

JsonError::JsonError(std::string_view message, Position at)
    : text_(fmt::format("{} at line {} column {}", message, at.line, at.column)) {}

namespace {

// Counts how far the lexer has read, so that every value gets its place in the text.
struct ReadMark {
  const char* begin = nullptr;
  const char* furthest = nullptr;
};

class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, ReadMark* mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (p_ > mark_->furthest) mark_->furthest = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  ReadMark* mark_ = nullptr;
};

using detail::LineCounter;

// A number of the text that overflows a double, stood in for by "0.0" (or "-0.0") and spaces.
struct NumberStandIn {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool negative = false;
};

// The same text with what the JSON library refuses but the grammar allows made readable for it, byte for
// byte in the same places: a lone surrogate escape becomes \ufffd, an overflowing number a stand-in.
struct MendedText {
  std::string text;  // empty when nothing needed mending
  std::vector<NumberStandIn> numbers;
  ~MendedText() { explicit_bzero(text.data(), text.size()); }  // a request line may hold a secret
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at `at`, if the text holds one there.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int h = hex_value(text[i]);
    if (h < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(h);
  }
  return unit;
}

// The end of the JSON number that starts at `at`, or `at` when no number of the grammar starts there.
std::size_t number_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !is_digit(text[i])) return at;
  if (text[i] == '0') ++i;
  else
    while (i < text.size() && is_digit(text[i])) ++i;
  if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
    i += 2;
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t e = i + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    if (e < text.size() && is_digit(text[e])) {
      i = e;
      while (i < text.size() && is_digit(text[i])) ++i;
    }
  }
  return i;
}

bool overflows_double(std::string_view number) {
  // Without an exponent, a number needs more than 308 digits before its point to pass the largest double.
  if (number.size() <= 308 && number.find_first_of("eE") == std::string_view::npos) return false;
  std::string copy(number);
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

MendedText mend_unrepresentable(std::string_view text) {
  MendedText mended;
  auto mend = [&](std::size_t at, std::string_view with) {
    if (mended.text.empty()) mended.text.assign(text);
    mended.text.replace(at, with.size(), with);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"';) {
        if (text[i] != '\\') {
          ++i;
          continue;
        }
        auto unit = escape_at(text, i);
        if (!unit) {
          i += 2;
          continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          auto low = escape_at(text, i + 6);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        if (*unit >= 0xD800 && *unit <= 0xDFFF) mend(i, "\\ufffd");
        i += 6;
      }
      ++i;
    } else if (c == '-' || is_digit(c)) {
      std::size_t end = number_end(text, i);
      if (end == i) {
        ++i;
        continue;
      }
      if (overflows_double(text.substr(i, end - i))) {
        const bool negative = c == '-';
        std::string stand_in(negative ? "-0.0" : "0.0");
        stand_in.resize(end - i, ' ');  // an overflowing number has at least five characters
        mend(i, stand_in);
        mended.numbers.push_back(NumberStandIn{i, end - i, negative});
      }
      i = end;
    } else {
      ++i;
    }
  }
  return mended;
}

class DomBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  DomBuilder(std::string_view text, ReadMark* mark, RepeatedKeys repeated, std::string_view original = {},
             const std::vector<NumberStandIn>* stand_ins = nullptr)
      : text_(text), original_(original), mark_(mark), lines_(text), stand_ins_(stand_ins), repeated_(repeated) {}

  bool null() override { return add(Value(nullptr, here())); }
  bool boolean(bool b) override { return add(Value(b, here())); }
  bool number_integer(number_integer_t v) override { return add(Value(static_cast<std::int64_t>(v), number_end())); }
  bool number_unsigned(number_unsigned_t v) override {
    return add(Value(static_cast<std::uint64_t>(v), number_end()));
  }
  bool number_float(number_float_t v, const string_t& raw) override {
    // The lexer has read into the next stand-in only when this number is that stand-in.
    if (stand_ins_ && next_stand_in_ < stand_ins_->size() &&
        static_cast<std::size_t>(mark_->furthest - mark_->begin) > (*stand_ins_)[next_stand_in_].offset) {
      const NumberStandIn& n = (*stand_ins_)[next_stand_in_++];
      return add(Value(n.negative ? -HUGE_VAL : HUGE_VAL, std::string(original_.substr(n.offset, n.length)),
                       lines_.at(n.offset + n.length)));
    }
    return add(Value(v, raw, number_end()));
  }
  bool string(string_t& s) override { return add(Value(std::move(s), here())); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (stack_.size() >= max_nesting_depth) return fail("recursion limit exceeded");
    stack_.push_back(Frame{Value(Object{}), {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (auto at = f.index_of(k)) {
      if (repeated_ == RepeatedKeys::refuse) return fail(fmt::format("duplicate key \"{}\"", printable(k)));
      f.replace_at = *at;
      return true;
    }
    f.remember(k);
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (stack_.size() >= max_nesting_depth) return fail("recursion limit exceeded");
    stack_.push_back(Frame{Value(Array{}), {}, {}});
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_) return false;  // our own refusal came first
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <message>": keep the message.
    if (auto c = what.find("column "); c != std::string_view::npos) {
      if (auto colon = what.find(": ", c); colon != std::string_view::npos) what = what.substr(colon + 2);
    } else if (auto colon = what.find("] "); colon != std::string_view::npos) {
      what = what.substr(colon + 2);
    }
    error_ = JsonError(what, lines_.at(position));
    return false;
  }

  Result<Value, JsonError> take() {
    if (error_) return *error_;
    return std::move(root_);
  }

 private:
  struct Frame {
    Value container;
    std::string pending_key;
    std::optional<std::size_t> replace_at;  // the member whose key came again, when the last one counts
    std::unordered_map<std::string, std::size_t> index;  // filled once an object has many members
    std::optional<std::size_t> index_of(const std::string& k) const {
      if (!index.empty()) {
        auto it = index.find(k);
        if (it == index.end()) return std::nullopt;
        return it->second;
      }
      const auto& members = container.as_object();
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].key == k) return i;
      return std::nullopt;
    }
    // The key of the member that comes next (at the end of the members).
    void remember(const std::string& k) {
      auto& members = container.as_object();
      if (index.empty() && members.size() < 16) return;
      if (index.empty())
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
      index.emplace(k, members.size());
    }
  };

  Position here() { return lines_.at(static_cast<std::size_t>(mark_->furthest - mark_->begin)); }
  // The lexer reads one character past a number; leave it out of the place.
  Position number_end() {
    std::size_t off = static_cast<std::size_t>(mark_->furthest - mark_->begin);
    if (off > 0 && off <= text_.size()) {
      char c = text_[off - 1];
      bool part = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!part) --off;
    }
    return lines_.at(off);
  }

  static std::string printable(const std::string& k) {
    Value v(k);
    std::string d = v.describe();  // string "..."
    return d.substr(8, d.size() - 9);
  }

  bool fail(std::string message) {
    if (!error_) error_ = JsonError(message, here());
    return false;
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.container.is_object()) {
      auto& members = f.container.as_object();
      if (f.replace_at) {
        members[*f.replace_at].value = std::move(v);
        f.replace_at.reset();
      } else {
        members.push_back(Member{std::move(f.pending_key), std::move(v)});
      }
    } else {
      f.container.as_array().push_back(std::move(v));
    }
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    f.container.set_position(here());
    return add(std::move(f.container));
  }

  std::string_view text_;
  std::string_view original_;
  ReadMark* mark_;
  LineCounter lines_;
  const std::vector<NumberStandIn>* stand_ins_;
  RepeatedKeys repeated_;
  std::size_t next_stand_in_ = 0;
  std::vector<Frame> stack_;
  Value root_;
  std::optional<JsonError> error_;
};

}  // namespace

std::string readable_for_json_library(std::string_view text) {
  MendedText mended = mend_unrepresentable(text);
  return std::move(mended.text);
}

namespace {

// The JSON library's own parser with the rules above: it decides every text the quick path leaves to it.
Result<Value, JsonError> parse_with_library(std::string_view text, const MendedText& mended, RepeatedKeys repeated) {
  const std::string_view read = mended.text.empty() ? text : std::string_view(mended.text);
  ReadMark mark{read.data(), read.data()};
  DomBuilder builder(read, &mark, repeated, text, mended.numbers.empty() ? nullptr : &mended.numbers);
  TrackingIterator first(read.data(), &mark), last(read.data() + read.size(), &mark);
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  auto r = builder.take();
  if (!ok && r) return JsonError("invalid JSON", Position{});  // a refusal without its own text
  if (r && mark.furthest != read.data() + read.size())
    return JsonError("unread bytes after the value", LineCounter(text).at(static_cast<std::size_t>(mark.furthest - read.data())));
  return r;
}

}  // namespace

std::optional<Value> detail::parse_with_library(std::string_view text) {
  auto r = json::parse_with_library(text, MendedText{}, RepeatedKeys::refuse);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Result<Value, JsonError> parse(std::string_view text, Unrepresentable unrepresentable, RepeatedKeys repeated) {
  // The JSON library takes a NUL byte for the end of its input: whatever came after it would go unread.
  if (const void* nul = std::memchr(text.data(), '\0', text.size()))
    return JsonError("unexpected NUL byte",
                     LineCounter(text).at(static_cast<std::size_t>(static_cast<const char*>(nul) - text.data())));
  const MendedText mended = unrepresentable == Unrepresentable::approximate ? mend_unrepresentable(text) : MendedText{};
  // A text that needed no mending and is plainly valid takes the quick path (which leaves a repeated key to
  // the library's parser); the library's parser gives every error, and the value of everything the quick
  // path leaves to it.
  if (mended.text.empty()) {
    if (auto value = detail::parse_plain(text)) return std::move(*value);
  }
  return parse_with_library(text, mended, repeated);
}

}  // namespace kd::json
