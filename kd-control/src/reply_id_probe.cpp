// Finding the id of a line that is not a request, so that it can still be answered with bad_request.
//
// The line is looked at once more as plain JSON, where a key may occur twice and the later value counts. The
// strict parser refuses such a line outright, so this probe follows the parser's events instead of building
// a tree: it keeps only the kind of the top-level "id" value and the nesting depth (limited as in the strict
// parser), and holds no text of the line.
#include "kd/control/request.hpp"

#include "byte_order_mark.hpp"
#include "kd/control/secret_text.hpp"
#include "kd/json_parse.hpp"

#include <nlohmann/json.hpp>

namespace kd::control {

namespace {

class IdProbe : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::uint64_t> id() const { return root_is_object_ ? id_ : std::nullopt; }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t u) override {
    // Only a whole number written without sign, fraction or exponent that fits 64 bits arrives here; a
    // larger one comes as a float.
    bool is_id = depth_ == 1 && next_is_id_;
    scalar();
    if (is_id) id_ = u;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    next_is_id_ = depth_ == 1 && k == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value at the top level of the object: when it belongs to "id", it replaces an earlier id.
  bool scalar() {
    if (depth_ == 1 && next_is_id_) id_.reset();
    next_is_id_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) root_is_object_ = object;
    scalar();
    if (depth_ >= json::max_nesting_depth) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  unsigned depth_ = 0;
  bool next_is_id_ = false;
  bool root_is_object_ = false;
  std::optional<std::uint64_t> id_;
};

}  // namespace

std::optional<std::uint64_t> reply_id_of_unreadable_line(std::string_view line) {
  if (line.starts_with(detail::byte_order_mark)) return std::nullopt;
  // The JSON library stops at a NUL byte as at the end: such a line is not looked into.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  // The request parser takes what the grammar allows though no value holds it as written; so does the probe.
  std::string readable = json::readable_for_json_library(line);
  const std::string_view text = readable.empty() ? line : std::string_view(readable);
  IdProbe probe;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &probe, nlohmann::json::input_format_t::json, true, false);
  wipe_string(readable);
  if (!ok) return std::nullopt;
  return probe.id();
}

}  // namespace kd::control
