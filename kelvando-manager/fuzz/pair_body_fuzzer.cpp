// libFuzzer target: any bytes as the body of a pairing request; what reads is the same once the value is
// written and read again, and once the five texts alone are written as a body; the names stored with a
// new key in keys.json read back the same.
#include "fuzz_checks.hpp"
#include "publish/routes/json_body.hpp"
#include "publish/keys/key_record.hpp"
#include "publish/keys/pair_request.hpp"

namespace {

using kd::manager::PairRequest;

bool same(const std::optional<PairRequest>& a, const std::optional<PairRequest>& b) {
  if (!a || !b) return !a && !b;
  return a->proof == b->proof && a->nonce == b->nonce && a->key_name == b->key_name && a->machine == b->machine &&
         a->user == b->user;
}

std::string body_text(const PairRequest& r) {
  kd::json::Ordered o = kd::json::Ordered::object();
  o["proof"] = r.proof;
  o["nonce"] = r.nonce;
  o["keyName"] = r.key_name;
  o["machine"] = r.machine;
  o["user"] = r.user;
  auto text = kd::json::to_compact_text(o);
  kd::fuzz::require(text.has_value());
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kd::fuzz::require;
  auto body = kd::manager::read_json_body_text(kd::fuzz::text_of(data, size));
  if (!body) return 0;
  auto again = kd::fuzz::written_and_read_again(*body, kd::manager::read_json_body_text);
  auto pair = kd::manager::parse_pair_request(*body);
  require(same(kd::manager::parse_pair_request(again), pair));
  if (!pair) return 0;
  auto from_own = kd::manager::read_json_body_text(body_text(*pair));
  require(from_own && same(kd::manager::parse_pair_request(*from_own), pair));

  // The names of a new key are stored in keys.json and read back as they came.
  kd::manager::KeyRecord key;
  key.key_id = "0123456789abcdef";
  key.key_name = pair->key_name;
  key.machine = pair->machine;
  key.user = pair->user;
  key.scopes = {std::string(kd::manager::publish_scope)};
  key.secret_sha256 = std::string(64, 'a');
  auto keys = kd::manager::keys_file_text({key});
  require(keys.has_value());
  auto stored = kd::manager::parse_keys_file(*keys);
  require(stored && stored->size() == 1 && (*stored)[0] == key);
  return 0;
}
