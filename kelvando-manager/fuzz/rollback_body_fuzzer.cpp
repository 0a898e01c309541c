// libFuzzer target: any bytes as the body of a rollback request; what reads is the same once the value is
// written and read again, and once baseSeq and force alone are written as a body.
#include "fuzz_checks.hpp"
#include "publish/routes/json_body.hpp"
#include "publish/staging/publish_contract.hpp"

#include <fmt/format.h>

namespace {

bool same(const std::optional<kd::manager::BaseSeqForce>& a, const std::optional<kd::manager::BaseSeqForce>& b) {
  if (!a || !b) return !a && !b;
  return a->base_seq == b->base_seq && a->force == b->force;
}

std::optional<kd::manager::BaseSeqForce> asked_of(std::string_view text) {
  auto body = kd::manager::read_json_body_text(text);
  if (!body) return std::nullopt;
  return kd::manager::parse_base_seq_force(*body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kd::fuzz::require;
  const std::string_view text = kd::fuzz::text_of(data, size);
  auto body = kd::manager::read_json_body_text(text);
  if (!body) return 0;
  auto again = kd::fuzz::written_and_read_again(*body, kd::manager::read_json_body_text);
  auto asked = kd::manager::parse_base_seq_force(*body);
  require(same(kd::manager::parse_base_seq_force(again), asked));
  if (!asked) return 0;
  require(asked->base_seq <= kd::manager::max_json_integer);
  require(same(asked_of(fmt::format(R"({{"baseSeq":{},"force":{}}})", asked->base_seq, asked->force)), asked));
  return 0;
}
