#pragma once
// The project records written as members of the project file's and the
// journal's objects.

#include <string>

#include "core/report_members.h"
#include "project/project.h"

namespace veltrane::project {

// The members of a kept segment and of an export record, as both the project
// file and the journal write them.
void append_segment_members(std::string& json, char separator, const KeptSegment& segment);
void append_export_members(std::string& json, char separator, const ExportEvidence& evidence);

}  // namespace veltrane::project
