#pragma once
// How a native project names a source file: its identity, the facts of its
// primary audio track and the video stream among its listed streams.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/source_identity.h"
#include "project/project.h"

namespace veltrane::worker {

// The identity's uuid and canonical path, with the primary audio track's
// stream, time base, rate and channels when the file has one.
core::ProjectSource project_source(const core::SourceIdentity& identity, const std::filesystem::path& input);

// The first listed stream that the probe text reports as video; stream 0 when none is.
std::uint64_t video_stream_in_probe(std::string_view probe, const std::vector<std::uint64_t>& streams);
// The same for the file's own probe (nothing is probed for an empty list).
std::uint64_t listed_video_stream(const std::filesystem::path& input, const std::vector<std::uint64_t>& streams);

}  // namespace veltrane::worker
