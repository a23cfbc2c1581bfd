#pragma once
// Sample peak and true peak of the audio a loudness scan measures, taken in one
// pass over the same samples.
//
// The true peak follows the 4x oversampling of ITU-R BS.1770-4 Annex 2: every
// channel runs through a 48-tap interpolation filter (4 phases of 12 taps) in
// double precision, and the peak is the largest magnitude of the interpolated
// signal over all channels. The filter state carries from one slice to the
// next, so slices of a scan form one gapless signal, and finish() flushes it
// with zeros so the last samples reach every output they feed.

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace veltrane::media::analysis {

class AudioPeaks {
 public:
  explicit AudioPeaks(int channels);

  // Samples [first, first + count) of a frame of `format` (packed or planar)
  // whose planes are `data`, each converted to double the way FFmpeg's
  // conversion scales it (s16 / 2^15, s32 / 2^31, s64 / 2^63, (u8 - 128) / 2^7,
  // float and double as they are).
  void add(const std::uint8_t* const* data, AVSampleFormat format, int first, int count);
  void finish();

  // Linear magnitudes (1.0 = full scale); 0 for digital silence.
  double sample_peak() const { return sample_peak_; }
  double true_peak() const { return true_peak_; }

 private:
  void filter_channel(int channel, int count);

  int channels_;
  std::vector<double> history_;  // the last 11 samples of each channel, oldest first
  std::vector<double> scratch_;  // history then the new samples of one channel
  double sample_peak_ = 0.0;
  double true_peak_ = 0.0;
};

}  // namespace veltrane::media::analysis
