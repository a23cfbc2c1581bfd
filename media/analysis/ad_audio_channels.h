#pragma once
// The audio half of the commercial-break scan: one audio stream decoded in the
// same pass as the pictures, every change of its channel count noted, and the
// changes placed on the pictures shown at that moment. Any doubt about the
// audio's decoding or timing is an error rather than an approximate mark; only
// damage in the very last audio packet is accepted, and reported. Included
// only by the scan and its tests.

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include "media/analysis/ad_scan.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVFormatContext;
struct AVPacket;

namespace veltrane::media::analysis {

// One change of the channel count, at `time` in the video stream's time base.
struct AudioChannelChange {
  std::int64_t time = 0;
  std::int32_t before = 0;
  std::int32_t after = 0;
};

// Each change as a copy of the first timeline record (pictures in display
// order, pts strictly rising) whose pts is at or after the change, with the
// counts filled in. Changes before the first picture or after the last, and
// those falling on a frame below `start_frame`, are dropped.
std::vector<AdFrameStatistics> map_channel_changes(const std::vector<AudioChannelChange>& changes,
                                                   const std::vector<AdFrameStatistics>& timeline,
                                                   std::uint64_t start_frame);

// The decoder of the scanned audio stream and what it has seen. Errors,
// warnings and the damaged-tail facts go into the scan's result; the first
// error recorded stays.
class AudioChannelScan {
 public:
  explicit AudioChannelScan(ScanResult& result) : result_(result) {}

  // Chooses the stream (the first audio stream, or the audio stream with
  // index `requested` when that is 0 or more) and opens its decoder. False
  // when the scan must end at once ("selected audio stream missing", "audio
  // channel decoder failed"); true also when there is no audio stream to scan
  // and none was named (a warning then, and nothing is decoded).
  bool open(AVFormatContext* input, std::int32_t requested, AVRational video_time_base);

  // The index of the stream being decoded; -1 when none is.
  int stream() const { return decoder_ ? stream_ : -1; }

  // One packet of the scanned stream, in file order.
  void feed(const AVPacket* packet);

  // The input has ended: the decoder is flushed, or, when the stream ended in
  // accepted damage, the damaged tail is reported instead.
  void finish_input(const AVFormatContext* input);

  // The scan stopped at its end frame: accepted damage is then unproven.
  void finish_at_end_frame();

  // After the packet loop, whatever ended it: a decoder that gave nothing is
  // an error.
  void check_decoded();

  const std::vector<AudioChannelChange>& changes() const { return changes_; }

 private:
  void drain();
  void decoding_failed(int code);
  void fail(std::string text);

  ScanResult& result_;
  int stream_ = -1;
  AVRational audio_time_base_{0, 1};
  AVRational video_time_base_{0, 1};
  ffmpeg::CodecContextHandle decoder_;
  ffmpeg::FrameHandle frame_;
  std::vector<AudioChannelChange> changes_;
  std::int64_t last_time_ = AV_NOPTS_VALUE;  // FFmpeg's no-timestamp value until the first frame
  std::int32_t last_count_ = 0;  // 0 until the first decoded frame
  bool damaged_ = false;         // invalid data after the first frame, accepted while nothing follows
  bool sending_ = false;         // a packet is being fed (not the final flush)
  int damage_code_ = 0;
};

}  // namespace veltrane::media::analysis
