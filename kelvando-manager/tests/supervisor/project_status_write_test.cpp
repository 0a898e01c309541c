// The direct status writer against the generic JSON writer: the same bytes for replies, events and the list.
#include "supervisor/project_status_write.hpp"

#include "kd/control/control_event.hpp"
#include "kd/control/control_reply.hpp"
#include "kd/control/json_line_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kd::manager {
namespace {

using kd::control::KeyOrder;

// The smallest status the cases use: four fields are set and the rest keep their defaults. The
// larger cases start from a copy of it, so a field they do not assign has the default value here
// too.
ProjectStatus base() {
  ProjectStatus s;
  s.uuid = "KDP_0123456789abcdef0123456789abcdef";
  s.name = "Plant";
  s.folder = "/srv/kelvando/Plant";
  s.since_ms = 1766150000123;
  return s;
}

// One value of each JSON kind, with the keys deliberately out of order. "Zone" is added last but
// comes before the lower-case keys in byte order, so sorted and as-built texts of this block
// differ.
json::Ordered backup_block() {
  json::Ordered b = json::Ordered::object();
  b["frequency"] = "daily";
  b["enabled"] = true;
  b["keep"] = 7;
  b["nextRunMs"] = -1;
  // 0.1 has no exact binary form, so the bytes agree only if both writers choose the same digits.
  b["ratio"] = 0.1;
  b["last"] = json::Ordered{{"ok", false}, {"error", "Disk \"D:\" is full\n"}, {"atMs", 17}};
  b["days"] = json::Ordered::array({1, 3, 5});
  b["Zone"] = nullptr;
  return b;
}

struct Case {
  const char* what;
  ProjectStatus status;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"fresh, every optional empty", base()});

  ProjectStatus full = base();
  full.auto_start = true;
  full.state = RunState::running;
  full.pid = std::numeric_limits<std::uint32_t>::max();
  // The limits catch a number that passes through a narrower or unsigned type: here -2147483648,
  // and below the lowest 64-bit value for since_ms.
  full.exit_code = std::numeric_limits<std::int32_t>::min();
  full.message = "Kelvando Runtime exited (code -1073741510)";
  // A zero that is set. It has to appear as 0, not as a missing port.
  full.http_port = 0;
  full.https_port = 65535;
  full.url = "https://localhost:65535/";
  full.restarts = std::numeric_limits<std::uint32_t>::max();
  full.since_ms = std::numeric_limits<std::int64_t>::min();
  full.run_from = RunFrom::last_good;
  full.running = LastGoodInfo{"ab12", "2026-12-19T10:00:00Z", -5};
  // The three LastGoodInfo values differ in what is missing: running has all its parts, this one
  // just the first, and last_good lacks the middle one.
  full.folder_version = LastGoodInfo{"cd34", std::nullopt, std::nullopt};
  full.folder_missing = true;
  full.update = UpdateState::available;
  full.last_good = LastGoodInfo{"ef56", std::nullopt, std::numeric_limits<std::int64_t>::max()};
  full.uploads = true;
  full.report_output = true;
  full.backup = backup_block();
  full.publish = true;
  full.published = PublishInfo{std::numeric_limits<std::uint64_t>::max(), "rollback", "ide", 0, "note"};
  full.ide_run = true;
  out.push_back({"every field set, numbers at their limits", full});

  ProjectStatus odd = base();
  // "\\t" is a backslash followed by the letter t, while the real tab stands just before " end".
  // Escaping one like the other would show up here.
  odd.name = "Pl\"an\\t \x01\x1f\x7f\b\f\n\r\t end";
  // Valid UTF-8 of two, three and four bytes, then the line separators U+2028 and U+2029, which
  // JSON permits unescaped. Both writers must make the same choice for them.
  odd.folder = "/srv/Grüße ✓ 𝄞/\u2028\u2029";
  static constexpr char message[] = "not UTF-8: \xff\xfe, cut \xe2\x82 and NUL \0 inside";
  // The length is passed because a string built from the pointer alone would end at the NUL and
  // lose " inside". The -1 leaves out the literal's own terminator.
  odd.message = std::string(message, sizeof message - 1);
  odd.url = "";
  odd.state = RunState::error;
  odd.update = UpdateState::incomplete;
  odd.published = PublishInfo{1, "publish", std::nullopt, -17, std::nullopt};
  odd.backup = json::Ordered::object();
  out.push_back({"odd characters in name, folder and message", odd});

  // The states that the cases above do not set.
  for (RunState state : {RunState::starting, RunState::stopping, RunState::restarting}) {
    ProjectStatus s = base();
    s.state = state;
    out.push_back({"other states", s});
  }
  return out;
}

std::string generic_reply_form(const ProjectStatus& s) {
  std::string out;
  // The writer sorts while it writes, so the order in which to_json() built the object does not
  // matter here.
  kd::control::append_json_value(out, json::Ordered(s.to_json()), KeyOrder::sorted);
  return out;
}

std::string direct(const ProjectStatus& s, KeyOrder order) {
  std::string out;
  append_status_json(out, s, order);
  return out;
}

TEST(StatusWriter, WritesTheSameBytesAsTheGenericWriterInBothOrders) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(direct(c.status, KeyOrder::sorted), generic_reply_form(c.status));
    std::string event_form;
    // The event form keeps the order in which to_event_json() added its keys, so a field moved
    // there must move in the direct writer as well.
    kd::control::append_json_value(event_form, c.status.to_event_json(), KeyOrder::as_built);
    EXPECT_EQ(direct(c.status, KeyOrder::as_built), event_form);
    // This compares the whole line, with whatever the event encoder puts around the status.
    EXPECT_EQ(status_event_line(c.status),
              kd::control::encode_event_line(kd::control::event::Status{c.status.to_event_json()}));
  }
}

TEST(StatusWriter, AListReplyOfWrittenStatusesIsTheGenericReplyLine) {
  std::vector<ProjectStatus> statuses;
  for (const Case& c : cases()) statuses.push_back(c.status);
  std::string data = "[";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // The comma goes before each status but the first, so the joined text is a valid array without
    // a trailing comma.
    if (i) data += ',';
    append_status_json(data, statuses[i], KeyOrder::sorted);
  }
  data += ']';
  // ok_reply_text takes data that is already JSON text, ok_reply takes a value it has yet to
  // write. With the same id, 12, both must end in the same line.
  EXPECT_EQ(kd::control::encode_reply_line(kd::control::ok_reply_text(12, data)),
            kd::control::encode_reply_line(kd::control::ok_reply(12, kd::control::project_statuses_to_json(statuses))));
  EXPECT_EQ(kd::control::encode_reply_line(kd::control::ok_reply_text(13, "[]")),
            kd::control::encode_reply_line(kd::control::ok_reply(13, json::Ordered::array())));
}

}  // namespace
}  // namespace kd::manager
