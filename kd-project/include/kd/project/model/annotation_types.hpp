// Annotation types of the project model.
#pragma once

#include <string>
#include <vector>

namespace kd::project {

// Filled in by the reader of these tables (src/readers); until it lands, the tables are only checked by the
// schema and this part stays empty.
struct AnnotationType {};

}  // namespace kd::project
