/*
 * Serializes HDR10+ metadata into a bit-packed payload, and optionally puts the T.35 identifying
 * bytes in front of it. Fields go through one FieldWriter in a fixed order: window geometry,
 * target display luminance, per-window light statistics, mastering display luminance, then
 * per-window tone mapping. A value that does not fit only marks the writer invalid, and writing
 * goes on until the result is asked for. Counts that bound array reads are also checked on the
 * spot, before any loop uses them.
 */
#include "media/foundation/ffmpeg/hdr10_plus.h"

#include "media/foundation/bitstream/bit_writer.h"

extern "C" {
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::ffmpeg {
namespace {

constexpr std::int64_t kLuminanceUnit = 1;
constexpr std::int64_t kPeakLuminanceUnit = 15;
constexpr std::int64_t kRgbUnit = 100000;
constexpr std::int64_t kPixelFractionUnit = 1000;
constexpr std::int64_t kKneePointUnit = 4095;
constexpr std::int64_t kBezierAnchorUnit = 1023;
constexpr std::int64_t kSaturationWeightUnit = 8;

// Writes values while they fit their fields; remembers the first that does not.
class FieldWriter {
 public:
  void integer(std::int64_t value, int bits) {
    // The shift is done in 64 bits, and the upper bound is exclusive: 4 bits take 0 to 15, so 16
    // marks the writer invalid.
    if (value < 0 || value >= (std::int64_t{1} << bits)) {
      valid_ = false;
      return;
    }
    writer_.bits(static_cast<std::uint64_t>(value), static_cast<unsigned>(bits));
  }
  // A zero numerator is zero whatever the denominator, so that fields left
  // zeroed (as av_dynamic_hdr_plus_alloc leaves them) read as 0.
  void rational(AVRational value, std::int64_t unit, int bits) {
    if (value.num == 0) {
      integer(0, bits);
      return;
    }
    // The sign is read from the numerator alone, so -1/-2 is refused although its quotient is
    // positive. This also keeps a zero divisor from the rescale below.
    if (value.den <= 0 || value.num < 0) {
      valid_ = false;
      return;
    }
    // Computes num * unit / den with halves rounded away from zero: 1/2 in units of 1/1023 is
    // 511.5 and is written as 512. The range check sees the rounded number, so 31/30 in units of
    // 1/15 becomes 16 and no longer fits 4 bits.
    integer(av_rescale_rnd(value.num, unit, value.den, AV_ROUND_NEAR_INF), bits);
  }
  // The limits can be tighter than the field: 5 bits could hold 31, but a row count stops at 25.
  void count(int value, int minimum, int maximum, int bits) {
    if (value < minimum || value > maximum) {
      valid_ = false;
      return;
    }
    integer(value, bits);
  }
  void flag(int value) { integer(value != 0 ? 1 : 0, 1); }
  std::optional<std::vector<std::uint8_t>> result() {
    // One bad value anywhere discards the whole payload, because valid_ is never set back to true.
    if (!valid_) return std::nullopt;
    return writer_.take();
  }

 private:
  bitstream::BitWriter writer_;
  bool valid_ = true;
};

void write_peak_luminance(FieldWriter& out, int rows, int columns, const AVRational (&samples)[25][25]) {
  out.count(rows, 2, 25, 5);
  out.count(columns, 2, 25, 5);
  // count() only marks the writer, so this return is what keeps the loops inside the 25 by 25
  // array. The caller carries on, but its result is already lost.
  if (rows < 2 || rows > 25 || columns < 2 || columns > 25) return;
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) out.rational(samples[row][column], kPeakLuminanceUnit, 4);
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> hdr_plus_to_t35(const AVDynamicHDRPlus& metadata) {
  FieldWriter out;
  out.integer(metadata.application_version, 8);
  out.count(metadata.num_windows, 1, 3, 2);
  const int windows = metadata.num_windows;
  if (windows < 1 || windows > 3) return std::nullopt;

  // Starts at 1 because window 0 gets no geometry; with a single window nothing is written here.
  // Each further window takes 153 bits.
  for (int w = 1; w < windows; ++w) {
    // Window corners are absolute picture coordinates.
    const AVHDRPlusColorTransformParams& window = metadata.params[w];
    out.rational(window.window_upper_left_corner_x, 1, 16);
    out.rational(window.window_upper_left_corner_y, 1, 16);
    out.rational(window.window_lower_right_corner_x, 1, 16);
    out.rational(window.window_lower_right_corner_y, 1, 16);
    out.integer(window.center_of_ellipse_x, 16);
    out.integer(window.center_of_ellipse_y, 16);
    out.integer(window.rotation_angle, 8);
    out.integer(window.semimajor_axis_internal_ellipse, 16);
    out.integer(window.semimajor_axis_external_ellipse, 16);
    out.integer(window.semiminor_axis_external_ellipse, 16);
    // Unlike flag(), this does not reduce non-zero values to 1: anything other than 0 or 1
    // invalidates the payload.
    out.integer(window.overlap_process_option, 1);
  }

  out.rational(metadata.targeted_system_display_maximum_luminance, kLuminanceUnit, 27);
  out.flag(metadata.targeted_system_display_actual_peak_luminance_flag);
  // With the flag off, the row and column counts are neither written nor checked.
  if (metadata.targeted_system_display_actual_peak_luminance_flag) {
    write_peak_luminance(out, metadata.num_rows_targeted_system_display_actual_peak_luminance,
                         metadata.num_cols_targeted_system_display_actual_peak_luminance,
                         metadata.targeted_system_display_actual_peak_luminance);
  }

  // A separate pass over the windows, since the luminance block sits between geometry and
  // statistics; merging the loops would reorder the bits.
  for (int w = 0; w < windows; ++w) {
    const AVHDRPlusColorTransformParams& window = metadata.params[w];
    for (const AVRational& component : window.maxscl) out.rational(component, kRgbUnit, 17);
    out.rational(window.average_maxrgb, kRgbUnit, 17);
    out.count(window.num_distribution_maxrgb_percentiles, 0, 15, 4);
    const int percentiles = window.num_distribution_maxrgb_percentiles;
    // Must come before the loop, which uses this count to index the percentile array.
    if (percentiles < 0 || percentiles > 15) return std::nullopt;
    for (int i = 0; i < percentiles; ++i) {
      out.integer(window.distribution_maxrgb[i].percentage, 7);
      out.rational(window.distribution_maxrgb[i].percentile, kRgbUnit, 17);
    }
    out.rational(window.fraction_bright_pixels, kPixelFractionUnit, 10);
  }

  out.flag(metadata.mastering_display_actual_peak_luminance_flag);
  if (metadata.mastering_display_actual_peak_luminance_flag) {
    write_peak_luminance(out, metadata.num_rows_mastering_display_actual_peak_luminance,
                         metadata.num_cols_mastering_display_actual_peak_luminance,
                         metadata.mastering_display_actual_peak_luminance);
  }

  for (int w = 0; w < windows; ++w) {
    const AVHDRPlusColorTransformParams& window = metadata.params[w];
    out.flag(window.tone_mapping_flag);
    if (window.tone_mapping_flag) {
      out.rational(window.knee_point_x, kKneePointUnit, 12);
      out.rational(window.knee_point_y, kKneePointUnit, 12);
      out.count(window.num_bezier_curve_anchors, 0, 15, 4);
      const int anchors = window.num_bezier_curve_anchors;
      if (anchors < 0 || anchors > 15) return std::nullopt;
      for (int i = 0; i < anchors; ++i) out.rational(window.bezier_curve_anchors[i], kBezierAnchorUnit, 10);
    }
    out.flag(window.color_saturation_mapping_flag);
    if (window.color_saturation_mapping_flag) {
      out.rational(window.color_saturation_weight, kSaturationWeightUnit, 6);
    }
  }
  return out.result();
}

std::optional<std::vector<std::uint8_t>> hdr_plus_t35_message(const AVDynamicHDRPlus& metadata) {
  auto payload = hdr_plus_to_t35(metadata);
  if (!payload) return std::nullopt;
  // Two-byte codes are stored high byte first, giving six bytes ahead of the payload.
  std::vector<std::uint8_t> message = {0xB5, 0x00, 0x3C, 0x00, 0x01, 0x04};
  message.insert(message.end(), payload->begin(), payload->end());
  return message;
}

}  // namespace veltrane::media::ffmpeg
