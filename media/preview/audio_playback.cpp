/*
 * Plays a time range of one audio stream on the output device and returns a JSON report of how it
 * went. play_audio_device opens decoder, resampler and device, seeks, then lets read_audio_frames
 * hand each frame to Playback::process, which trims it to the range, sets its level and queues it.
 * Waiting for the oldest block when the queue is full paces decoding to the device and is also
 * when positions are reported. The flags cancelled, failed and ended in Playback link the
 * callbacks: once one is set, reading stops. The device must let go of the blocks before their
 * memory is freed.
 */
#include "media/preview/audio_playback.h"
#include "media/foundation/ffmpeg/local_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "core/json_text.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/preview/audio_decode.h"
#include "platform/audio_out.h"

namespace veltrane::media::preview {

namespace {

using i128 = __int128;

constexpr std::size_t max_queued_blocks = 4;
constexpr std::chrono::milliseconds poll_interval{5};
constexpr std::uint64_t largest_scaled_value = 18446744073709ull;  // largest v with v x 1000000 in 64 bits
// The same bound for milliseconds: the largest v whose product with 1000 fits 64 bits.
constexpr std::uint64_t largest_milliseconds = 18446744073709551ull;

// The header points into samples, so the vector must stay alive and unresized while the device has
// the block. prepared records whether an unprepare is still owed.
struct WaveBlock {
  std::vector<std::int16_t> samples;
  platform::AudioHeader header;
  bool prepared = false;
};

// `detail` says in the system's own words why, where "error" keeps the word
// callers match.
std::string early_report(std::string_view status, std::string_view error, std::string_view detail = {}) {
  std::string text = "{\"schema\":\"audio-playback-v1\",\"status\":\"";
  text += status;
  text += '"';
  if (!error.empty()) {
    text += ",\"error\":\"";
    text += error;
    text += '"';
  }
  if (!detail.empty()) text += ",\"detail\":" + core::json_quote(detail);
  return text + "}";
}

AudioDevicePositionUnit position_unit(platform::AudioPositionUnit unit) {
  switch (unit) {
    case platform::AudioPositionUnit::bytes:
      return AudioDevicePositionUnit::bytes;
    case platform::AudioPositionUnit::milliseconds:
      return AudioDevicePositionUnit::milliseconds;
    case platform::AudioPositionUnit::samples:
      break;
  }
  return AudioDevicePositionUnit::samples;
}

// Gain and volume over a block: the gain's product clamped to 16 bits, then
// the volume, truncated toward zero.
void apply_level(std::vector<std::int16_t>& samples, double gain_db, double volume) {
  // At full volume and practically zero gain the samples pass through bit for bit.
  if (volume >= 1.0 && std::fabs(gain_db) <= 0.000001) return;
  const double factor = std::pow(10.0, gain_db / 20.0);
  for (std::int16_t& sample : samples) {
    // Clamping comes before the volume, so lowering the volume does not undo the clipping. A
    // sample of 20000 at +6 dB reaches 39905, is clamped to 32767, and at volume 0.5 ends as
    // 16383.
    const double scaled = std::clamp(sample * factor, -32768.0, 32767.0) * volume;
    sample = static_cast<std::int16_t>(std::trunc(scaled));
  }
}

// The state of one playback, shared by the read callbacks and the closing steps. The callbacks are
// held by reference, so they must outlive this object.
struct Playback {
  Playback(std::stop_token stop_token, const AudioPositionCallback& position, const AudioCancelProbe& cancel_probe,
           const AudioVolumeGetter& volume_getter)
      : stop(std::move(stop_token)), on_position(position), probe(cancel_probe), volume(volume_getter) {}

  std::stop_token stop;
  const AudioPositionCallback& on_position;
  const AudioCancelProbe& probe;
  const AudioVolumeGetter& volume;
  std::uint64_t start_us = 0;
  std::optional<std::uint64_t> end_us;
  double gain_db = 0.0;
  // start_us limited to the signed 64-bit range, for comparison with frame times and for seeking.
  std::int64_t start_clamped = 0;
  int rate = 0;
  int channels = 0;
  platform::AudioOut* device = nullptr;
  std::deque<WaveBlock> queue;  // a deque: a queued block never moves while the device holds its address
  std::vector<std::int16_t> converted_samples;
  bool cancelled = false;
  bool failed = false;
  bool played = false;
  // True once the start has been reached; from then on no frame is trimmed at its front.
  bool started = false;
  // True once the end of the range has been reached; blocks already queued still play out.
  bool ended = false;
  std::optional<std::uint64_t> last_reported;

  bool stop_asked() const { return stop.stop_requested() || (probe && probe()); }

  void report_position() {
    if (!on_position) return;
    const std::optional<platform::AudioPosition> position = device->position();
    if (!position) return;
    // Two bytes for each channel make up one sample frame, the alignment needed when the device
    // counts in bytes.
    const std::optional<std::uint64_t> played_us =
        audio_device_position_us(position->value, position_unit(position->unit), rate, channels * 2);
    if (!played_us) return;
    // The device counts from where playback began, so the start is added, stopping at the largest
    // value instead of wrapping.
    const std::uint64_t at = start_us > std::numeric_limits<std::uint64_t>::max() - *played_us
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : start_us + *played_us;
    // Reported positions strictly increase; a repeated or backward device reading is dropped.
    if (last_reported && at <= *last_reported) return;
    last_reported = at;
    on_position(at);
  }

  // Waits for the front block to be played and removes it; false when the
  // wait ended in cancellation (the block stays queued).
  bool wait_front() {
    while (!queue.empty() && !device->done(queue.front().header)) {
      if (stop_asked()) break;
      report_position();
      std::this_thread::sleep_for(poll_interval);  // resumes after a signal
    }
    // Asked again after the loop, so a stop also cancels when the block has just finished or the
    // queue is empty.
    if (stop_asked()) {
      cancelled = true;
      return false;
    }
    if (!queue.empty()) {
      // Unpreparing must come before the pop, which frees the samples the header points to.
      if (queue.front().prepared) device->unprepare(queue.front().header);
      queue.pop_front();
    }
    return true;
  }

  void process(AVFrame& frame, const AVStream& stream, SwrContext* resampler, int input_rate) {
    // One packet can yield several frames, so more may arrive after a flag was set.
    if (failed || cancelled || ended) return;
    std::int64_t time = 0;
    const bool timed = frame_time_us(frame, stream, time);
    const int converted = convert_audio_frame(resampler, frame, input_rate, rate, channels, converted_samples);
    if (converted < 0) {
      failed = true;
      return;
    }
    i128 skip = 0;
    i128 keep_end = converted;
    if (!started) {
      if (timed) {
        // The frame's end follows from its converted length. 128-bit arithmetic keeps extreme
        // timestamps from overflowing.
        const i128 frame_end = static_cast<i128>(time) + static_cast<i128>(converted) * 1000000 / rate;
        if (frame_end <= start_clamped) return;
        // The start falls inside this frame. With a start of 1000000, a frame at 990000 and a rate
        // of 48000, 480 sample frames are skipped; a frame of 1024 then plays its last 544.
        if (start_clamped > time) {
          skip = std::min<i128>(converted, (static_cast<i128>(start_clamped) - time) * rate / 1000000);
        }
      }
      // A first frame without a timestamp also counts as the start and plays untrimmed, since
      // there is nothing to measure it by.
      started = true;
      if (skip >= converted) return;
    }
    bool last_block = false;
    if (end_us && timed) {
      // Compared in 128 bits because the end is unsigned and a frame's time may be negative.
      if (static_cast<i128>(time) >= static_cast<i128>(*end_us)) {
        ended = true;
        return;
      }
      // Counted from the frame's beginning, just as skip is, so the two bound the kept part
      // directly. With the end at 2000000 and a frame at 1990000 at 48000, 480 sample frames
      // remain.
      const i128 to_end = (static_cast<i128>(*end_us) - time) * rate / 1000000;
      // Nothing is left before the end, or the range closes within the part already skipped.
      if (to_end == 0 || to_end <= skip) {
        ended = true;
        return;
      }
      if (to_end < converted) {
        keep_end = to_end;
        last_block = true;
      }
    }
    if (keep_end <= skip) return;  // zero-length blocks never reach the device
    while (queue.size() >= max_queued_blocks) {
      if (!wait_front()) return;
    }
    // Read after the wait, so a volume change applies to the next block queued; blocks already
    // with the device keep their old level.
    double level = volume ? volume() : 1.0;
    // NaN compares false with both bounds, so the clamp below would let it through.
    if (std::isnan(level)) level = 1.0;
    level = std::clamp(level, 0.0, 1.0);

    // The block takes its place in the queue before its header is filled, so the address given to
    // the device is the lasting one.
    WaveBlock& block = queue.emplace_back();
    block.samples.assign(converted_samples.begin() + static_cast<std::ptrdiff_t>(skip) * channels,
                         converted_samples.begin() + static_cast<std::ptrdiff_t>(keep_end) * channels);
    apply_level(block.samples, gain_db, level);
    block.header.data = block.samples.data();
    block.header.byte_length = static_cast<std::uint32_t>(block.samples.size() * sizeof(std::int16_t));
    block.prepared = device->prepare(block.header);
    // A block that fails here stays in the queue, and the closing loop unprepares it if that is
    // still owed.
    if (!block.prepared || !device->write(block.header)) {
      failed = true;
      return;
    }
    played = true;
    // Set after the write, so the shortened final block is still heard.
    if (last_block) ended = true;
  }

  std::string report(int stream_index) const {
    std::string_view status = "FAILED";
    // Cancellation outranks failure. Without either, at least one block must have been written, so
    // a range that starts past the stream's end reports FAILED.
    if (cancelled) {
      status = "CANCELLED";
    } else if (played && !failed) {
      status = "PASSED";
    }
    std::string text = "{\"schema\":\"audio-playback-v1\",\"status\":\"";
    text += status;
    text += "\",\"start_us\":";
    core::append_json_unsigned(text, start_us);
    text += ",\"end_us\":";
    if (end_us) {
      core::append_json_unsigned(text, *end_us);
    } else {
      text += "null";
    }
    text += ",\"sample_rate\":";
    core::append_json_integer(text, rate);
    text += ",\"channels\":";
    core::append_json_integer(text, channels);
    text += ",\"stream\":";
    core::append_json_integer(text, stream_index);
    text += ",\"output_gain_db\":";
    text += core::stream_number(gain_db);
    return text + "}";
  }
};

// Reading begins at or before the start: a whole-file seek in microseconds,
// else a backward frame seek on the first video stream, else on the audio.
void seek_to_start(OpenedAudio& opened, std::int64_t start) {
  AVFormatContext* input = opened.input.get();
  // The start is also the upper bound, so the seek may land early but is not asked to land later;
  // process trims the rest.
  bool sought = avformat_seek_file(input, -1, std::numeric_limits<std::int64_t>::min(), start, start, 0) >= 0;
  // If these fail as well, reading goes on from the current position and process drops the timed
  // frames that end before the start.
  for (const int stream : {ffmpeg::nth_stream_of_type(input, AVMEDIA_TYPE_VIDEO, 0), opened.stream}) {
    if (sought || stream < 0) continue;
    // A start of 2000000 in a 1/90000 time base becomes 180000.
    const std::int64_t target = av_rescale_q(start, AVRational{1, 1000000}, input->streams[stream]->time_base);
    sought = av_seek_frame(input, stream, target, AVSEEK_FLAG_BACKWARD) >= 0;
  }
  // The seek itself drops the demuxer's queued packets; a further
  // avformat_flush would also forget the timestamp it landed on, and a demuxer
  // that counts timestamps from there (WAV, raw PCM) would restart at 0.
  if (sought) avcodec_flush_buffers(opened.decoder.get());
}

}  // namespace

// Converts a device position to microseconds, rounding down. Each case tests its bound before
// multiplying, so a value whose product would overflow gives no position instead of a wrapped one.
// The bytes 192000 at alignment 4 and rate 48000 are 48000 frames, hence 1000000.
std::optional<std::uint64_t> audio_device_position_us(std::uint64_t value, AudioDevicePositionUnit unit,
                                                      std::int32_t sample_rate, std::int32_t block_alignment) {
  switch (unit) {
    case AudioDevicePositionUnit::samples:
      if (sample_rate <= 0 || value > largest_scaled_value) return std::nullopt;
      return value * 1000000u / static_cast<std::uint64_t>(sample_rate);
    case AudioDevicePositionUnit::bytes: {
      if (block_alignment <= 0 || sample_rate <= 0) return std::nullopt;
      // Divided before the bound is tested, since it is the frame count that gets multiplied; a
      // partial frame is dropped.
      const std::uint64_t frames = value / static_cast<std::uint64_t>(block_alignment);
      if (frames > largest_scaled_value) return std::nullopt;
      return frames * 1000000u / static_cast<std::uint64_t>(sample_rate);
    }
    case AudioDevicePositionUnit::milliseconds:
      if (value > largest_milliseconds) return std::nullopt;
      return value * 1000u;
  }
  return std::nullopt;
}

std::string play_audio_device(const std::string& path, std::uint64_t start_us, std::optional<std::uint64_t> end_us,
                              std::stop_token stop, const AudioPositionCallback& on_position,
                              const AudioCancelProbe& cancelled, const AudioVolumeGetter& volume, int stream,
                              double gain_db) {
  // Infinite and NaN gains are refused along with those outside -60 to 24 dB, which is a factor of
  // 0.001 to about 15.8.
  if (stream < -1 || !std::isfinite(gain_db) || gain_db < -60.0 || gain_db > 24.0) {
    return early_report("FAILED", "invalid audio stream or gain");
  }
  // Asked before the file is opened, so a request already cancelled touches neither file nor
  // device.
  if (stop.stop_requested() || (cancelled && cancelled())) return early_report("CANCELLED", {});

  OpenedAudio opened;
  switch (open_audio_decoder(std::filesystem::path(path), stream, opened)) {
    case AudioOpenResult::input_failed:
      return early_report("FAILED", "audio input failed", ffmpeg::local_input_failure(path, opened.open_status));
    case AudioOpenResult::stream_missing:
      return early_report("FAILED", "audio stream missing");
    case AudioOpenResult::decoder_failed:
      return early_report("FAILED", "audio decoder failed");
    case AudioOpenResult::opened:
      break;
  }
  AVCodecContext* decoder = opened.decoder.get();
  const int rate = opened.output_rate();
  const int channels = opened.output_channels();
  const int input_rate = decoder->sample_rate > 0 ? decoder->sample_rate : rate;
  const ffmpeg::SwrHandle resampler =
      make_s16_resampler(decoder->ch_layout, decoder->sample_fmt, input_rate, channels, rate);
  if (!resampler) return early_report("FAILED", "audio resampler failed");

  Playback run(stop, on_position, cancelled, volume);
  run.start_us = start_us;
  run.end_us = end_us;
  run.gain_db = gain_db;
  run.start_clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(start_us, INT64_MAX));
  run.rate = rate;
  run.channels = channels;
  // From 0 nothing is trimmed at the front, so frames with negative times play too.
  run.started = start_us == 0;
  // An empty or reversed range is over before it begins: nothing is read or played, and the report
  // says FAILED.
  run.ended = end_us && start_us >= *end_us;

  // Declared after the queue: the device is closed before the blocks it
  // held are freed, on every exit path.
  platform::AudioOutOpening opening = platform::AudioOut::open(platform::AudioFormat{channels, rate});
  if (!opening.device) return early_report("FAILED", "waveOutOpen failed", opening.failure);
  std::optional<platform::AudioOut>& device = opening.device;
  run.device = &*device;

  // Must precede the first read; a start of 0 reads from where the opened input stands.
  if (start_us != 0) seek_to_start(opened, run.start_clamped);

  const AVStream& audio = *opened.audio_stream();
  // The result needs no test: if nothing could be allocated, no block is played and the report
  // says FAILED.
  read_audio_frames(opened, AudioReadSteps{
                                [&] { return !run.cancelled && !run.failed && !run.ended; },
                                [&] {
                                  // Asked after every packet, including those of other streams, so
                                  // a stop is noticed even while no audio arrives.
                                  if (!run.stop_asked()) return true;
                                  run.cancelled = true;
                                  return false;
                                },
                                [&](AVFrame& frame) { run.process(frame, audio, resampler.get(), input_rate); },
                            });

  if (!run.failed && !run.cancelled) {
    // Plays out what is queued; a stop during the wait ends the loop with blocks still in the
    // queue.
    while (!run.queue.empty() && run.wait_front()) {
    }
    // The polls are paced by the clock: a short range can finish between two
    // of them, and the playhead must still reach where playback ended.
    if (!run.cancelled && !device->failed()) run.report_position();
  }
  // A device that failed while the last blocks played gave them back unplayed.
  if (device->failed()) run.failed = true;
  // The device may still hold queued blocks here, so it is reset before their headers are
  // unprepared.
  if (run.failed || run.cancelled) device->reset();
  for (WaveBlock& block : run.queue) {
    if (block.prepared) device->unprepare(block.header);
  }
  device->close();
  // Cleared only after the close, when the device no longer uses the samples.
  run.queue.clear();
  return run.report(opened.stream);
}

}  // namespace veltrane::media::preview
