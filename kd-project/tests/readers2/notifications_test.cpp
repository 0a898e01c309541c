// The notification reader through whole loads: SMTP settings, contacts, groups, rules, names and limits, and
// the e-mail address and recipient rules.
#include "row_cases.hpp"
#include "readers/notify.hpp"

#include "kd/json_parse.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

using fixture::load_rows;
using fixture::sql_text;
using fixture::test_id;

// Feeds rows of the notification tables through whole loads and checks what is kept and which
// warnings appear. Row builders turn a struct or a few arguments into INSERT statements,
// `load_rows` takes that SQL, and the tests inspect the `notifications` part and the warnings of
// the result. A bad row costs only itself and a warning, while the load still succeeds. Warnings
// are mostly compared as a whole list, so their path, text, order and number all matter. Builder
// arguments are SQL expressions, so text must arrive already quoted. The last two tests call the
// address and recipient checks directly.
std::string smtp_row(std::string_view id, std::string_view props = "'{}'", std::string_view secret = "NULL") {
  return fmt::format("INSERT INTO notify_smtp (id, props, secret) VALUES ({}, {}, {});", id, props, secret);
}

constexpr std::string_view smtp_path = "notifications.smtp";

TEST(Smtp, RowsOfTheTable) {
  struct Case {
    std::string rows;
    bool enabled;
    std::vector<Problem> warnings;
  };
  const std::vector<Problem> unexpected = {{std::string(smtp_path), "Unexpected rows in the SMTP settings"}};
  // With no row at all, e-mail is on and nothing is reported. The id is case-sensitive: `SMTP`
  // counts as an unexpected row, and its port 0 draws no warning because its settings are not
  // read. In the third row `enabled` turns false, which proves the settings came from `smtp`
  // although `a` sorts before it.
  const Case cases[] = {
      {"", true, {}},
      {smtp_row("'SMTP'", "'{\"port\": 0}'"), true, unexpected},
      {smtp_row("'a'") + smtp_row("'smtp'", "'{\"enabled\": false}'"), false, unexpected},
      // Only two rows are fetched in id order, so a third "smtp" row is not seen.
      {smtp_row("'a'") + smtp_row("'b'") + smtp_row("'smtp'", "'{\"enabled\": false}'"), true, unexpected},
      {smtp_row("'smtp'"), true, {}},
  };
  for (const Case& c : cases) {
    auto r = load_rows(c.rows);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->notifications.smtp.enabled, c.enabled) << c.rows;
    EXPECT_EQ(r->warnings, c.warnings) << c.rows;
  }
}

TEST(Smtp, SettingsAndPassword) {
  // The text after the prefix is arbitrary; the test only needs to see the same string come back
  // from `stored_text`.
  const std::string secret = "kds1:" + std::string(100, 'z');
  // Port 465.0 is accepted because its value is whole, unlike 587.5 in the refusal cases. A
  // `secret` member inside the settings raises no warning and has no effect: the password comes
  // from the separate column.
  auto r = load_rows(smtp_row("'smtp'",
                              sql_text(R"({"enabled": true, "host": "mail.example.com", "port": 465.0,)"
                                       R"( "security": "tls", "userName": "alarms", "fromAddress": "plant@example.com",)"
                                       R"( "fromName": "Plant 4", "timeoutSec": 120, "maxPerHour": 0,)"
                                       R"( "historyDays": 3650, "secret": "ignored"})"),
                              sql_text(secret)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->warnings.empty());
  // `s` refers into `r`, so it may be used only until `r` is assigned again below; the later
  // checks go through `r`.
  const SmtpSettings& s = r->notifications.smtp;
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.host, "mail.example.com");
  EXPECT_EQ(s.port, 465);
  EXPECT_EQ(s.security, SmtpSecurity::tls);
  EXPECT_EQ(s.userName, "alarms");
  EXPECT_EQ(s.fromAddress, "plant@example.com");
  EXPECT_EQ(s.fromName, "Plant 4");
  EXPECT_EQ(s.timeoutSec, 120u);
  // Zero is a legal value here and must not be replaced by a default.
  EXPECT_EQ(s.maxPerHour, 0u);
  EXPECT_EQ(s.historyDays, 3650u);
  ASSERT_TRUE(s.password);
  EXPECT_EQ(s.password->stored_text(), secret);

  // "{}" and no secret: the defaults, e-mail on, no password.
  r = load_rows(smtp_row("'smtp'"));
  ASSERT_TRUE(r);
  // These values come from the defaults alone, since the row holds an empty object.
  EXPECT_EQ(r->notifications.smtp.port, 587);
  EXPECT_EQ(r->notifications.smtp.fromName, "Kelvando");
  EXPECT_EQ(r->notifications.smtp.security, SmtpSecurity::starttls);
  EXPECT_FALSE(r->notifications.smtp.password);
}

TEST(Smtp, RefusedSettingsDisableEmail) {
  struct Case {
    std::string props, secret;
    std::string message;  // empty: accepted
  };
  // A password needs the prefix but nothing after it. With the 5 characters of `kds1:`, 16,595
  // more make 16,600, which is accepted, and 16,601 is refused. Setting names and the `security`
  // value are case-sensitive, and ports 0 and 65536 lie just outside the range. A host may have
  // 253 characters but not 254. Tabs, zero-width spaces and a leading space are refused in the
  // text settings that try them.
  const Case cases[] = {
      {"'{}'", "'kds1:'", ""},
      {"'{}'", sql_text("kds1:" + std::string(16'595, 'p')), ""},
      {"'{}'", sql_text("kds1:" + std::string(16'596, 'p')), "Invalid SMTP password; email is disabled"},
      {"'{}'", "'kds1'", "Invalid SMTP password; email is disabled"},
      {"'{}'", "X'6b6473313a'", "Invalid SMTP password; email is disabled"},
      {"'{}'", "5", "Invalid SMTP password; email is disabled"},
      {"'[]'", "NULL", "Invalid SMTP settings; email is disabled"},
      {"'{\"Host\": \"x\"}'", "NULL", "Unknown SMTP setting \"Host\"; email is disabled"},
      // Keys are checked in byte order before any value.
      {"'{\"zeta\": 1, \"Alpha\": 1, \"port\": 0}'", "NULL", "Unknown SMTP setting \"Alpha\"; email is disabled"},
      {"'{\"port\": 587.5}'", "NULL", "Invalid SMTP setting \"port\"; email is disabled"},
      {"'{\"port\": 0}'", "NULL", "Invalid SMTP setting \"port\"; email is disabled"},
      {"'{\"port\": 65536}'", "NULL", "Invalid SMTP setting \"port\"; email is disabled"},
      {"'{\"port\": \"587\"}'", "NULL", "Invalid SMTP setting \"port\"; email is disabled"},
      {"'{\"security\": \"TLS\"}'", "NULL", "Invalid SMTP setting \"security\"; email is disabled"},
      {"'{\"timeoutSec\": 4}'", "NULL", "Invalid SMTP setting \"timeoutSec\"; email is disabled"},
      {"'{\"historyDays\": 0}'", "NULL", "Invalid SMTP setting \"historyDays\"; email is disabled"},
      {"'{\"maxPerHour\": 1001}'", "NULL", "Invalid SMTP setting \"maxPerHour\"; email is disabled"},
      {"'{\"userName\": \" me\"}'", "NULL", "Invalid SMTP setting \"userName\"; email is disabled"},
      {sql_text(R"({"host": ")" + std::string(254, 'h') + "\"}"), "NULL",
       "Invalid SMTP setting \"host\"; email is disabled"},
      {sql_text(R"({"host": ")" + std::string(253, 'h') + "\"}"), "NULL", ""},
      {"'{\"host\": \"a\\tb\"}'", "NULL", "Invalid SMTP setting \"host\"; email is disabled"},
      {"'{\"fromName\": \"a\\u200bb\"}'", "NULL", "Invalid SMTP setting \"fromName\"; email is disabled"},
      {"'{\"enabled\": 1}'", "NULL", "Invalid SMTP setting \"enabled\"; email is disabled"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh load, so no warning carries over from the one before.
    auto r = load_rows(smtp_row("'smtp'", c.props, c.secret));
    ASSERT_TRUE(r) << r.error().text();
    const SmtpSettings& s = r->notifications.smtp;
    if (c.message.empty()) {
      EXPECT_TRUE(r->warnings.empty()) << c.props.substr(0, 40) << c.secret.substr(0, 20);
      EXPECT_TRUE(s.enabled);
      continue;
    }
    // Comparing the whole list also proves that one refused row gives one warning, even when
    // several settings in it are bad.
    EXPECT_EQ(r->warnings, (std::vector<Problem>{{std::string(smtp_path), c.message}}))
        << c.props.substr(0, 40) << c.secret.substr(0, 20);
    // A refused row is not applied in part: e-mail goes off, no password is kept and the port
    // stays at its default of 587.
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.password);
    EXPECT_EQ(s.port, 587);
  }
  // Broken JSON gives its own warning first.
  auto r = load_rows(smtp_row("'smtp'", "'{'", sql_text("kds1:x")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{std::string(smtp_path), "Invalid JSON"},
                                               {std::string(smtp_path), "Invalid SMTP settings; email is disabled"}}));
  // The password `kds1:x` would be valid by itself, but it is dropped along with the unreadable
  // settings.
  EXPECT_FALSE(r->notifications.smtp.password);
}

// A contact row that loads as it stands, so a test changes only what it is about. The string
// fields are SQL expressions pasted into the statement, which is why text values carry inner
// quotes and a test can put in NULL or a number of the wrong size.
struct ContactRow {
  // Turned into the row's id by `insert`, and into the expected warning path by `contact_path`.
  unsigned n = 1;
  std::string name = "'Ops'";
  std::string email = "'ops@example.com'";
  std::string language = "NULL";
  std::string enabled = "1";
  std::string description = "''";
  std::string sort = "0";
  std::string data = "'{}'";
};

// The values must stay in the order of the column list, as nothing else ties a field to its
// column. Only the id is quoted here.
std::string insert(const ContactRow& c) {
  return fmt::format(
      "INSERT INTO notify_contacts (id, name, email, language_id, enabled, description, sort_order, data) "
      "VALUES ('{}', {}, {}, {}, {}, {}, {}, {});",
      test_id("nc", c.n), c.name, c.email, c.language, c.enabled, c.description, c.sort, c.data);
}

// `name` and `members` must be SQL expressions, quotes included. The doubled braces become an
// empty JSON object for `data`.
std::string group(unsigned n, std::string_view name, std::string_view members = "'[]'") {
  return fmt::format(
      "INSERT INTO notify_groups (id, name, description, members, sort_order, data) "
      "VALUES ('{}', {}, '', {}, 0, '{{}}');",
      test_id("ncg", n), name, members);
}

// The expected path ends in the same `test_id` the insert helper uses, so prefix and number must
// agree in both places.
std::string contact_path(unsigned n) { return "notifications.contacts." + test_id("nc", n); }
std::string group_path(unsigned n) { return "notifications.groups." + test_id("ncg", n); }
std::string rule_path(unsigned n) { return "notifications.rules." + test_id("nr", n); }

using fixture::with;

TEST(Contacts, KeptAndRefused) {
  // Sets the optional fields too. The sort value is the lowest a signed 32-bit integer can hold
  // and must be accepted.
  const ContactRow full = with<ContactRow>([](ContactRow& c) {
    c.email = "'first.last+tag@mail.example.com'";
    c.language = sql_text(test_id("lg", 2));
    c.enabled = "0";
    c.description = "'On call'";
    c.sort = "-2147483648";
  });
  auto r = load_rows(insert(full));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->warnings.empty());
  ASSERT_EQ(r->notifications.contacts.size(), 1u);
  const Contact& c = r->notifications.contacts[0];
  EXPECT_EQ(c.email, "first.last+tag@mail.example.com");
  EXPECT_EQ(c.languageId, test_id("lg", 2));
  EXPECT_FALSE(c.enabled);

  // Each row differs from the default in one field, so that field alone explains the refusal. Sort
  // 2147483648 is one above the signed 32-bit maximum. A description of 257 characters and a name
  // of 65 are too long, and a name may not be empty or contain a colon or an at sign.
  const ContactRow refused[] = {
      with<ContactRow>([](ContactRow& c) { c.sort = "2147483648"; }),
      with<ContactRow>([](ContactRow& c) { c.language = "'lg_x'"; }),
      with<ContactRow>([](ContactRow& c) { c.enabled = "2"; }),
      with<ContactRow>([](ContactRow& c) { c.data = "'[]'"; }),
      with<ContactRow>([](ContactRow& c) { c.description = sql_text(std::string(257, 'd')); }),
      with<ContactRow>([](ContactRow& c) { c.name = "'a:b'"; }),
      with<ContactRow>([](ContactRow& c) { c.name = "'a@b'"; }),
      with<ContactRow>([](ContactRow& c) { c.name = "''"; }),
      with<ContactRow>([](ContactRow& c) { c.name = sql_text(std::string(65, 'n')); }),
      with<ContactRow>([](ContactRow& c) { c.email = "'ops@localhost'"; }),
  };
  for (const ContactRow& row : refused) {
    r = load_rows(insert(row));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->notifications.contacts.empty()) << insert(row);
    // The warning is the same whatever the cause, and the path is always that of contact 1 because
    // no row changes `n`.
    EXPECT_EQ(r->warnings, (std::vector<Problem>{{contact_path(1), "Invalid contact; it is ignored"}})) << insert(row);
  }
}

TEST(Contacts, NamesAreSharedWithGroupsIgnoringCase) {
  // Contact 2 matches contact 1 only if Greek letters are folded as well, so ASCII folding is not
  // enough. Group 1 loses to contact 3, since `OPS` and `Ops` share one set of names, and group 3
  // loses to group 2.
  auto r = load_rows(insert(with<ContactRow>([](ContactRow& c) { c.name = "'Σ team'"; })) +
                     insert(with<ContactRow>([](ContactRow& c) { c.n = 2, c.name = "'σ TEAM'"; })) +
                     insert(with<ContactRow>([](ContactRow& c) { c.n = 3, c.name = "'Ops'"; })) +
                     group(1, "'OPS'") + group(2, "'Day shift'") + group(3, "'day SHIFT'"));
  ASSERT_TRUE(r) << r.error().text();
  // The first holder of a name keeps it and the later one is dropped. Contact warnings come before
  // group warnings.
  EXPECT_EQ(r->warnings,
            (std::vector<Problem>{{contact_path(2), "Duplicate contact name; the contact is ignored"},
                                  {group_path(1), "Duplicate contact group name; the group is ignored"},
                                  {group_path(3), "Duplicate contact group name; the group is ignored"}}));
  EXPECT_EQ(r->notifications.contacts.size(), 2u);
  ASSERT_EQ(r->notifications.groups.size(), 1u);
  EXPECT_EQ(r->notifications.groups[0].name, "Day shift");
}

TEST(ContactGroups, Members) {
  const std::string contact_member = fmt::format(R"({{"kind": "contact", "id": "{}"}})", test_id("nc", 1));
  const std::string group_member = fmt::format(R"({{"kind": "contactGroup", "id": "{}"}})", test_id("ncg", 2));
  std::string members_500 = "[";
  // The closing bracket is left off on purpose, so that a case can either end the list at 500 or
  // add a 501st member. All 500 name the same contact, which shows that repeats are allowed.
  for (int i = 0; i < 500; ++i) members_500 += (i ? "," : "") + contact_member;
  struct Case {
    std::string members;
    bool accepted;
  };
  // The second row has one member of each kind a group may hold. A group inside a group is
  // refused, and so is an object in place of the list.
  const Case cases[] = {
      {"[]", true},
      {"[" + contact_member + R"(, {"kind": "user", "name": "jo"}, {"kind": "userGroup", "id": ")" +
           test_id("ugr", 1) + R"("}, {"kind": "address", "address": "a@b.ch"}])",
       true},
      {members_500 + "]", true},
      {members_500 + "," + contact_member + "]", false},
      {"[" + group_member + "]", false},
      {"{}", false},
  };
  for (const Case& c : cases) {
    // Only the group is inserted, without the contact or user group it names, so an accepted case
    // does not depend on the test supplying them.
    auto r = load_rows(group(1, "'Ops'", sql_text(c.members)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->notifications.groups.size(), c.accepted ? 1u : 0u) << c.members.substr(0, 200);
    if (!c.accepted) {
      EXPECT_EQ(r->warnings, (std::vector<Problem>{{group_path(1), "Invalid contact group; it is ignored"}}));
    }
  }
}

// A complete, acceptable alarm rule. As in `ContactRow`, the strings are SQL expressions, so JSON
// values sit inside SQL quotes.
struct RuleRow {
  unsigned n = 1;
  std::string name = "'Alarm_1'";
  std::string enabled = "1";
  std::string description = "''";
  std::string scope = "'{\"kind\": \"all\"}'";
  // Three entries with `active` twice: a repeated event is valid and stays in the list.
  std::string events = "'[\"active\", \"cleared\", \"active\"]'";
  std::string delay = "0";
  std::string repeat = "0";
  std::string recipients = "'[]'";
  std::string subject = "'Alarm {name}'";
  std::string body = "''";
  std::string sort = "0";
  std::string data = "'{}'";
};

std::string insert(const RuleRow& r) {
  // The `{name}` in the default subject reaches the table unchanged, because fmt interprets braces
  // in the format string but not in the arguments.
  return fmt::format(
      "INSERT INTO notify_rules (id, name, enabled, description, scope, events, delay_sec, repeat_min, recipients, "
      "subject, body, sort_order, data) VALUES ('{}', {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});",
      test_id("nr", r.n), r.name, r.enabled, r.description, r.scope, r.events, r.delay, r.repeat, r.recipients,
      r.subject, r.body, r.sort, r.data);
}

TEST(AlarmRules, MainPath) {
  const RuleRow row = with<RuleRow>([](RuleRow& r) {
    // The scope and recipient name an alarm class and a group that this test does not insert; it
    // expects the rule without any warning.
    r.scope = sql_text(fmt::format(R"({{"kind": "class", "id": "{}"}})", test_id("ac", 4)));
    r.recipients = sql_text(fmt::format(R"([{{"kind": "contactGroup", "id": "{}"}}])", test_id("ncg", 1)));
    // 86400 seconds and 1440 minutes are one day each, and both are the highest values accepted:
    // the refusal test uses 86401 and 1441.
    r.delay = "86400";
    r.repeat = "1440";
    r.body = sql_text("Line 1\r\nLine 2\t" + std::string(8192 - 15, 'b'));
  });
  auto r = load_rows(insert(row));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->warnings.empty());
  ASSERT_EQ(r->notifications.rules.size(), 1u);
  const AlarmRule& rule = r->notifications.rules[0];
  EXPECT_EQ(rule.scope, (RuleScope{RuleScope::Kind::alarmClass, test_id("ac", 4)}));
  // Events keep their order and their repeats; they are not reduced to a set.
  EXPECT_EQ(rule.events, (std::vector<RuleEvent>{RuleEvent::active, RuleEvent::cleared, RuleEvent::active}));
  EXPECT_EQ(rule.recipients, (std::vector<Recipient>{{Recipient::Kind::contactGroup, test_id("ncg", 1)}}));
  EXPECT_EQ(rule.delaySec, 86400u);
  EXPECT_EQ(rule.repeatMin, 1440u);
  EXPECT_EQ(rule.body.size(), 8192u);
}

TEST(AlarmRules, Refused) {
  // One field is wrong in each row. A body may hold line breaks but not a form feed, and a subject
  // may not hold a line break at all. Four events are refused for their number, since the default
  // already repeats `active`. Objects must have exactly the keys of their kind: `all` with an id,
  // `alarm` without one and `user` with an extra id are refused. The `data` value 5 is valid JSON
  // but not an object.
  const RuleRow cases[] = {
      with<RuleRow>([](RuleRow& r) { r.delay = "86401"; }),
      with<RuleRow>([](RuleRow& r) { r.repeat = "1441"; }),
      with<RuleRow>([](RuleRow& r) { r.delay = "-1"; }),
      with<RuleRow>([](RuleRow& r) { r.name = "'1alarm'"; }),
      with<RuleRow>([](RuleRow& r) { r.body = sql_text(std::string(8193, 'b')); }),
      with<RuleRow>([](RuleRow& r) { r.body = sql_text("a\fb"); }),
      with<RuleRow>([](RuleRow& r) { r.subject = sql_text("a\nb"); }),
      with<RuleRow>([](RuleRow& r) { r.events = "'[\"active\", \"active\", \"active\", \"active\"]'"; }),
      with<RuleRow>([](RuleRow& r) { r.events = "'[\"Active\"]'"; }),
      with<RuleRow>([](RuleRow& r) { r.scope = "'{\"kind\": \"all\", \"id\": \"x\"}'"; }),
      with<RuleRow>([](RuleRow& r) { r.scope = sql_text(R"({"kind": "group", "id": ")" + test_id("ac", 1) + "\"}"); }),
      with<RuleRow>([](RuleRow& r) { r.scope = "'{\"kind\": \"alarm\"}'"; }),
      with<RuleRow>([](RuleRow& r) { r.recipients = "'[{\"kind\": \"user\", \"name\": \" jo\"}]'"; }),
      with<RuleRow>([](RuleRow& r) { r.recipients = "'[{\"kind\": \"user\", \"name\": \"jo\", \"id\": \"x\"}]'"; }),
      with<RuleRow>([](RuleRow& r) { r.recipients = "'[{\"kind\": \"address\", \"address\": \"a@1.2\"}]'"; }),
      with<RuleRow>([](RuleRow& r) { r.enabled = "'yes'"; }),
      with<RuleRow>([](RuleRow& r) { r.data = "'5'"; }),
  };
  for (const RuleRow& row : cases) {
    auto r = load_rows(insert(row));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->notifications.rules.empty()) << insert(row);
    // Any single fault refuses the whole rule, and the rule is reported once at its own path,
    // without naming the field.
    EXPECT_EQ(r->warnings, (std::vector<Problem>{{rule_path(1), "Invalid alarm rule; it does not send email"}}))
        << insert(row);
  }
  // JSON problems come first, at the column's path, and every JSON column is read.
  auto r = load_rows(insert(with<RuleRow>([](RuleRow& r) {
    // The name is invalid as well, so the test shows that an early fault does not stop the later
    // columns from being read. The `data` problem must still be reported, followed by one warning
    // for the rule.
    r.name = "'1x'";
    r.scope = "'{'";
    r.data = "'['";
  })));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{rule_path(1) + ".scope", "Invalid JSON"},
                                               {rule_path(1) + ".data", "Invalid JSON"},
                                               {rule_path(1), "Invalid alarm rule; it does not send email"}}));
}

TEST(AlarmRules, NamesIgnoreAsciiCaseAndEmptyListsAreFine) {
  // The first rule has neither events nor recipients and is still kept. The second differs from
  // the default name `Alarm_1` only in case, so it counts as a duplicate.
  auto r = load_rows(insert(with<RuleRow>([](RuleRow& r) { r.events = "'[]'"; })) +
                     insert(with<RuleRow>([](RuleRow& r) { r.n = 2, r.name = "'alarm_1'"; })));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{rule_path(2), "Duplicate alarm rule name; it does not send email"}}));
  // The rule that came first survives; the empty event list checked next identifies it.
  ASSERT_EQ(r->notifications.rules.size(), 1u);
  EXPECT_TRUE(r->notifications.rules[0].events.empty());
}

TEST(Notifications, RowLimits) {
  using fixture::generated_rows;
  // Each table gets one row more than its limit. `printf` pads the row number to 26 digits, the
  // form the ids need, and columns not listed take the table's defaults. The name prefixes c and g
  // keep contacts and groups from clashing, which would add duplicate warnings and spoil the
  // counts.
  const std::string contacts_1001 = generated_rows("notify_contacts", 1001, "id, name, email, sort_order",
                                         "'nc_' || printf('%026d', i), 'c' || i, 'c@example.com', i");
  const std::string groups_201 =
      generated_rows("notify_groups", 201, "id, name, sort_order", "'ncg_' || printf('%026d', i), 'g' || i, i");
  const std::string rules_1001 = generated_rows("notify_rules", 1001, "id, name, scope, sort_order",
                                      "'nr_' || printf('%026d', i), 'r' || i, '{\"kind\": \"all\"}', i");
  auto r = load_rows(contacts_1001 + groups_201 + rules_1001);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->notifications.contacts.size(), 1000u);
  EXPECT_EQ(r->notifications.groups.size(), 200u);
  EXPECT_EQ(r->notifications.rules.size(), 1000u);
  // Going over a limit gives one warning per list, at the path of the list and not of a row, and
  // the rows within the limit stay loaded.
  EXPECT_EQ(r->warnings, (std::vector<Problem>{{"notifications.contacts", "Too many contacts; the rest are ignored"},
                                               {"notifications.groups", "Too many contact groups; the rest are ignored"},
                                               {"notifications.rules", "Too many alarm rules; the rest are ignored"}}));
}

TEST(EmailAddress, Rule) {
  // The bounds are 64 characters before the at sign, 63 for a domain label and 254 in all. The
  // last two rows isolate the total: 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254 passes, and one more
  // character fails although each part is within its own bound. The domain needs a dot, and its
  // last label may contain digits but not consist of them. Quoted local parts, bracketed IP
  // addresses and letters outside ASCII are refused.
  const std::pair<std::string, bool> cases[] = {
      {"first.last+tag@example.com", true},
      {"o'brien!#$%&*/=?^_`{|}~-@mail-1.example.ch", true},
      {"a@b.c1", true},
      {std::string(64, 'l') + "@example.com", true},
      {std::string(65, 'l') + "@example.com", false},
      {"a..b@example.com", false},
      {".a@example.com", false},
      {"a.@example.com", false},
      {"a@localhost", false},
      {"a@example.123", false},
      {"a@-example.com", false},
      {"a@example-.com", false},
      {"a@example.com.", false},
      {"a@b@example.com", false},
      {"\"a\"@example.com", false},
      {"a@[10.0.0.1]", false},
      {"jörg@example.com", false},
      {"a@exämple.com", false},
      {"", false},
      {"a@" + std::string(63, 'd') + ".com", true},
      {"a@" + std::string(64, 'd') + ".com", false},
      {std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(61, 'd'), true},
      {std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(62, 'd'), false},
  };
  for (const auto& [address, valid] : cases) EXPECT_EQ(is_valid_email_address(address), valid) << address;
}

TEST(Recipients, KindsAndKeys) {
  // Uses `EXPECT_TRUE` because a fatal assertion cannot be used in a function that returns a
  // value. `in_group` says whether the recipient stands in a group's member list or in a rule.
  auto parse = [](std::string_view text, bool in_group) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return parse_recipient(*v, in_group);
  };
  const std::string group_id = test_id("ncg", 1);
  EXPECT_EQ(parse(R"({"kind": "contactGroup", "id": ")" + group_id + "\"}", false),
            (Recipient{Recipient::Kind::contactGroup, group_id}));
  // The same text that was accepted for a rule is refused inside a group; this is what keeps
  // groups from nesting.
  EXPECT_FALSE(parse(R"({"kind": "contactGroup", "id": ")" + group_id + "\"}", true));
  // The id must fit the kind: a group id does not pass for a contact.
  EXPECT_FALSE(parse(R"({"kind": "contact", "id": ")" + group_id + "\"}", false));
  // Here the id is right and only the capital letter in the kind is wrong.
  EXPECT_FALSE(parse(R"({"kind": "Contact", "id": ")" + test_id("nc", 1) + "\"}", false));
  EXPECT_FALSE(parse(R"({"kind": "user", "name": ""})", false));
  // 64 characters is the longest user name accepted; 65 and an empty name are refused.
  EXPECT_TRUE(parse(R"({"kind": "user", "name": ")" + std::string(64, 'u') + "\"}", false));
  EXPECT_FALSE(parse(R"({"kind": "user", "name": ")" + std::string(65, 'u') + "\"}", false));
  // `name` belongs to the `user` kind, so it counts as an extra key here even though the address
  // is valid.
  EXPECT_FALSE(parse(R"({"kind": "address", "address": "a@b.ch", "name": "x"})", false));
  EXPECT_FALSE(parse(R"({"kind": "address"})", false));
  // A bare address string is not a short form; a recipient has to be an object.
  EXPECT_FALSE(parse(R"("a@b.ch")", false));
}

}  // namespace
}  // namespace kd::project
