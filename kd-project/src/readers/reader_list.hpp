// Declarations of the table readers and cross-part checks listed in reader_list.def.
#pragma once

#include "readers/reader_context.hpp"

namespace kd::project {

#define KD_PROJECT_READER(field, reader) \
  Result<decltype(ProjectModel::field), ProjectLoadError> reader(ReaderContext& ctx);
#define KD_PROJECT_CHECK(check) void check(const ProjectModel& model, Diagnostics& diagnostics);
#include "readers/reader_list.def"
#undef KD_PROJECT_READER
#undef KD_PROJECT_CHECK

}  // namespace kd::project
