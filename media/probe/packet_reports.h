#pragma once
// Reports read from a file's packets without decoding: the Dolby Vision
// configuration record of the first video stream, the timing of the first
// audio packets, the audio packets a video range keeps, and how far the audio
// timestamps drift from the video ones. Each is one line of JSON whose key
// order and lack of whitespace callers rely on (they search for keys); errors
// are objects with the single key "error".
//
// Every source is opened as a local regular file (a FIFO, a device or a
// folder fails at once) and read forward once.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/probe/audio_timing_report.h"

namespace veltrane::media::probe {

// "dovi-config-v1": the first video stream's record (profile, level, layer
// flags, base-layer compatibility id) with "status":"PASSED", else exactly
// {"schema":"dovi-config-v1","status":"FAILED","present":false}. Never throws
// for media reasons.
std::string dovi_config_report(const std::filesystem::path& path);

// "audio-timing-v1": pts, dts, duration and size of the first `max_packets`
// packets of the first audio stream, in read order; the text is its writer's.
AudioTimingReport read_audio_timing(const std::string& path, std::uint64_t max_packets);
std::string probe_audio_timing(const std::string& path, std::uint64_t max_packets);

// "audio-selection-report-v1": the whole audio packets of the first audio
// stream that overlap [video_start_pts, video_end_pts), both in that stream's
// time base. The range is checked before anything is opened.
std::string select_audio_packets(const std::string& path, std::int64_t video_start_pts,
                                 std::int64_t video_end_pts);

// "av-drift-report-v1": at each target point, the audio and video packet
// times nearest to it and their difference.
std::string measure_av_drift(const std::string& path);

// ---- The rules of the two reports above, kept apart for their edge cases ----

// Target points (microseconds) for a container duration: 0, every multiple of
// ten minutes below the duration, and the duration. The duration counts at
// most 30 days, a bound no recording reaches, so a header's wild value cannot
// ask for billions of points.
std::vector<std::int64_t> drift_target_points(std::int64_t duration_us);

// What the selection keeps of the packets read so far. Ends are 128-bit: a
// pts near the 64-bit limit plus its duration does not fit 64 bits.
struct AudioSelection {
  std::uint64_t selected_packets = 0;
  std::int64_t first_pts = 0;  // of the first selected packet in read order
  __int128 last_end = 0;       // pts plus effective duration of the last selected one
};

// Adds one audio packet with a pts: its effective duration is `duration` when
// positive, else 1 tick; it is kept when it overlaps [start, end) by a tick.
AudioSelection select_audio_packet(AudioSelection selection, std::int64_t pts, std::int64_t duration,
                                   std::int64_t video_start_pts, std::int64_t video_end_pts);

struct AudioSelectionStream {
  int index = 0;
  int time_base_num = 0;
  int time_base_den = 0;
};

// The "audio-selection-report-v1" text of a finished selection. The
// tolerances are written exactly even where they exceed 64 bits.
std::string write_audio_selection_report(const AudioSelectionStream& stream, std::int64_t video_start_pts,
                                         std::int64_t video_end_pts, const AudioSelection& selection);

}  // namespace veltrane::media::probe
