#pragma once
// HDR10+ (SMPTE ST 2094-40) dynamic metadata written as ITU-T T.35 user data,
// the serializer that FFmpeg 5.1 lacks (newer releases:
// av_dynamic_hdr_plus_to_t35). The layout is the one FFmpeg's HEVC decoder
// parses into AV_FRAME_DATA_DYNAMIC_HDR_PLUS.

#include <cstdint>
#include <optional>
#include <vector>

struct AVDynamicHDRPlus;

namespace veltrane::media::ffmpeg {

// The payload from application_version on (without the T.35 country, provider
// and application identifier bytes). Each value is written in the unit of its
// field (luminance in cd/m2, colour components in 1/100000, fractions of
// pixels in 1/1000, knee points in 1/4095, Bezier anchors in 1/1023, saturation
// weight in 1/8, peak luminance samples in 1/15), rounded to the nearest unit.
// Nothing when a count or a value does not fit its field (1 to 3 windows, 2 to
// 25 rows and columns, at most 15 percentiles and anchors, no negative value,
// no zero denominator under a non-zero numerator).
std::optional<std::vector<std::uint8_t>> hdr_plus_to_t35(const AVDynamicHDRPlus& metadata);

// The whole user_data_registered_itu_t_t35 message: country code 0xB5, provider
// code 0x003C, provider oriented code 0x0001, application identifier 4, then the
// payload of hdr_plus_to_t35.
std::optional<std::vector<std::uint8_t>> hdr_plus_t35_message(const AVDynamicHDRPlus& metadata);

}  // namespace veltrane::media::ffmpeg
