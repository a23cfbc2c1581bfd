/*
 * Tracks the largest sample magnitude and the largest 4x interpolated magnitude of audio that
 * arrives in slices. add() converts one channel at a time into a shared scratch buffer, behind
 * room for older samples; filter_channel() fills that room from the channel's history, runs the
 * filter and saves the newest samples for the next slice. finish() sends zeros down the same path,
 * so it belongs after the last add(). Both peaks are running maxima across channels.
 */
#include "media/analysis/audio_peaks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace veltrane::media::analysis {
namespace {

constexpr int kTaps = 12;
// A 12-tap output needs the new sample and the 11 before it, so 11 per channel must survive
// between slices.
constexpr int kHistory = kTaps - 1;

// The interpolation filter of BS.1770-4 Annex 2, one row per phase.
constexpr std::array<std::array<double, kTaps>, 4> kPhases = {{
    {0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
     0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500},
    {-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
     0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375},
    {-0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125, 0.7797851562500,
     0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000, 0.0292968750000, -0.0291748046875},
    {-0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750, 0.9721679687500,
     0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125, 0.0109863281250, 0.0017089843750},
}};

// Tap m of a phase applied to the window's sample m (oldest first), i.e. the
// phase's coefficients in reverse order, interleaved so that the four phases of
// one tap sit side by side.
constexpr std::array<double, 4 * kTaps> reversed_taps() {
  std::array<double, 4 * kTaps> taps{};
  for (int m = 0; m < kTaps; ++m) {
    // For phase 0, the oldest sample (m = 0) gets kPhases[0][11] = -0.00830078125 and the newest
    // (m = 11) gets kPhases[0][0] = 0.001708984375.
    for (int phase = 0; phase < 4; ++phase) taps[4 * m + phase] = kPhases[phase][kTaps - 1 - m];
  }
  return taps;
}
constexpr std::array<double, 4 * kTaps> kTapsByAge = reversed_taps();

double sample_at(const std::uint8_t* bytes, AVSampleFormat packed, int index) {
  switch (packed) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned samples are centred on 128: 0 gives -1.0, 128 gives 0.0 and 255 gives 0.9921875.
      return (static_cast<int>(bytes[index]) - 128) * (1.0 / (1 << 7));
    case AV_SAMPLE_FMT_S16: {
      std::int16_t value;
      // Copying the bytes avoids assuming that the pointer is aligned for the wider type. The
      // index is widened first so that the byte offset is not computed in int.
      std::memcpy(&value, bytes + 2 * static_cast<std::ptrdiff_t>(index), sizeof value);
      return value * (1.0 / (1 << 15));
    }
    case AV_SAMPLE_FMT_S32: {
      std::int32_t value;
      std::memcpy(&value, bytes + 4 * static_cast<std::ptrdiff_t>(index), sizeof value);
      return value * (1.0 / 2147483648.0);
    }
    case AV_SAMPLE_FMT_S64: {
      std::int64_t value;
      std::memcpy(&value, bytes + 8 * static_cast<std::ptrdiff_t>(index), sizeof value);
      // A double holds 53 significant bits, so large 64-bit samples are rounded here.
      return static_cast<double>(value) * (1.0 / 9223372036854775808.0);
    }
    case AV_SAMPLE_FMT_FLT: {
      float value;
      std::memcpy(&value, bytes + 4 * static_cast<std::ptrdiff_t>(index), sizeof value);
      return value;
    }
    case AV_SAMPLE_FMT_DBL: {
      double value;
      std::memcpy(&value, bytes + 8 * static_cast<std::ptrdiff_t>(index), sizeof value);
      return value;
    }
    default:
      return 0.0;
  }
}

}  // namespace

// channels_ is declared before history_, so it is already set when it sizes the history. Zero
// history makes the signal start as if after silence.
AudioPeaks::AudioPeaks(int channels)
    : channels_(std::max(channels, 1)), history_(static_cast<std::size_t>(channels_) * kHistory, 0.0) {}

void AudioPeaks::add(const std::uint8_t* const* data, AVSampleFormat format, int first, int count) {
  if (count <= 0) return;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const AVSampleFormat packed = av_get_packed_sample_fmt(format);
  scratch_.resize(static_cast<std::size_t>(kHistory) + static_cast<std::size_t>(count));
  // Taken after the resize, which may move the buffer.
  double* samples = scratch_.data() + kHistory;
  for (int channel = 0; channel < channels_; ++channel) {
    double peak = sample_peak_;
    for (int i = 0; i < count; ++i) {
      // Packed audio interleaves its channels in plane 0: with two channels, sample 3 of channel 1
      // is at index 3 * 2 + 1 = 7.
      const double value = planar ? sample_at(data[channel], packed, first + i)
                                  : sample_at(data[0], packed, (first + i) * channels_ + channel);
      samples[i] = value;
      // std::max keeps its first argument when the comparison is false, so a NaN sample leaves the
      // peak unchanged.
      peak = std::max(peak, std::fabs(value));
    }
    sample_peak_ = peak;
    // Must run before the next channel overwrites the scratch buffer.
    filter_channel(channel, count);
  }
}

void AudioPeaks::finish() {
  // Zeros push the last real samples past every tap of the filter.
  scratch_.resize(2 * static_cast<std::size_t>(kHistory));
  for (int channel = 0; channel < channels_; ++channel) {
    std::fill(scratch_.begin() + kHistory, scratch_.end(), 0.0);
    // With 11 zeros the final window starts at scratch_[10], the last real sample, which thereby
    // reaches the oldest tap. The history left behind is all zeros.
    filter_channel(channel, kHistory);
  }
}

// The channel's new samples sit in scratch_ right after room for its history.
void AudioPeaks::filter_channel(int channel, int count) {
  double* window = scratch_.data();
  double* history = history_.data() + static_cast<std::size_t>(channel) * kHistory;
  std::copy(history, history + kHistory, window);
  double peak = true_peak_;
  for (int n = 0; n < count; ++n) {
    const double* x = window + n;  // x[0] oldest, x[11] the new sample
    double y0 = 0.0, y1 = 0.0, y2 = 0.0, y3 = 0.0;
    for (int m = 0; m < kTaps; ++m) {
      const double* tap = kTapsByAge.data() + 4 * m;
      y0 += tap[0] * x[m];
      y1 += tap[1] * x[m];
      y2 += tap[2] * x[m];
      y3 += tap[3] * x[m];
    }
    peak = std::max({peak, std::fabs(y0), std::fabs(y1), std::fabs(y2), std::fabs(y3)});
  }
  true_peak_ = peak;
  // Keeps the newest 11 of old and new samples together. After a slice of 3, that is 8 old samples
  // and 3 new ones, so slices shorter than the filter still join without a gap.
  std::copy(window + count, window + count + kHistory, history);
}

}  // namespace veltrane::media::analysis
