// The quick path of the strict JSON parser: Boost.JSON's basic_parser builds the value, and the places of the
// values are found by following the already validated text alongside it.
#include "json_plain_parse.hpp"

#include "kd/json_parse.hpp"

#include <boost/json/basic_parser_impl.hpp>
// Boost.JSON is built into kd-core from its headers here; no other part of ours may build it in again.
#include <boost/json/src.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kd::json::detail {

LineCounter::LineCounter(std::string_view text) : text_(text), first_line_end_(text.size()) {
  if (const void* newline = std::memchr(text.data(), '\n', text.size())) {
    first_line_end_ = static_cast<std::size_t>(static_cast<const char*>(newline) - text.data());
  }
}

Position LineCounter::at(std::size_t offset) {
  if (offset > text_.size()) offset = text_.size();
  // Most texts are one line: no search for each value then.
  if (offset <= first_line_end_) return Position{1, static_cast<std::uint32_t>(offset)};
  if (offset < scanned_) {  // errors may look back; rescan from the start
    scanned_ = 0;
    line_ = 1;
    line_start_ = 0;
  }
  while (scanned_ < offset) {
    const void* newline = std::memchr(text_.data() + scanned_, '\n', offset - scanned_);
    if (newline == nullptr) {
      scanned_ = offset;
      break;
    }
    ++line_;
    scanned_ = line_start_ = static_cast<std::size_t>(static_cast<const char*>(newline) - text_.data()) + 1;
  }
  return Position{line_, static_cast<std::uint32_t>(offset - line_start_)};
}

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds, in a text the parser has accepted up to there, where each value ends: a scalar after its last byte
// (a string after its closing quote), an object or array after its closing bracket. Keys are skipped. The
// values end in the order in which the parser reports them.
class ValueEnds {
 public:
  explicit ValueEnds(std::string_view text) : text_(text) {}

  // The end of a value (or a key) found another way; the next search starts there.
  void skip_to(std::size_t end) { at_ = end; }

  std::size_t next() {
    const std::size_t n = text_.size();
    while (at_ < n) {
      const char c = text_[at_];
      if (is_white_space(c) || c == ',' || c == ':' || c == '{' || c == '[') {
        ++at_;
      } else if (c == '}' || c == ']') {
        return ++at_;
      } else if (c == '"') {
        at_ = string_end(at_);
        std::size_t after = at_;
        while (after < n && is_white_space(text_[after])) ++after;
        if (after < n && text_[after] == ':') {  // a key
          at_ = after + 1;
          continue;
        }
        return at_;
      } else {
        while (at_ < n && !is_white_space(text_[at_]) && text_[at_] != ',' && text_[at_] != ']' && text_[at_] != '}')
          ++at_;
        return at_;
      }
    }
    return at_;
  }

 private:
  // After the closing quote: the first quote after an even run of backslashes (none counts as even).
  std::size_t string_end(std::size_t quote) const {
    std::size_t from = quote + 1;
    while (from < text_.size()) {
      const void* found = std::memchr(text_.data() + from, '"', text_.size() - from);
      if (found == nullptr) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
      std::size_t run = at;
      while (run > from && text_[run - 1] == '\\') --run;
      if ((at - run) % 2 == 0) return at + 1;
      from = at + 1;
    }
    return text_.size();
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// An open container: where its members' keys and values begin on the stacks.
struct Frame {
  bool object;
  std::size_t first_value;
  std::size_t first_key;
  std::unique_ptr<std::unordered_set<std::string>> keys;  // made once an object has many members
};

// The stacks of one parse. Each thread keeps its own for its next parse: the many small texts of a project
// then cost no allocation for them. Stacks that a large text grew are let go after it.
struct Stacks {
  static constexpr std::size_t kept_entries = 256;
  static constexpr std::size_t kept_part_bytes = 4096;

  std::string part;
  std::vector<Frame> frames;
  std::vector<Value> values;
  std::vector<std::string> keys;

  template <typename T>
  static void reset(std::vector<T>& v) {
    if (v.capacity() > kept_entries) {
      std::vector<T>().swap(v);
    } else {
      v.clear();
    }
  }
  void reset() {
    if (part.capacity() > kept_part_bytes) {
      std::string().swap(part);
    } else {
      part.clear();
    }
    reset(frames);
    reset(values);
    reset(keys);
  }
};

// Hands a thread's stacks to one parse and empties them after it, however it ended (so that the next parse
// finds them empty).
class ParseStacks {
 public:
  ParseStacks() : stacks_(mine()) {}
  ~ParseStacks() { stacks_.reset(); }
  ParseStacks(const ParseStacks&) = delete;
  ParseStacks& operator=(const ParseStacks&) = delete;
  Stacks& get() { return stacks_; }

 private:
  static Stacks& mine() {
    thread_local Stacks stacks;
    return stacks;
  }
  Stacks& stacks_;
};

// Builds the same values as the library-based parser, and gives up (the parse then fails) on what it leaves
// to that parser: a duplicate key, nesting beyond the limit, a number that is not a finite double.
// The members and elements of the open containers wait on two stacks and move into their container once,
// when it closes, with its size known.
class PlainBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  PlainBuilder(std::string_view text, Stacks& stacks)
      : text_(text),
        ends_(text),
        lines_(text),
        part_(stacks.part),
        frames_(stacks.frames),
        values_(stacks.values),
        keys_(stacks.keys) {}

  using string_view = boost::json::string_view;
  using error_code = boost::json::error_code;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return open(true); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code&) { return open(false); }
  bool on_array_end(std::size_t, error_code&) { return close(); }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (const auto end = end_in_text(s, 1)) ends_.skip_to(*end);
    std::string key = take_part(s);
    if (has_key(key)) return false;
    keys_.push_back(std::move(key));
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    const auto end = end_in_text(s, 1);
    return add_at(end, take_part(s));
  }

  bool on_number_part(string_view s, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // Written without a sign, an integer is unsigned, as the library-based parser has it.
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    const auto end = end_in_text(s, 0);
    const bool negative = (part_.empty() ? s.front() : part_.front()) == '-';
    part_.clear();
    return negative ? add_at(end, i) : add_at(end, static_cast<std::uint64_t>(i));
  }
  bool on_uint64(std::uint64_t u, string_view s, error_code&) {
    const auto end = end_in_text(s, 0);
    part_.clear();
    return add_at(end, u);
  }
  // The value is read again from the text, rounded correctly and independently of the locale.
  bool on_double(double, string_view s, error_code&) {
    const auto end = end_in_text(s, 0);
    std::string raw = take_part(s);
    double value = 0;
    const auto [read_to, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    if (ec != std::errc() || read_to != raw.data() + raw.size() || !std::isfinite(value)) return false;
    return add_at(end, value, std::move(raw));
  }
  bool on_bool(bool b, error_code&) { return add(b); }
  bool on_null(error_code&) { return add(nullptr); }
  bool on_comment_part(string_view, error_code&) { return false; }
  bool on_comment(string_view, error_code&) { return false; }

  Value take() { return std::move(values_.front()); }

 private:
  static constexpr std::size_t hashed_from_members = 16;

  Position here() { return lines_.at(ends_.next()); }

  // Where a string (`closing` 1: after its closing quote) or a number ends when the parser handed it over
  // whole, as a view of the text itself; nothing when it came in parts or from the parser's own buffer (a
  // string with escapes), whose end the search then finds.
  std::optional<std::size_t> end_in_text(string_view s, std::size_t closing) const {
    if (!part_.empty() || s.data() < text_.data() || s.data() + s.size() + closing > text_.data() + text_.size()) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(s.data() - text_.data()) + s.size() + closing;
  }

  std::string take_part(string_view last) {
    if (part_.empty()) return std::string(last.data(), last.size());
    part_.append(last.data(), last.size());
    std::string whole = std::move(part_);
    part_.clear();
    return whole;
  }

  bool has_key(const std::string& k) {
    Frame& f = frames_.back();
    const std::size_t members = keys_.size() - f.first_key;
    if (!f.keys && members < hashed_from_members) {
      for (std::size_t i = f.first_key; i < keys_.size(); ++i)
        if (keys_[i] == k) return true;
      return false;
    }
    if (!f.keys) {
      f.keys = std::make_unique<std::unordered_set<std::string>>();
      for (std::size_t i = f.first_key; i < keys_.size(); ++i) f.keys->insert(keys_[i]);
    }
    return !f.keys->insert(k).second;
  }

  bool open(bool object) {
    if (frames_.size() >= max_nesting_depth) return false;
    frames_.push_back(Frame{object, values_.size(), keys_.size(), nullptr});
    return true;
  }

  // Each member and element moves once, into its container; the container is made in its place on the stack.
  bool close() {
    Frame& f = frames_.back();
    const std::size_t first = f.first_value;
    const std::size_t count = values_.size() - first;
    auto value = values_.begin() + static_cast<std::ptrdiff_t>(first);
    const Position at = here();
    if (f.object) {
      // Made empty, then filled: a member is moved once this way (clang 14 cannot make a Member in place).
      Object members(count);
      auto key = keys_.begin() + static_cast<std::ptrdiff_t>(f.first_key);
      for (std::size_t i = 0; i < count; ++i) {
        members[i].key = std::move(key[i]);
        members[i].value = std::move(value[i]);
      }
      keys_.resize(f.first_key);
      frames_.pop_back();
      values_.resize(first);
      values_.emplace_back(std::move(members), at);
    } else {
      Array elements(std::make_move_iterator(value), std::make_move_iterator(values_.end()));
      frames_.pop_back();
      values_.resize(first);
      values_.emplace_back(std::move(elements), at);
    }
    return true;
  }

  template <typename... Args>
  bool add(Args&&... args) {
    values_.emplace_back(std::forward<Args>(args)..., here());
    return true;
  }
  // The same for a value whose end may be known already.
  template <typename... Args>
  bool add_at(std::optional<std::size_t> end, Args&&... args) {
    if (!end) return add(std::forward<Args>(args)...);
    ends_.skip_to(*end);
    values_.emplace_back(std::forward<Args>(args)..., lines_.at(*end));
    return true;
  }

  std::string_view text_;
  ValueEnds ends_;
  LineCounter lines_;
  std::string& part_;
  std::vector<Frame>& frames_;
  std::vector<Value>& values_;  // the root, once the text is read
  std::vector<std::string>& keys_;
};

}  // namespace

std::optional<Value> parse_plain(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = max_nesting_depth + 1;  // deeper nesting is left to the library-based parser
  ParseStacks stacks;
  boost::json::basic_parser<PlainBuilder> parser(options, text, stacks.get());
  boost::json::error_code ec;
  const std::size_t read = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done() || read != text.size()) return std::nullopt;
  return parser.handler().take();
}

}  // namespace kd::json::detail
