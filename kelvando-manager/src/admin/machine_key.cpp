// Making sure the machine key exists, through the one protect operation that creates it on first use.
#include "admin/machine_key.hpp"

#include "kd/win/dpapi.hpp"

#include <fmt/format.h>

namespace kd::manager::admin {

namespace {

// The label of the throw-away protect that brings the key into being; nothing protected with it is kept.
constexpr std::string_view install_probe_label = "kelvando-manager install: machine key";

}  // namespace

Result<void, ErrorText> ensure_machine_key() {
  auto probe = win::dpapi_transform("", install_probe_label, /*local_machine=*/true, /*protect=*/true);
  if (!probe) {
    return ErrorText::of(
        fmt::format("Cannot create the machine key {} ({})", win::machine_key_path().string(), probe.error().text()));
  }
  return {};
}

}  // namespace kd::manager::admin
