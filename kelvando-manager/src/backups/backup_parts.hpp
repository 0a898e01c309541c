// The parts a backup can hold, in their fixed order (the order of an archive's manifest), and the parser of a
// comma-separated list of part names: those of the backup library, which writes them into the archive.
#pragma once

#include "kd/backup/archive_format.hpp"

namespace kd::manager {

using backup::BackupPart;
using backup::backup_part_from_name;
using backup::backup_part_name;
using backup::parse_backup_parts;

}  // namespace kd::manager
