#pragma once
// The navigation text ("worker-navigation-v1") as a value: its one writer and
// its one reader. Three producers make it, each with its own member order: the
// projection of a decoded frame index, the packet-verified timestamps, and the
// MP4 sample tables; a finished text carries the revision and selection
// members (and, after timed samples, their four diagnostics) at its end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::media::index {

struct NavigationSampleDiagnostics {
  double software_seconds = 0;  // NaN is written as null
  double hardware_seconds = 0;
  bool metadata_match = false;
};

struct NavigationRecord {
  std::optional<std::string> source_uuid;
  std::optional<std::int64_t> time_base_num;
  std::optional<std::int64_t> time_base_den;
  // Packet form.
  std::optional<std::int64_t> frame_rate_num;
  std::optional<std::int64_t> frame_rate_den;
  // Sample-table form ("navigation_only" true).
  bool navigation_only = false;
  std::optional<std::uint64_t> metadata_bytes_read;
  // "h264-mp4-sample-table", "av1-mp4-sample-table" or "packet-verified-pts".
  std::optional<std::string> timing_source;
  std::vector<std::uint64_t> keyframes;
  std::vector<std::int64_t> frame_pts;  // frame_count is its length
  // Projection form.
  std::optional<std::string> frame_types;
  std::optional<std::vector<std::uint64_t>> corrupt_frames;
  std::optional<std::int64_t> video_stream;
  std::optional<std::string> codec;
  std::optional<std::string> index_decoder;
  std::optional<std::string> index_backend;
  std::optional<bool> hardware_active;
  std::optional<std::int64_t> av1_packet_proof;  // packet form of an AV1 stream
  // A finished text.
  std::optional<std::int64_t> navigation_revision;
  std::optional<std::string> index_selection;
  std::optional<NavigationSampleDiagnostics> sample;
};

std::string to_json(const NavigationRecord& record);

// The four sample keys, as a fragment that begins with a comma.
std::string to_json_fragment(const NavigationSampleDiagnostics& sample);

// The record of a "worker-navigation-v1" text, read once: each member at most
// once, none unknown, "frame_count" equal to the length of "frame_pts". Empty
// for an error object or any other text. The timeline itself is checked by
// the queries that use it.
std::optional<NavigationRecord> read_navigation_record(std::string_view text);

// Whether the record carries a revision that this build reads (5 or 6).
bool navigation_revision_current(const NavigationRecord& record);

}  // namespace veltrane::media::index
