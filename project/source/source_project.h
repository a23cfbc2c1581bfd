#pragma once
// The project a single source makes: its identity, the facts of its primary
// audio track, and one kept range of its first video stream. The worker's plan
// and project modes and the tool's plan subcommands build it here alone, so
// the same source and range always give the same project and plan.

#include <cstdint>
#include <filesystem>

#include "core/source_identity.h"
#include "project/project.h"
#include "project/render_plan.h"

namespace veltrane::media {

enum class SourceAudio {
  primary_track,  // the audio facts of the first audio stream, when there is one
  none,           // no audio stream, whatever the file holds
};

// The source as a project names it.
core::ProjectSource project_source(const core::SourceIdentity& identity, const std::filesystem::path& input,
                                   SourceAudio audio = SourceAudio::primary_track);

// One source and one segment of video stream 0 over display frames [first_frame, end_frame).
core::Project one_segment_project(const core::SourceIdentity& identity, const std::filesystem::path& input,
                                  SourceAudio audio, std::uint64_t first_frame, std::uint64_t end_frame);

// The versions a plan names: this build and the FFmpeg and x265 builds it links.
core::PlanDependencyVersions plan_dependency_versions();

}  // namespace veltrane::media
