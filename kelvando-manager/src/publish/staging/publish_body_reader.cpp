// The pruning reader of a publish body, on the JSON library's event interface.
#include "publish/staging/publish_body_reader.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace kd::manager {

namespace {

// What a value is read as: the top level and a manifest entry keep a few named members, the manifest keeps
// its first elements, and plain values keep scalars and empty containers only.
enum class Mode { top, manifest, entry, plain };

constexpr std::array<std::string_view, 4> top_members{"baseSeq", "force", "note", "manifest"};
constexpr std::array<std::string_view, 3> entry_members{"path", "size", "sha256"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::string_view n : names)
    if (n == key) return true;
  return false;
}

// Builds the pruned tree from parser events with a stack of frames, one per open container. A key
// event decides the fate of the value that follows it, opening a container takes that decision
// over into a new frame, and closing hands the finished container to its parent through add().
// Dropped values are still parsed, so a syntax error inside them fails the whole body. Returning
// false from an event stops the parse.
class PruningReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(json::Value(nullptr)); }
  bool boolean(bool b) override { return add(json::Value(b)); }
  bool number_integer(number_integer_t v) override { return add(json::Value(static_cast<std::int64_t>(v))); }
  bool number_unsigned(number_unsigned_t v) override { return add(json::Value(static_cast<std::uint64_t>(v))); }
  bool number_float(number_float_t v, const string_t& raw) override { return add(json::Value(v, raw)); }
  bool string(string_t& s) override { return add(json::Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    f.pending_key = std::move(k);
    // The fate of the previous member is cleared first, so inside a container whose children are
    // not kept the next value is dropped.
    f.pending = Slot::drop;
    if (!f.keeps_children) return true;
    bool named = f.mode == Mode::top ? is_one_of(top_members, f.pending_key) : is_one_of(entry_members, f.pending_key);
    if (named) {
      f.pending = Slot::keep;
      f.pending_mode = f.mode == Mode::top && f.pending_key == "manifest" ? Mode::manifest : Mode::plain;
    } else if (!f.other_kept || f.other_key == f.pending_key) {
      f.other_kept = true;
      f.other_key = f.pending_key;
      f.pending = Slot::as_null;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<json::Value> take() {
    if (!done_) return std::nullopt;
    return std::move(root_);
  }

 private:
  enum class Slot { keep, as_null, drop };

  struct Frame {
    json::Value container;
    Mode mode = Mode::plain;
    bool kept = false;            // the container itself goes into its parent
    bool keeps_children = false;  // what it holds is kept (not an empty stand-in)
    std::string pending_key;
    Slot pending = Slot::drop;
    Mode pending_mode = Mode::plain;
    bool other_kept = false;
    std::string other_key;
    std::size_t elements = 0;
  };

  // The mode and the fate of the next value in the current container.
  std::pair<Mode, Slot> next_slot() {
    if (stack_.empty()) return {Mode::top, Slot::keep};
    Frame& f = stack_.back();
    if (f.container.is_object()) return {f.pending_mode, f.pending};
    if (!f.keeps_children) return {Mode::plain, Slot::drop};
    // The kept count is one more than the 50000 entries the contract allows, so an overlong list
    // still arrives as too long after pruning.
    if (f.elements >= manifest_elements_kept) return {Mode::plain, Slot::drop};
    return {Mode::entry, Slot::keep};
  }

  bool open(bool object) {
    // With 127 containers open, the next one fails the parse; this bounds the stack whether or not
    // the values are kept.
    if (stack_.size() >= publish_body_max_depth) return false;
    auto [mode, slot] = next_slot();
    // A container of the wrong kind becomes an empty one of its own kind: a manifest written as
    // {"a":1} arrives as an empty object, which the contract can still tell from an array.
    const bool expected = object ? (mode == Mode::top || mode == Mode::entry) : mode == Mode::manifest;
    if (!expected) mode = Mode::plain;
    Frame f;
    f.container = object ? json::Value(json::Object{}) : json::Value(json::Array{});
    f.mode = mode;
    f.kept = slot != Slot::drop;
    // A container due to become null is kept but holds nothing: for "x":[1,2] the array closes
    // empty, and add() then replaces it with null.
    f.keeps_children = slot == Slot::keep && mode != Mode::plain;
    stack_.push_back(std::move(f));
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // A dropped container skips add(), but it still counts as an element if its parent is an
    // array. The outermost container is never dropped, as its slot is keep.
    if (!f.kept && !stack_.empty()) {
      count_element();
      return true;
    }
    return add(std::move(f.container));
  }

  void count_element() {
    if (!stack_.empty() && stack_.back().container.is_array()) ++stack_.back().elements;
  }

  bool add(json::Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    auto [mode, slot] = next_slot();
    (void)mode;
    Frame& f = stack_.back();
    if (f.container.is_array()) {
      if (slot == Slot::keep) f.container.as_array().push_back(std::move(v));
      // Dropped elements count too, since next_slot() compares this count with the limit.
      ++f.elements;
      return true;
    }
    if (slot == Slot::drop) return true;
    if (slot == Slot::as_null) v = json::Value(nullptr);
    // A repeated member overwrites the earlier value in place, so {"size":1,"size":2} leaves one
    // member with the value 2 and the member count stays right for the entry check.
    for (auto& m : f.container.as_object())
      if (m.key == f.pending_key) {
        m.value = std::move(v);
        return true;
      }
    f.container.as_object().push_back(json::Member{std::move(f.pending_key), std::move(v)});
    return true;
  }

  std::vector<Frame> stack_;
  json::Value root_;
  bool done_ = false;
};

}  // namespace

std::optional<json::Value> parse_publish_body(std::string_view text) {
  // The JSON library's lexer takes a NUL byte for the end of the input, so text after one would go
  // unread; such a body is refused before parsing.
  if (std::memchr(text.data(), '\0', text.size())) return std::nullopt;
  PruningReader reader;
  // The last two arguments demand that nothing follows the value and that comments count as syntax
  // errors.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return std::nullopt;
  return reader.take();
}

}  // namespace kd::manager
