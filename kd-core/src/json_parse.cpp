// The strict JSON parser, on nlohmann::json's SAX interface.
#include "kd/json_parse.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <unordered_set>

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

// Turns byte offsets into lines and columns, scanning the text once from the front.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  Position at(std::size_t offset) {
    if (offset > text_.size()) offset = text_.size();
    if (offset < scanned_) {  // errors may look back; rescan from the start
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scanned_ < offset; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return Position{line_, static_cast<std::uint32_t>(offset - line_start_)};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

class DomBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  DomBuilder(std::string_view text, ReadMark* mark) : text_(text), mark_(mark), lines_(text) {}

  bool null() override { return add(Value(nullptr, here())); }
  bool boolean(bool b) override { return add(Value(b, here())); }
  bool number_integer(number_integer_t v) override { return add(Value(static_cast<std::int64_t>(v), number_end())); }
  bool number_unsigned(number_unsigned_t v) override {
    return add(Value(static_cast<std::uint64_t>(v), number_end()));
  }
  bool number_float(number_float_t v, const string_t& raw) override { return add(Value(v, raw, number_end())); }
  bool string(string_t& s) override { return add(Value(std::move(s), here())); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (stack_.size() >= max_nesting_depth) return fail("recursion limit exceeded");
    stack_.push_back(Frame{Value(Object{}), {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.has_key(k)) return fail(fmt::format("duplicate key \"{}\"", printable(k)));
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
    std::unordered_set<std::string> keys;  // filled once an object has many members
    bool has_key(const std::string& k) const {
      if (!keys.empty()) return keys.count(k) != 0;
      for (const auto& m : container.as_object())
        if (m.key == k) return true;
      return false;
    }
    void remember(const std::string& k) {
      auto& members = container.as_object();
      if (keys.empty() && members.size() < 16) return;
      if (keys.empty())
        for (const auto& m : members) keys.insert(m.key);
      keys.insert(k);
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
      f.container.as_object().push_back(Member{std::move(f.pending_key), std::move(v)});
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
  ReadMark* mark_;
  LineCounter lines_;
  std::vector<Frame> stack_;
  Value root_;
  std::optional<JsonError> error_;
};

}  // namespace

Result<Value, JsonError> parse(std::string_view text) {
  ReadMark mark{text.data(), text.data()};
  DomBuilder builder(text, &mark);
  TrackingIterator first(text.data(), &mark), last(text.data() + text.size(), &mark);
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  auto r = builder.take();
  if (!ok && r) return JsonError("invalid JSON", Position{});  // a refusal without its own text
  return r;
}

}  // namespace kd::json
