// The reader of the `api_keys` table: the keys accepted by the API endpoints.
#include "kd/project/rules.hpp"
#include "readers/cell_rules.hpp"
#include "readers/reader_list.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace kd::project {

namespace {

constexpr std::string_view api_keys_sql =
    "SELECT id, name, enabled, hash, allowed_ips FROM api_keys";
constexpr std::size_t max_api_keys = 200;
// Two digits for each of the 32 hash bytes; hash_cell relies on this to index the text up to 2 *
// 31 + 1 = 63.
constexpr std::size_t hash_hex_digits = 64;

// Upper-case digits give -1 like any other character, so a hash has one accepted spelling.
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Exactly 64 lower-case hexadecimal digits, first digit of each pair high.
std::optional<std::array<std::uint8_t, 32>> hash_cell(const CellValue& cell) {
  const CellText* text = cell.as_text();
  if (text == nullptr || text->size() != hash_hex_digits) return std::nullopt;
  std::array<std::uint8_t, 32> hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) {
    const int high = lower_hex_value((*text)[2 * i]);
    const int low = lower_hex_value((*text)[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The pair "a3" becomes 10 * 16 + 3 = 163; two digits reach at most 255, so the cast loses
    // nothing.
    hash[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return hash;
}

// One bad entry refuses the whole list, which in turn rejects the key instead of keeping it with a
// shorter list. An empty array is valid and gives an empty list, distinct from no result.
std::optional<std::vector<std::string>> allowed_ips(const std::optional<json::Value>& value) {
  if (!value || !value->is_array() || value->as_array().size() > max_api_key_allowed_ips) return std::nullopt;
  std::vector<std::string> ips;
  for (const json::Value& entry : value->as_array()) {
    if (!entry.is_string() || entry.as_string().size() > max_api_key_allowed_ip_bytes) return std::nullopt;
    ips.push_back(entry.as_string());
  }
  return ips;
}

}  // namespace

Result<std::vector<ApiKey>, ProjectLoadError> read_project_api_keys(ReaderContext& ctx) {
  KD_TRY(LimitedRows rows, query_rows_in_order(ctx.db, api_keys_sql, 5, max_api_keys));
  if (rows.more) {
    ctx.diagnostics.warning("api_keys", fmt::format("More than {} API keys; the rest are ignored", max_api_keys));
  }
  std::vector<ApiKey> keys;
  std::unordered_set<std::string> ids;
  for (const Row& row : rows.rows) {
    const std::string path = row_path("api_keys", row[0]);
    const bool id_ok = is_prefixed_ulid_cell(row[0], "ak");
    const CellText* name = row[1].as_text();
    const bool name_ok = name != nullptr && is_valid_display_name(*name);
    const auto enabled = flag_cell(row[2]);
    const auto hash = hash_cell(row[3]);
    // Parsed before the row is judged, so problems in this column are reported even when another
    // cell already makes the key invalid.
    auto ips = allowed_ips(parse_json_value_field(row[4], field_path(path, "allowed_ips"), ctx.diagnostics, ctx.budget));
    // The insert stands last because it has a side effect: an id is recorded only once the other
    // checks pass, so an invalid row does not block a later valid one with the same id.
    if (!id_ok || !name_ok || !enabled || !hash || !ips || !ids.insert(row[0].take_text()).second) {
      ctx.diagnostics.warning(path, "Invalid API key; it is not accepted");
      continue;
    }
    // Disabled keys are returned as well, with their flag, so the caller has to look at it.
    keys.push_back(ApiKey{row[0].take_text(), std::string(*name), *enabled, *hash, std::move(*ips)});
  }
  return keys;
}

}  // namespace kd::project
