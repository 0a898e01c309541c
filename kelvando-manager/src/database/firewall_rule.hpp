// The Database's firewall rule in nftables: table inet kelvando, chain input, one rule
// `tcp dport <port> accept comment "Kelvando Database"`, found by its comment and deleted by its handle.
#pragma once

#include "kd/result.hpp"
#include "kd/win/command_runner.hpp"

#include <cstdint>
#include <string_view>

namespace kd::manager::database {

inline constexpr std::string_view nft_program = "/usr/sbin/nft";
inline constexpr std::string_view firewall_rule_comment = "Kelvando Database";

// Deletes every rule with the comment; nothing to delete is no error. The text nft printed on a failure.
Result<void, ErrorText> delete_database_firewall_rule(win::CommandRunner& runner = win::system_command_runner());
// Replaces the rule as a whole (delete, then add) so that repeated runs leave exactly one.
Result<void, ErrorText> open_database_firewall_port(std::uint16_t port,
                                                    win::CommandRunner& runner = win::system_command_runner());

}  // namespace kd::manager::database
