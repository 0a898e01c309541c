// Loading an image that is already private to the load (decrypted straight into it), without a copy.
#pragma once

#include "connection.hpp"
#include "kd/project/loader.hpp"

namespace kd::project {

// load_project_database on an image that the connection may read in place; an empty image is Damaged.
Result<ProjectModel, ProjectLoadError> load_project_image(ProjectImage image);

}  // namespace kd::project
