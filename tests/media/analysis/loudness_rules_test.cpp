// The loudness scan's rules without media: kept intervals, the samples a frame
// keeps, what a report publishes, and the peaks of known signals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "media/analysis/audio_peaks.h"
#include "media/analysis/loudness_rules.h"

namespace {

using namespace veltrane::media;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Intervals are half-open, so one may start where the previous ends, but {5, 5} holds nothing and
// is refused. An empty list is valid, and so is an end at the largest 64-bit value.
TEST(KeptIntervals, SortedNonOverlappingNonEmpty) {
  struct Case {
    std::vector<analysis::KeptInterval> intervals;
    bool valid;
  };
  const Case cases[] = {
      {{}, true},
      {{{0, 1000000}, {1000000, 2000000}}, true},
      {{{0, 1000000}, {500000, 2000000}}, false},
      {{{5, 5}}, false},
      {{{-1, 10}}, false},
      {{{20, 30}, {0, 10}}, false},
      {{{0, kMax}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(analysis::kept_intervals_valid(c.intervals), c.valid) << c.intervals.size();
}

// The exact first sample at or after microsecond `us` at `rate`, for expectations.
__int128 first_sample(__int128 us, int rate) {
  // The product needs 128 bits: kMax times 48000 is about 4.4e23, far past the 64-bit range.
  const __int128 product = us * rate;
  // Division truncates toward zero, so adding one for a positive remainder gives the ceiling on
  // both sides of zero. At 44100 Hz, 10 us is 0.441 samples and gives 1, while -10 us gives 0.
  return product / 1000000 + (product % 1000000 > 0 ? 1 : 0);
}

TEST(KeptSamples, SlicesOfOneFrame) {
  // The cursor is the index of the first interval not yet passed, carried from frame to frame.
  // Position is the frame's first sample on the stream's timeline, whereas the slices count from
  // the start of the frame and exclude their end.
  struct Case {
    const char* name;
    std::vector<analysis::KeptInterval> intervals;
    std::size_t cursor;
    __int128 position;
    std::int64_t samples;
    int rate;
    std::int64_t origin;
    std::vector<analysis::SampleSlice> slices;
    std::size_t cursor_after;
  };
  // Positions two seconds before the 64-bit microsecond limit and at it, computed exactly so that
  // the cases can place a frame on either side.
  const __int128 far_start = first_sample(kMax - 2000000, 48000);
  const __int128 far_end = first_sample(kMax, 48000);
  // Bounds round up to whole samples. At 48 kHz, 21333 us is 1023.98 and becomes 1024, so that
  // interval ends with the frame and the cursor moves on. At 44.1 kHz, 1000 us is 44.1 and 2000 us
  // is 88.2, giving the bounds 45 and 89. With an origin of one second, position 48000 is sample 0
  // of the interval. A frame at -512 reaches the origin at its sample 512.
  const Case cases[] = {
      {"interval inside the frame", {{5000, 10000}}, 0, 0, 1024, 48000, 0, {{240, 480}}, 1},
      {"frame ends where the interval ends", {{0, 21333}}, 0, 0, 1024, 48000, 0, {{0, 1024}}, 1},
      {"interval passed at the frame's start", {{0, 21333}}, 0, 1024, 1024, 48000, 0, {}, 1},
      {"interval runs on past the frame", {{0, 50000}}, 0, 1024, 1024, 48000, 0, {{0, 1024}}, 0},
      {"touching intervals in one frame", {{0, 5000}, {5000, 10000}}, 0, 0, 1024, 48000, 0, {{0, 240}, {240, 480}}, 2},
      {"interval after the frame", {{100000, 200000}}, 0, 0, 1024, 48000, 0, {}, 0},
      {"ceiling at 44.1 kHz", {{10, 1000}, {2000, 1000000}}, 0, 0, 1024, 44100, 0, {{1, 45}, {89, 1024}}, 1},
      {"earlier intervals already passed", {{0, 10}, {5000, 10000}}, 1, 0, 1024, 48000, 0, {{240, 480}}, 2},
      {"timeline origin", {{0, 1000}}, 0, 48000, 1024, 48000, 1000000, {{0, 48}}, 1},
      {"negative positions before the origin", {{0, 1000}}, 0, -512, 1024, 48000, 0, {{512, 560}}, 1},
      {"interval ending at the 64-bit limit", {{kMax - 2000000, kMax}}, 0, far_start, 1024, 48000, 0, {{0, 1024}}, 0},
      {"the limit inside a frame",
       {{kMax - 2000000, kMax}}, 0, far_end - 100, 1024, 48000, 0, {{0, 100}}, 1},
      {"end plus origin beyond 64 bits",
       {{kMax - 10, kMax}}, 0, first_sample(static_cast<__int128>(kMax) + kMax - 10, 48000), 1024, 48000, kMax,
       {{0, 1}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const analysis::FrameSelection selection =
        analysis::select_kept_samples(c.intervals, c.cursor, c.position, c.samples, c.rate, c.origin);
    // Stops here when the counts differ, because the loop indexes both lists by the expected size.
    ASSERT_EQ(selection.slices.size(), c.slices.size());
    for (std::size_t i = 0; i < c.slices.size(); ++i) {
      EXPECT_EQ(selection.slices[i].first, c.slices[i].first) << i;
      EXPECT_EQ(selection.slices[i].end, c.slices[i].end) << i;
    }
    EXPECT_EQ(selection.cursor, c.cursor_after);
  }
}

TEST(KeptSamples, PositionsOfExtremeTimestamps) {
  // Rounded to nearest as av_rescale_q rounds: 1.5 samples away from zero.
  EXPECT_EQ(analysis::sample_position(1, 1, 32000, 48000), 2);
  EXPECT_EQ(analysis::sample_position(-1, 1, 32000, 48000), -2);
  // 90000 ticks of 1/90000 s are one second, hence 48000 samples.
  EXPECT_EQ(analysis::sample_position(90000, 1, 90000, 48000), 48000);
  // No wrap for the largest timestamps; far positions are held at +-2^96.
  const __int128 limit = static_cast<__int128>(1) << 96;
  // Adding 45000, half the divisor, before dividing gives the same rounding to nearest in exact
  // integer arithmetic.
  EXPECT_EQ(analysis::sample_position(kMax, 1, 90000, 48000), (static_cast<__int128>(kMax) * 48000 + 45000) / 90000);
  // This timestamp would be about 2^100 samples, so it is held at the limit.
  EXPECT_EQ(analysis::sample_position(kMax, 1000000, 1, 192000), limit);
  EXPECT_EQ(analysis::sample_position(std::numeric_limits<std::int64_t>::min(), 1000000, 1, 192000), -limit);
  // Such a frame selects nothing and leaves the cursor.
  const std::vector<analysis::KeptInterval> intervals = {{0, kMax}};
  EXPECT_TRUE(analysis::select_kept_samples(intervals, 0, -limit, 1024, 192000, 0).slices.empty());
  // A frame at +2^96 lies beyond the interval's end, so the cursor moves from 0 to 1. The frame at
  // -2^96 lies before the interval's start.
  EXPECT_EQ(analysis::select_kept_samples(intervals, 0, limit, 1024, 192000, 0).cursor, 1u);
}

TEST(LoudnessPublication, PublishesOnlyWhatTheMeasurementSupports) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // The first five numbers are inputs and the next four the expected output. Peaks go in as linear
  // magnitudes and come out in decibels, and NaN stands for a level that is not published.
  struct Case {
    const char* name;
    double seconds, integrated, range, sample_peak, true_peak;
    double published_integrated, published_range, sample_db, true_db;
    const char* reason;
  };
  // Integrated loudness appears from 0.4 s, while the range is withheld at 2 s and given at 3 s. A
  // loudness of exactly -70 is withheld although its peaks, 0.0001 or -80 dB, are not. A peak of
  // zero has no decibel value and gives NaN. A true peak below the sample peak, or missing, is
  // replaced by the sample peak: 0.25 against 0.5 publishes 0.5.
  const Case cases[] = {
      {"0.3 s", 0.3, -20.0, 1.0, 0.1, 0.1, nan, nan, -20.0, -20.0,
       "Too short for a 400 ms integrated loudness block"},
      {"0.4 s", 0.4, -20.0, 1.0, 0.1, 0.2, -20.0, nan, -20.0, 20 * std::log10(0.2), ""},
      {"2 s without range", 2.0, -23.0, 4.0, 0.1, 0.1, -23.0, nan, -20.0, -20.0, ""},
      {"3 s with range", 3.0, -23.0, 4.0, 0.1, 0.1, -23.0, 4.0, -20.0, -20.0, ""},
      {"below the gate", 10.0, -70.0, 0.0, 0.0001, 0.0001, nan, nan, -80.0, -80.0,
       "Silence or audio below the -70 LUFS absolute gate"},
      {"silence", 10.0, nan, nan, 0.0, 0.0, nan, nan, nan, nan, "Silence or audio below the -70 LUFS absolute gate"},
      {"true peak below the sample peak", 5.0, -20.0, 0.0, 0.5, 0.25, -20.0, 0.0, 20 * std::log10(0.5),
       20 * std::log10(0.5), ""},
      {"no true peak", 5.0, -20.0, 0.0, 0.5, nan, -20.0, 0.0, 20 * std::log10(0.5), 20 * std::log10(0.5), ""},
  };
  // NaN is unequal even to itself, so two non-finite values count as a match, and finite ones may
  // differ by less than 1e-9.
  const auto same = [](double a, double b) { return (std::isfinite(a) == std::isfinite(b)) && (!std::isfinite(a) || std::fabs(a - b) < 1e-9); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const analysis::LoudnessPublication published =
        analysis::publish_loudness(c.seconds, c.integrated, c.range, c.sample_peak, c.true_peak);
    EXPECT_TRUE(same(published.integrated_lufs, c.published_integrated)) << published.integrated_lufs;
    EXPECT_TRUE(same(published.loudness_range_lu, c.published_range)) << published.loudness_range_lu;
    EXPECT_TRUE(same(published.sample_peak_dbfs, c.sample_db)) << published.sample_peak_dbfs;
    EXPECT_TRUE(same(published.true_peak_dbtp, c.true_db)) << published.true_peak_dbtp;
    EXPECT_EQ(published.reason, c.reason);
  }
}

double decibels(double magnitude) { return 20.0 * std::log10(magnitude); }

// Peaks of a mono double signal fed in slices of `slice` samples.
analysis::AudioPeaks peaks_of(const std::vector<double>& signal, int slice) {
  analysis::AudioPeaks peaks(1);
  for (std::size_t first = 0; first < signal.size(); first += slice) {
    // The last slice may be shorter: 48000 samples in slices of 1024 leave 896 at the end.
    const int count = static_cast<int>(std::min<std::size_t>(slice, signal.size() - first));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(signal.data());
    // The pointer stays at the start of the signal; the slice is selected by its first sample,
    // counted in samples and not bytes.
    peaks.add(&bytes, AV_SAMPLE_FMT_DBL, static_cast<int>(first), count);
  }
  // Has to come before the peaks are read, since it pushes the final samples through the
  // interpolation filter.
  peaks.finish();
  return peaks;
}

std::vector<double> tone(double frequency, double peak_db, double phase, int samples, int fade_samples) {
  std::vector<double> signal(samples);
  const double amplitude = std::pow(10.0, peak_db / 20.0);
  for (int n = 0; n < samples; ++n) {
    // Rises in a straight line from zero, so the tone has no sudden onset. With no fade samples
    // the condition is false from the start and nothing is divided by zero.
    const double fade = n < fade_samples ? static_cast<double>(n) / fade_samples : 1.0;
    signal[n] = fade * amplitude * std::sin(2 * std::numbers::pi * frequency * n / 48000.0 + phase);
  }
  return signal;
}

TEST(AudioPeaks, TruePeakOfTonesOfKnownPeak) {
  for (const double peak_db : {0.0, -1.0, -20.0, -33.3, -50.0, -59.0}) {
    SCOPED_TRACE(peak_db);
    const analysis::AudioPeaks peaks = peaks_of(tone(997, peak_db, 0.0, 48000, 0), 1024);
    EXPECT_NEAR(decibels(peaks.true_peak()), peak_db, 0.02);
    // No sample of a sine can exceed its amplitude, so this bound needs no tolerance.
    EXPECT_LE(peaks.sample_peak(), std::pow(10.0, peak_db / 20.0));
  }
  // At a quarter of the sample rate and 45 degrees every sample misses the
  // crests by 3.01 dB; the interpolation finds them.
  const analysis::AudioPeaks quarter = peaks_of(tone(12000, -20.0, std::numbers::pi / 4, 48000, 4800), 1000);
  // Four samples per period at 45 degrees are all +-0.7071 of the amplitude, 3.01 dB below it. The
  // 4800-sample fade keeps an abrupt start from adding a peak of its own.
  EXPECT_NEAR(decibels(quarter.true_peak()), -20.0, 0.1);
  EXPECT_NEAR(decibels(quarter.sample_peak()), -20.0 - 3.0103, 0.001);
}

TEST(AudioPeaks, StateRunsAcrossSlicesAndIsFlushed) {
  // A quiet signal whose loudest part is its last 50 ms, after the last whole
  // 100 ms block.
  std::vector<double> signal = tone(997, -40.0, 0.0, 48000 * 2 + 2400, 0);
  // A factor of 100 is 40 dB, which lifts the last 2400 samples from -40 to 0 dBFS.
  for (int n = 48000 * 2; n < static_cast<int>(signal.size()); ++n) signal[n] *= 100.0;
  const analysis::AudioPeaks whole = peaks_of(signal, static_cast<int>(signal.size()));
  // The sudden rise overshoots a little between the samples.
  EXPECT_NEAR(decibels(whole.true_peak()), 0.0, 0.2);
  // Results must be equal bit for bit, so the filter's history has to carry over between calls
  // even when each brings a single sample. Slices of 7 also leave a short one at the end.
  for (const int slice : {1, 7, 1000}) {
    const analysis::AudioPeaks sliced = peaks_of(signal, slice);
    EXPECT_EQ(sliced.true_peak(), whole.true_peak()) << slice;
    EXPECT_EQ(sliced.sample_peak(), whole.sample_peak()) << slice;
  }
  std::vector<double> last(100, 0.0);
  last.back() = 0.5;
  // Only the zeros of the flush carry the last sample to the filter's centre taps.
  EXPECT_GT(peaks_of(last, 100).true_peak(), 0.5 * 0.97);
}

TEST(AudioPeaks, SampleFormatsScaledAsFFmpegConverts) {
  struct Case {
    AVSampleFormat format;
    std::vector<std::uint8_t> left;   // one sample of each channel, native byte order
    std::vector<std::uint8_t> right;
    double peak;
  };
  // Copies the value's bytes as they lie in memory. The explicit type of each argument sets the
  // sample size, so a changed type would no longer fit its format.
  const auto bytes_of = [](auto value) {
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
  };
  // Integers are divided by half their range: -32768 gives 1.0, and 1 << 30 gives 0.5. Unsigned
  // bytes are centred on 128, so 64 is -0.5 and 255 is 127/128. Floats may exceed 1 and are not
  // clipped. The louder channel is sometimes the right and sometimes negative, so both channels
  // and magnitudes count.
  const Case cases[] = {
      {AV_SAMPLE_FMT_S16, bytes_of(std::int16_t{-32768}), bytes_of(std::int16_t{16384}), 1.0},
      {AV_SAMPLE_FMT_S16P, bytes_of(std::int16_t{100}), bytes_of(std::int16_t{-16384}), 0.5},
      {AV_SAMPLE_FMT_S32, bytes_of(std::int32_t{1 << 30}), bytes_of(std::int32_t{0}), 0.5},
      {AV_SAMPLE_FMT_U8, bytes_of(std::uint8_t{128}), bytes_of(std::uint8_t{64}), 0.5},
      {AV_SAMPLE_FMT_U8P, bytes_of(std::uint8_t{255}), bytes_of(std::uint8_t{128}), 127.0 / 128.0},
      {AV_SAMPLE_FMT_FLT, bytes_of(0.25f), bytes_of(-0.75f), 0.75},
      {AV_SAMPLE_FMT_FLTP, bytes_of(1.5f), bytes_of(0.0f), 1.5},
      {AV_SAMPLE_FMT_DBL, bytes_of(0.125), bytes_of(-0.5), 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(av_get_sample_fmt_name(c.format));
    analysis::AudioPeaks peaks(2);
    std::vector<std::uint8_t> packed = c.left;
    packed.insert(packed.end(), c.right.begin(), c.right.end());
    const std::uint8_t* planes[2] = {c.left.data(), c.right.data()};
    const std::uint8_t* interleaved[1] = {packed.data()};
    // Planar formats get one pointer per channel, and packed ones a single pointer to left then
    // right. Both describe the same one-sample frame.
    peaks.add(av_sample_fmt_is_planar(c.format) ? planes : interleaved, c.format, 0, 1);
    peaks.finish();
    EXPECT_EQ(peaks.sample_peak(), c.peak);
  }
}

}  // namespace
