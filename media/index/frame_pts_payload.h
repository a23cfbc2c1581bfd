#pragma once
// The presentation-timestamp index payload ("video-frame-pts-index-v2",
// "indexer_revision" 6) as a value: its one writer and its one reader.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"

namespace veltrane::media::index {

struct FramePtsPayload {
  std::string source_uuid;
  bool decoded = false;                          // "decoded-presentation-order", else packet order
  std::optional<std::int64_t> video_stream;      // packet form
  std::optional<std::int64_t> av1_packet_proof;  // packet form of an AV1 stream
  std::optional<std::int64_t> last_duration;     // packet form
  std::vector<std::int64_t> pts;                 // display order, strictly increasing, never unset
};

std::string to_json(const FramePtsPayload& payload);

// The payload of a text, read once; empty for another schema or revision, a
// "frame_count" that differs from the list, timestamps that are unset or not
// strictly increasing, or any text this build does not write.
std::optional<FramePtsPayload> read_frame_pts_payload(std::string_view text);

// Appends "[a,b,...]".
void append_json_list(std::string& out, std::span<const std::int64_t> values);
void append_json_list(std::string& out, std::span<const std::uint64_t> values);

// Reads "[...]" of integers into `values` (replacing them).
bool read_json_list(core::JsonReader& reader, std::vector<std::int64_t>& values);
bool read_json_list(core::JsonReader& reader, std::vector<std::uint64_t>& values);

// Strictly increasing and none the "no timestamp" value.
bool valid_timeline(std::span<const std::int64_t> pts);

}  // namespace veltrane::media::index
