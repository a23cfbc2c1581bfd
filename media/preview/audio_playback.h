#pragma once
// Playback of one audio stream on the sound device (platform/audio_out.h) as
// interleaved signed 16-bit PCM, from a start time to an optional end time,
// with a fixed gain and a live volume, reporting the audible position. Runs on
// the calling thread: at most 4 blocks wait at the device, polled every 5 ms.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace veltrane::media::preview {

enum class AudioDevicePositionUnit { samples = 0, bytes = 1, milliseconds = 2 };

// A device position in microseconds: sample frames x 1000000 / rate; bytes
// first divided by the block alignment; milliseconds x 1000. Empty for a rate
// or alignment that is not positive, an unknown unit, or a value whose
// product would leave 64 bits.
std::optional<std::uint64_t> audio_device_position_us(std::uint64_t value, AudioDevicePositionUnit unit,
                                                      std::int32_t sample_rate, std::int32_t block_alignment);

using AudioPositionCallback = std::function<void(std::uint64_t played_us)>;
using AudioCancelProbe = std::function<bool()>;
using AudioVolumeGetter = std::function<double()>;

// "audio-playback-v1". `stream` -1 plays the first audio stream; `gain_db`
// lies within -60..24. The volume getter is asked once per block (0..1; NaN
// counts as 1). The probe, the stop token and the device are polled while it
// plays; an exception from a callback passes through, releasing everything.
std::string play_audio_device(const std::string& path, std::uint64_t start_us, std::optional<std::uint64_t> end_us,
                              std::stop_token stop, const AudioPositionCallback& on_position,
                              const AudioCancelProbe& cancelled, const AudioVolumeGetter& volume, int stream,
                              double gain_db);

}  // namespace veltrane::media::preview
