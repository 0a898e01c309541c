// Encoding control events, their keys in declared order.
#include "kd/control/control_event.hpp"

#include "kd/control/json_line_writer.hpp"
#include "kd/control/protocol.hpp"

#include <fmt/format.h>

namespace kd::control {

namespace {

// Writes `"v":1,"event":"<kind>"` and then the kind's members one by one.
class EventWriter {
 public:
  // Leaves the object open after its second member, so start can put a comma before every later
  // key without tracking which is first.
  explicit EventWriter(std::string_view kind) {
    out_.reserve(256);  // most events fit at once, so a monitor token is seldom left behind by a reallocation
    fmt::format_to(std::back_inserter(out_), "{{\"v\":{},\"event\":", protocol_version);
    append_json_string(out_, kind);
  }
  EventWriter& text(std::string_view key, std::string_view value) {
    start(key);
    append_json_string(out_, value);
    return *this;
  }
  EventWriter& number(std::string_view key, std::uint64_t value) {
    start(key);
    fmt::format_to(std::back_inserter(out_), "{}", value);
    return *this;
  }
  EventWriter& texts(std::string_view key, const std::vector<std::string>& values) {
    start(key);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out_ += ',';
      append_json_string(out_, values[i]);
    }
    out_ += ']';
    return *this;
  }
  // The order is kept at every depth, so the members of nested objects also stay as they were
  // built.
  EventWriter& value(std::string_view key, const json::Ordered& v) {
    start(key);
    append_json_value(out_, v, KeyOrder::as_built);
    return *this;
  }
  // Closes the object and moves the buffer out, so it is called once, as the last step of a chain.
  std::string finish() {
    out_ += "}\n";
    return std::move(out_);
  }

 private:
  void start(std::string_view key) {
    out_ += ',';
    append_json_string(out_, key);
    out_ += ':';
  }
  std::string out_;
};

// The order of the calls in each chain is the order of the keys on the wire: a removed event gives
// {"v":1,"event":"removed","uuid":"..."}. std::visit needs an overload for every alternative of
// ControlEvent, so a new event type does not compile until it has one here.
struct Encode {
  std::string operator()(const event::Status& e) const { return EventWriter("status").value("project", e.project).finish(); }
  std::string operator()(const event::Removed& e) const { return EventWriter("removed").text("uuid", e.uuid).finish(); }
  std::string operator()(const event::Log& e) const {
    return EventWriter("log").text("project", e.project).texts("lines", e.lines).finish();
  }
  std::string operator()(const event::LogGap& e) const {
    return EventWriter("logGap").text("project", e.project).number("skipped", e.skipped).finish();
  }
  std::string operator()(const event::Monitor& e) const {
    return EventWriter("monitor")
        .text("project", e.project)
        .text("url", e.url)
        .text("proof", e.proof)
        .text("token", e.token.view())
        .finish();
  }
};

}  // namespace

std::string encode_event_line(const ControlEvent& event) { return std::visit(Encode{}, event); }

}  // namespace kd::control
