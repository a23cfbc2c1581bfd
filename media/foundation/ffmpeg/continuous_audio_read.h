#pragma once
// Audio of a transport or program stream read with the times its bytes keep.
// FFmpeg's parser gives an audio frame that runs over into the next PES
// packet that packet's time: the frame is stamped a frame late and shares its
// time with the frame after it, and a copy that keeps decode times rising
// then pushes every later frame a frame late too. A frame whose time jumps
// more than half a frame past where its predecessor ends is taken as
// continuing it when the stream's next frame sits one frame after that end;
// a next frame that keeps the jump makes it a real gap, kept as read.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVFormatContext;
struct AVPacket;

namespace veltrane::media::ffmpeg {

// The time a packet of `duration` read at `pts` takes after a predecessor
// ending at `predecessor_end`, given the time of the stream's next packet
// (none at its end): `predecessor_end` where the jump past it is more than
// half a frame and `next_pts` lies within half a frame of predecessor_end +
// duration; otherwise `pts`. All on the stream's clock.
std::int64_t continued_audio_time(std::int64_t predecessor_end, std::int64_t pts, std::int64_t duration,
                                  std::optional<std::int64_t> next_pts);

// Whether the input is a transport or program stream, whose audio times the
// reader below follows; other inputs are read as ffmpeg::read_packet reads.
bool reads_pes_audio(const AVFormatContext* input);

// Packets of `input` as ffmpeg::read_packet gives them, the audio of a
// transport or program stream with the times of continued_audio_time: a
// packet that jumps is held until its stream's next packet is read (at most
// a few thousand packets ahead; past that its time is kept).
class ContinuousAudioReader {
 public:
  explicit ContinuousAudioReader(AVFormatContext* input);

  // 0 with the next packet in `packet`, or the read's error once the packets
  // read ahead are given.
  int read(AVPacket* packet);
  // After a seek or a flush of the input: forgets what was read ahead and
  // where each stream's audio ended.
  void restart();

 private:
  bool look_for_next(int stream, std::size_t from, std::optional<std::int64_t>& next_pts);
  int pull();

  AVFormatContext* input_;
  bool active_;
  std::deque<PacketHandle> ahead_;
  int end_status_ = 0;  // nonzero once a read ahead ended
  std::vector<std::optional<std::int64_t>> end_;  // per stream: where its last audio packet ends
};

}  // namespace veltrane::media::ffmpeg
