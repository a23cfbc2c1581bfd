#pragma once
// What rendering a project would do, planned without touching any media: one
// video and one audio packet copy per kept segment, and the fingerprints of
// the project's sources.

#include <cstdint>
#include <string>
#include <vector>

#include "project/project.h"

namespace veltrane::project {

struct RenderOperation {
  std::string kind;         // "CopyVideoPackets" or "CopyAudioPackets"
  std::string source_uuid;
  std::uint64_t video_stream = 0;
  std::uint64_t audio_stream = no_audio_stream;
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;  // exclusive
  std::string reason;
  std::string audio_policy;  // "copy-complete-source-audio-packets" or "blocked-missing-audio-metadata"
  std::string stream_type;   // "video" or "audio"
  std::int32_t audio_time_base_num = 0;
  std::int32_t audio_time_base_den = 0;
};

// The versions a plan names: this program's and the libraries it is linked
// with, given by the program (the project code links no codec library).
struct PlanDependencyVersions {
  std::string veltrane;
  std::string ffmpeg;
  std::string x265;
};

struct RenderPlan {
  std::vector<RenderOperation> operations;
  std::vector<std::string> source_fingerprints;

  // The empty plan for an invalid project.
  static RenderPlan from_project(const Project& project);

  // The "render-plan-v1" text, one line without a line feed.
  std::string to_json(const PlanDependencyVersions& versions) const;

  // A header line and one numbered line per operation, each ended by a line feed.
  std::string explain_text() const;
};

}  // namespace veltrane::project
