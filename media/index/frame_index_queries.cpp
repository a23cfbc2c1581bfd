/*
 * Derives timestamps, a navigation record and sample timing from an index that is already decoded.
 * The forms that take text parse it and pass the value to the form that does the work, so both
 * obey the same checks. Unusable input ends in an empty optional, or in an error object where text
 * is returned.
 */
#include "media/index/frame_index_queries.h"

#include <string>

#include "media/index/index_text.h"

namespace veltrane::media::index {
namespace {

// H.264 has one name for an IDR picture and HEVC has two. Other random-access types, such as
// HEVC's CRA, do not match and keep their frame-type letter.
bool is_idr_word(std::string_view word) {
  return word == "H264_IDR" || word == "IDR_W_RADL" || word == "IDR_N_LP";
}

// The IDR test must come first: an IDR picture of type "I" gives 'D', another "I" picture gives
// 'I', and one without a type gives '?'. There is exactly one letter per record, which keeps the
// letters aligned with the timestamps.
char picture_letter(const DecodedFrameRecord& record) {
  if (is_idr_word(record.random_access_type)) return 'D';
  if (!record.has_frame_type || record.frame_type.empty()) return '?';
  return record.frame_type.front();
}

}  // namespace

const std::string_view invalid_decoded_index_projection =
    "{\"schema\":\"worker-navigation-v1\",\"error\":\"invalid complete decoded index\"}";

std::optional<std::int64_t> frame_pts_from_decoded_index(const DecodedFrameIndex& index, std::uint64_t frame) {
  DecodedFrameRecord record;
  for (std::size_t i = 0; i < index.frames.size(); ++i) {
    index.frames.read(i, record);
    // The frame number is compared with each record and not used as a position, so the lookup does
    // not rely on record order; the first match wins.
    if (record.display_frame == frame) return record.pts;
  }
  return std::nullopt;
}

std::optional<std::int64_t> frame_pts_from_decoded_index(std::string_view index, std::uint64_t frame) {
  const auto read = read_decoded_frame_index(index);
  if (!read) return std::nullopt;
  return frame_pts_from_decoded_index(*read, frame);
}

std::optional<NavigationRecord> navigation_projection(const DecodedFrameIndex& index, bool accept_sample) {
  const DecodedIndexHeader& header = index.header;
  if ((header.sample && !accept_sample) || index.frames.empty() || !header.source_uuid || !header.time_base_den)
    return std::nullopt;
  NavigationRecord out;
  out.source_uuid = header.source_uuid;
  out.time_base_num = header.time_base_num;
  out.time_base_den = header.time_base_den;
  out.keyframes = index.keyframes;
  out.frame_pts.reserve(index.frames.size());
  std::string letters;
  letters.reserve(index.frames.size());
  std::vector<std::uint64_t> corrupt;
  DecodedFrameRecord record;
  for (std::size_t i = 0; i < index.frames.size(); ++i) {
    index.frames.read(i, record);
    out.frame_pts.push_back(record.pts);
    letters += picture_letter(record);
    // Corrupt frames are noted by position in the index, the same position that selects their
    // entry in `frame_pts` and `frame_types`.
    if (record.has_decode_corrupt && record.decode_corrupt) corrupt.push_back(i);
  }
  out.frame_types = std::move(letters);
  out.corrupt_frames = std::move(corrupt);
  out.video_stream = header.video_stream;
  out.codec = header.codec;
  out.index_decoder = header.index_decoder;
  out.index_backend = header.index_backend;
  out.hardware_active = header.hardware_active;
  return out;
}

std::string navigation_projection_from_decoded_index(std::string_view index, bool accept_sample) {
  const auto read = read_decoded_frame_index(index);
  if (!read) return is_error_report(index) ? std::string(index) : std::string(invalid_decoded_index_projection);
  const auto projection = navigation_projection(*read, accept_sample);
  // An index that parses but is refused, such as a sample without `accept_sample`, gives the same
  // error object as malformed text.
  return projection ? to_json(*projection) : std::string(invalid_decoded_index_projection);
}

std::string navigation_from_decoded_index(std::string_view index) {
  return navigation_projection_from_decoded_index(index, false);
}

std::optional<std::pair<std::uint64_t, double>> index_sample_timing(const DecodedIndexHeader& header) {
  if (!header.sample || !header.timing || !header.frame_count) return std::nullopt;
  const std::uint64_t frames = *header.frame_count;
  const DecodedSampleTiming& timing = *header.timing;
  // With 120 frames and 20 of warmup, exactly 100 must be timed; 2500000000 nanoseconds then give
  // (100, 2.5). The warmup is compared with `frames` before the subtraction, which is unsigned and
  // would wrap.
  if (frames > 120 || timing.frames == 0 || timing.warmup_frames > frames ||
      timing.frames != frames - timing.warmup_frames || timing.nanoseconds <= 0) {
    return std::nullopt;
  }
  return std::pair{timing.frames, static_cast<double>(timing.nanoseconds) / 1000000000.0};
}

std::optional<std::pair<std::uint64_t, double>> index_sample_timing(std::string_view report) {
  const auto header = read_decoded_index_header(report);
  if (!header) return std::nullopt;
  return index_sample_timing(*header);
}

}  // namespace veltrane::media::index
