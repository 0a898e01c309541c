// libFuzzer target: any bytes as the body of an apply request (an empty body stands for {}); the flag read
// is the same once the value is written and read again, and once the flag alone is written as a body.
#include "fuzz_checks.hpp"
#include "publish/routes/json_body.hpp"
#include "publish/staging/publish_contract.hpp"

namespace {

std::optional<std::optional<bool>> flag_of(std::string_view text) {
  if (text.empty()) return kd::manager::read_force_flag(kd::json::Value(kd::json::Object{}));
  auto body = kd::manager::read_json_body_text(text);
  if (!body) return std::nullopt;
  return kd::manager::read_force_flag(*body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kd::fuzz::require;
  const std::string_view text = kd::fuzz::text_of(data, size);
  auto body = kd::manager::read_json_body_text(text);
  if (body) {
    auto again = kd::fuzz::written_and_read_again(*body, kd::manager::read_json_body_text);
    require(kd::manager::read_force_flag(again) == kd::manager::read_force_flag(*body));
  }
  auto flag = flag_of(text);
  if (!flag) return 0;
  const std::string canonical = !*flag ? "{}" : (**flag ? R"({"force":true})" : R"({"force":false})");
  require(flag_of(canonical) == flag);
  return 0;
}
