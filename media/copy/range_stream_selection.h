#pragma once
// Which streams of an opened source a range output carries, and where.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

struct AVFormatContext;

namespace veltrane::media::copy {

// Built once per opened input. A stream is deliverable when it is video, audio,
// subtitle or attachment. The primary video (first video stream that is not an
// attached picture) is delivered even when the request leaves it out.
struct RangeStreamSelection {
  // Output position per input stream, in input order (0, 1, 2 ... over the
  // delivered streams), or -1 when the stream is not delivered.
  std::vector<std::int32_t> output_index;
  // Output positions of the requested streams that are delivered, in input
  // order, each once; empty for an empty request (every deliverable stream is
  // then delivered).
  std::vector<std::uint64_t> streams;
  // Every requested index names an existing, deliverable stream.
  bool valid = true;
  // A request was given, it left out the primary video, and that was delivered anyway.
  bool primary_video_added = false;

  // `input` must have had its stream information read.
  RangeStreamSelection(const AVFormatContext* input, const std::vector<std::uint64_t>& requested);
};

// The selection's `streams` for the source on disk, when it opens, its stream
// information can be read and the request is valid; empty otherwise. An empty
// request yields an empty list.
std::optional<std::vector<std::uint64_t>> range_delivery_streams(const std::filesystem::path& source,
                                                                 const std::vector<std::uint64_t>& requested);

}  // namespace veltrane::media::copy
