// Protected secrets: AES-256-GCM under the machine key, with the caller's label as associated data.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace kd::win {

inline constexpr std::string_view default_machine_key_path = "/var/lib/kelvando/machine.key";

// The machine key file that dpapi_transform uses (default_machine_key_path unless set, e.g. by tests).
std::filesystem::path machine_key_path();
void set_machine_key_path(std::filesystem::path path);

// protect: encrypts `data` under the machine key (created on first use: 32 random bytes, mode 0640, group
// "kelvando" when root creates it) with `entropy` as associated data; only machine scope exists, so
// protect with local_machine false is refused. Unprotect: the blob names its scope; a wrong label, a changed
// byte, another machine's key or another format fails with a clear error.
Result<std::string, IoError> dpapi_transform(std::string_view data, std::string_view entropy, bool local_machine,
                                             bool protect);

// The same with an explicit key file.
Result<std::string, IoError> dpapi_transform_with_key(const std::filesystem::path& key_file, std::string_view data,
                                                      std::string_view entropy, bool local_machine, bool protect);

// A secret derived from the machine key for a fixed label: HMAC-SHA-256 of the label under the key. With
// `create`, a missing key is created first (as protect does).
Result<std::string, IoError> derive_machine_secret(std::string_view label, bool create);

}  // namespace kd::win
