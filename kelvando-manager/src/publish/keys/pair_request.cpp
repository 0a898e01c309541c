// Reading a pairing request body.
#include "publish/keys/pair_request.hpp"

#include "publish/base/label_text.hpp"
#include "publish/keys/pairing_proof.hpp"

#include <array>
#include <string_view>

namespace kd::manager {

namespace {

// Turns a parsed JSON body into a PairRequest or into nothing at all. The shape is settled first,
// by member count and then key by key, and the contents are tested last, so a caller that gets a
// request can rely on the form of every field. Which key fills which field rests on the order of
// this array alone.
constexpr std::array<std::string_view, 5> pair_request_keys{"proof", "nonce", "keyName", "machine", "user"};

std::optional<std::string> string_member(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::optional<PairRequest> parse_pair_request(const json::Value& body) {
  // Five members among which each of the five keys is found are exactly those keys.
  if (!body.is_object() || body.as_object().size() != pair_request_keys.size()) return std::nullopt;
  std::array<std::string, pair_request_keys.size()> values;
  for (std::size_t i = 0; i < pair_request_keys.size(); ++i) {
    auto value = string_member(body, pair_request_keys[i]);
    if (!value) return std::nullopt;
    values[i] = std::move(*value);
  }
  // Index i here is the i-th entry of pair_request_keys. Changing one order without the other
  // could swap machine and user unnoticed, since both are label texts of up to 128 characters.
  PairRequest request{std::move(values[0]), std::move(values[1]), std::move(values[2]), std::move(values[3]),
                      std::move(values[4])};
  if (!is_lower_hex_digits(request.proof, pairing_proof_digits) || !is_base64url_32(request.nonce) ||
      !is_valid_label_text(request.key_name, key_name_max_chars) ||
      !is_valid_label_text(request.machine, machine_max_chars) || !is_valid_label_text(request.user, user_max_chars))
    return std::nullopt;
  return request;
}

}  // namespace kd::manager
