// nft calls for the Database's rule: list the chain as JSON, delete by handle, add the table, chain and rule.
#include "database/firewall_rule.hpp"

#include "kd/json_parse.hpp"
#include "kd/text.hpp"
#include "kd/win/console_text.hpp"

#include <fmt/format.h>

#include <optional>

namespace kd::manager::database {

namespace {

// Maintains the accept rule for the Database's port by running nft through a CommandRunner.
// Opening a port first deletes the rules that carry the Database's comment, then adds the table,
// the chain and the new rule, so that a rule for an earlier port goes away. Deletion reads the
// chain as JSON and picks the handles by comment; rules with another comment are left alone.
constexpr std::string_view table_family = "inet";
constexpr std::string_view table_name = "kelvando";
constexpr std::string_view chain_name = "input";

// nft's message: its standard error, else its standard output, decoded and trimmed.
std::string output_text(const win::CommandOutput& output) {
  std::string text(trim_ascii_space(win::decode_console_output(output.err)));
  return text.empty() ? std::string(trim_ascii_space(win::decode_console_output(output.out))) : text;
}

// The handles of the chain's rules that carry the comment.
std::vector<std::uint64_t> rule_handles(std::string_view listing) {
  std::vector<std::uint64_t> handles;
  auto doc = json::parse(listing);
  // Output of another shape gives an empty list, not an error.
  if (!doc || !doc->is_object()) return handles;
  const json::Value* items = doc->find("nftables");
  if (!items || !items->is_array()) return handles;
  // The array mixes kinds of entries, such as the metadata, the chain and its rules. {"rule":
  // {"comment": "Kelvando Database", "handle": 7}} yields 7, and an entry without a "rule" object
  // is skipped.
  for (const auto& item : items->as_array()) {
    const json::Value* rule = item.is_object() ? item.find("rule") : nullptr;
    if (!rule || !rule->is_object()) continue;
    const json::Value* comment = rule->find("comment");
    const json::Value* handle = rule->find("handle");
    if (!comment || !comment->is_string() || comment->as_string() != firewall_rule_comment || !handle) continue;
    // The parser has two integer kinds, so both are accepted; a negative number is dropped.
    if (handle->kind() == json::Kind::unsigned_integer) handles.push_back(handle->as_uint());
    if (handle->kind() == json::Kind::integer && handle->as_int() >= 0) {
      handles.push_back(static_cast<std::uint64_t>(handle->as_int()));
    }
  }
  return handles;
}

}  // namespace

Result<void, ErrorText> delete_database_firewall_rule(win::CommandRunner& runner) {
  auto listing = runner.run(nft_program, {"-j", "list", "chain", std::string(table_family), std::string(table_name),
                                          std::string(chain_name)});
  if (!listing) return ErrorText::of(fmt::format("cannot run nft ({})", listing.error().text()));
  // A missing table or chain holds no rule.
  if (listing->exit_code != 0) return ErrorText::of(output_text(*listing));
  // A handle stays the same while other rules are deleted, so one listing serves the whole loop.
  // The first failure ends it and leaves the remaining rules in place.
  for (std::uint64_t handle : rule_handles(listing->out)) {
    auto deleted = runner.run(nft_program, {"delete", "rule", std::string(table_family), std::string(table_name),
                                            std::string(chain_name), "handle", std::to_string(handle)});
    if (!deleted) return ErrorText::of(fmt::format("cannot run nft ({})", deleted.error().text()));
    if (deleted->exit_code != 0) return ErrorText::of(output_text(*deleted));
  }
  return {};
}

Result<void, ErrorText> open_database_firewall_port(std::uint16_t port, win::CommandRunner& runner) {
  (void)delete_database_firewall_rule(runner);  // an absent rule is no error
  const std::string family(table_family), table(table_name), chain(chain_name);
  // The order matters, since a chain needs its table and a rule its chain. Adding a table or chain
  // that exists succeeds, but adding a rule appends another copy, which is why the deletion comes
  // first. The comment carries its own quotes because nft parses the joined arguments as one
  // command and the text contains a space.
  const std::vector<std::vector<std::string>> calls = {
      {"add", "table", family, table},
      {"add", "chain", family, table, chain, "{", "type", "filter", "hook", "input", "priority", "0", ";", "policy",
       "accept", ";", "}"},
      {"add", "rule", family, table, chain, "tcp", "dport", std::to_string(port), "accept", "comment",
       fmt::format("\"{}\"", firewall_rule_comment)},
  };
  for (const auto& args : calls) {
    auto run = runner.run(nft_program, args);
    if (!run) return ErrorText::of(fmt::format("cannot run nft ({})", run.error().text()));
    if (run->exit_code != 0) {
      return ErrorText::of(fmt::format("cannot open port {} in nftables ({})", port, output_text(*run)));
    }
  }
  return {};
}

}  // namespace kd::manager::database
