#pragma once
// The media answers the project checks ask of a project's source file.

#include "project/project_checks.h"

namespace veltrane::worker {

project::SourceProbes media_source_probes();

}  // namespace veltrane::worker
