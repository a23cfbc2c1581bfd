#pragma once
// Sample-level loudness changes of the audio transform, in place on frames in
// the encoder's sample format: a linear gain with the clamping of the format,
// and linear fade ramps placed on the container's timeline.

struct AVFrame;

namespace veltrane::media::transcode {

// Gains closer to 1 than this leave samples as they are.
inline constexpr double kUnityGainTolerance = 0.000001;

// Multiplies every sample of `frame` by `factor`: integers are taken to the
// nearest value (halves to even) and clamped to their format's range (unsigned
// 8-bit about its centre 128), floats are clamped to -1..1. Planar and packed
// layouts alike; other sample formats are left unchanged. Allocates nothing.
void apply_gain(AVFrame& frame, double factor);

// Fades the samples of one encoder frame whose `pts` counts samples (time base
// 1 / sample rate). The fade-in starts at `start_seconds`, the fade-out
// reaches silence at the last sample before `duration_seconds`; both are
// limited to the duration and shortened in proportion when they overlap
// (a duration of 0 states none: then only a fade-in can apply). Lengths of 0
// or less are no fade. Where both ramps act the smaller gain wins; each
// faded sample is scaled exactly as apply_gain would scale it.
void apply_audio_fades(double fade_in_seconds, double fade_out_seconds, double duration_seconds,
                       double start_seconds, AVFrame& frame);

}  // namespace veltrane::media::transcode
