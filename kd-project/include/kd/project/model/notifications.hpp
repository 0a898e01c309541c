// SMTP settings, contacts, contact groups and alarm rules of the project model: the e-mail about alarms.
#pragma once

#include "kd/project/model/protected_secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kd::project {

enum class SmtpSecurity : std::uint8_t { none = 0, starttls = 1, tls = 2 };

struct SmtpSettings {
  bool enabled = true;  // a project without usable SMTP settings row keeps e-mail on with the defaults
  std::string host;
  std::uint16_t port = 587;
  SmtpSecurity security = SmtpSecurity::starttls;
  std::string userName;
  std::string fromAddress;
  std::string fromName = "Kelvando";
  std::uint32_t timeoutSec = 30;
  std::uint32_t maxPerHour = 20;
  std::uint32_t historyDays = 90;
  std::optional<ProtectedSecret> password;  // from the row's secret column, carried as stored
};

SmtpSettings default_smtp_settings();

// Who receives a mail.
struct Recipient {
  enum class Kind : std::uint8_t { contact = 0, contactGroup = 1, userGroup = 2, user = 3, address = 4 };
  Kind kind = Kind::contact;
  std::string value;  // the id (contact, contact group, user group), the user name, or the e-mail address

  friend bool operator==(const Recipient&, const Recipient&) = default;
};

struct Contact {
  std::string id;     // "nc_" and a ULID
  std::string name;   // unique among contacts and contact groups, ignoring case
  std::string email;
  std::optional<std::string> languageId;  // "lg_" and a ULID
  bool enabled = false;
};

struct ContactGroup {
  std::string id;    // "ncg_" and a ULID
  std::string name;  // unique among contacts and contact groups, ignoring case
  std::vector<Recipient> members;  // at most 500, never a contact group
};

// Which alarms a rule watches.
struct RuleScope {
  enum class Kind : std::uint8_t { all = 0, alarmClass = 1, alarmGroup = 2, alarm = 3 };
  Kind kind = Kind::all;
  std::string id;  // "ac_", "ag_" or "al_" and a ULID; empty for all

  friend bool operator==(const RuleScope&, const RuleScope&) = default;
};

enum class RuleEvent : std::uint8_t { active = 0, acknowledged = 1, cleared = 2 };

struct AlarmRule {
  std::string id;    // "nr_" and a ULID
  std::string name;  // identifier, unique among rules ignoring ASCII case
  bool enabled = false;
  std::string description;  // at most 256 UTF-16 code units
  RuleScope scope;
  std::vector<RuleEvent> events;  // at most 3, in stored order, repeats kept
  std::uint32_t delaySec = 0;     // 0 to 86,400
  std::uint32_t repeatMin = 0;    // 0 to 1,440
  std::vector<Recipient> recipients;  // at most 100
  std::string subject;                // at most 256 UTF-16 code units, one line
  std::string body;                   // at most 8,192 UTF-16 code units
};

struct Notifications {
  SmtpSettings smtp;
  std::vector<Contact> contacts;
  std::vector<ContactGroup> groups;
  std::vector<AlarmRule> rules;
};

}  // namespace kd::project
