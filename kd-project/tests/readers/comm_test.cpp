// The communication readers and the device and tag check through whole loads.
#include "reader_cases.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

using fixture::load_errors;
using fixture::load_rows;
using fixture::test_id;

// These ids have the same form as the printf patterns in RowLimits, so dg1 is also the id of the
// first generated group there.
const std::string dg1 = test_id("dg", 1);
const std::string dv1 = test_id("dv", 1);
const std::string dv2 = test_id("dv", 2);
const std::string tg1 = test_id("tg", 1);
const std::string tg2 = test_id("tg", 2);

std::string group_row(const std::string& id) {
  return fmt::format("INSERT INTO comm_device_groups (id, name, sort_order) VALUES ('{}', 'Hall', 0);", id);
}
// The protocol contains a dot, a hyphen, an underscore and a digit, so the loads that succeed with
// this row also show that these characters are accepted.
std::string device_row(const std::string& id, std::string_view name = "Plc1") {
  return fmt::format("INSERT INTO comm_devices (id, name, protocol, sort_order) VALUES ('{}', '{}', 'opc.ua-x_1', 0);",
                     id, name);
}
// The device is either a device id or the word "internals", which stands for a tag without a
// device. With a device id, the matching device row must be in the same load, or the tag is
// reported.
std::string tag_row(const std::string& id, std::string_view device, std::string_view name = "Level") {
  return fmt::format(
      "INSERT INTO comm_tags (id, device_id, name, data_type, access, sort_order) VALUES ('{}', '{}', '{}', "
      "'Int16', 'read', 0);",
      id, device, name);
}
// A JSON object text of exactly `bytes` bytes.
std::string object_of_bytes(std::size_t bytes) {
  // The text around the filler takes 8 bytes, six before it and two after it, so 65537 bytes need
  // 65529 times the letter x. The size is unsigned, so it must be at least 8. The result is an SQL
  // expression that SQLite expands, which keeps the statement itself short even for a text of a
  // megabyte.
  return fmt::format("'{{\"a\":\"' || printf('%.*c', {}, 'x') || '\"}}'", bytes - 8);
}

// Both tests that expect errors build their tables from this type and pass them to expect_errors.
struct ErrorCase {
  std::string sql;
  std::vector<Problem> errors;  // empty: the load succeeds
};

// Taking the array by reference lets the compiler deduce its length, so a table can grow without a
// count to update.
template <std::size_t N>
void expect_errors(const ErrorCase (&cases)[N]) {
  for (const ErrorCase& c : cases) {
    auto r = load_rows(c.sql);
    EXPECT_EQ(load_errors(r), c.errors) << c.sql;
    // The error is read only where one is expected, since a load that succeeds has none. Every
    // expected failure must be of the kind "invalid", whichever rule was broken.
    if (!c.errors.empty()) {
      EXPECT_EQ(r.error().kind(), ProjectLoadErrorKind::invalid) << c.sql;
    }
  }
}

TEST(Comm, MainPath) {
  // Doubled braces in the fmt::format strings come out as single ones in the JSON. The last UPDATE
  // gives tg1 sort order 1 and leaves tg2 at 0, so the tags arrive in the opposite order to their
  // ids and their inserts.
  auto r = load_rows(group_row(dg1) + device_row(dv1) +
                     fmt::format("UPDATE comm_devices SET group_id = '{}', props = '{{\"host\":\"10.0.0.1\"}}';", dg1) +
                     tag_row(tg1, dv1) + tag_row(tg2, "internals", "Counter") +
                     fmt::format("UPDATE comm_tags SET access = 'readWrite', folder_id = '{}', address = 'DB1.W0', "
                                 "scaling = '{{\"rawMax\": 4000, \"enabled\": true, \"type\": \"sqrt\", \"x\": 1}}', "
                                 "sort_order = 1 WHERE id = '{}';",
                                 test_id("fd", 1), tg1));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->deviceGroups.size(), 1u);
  EXPECT_EQ(r->deviceGroups[0].id, dg1);
  EXPECT_FALSE(r->deviceGroups[0].parentId);
  ASSERT_EQ(r->devices.size(), 1u);
  EXPECT_EQ(r->devices[0].protocol, "opc.ua-x_1");
  EXPECT_EQ(r->devices[0].groupId, dg1);
  EXPECT_TRUE(r->devices[0].enabled);
  ASSERT_NE(r->devices[0].props.find("host"), nullptr);
  ASSERT_EQ(r->tags.size(), 2u);
  const Tag& internal = r->tags[0];  // sort order 0 comes first
  EXPECT_EQ(internal.name, "Counter");
  // The word "internals" is turned into an empty device id and is not kept as text.
  EXPECT_FALSE(internal.deviceId);
  // This tag has no scaling of its own, so the checks show the defaults: linear, from 0 to 100,
  // switched off and without clamping.
  EXPECT_EQ(internal.scaling.type, "linear");
  EXPECT_EQ(internal.scaling.rawMin, 0.0);
  EXPECT_EQ(internal.scaling.rawMax, 100.0);
  EXPECT_FALSE(internal.scaling.enabled);
  EXPECT_FALSE(internal.scaling.clamp);
  const Tag& level = r->tags[1];
  EXPECT_EQ(level.deviceId, dv1);
  EXPECT_EQ(level.folderId, test_id("fd", 1));
  // The access text "readWrite" is reduced to this flag.
  EXPECT_TRUE(level.writable);
  EXPECT_EQ(level.address, "DB1.W0");
  // The number 4000 has no decimal point in the JSON and is read as a floating-point value. The
  // unknown member "x" is passed over without a warning.
  EXPECT_EQ(level.scaling.rawMax, 4000.0);
  EXPECT_EQ(level.scaling.type, "sqrt");
  EXPECT_TRUE(level.scaling.enabled);
  EXPECT_TRUE(r->warnings.empty());
}

TEST(Comm, RowErrors) {
  // A path is the list name, the row id and the column; for a part of the scaling, its member name
  // follows.
  const std::string g = "comm.groups." + dg1;
  const std::string d = "comm.devices." + dv1;
  const std::string t = "comm.tags." + tg1;
  const std::string dev = device_row(dv1);
  const std::string tag = tag_row(tg1, "internals");
  // Each broken column gives its own error, so one row can report several, and their order is part
  // of the check. The scaling errors come in alphabetical order, although the JSON names rawMin
  // before clamp. A row without a usable id is reported as #null or #invalid, as there is no id to
  // put in the path. The props of a device may take 1065536 bytes, far more than the 65536 of a
  // tag. The protocol "internals" is refused; tags use that word to say that they have no device.
  const ErrorCase cases[] = {
      {group_row(dg1) + "UPDATE comm_device_groups SET parent_id = 'dg_', name = ' Hall';",
       {{g + ".parentId", "Invalid value"}, {g + ".name", "Invalid value"}}},
      {group_row(dg1) + "UPDATE comm_device_groups SET data = '[]';",
       {{g + ".data", "Record data must be a JSON object"}}},
      {group_row(dg1) + "UPDATE comm_device_groups SET data = X'7B7D';", {{g + ".data", "Expected JSON text"}}},
      {dev + "UPDATE comm_devices SET id = NULL;", {{"comm.devices.#null.id", "Invalid value"}}},
      {dev + "UPDATE comm_devices SET id = X'00';", {{"comm.devices.#invalid.id", "Invalid value"}}},
      {dev + "UPDATE comm_devices SET name = '1x', sort_order = 2147483648;",
       {{d + ".name", "Invalid value"}, {d + ".sortOrder", "Invalid value"}}},
      {dev + "UPDATE comm_devices SET protocol = 'internals';", {{d + ".protocol", "Invalid value"}}},
      {dev + "UPDATE comm_devices SET protocol = '__proto__';", {{d + ".protocol", "Invalid value"}}},
      {dev + "UPDATE comm_devices SET protocol = 'toString';", {{d + ".protocol", "Invalid value"}}},
      {dev + "UPDATE comm_devices SET protocol = '7s';", {{d + ".protocol", "Invalid value"}}},
      {dev + "UPDATE comm_devices SET enabled = 2, group_id = 'x';",
       {{d + ".enabled", "Invalid value"}, {d + ".groupId", "Invalid value"}}},
      {dev + "UPDATE comm_devices SET description = printf('%.*c', 1025, 'd');",
       {{d + ".description", "Invalid value"}}},
      {dev + "UPDATE comm_devices SET description = printf('%.*c', 1024, 'd');", {}},
      {dev + "UPDATE comm_devices SET props = " + object_of_bytes(1'065'536) + ";", {}},
      {dev + "UPDATE comm_devices SET props = " + object_of_bytes(1'065'537) + ";",
       {{d + ".props", "Value exceeds 1065536 bytes"}}},
      {tag + "UPDATE comm_tags SET props = " + object_of_bytes(65'537) + ";",
       {{t + ".props", "Value exceeds 65536 bytes"}}},
      {tag + "UPDATE comm_tags SET address = 'a' || char(9);", {{t + ".address", "Invalid value"}}},
      {tag + "UPDATE comm_tags SET access = 'ReadWrite', data_type = '__proto__', enabled = 1.5;",
       {{t + ".dataType", "Invalid value"}, {t + ".access", "Invalid value"}, {t + ".enabled", "Invalid value"}}},
      {tag + "UPDATE comm_tags SET folder_id = 'fd_x', device_id = 'Internals';",
       {{t + ".deviceId", "Invalid value"}, {t + ".folderId", "Invalid value"}}},
      {tag + "UPDATE comm_tags SET scaling = '{\"rawMin\": \"0\", \"clamp\": 1, \"type\": \"valueOf\"}';",
       {{t + ".scaling.clamp", "Invalid"}, {t + ".scaling.rawMin", "Invalid"}, {t + ".scaling.type", "Invalid"}}},
      {tag + "UPDATE comm_tags SET scaling = '[]';", {{t + ".scaling", "Record data must be a JSON object"}}},
  };
  expect_errors(cases);
}

TEST(Comm, DevicesAndTagsAgainstEachOther) {
  // A tag is checked against the devices that passed their own checks. A name used twice is
  // reported at both rows, each with its own spelling, because "Pump" and "PUMP" count as the same
  // name.
  const ErrorCase cases[] = {
      {tag_row(tg1, dv1), {{"comm.tags." + tg1 + ".deviceId", "Tag refers to a device that does not exist"}}},
      // A tag of a dropped device refers to nothing.
      {device_row(dv1) + "UPDATE comm_devices SET enabled = 3;" + tag_row(tg1, dv1),
       {{"comm.devices." + dv1 + ".enabled", "Invalid value"},
        {"comm.tags." + tg1 + ".deviceId", "Tag refers to a device that does not exist"}}},
      {device_row(dv1, "Pump") + device_row(dv2, "PUMP"),
       {{"comm.devices." + dv1 + ".name", "Device name \"Pump\" is used more than once"},
        {"comm.devices." + dv2 + ".name", "Device name \"PUMP\" is used more than once"}}},
      {tag_row(tg1, "internals", "Flow") + tag_row(tg2, "internals", "flow"),
       {{"comm.tags." + tg1 + ".name", "Tag name \"Flow\" is used more than once"},
        {"comm.tags." + tg2 + ".name", "Tag name \"flow\" is used more than once"}}},
      // Tags and devices have their own names.
      {device_row(dv1, "Pump") + tag_row(tg1, dv1, "Pump"), {}},
  };
  expect_errors(cases);
}

TEST(Comm, RowLimits) {
  // The generated names G1, G2 and so on do not repeat and are valid, so the row emptied below is
  // the only broken one.
  auto groups = [](int count) {
    return fixture::numbered_rows("comm_device_groups", "id, name, sort_order", "printf('dg_%026d', i), 'G' || i, i",
                                  count);
  };
  auto at_limit = load_rows(groups(1000));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->deviceGroups.size(), 1000u);
  // The first 1000 rows are still checked: row 1 is broken.
  auto over = load_rows(groups(1001) + "UPDATE comm_device_groups SET name = '' WHERE sort_order = 1;");
  // The error about the limit is expected ahead of the error of the row.
  EXPECT_EQ(load_errors(over), (std::vector<Problem>{{"comm.groups", "More than 1000 device groups"},
                                                     {"comm.groups." + dg1 + ".name", "Invalid value"}}));
  auto devices = [](int count) {
    // Only the number of rows may be wrong here, so each device gets its own name, while the
    // one-letter protocol is shared by all of them.
    return fixture::numbered_rows("comm_devices", "id, name, protocol, sort_order",
                                  "printf('dv_%026d', i), 'D' || i, 'p', i", count);
  };
  EXPECT_TRUE(load_rows(devices(256)));
  EXPECT_EQ(load_errors(load_rows(devices(257))), (std::vector<Problem>{{"comm.devices", "More than 256 devices"}}));
  auto tags = [](int count) {
    // The tags belong to "internals", so no device row is needed. With a device id, each tag would
    // add an error about a missing device.
    return fixture::numbered_rows("comm_tags", "id, device_id, name, data_type, access, sort_order",
                                  "printf('tg_%026d', i), 'internals', 'T' || i, 'Bool', 'read', i", count);
  };
  auto tags_at_limit = load_rows(tags(50'000));
  ASSERT_TRUE(tags_at_limit);
  EXPECT_EQ(tags_at_limit->tags.size(), 50'000u);
  // One tag over the limit gives a single error, and the load fails.
  EXPECT_EQ(load_errors(load_rows(tags(50'001))), (std::vector<Problem>{{"comm.tags", "More than 50000 tags"}}));
}

}  // namespace
}  // namespace kd::project
