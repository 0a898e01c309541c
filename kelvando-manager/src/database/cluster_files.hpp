// The cluster's configuration files that db-init owns: kelvando.conf, pg_hba.conf, the block added to
// postgresql.conf at creation, its include line and its port line.
#pragma once

#include "database/owned_folder.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager::database {

inline constexpr std::uint16_t default_database_port = 5433;

std::string_view kelvando_conf_text();
std::string_view pg_hba_conf_text();
// The lines appended to postgresql.conf when the cluster is created: a line feed first, then five lines.
std::string creation_block(std::uint16_t port);

// The port of the last active "port = N" line of a postgresql.conf; none when there is none.
std::optional<std::uint16_t> configured_port(std::string_view postgresql_conf);
// The text with its last active port line set to the port (appended when there is none).
std::string with_port(std::string_view postgresql_conf, std::uint16_t port);
// The text with the include line of kelvando.conf appended unless an active one is there; none when it is.
std::optional<std::string> with_include_line(std::string_view postgresql_conf);

// Where the TimescaleDB files must be, for a PostgreSQL folder and the share folder it uses.
struct TimescaleFiles {
  std::filesystem::path module;
  std::filesystem::path control;
};
// <pg>/share when it exists, else <pg>/../../../share/postgresql/<major> (Debian's layout).
std::filesystem::path postgres_share_dir(const std::filesystem::path& pg_dir, std::string_view major);
TimescaleFiles timescale_files(const std::filesystem::path& pg_dir, const std::filesystem::path& share_dir);

// Checks the TimescaleDB files, then brings kelvando.conf, the include line and (when `port` is given) the
// port line to their state: true when a file changed, or the message.
Result<bool, ErrorText> write_database_conf(const OwnedFolder& data, const TimescaleFiles& timescale,
                                            std::optional<std::uint16_t> port, const Ownership& owner);

}  // namespace kd::manager::database
