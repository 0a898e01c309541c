// The base folder /var/lib/kelvando: the default data folder's parent, the event sources and the machine key.
#pragma once

#include "kd/result.hpp"

#include <filesystem>
#include <string_view>

namespace kd::manager::admin {

inline constexpr std::string_view program_data_base_folder = "/var/lib/kelvando";
// Owner root; root full access, everybody else read and search; protected.
inline constexpr std::string_view program_data_base_sddl =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

std::filesystem::path program_data_base_dir();
// Creates /var/lib/kelvando (and its parents) with its owner and access list.
Result<void, ErrorText> create_program_data_base_dir();

}  // namespace kd::manager::admin
