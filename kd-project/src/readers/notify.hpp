// The rules of the notification tables: e-mail addresses, recipients, rule scopes and events, and the SMTP
// settings object.
#pragma once

#include "kd/json_value.hpp"
#include "kd/project/model/notifications.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kd::project {

// A plain address "local@domain.tld" in ASCII: no quoted local part, no address literal, no trailing dot.
bool is_valid_email_address(std::string_view text);

// True when every key of the object is one of `allowed` (an empty object passes).
bool has_only_keys(const json::Value& object, std::initializer_list<std::string_view> allowed);

std::optional<RuleScope> parse_rule_scope(const json::Value& value);
std::optional<std::vector<RuleEvent>> parse_rule_events(const json::Value& value);
// A member of a contact group (`in_group`) may not be a contact group itself.
std::optional<Recipient> parse_recipient(const json::Value& value, bool in_group);
std::optional<std::vector<Recipient>> parse_recipient_list(const json::Value& value, bool in_group,
                                                           std::size_t max_count);

// The SMTP settings of a `props` object with the row's password, or the message of the first offending key
// ("Unknown SMTP setting "..."" or "Invalid SMTP setting "..."").
struct SmtpSettingsMessage {
  std::string text;
};
std::variant<SmtpSettings, SmtpSettingsMessage> parse_smtp_settings(const json::Value& props,
                                                                    std::optional<ProtectedSecret> password);

}  // namespace kd::project
