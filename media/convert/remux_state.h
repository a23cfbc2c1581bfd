#pragma once
// What one remux keeps between its set-up, its packet copy and its read-back
// audit. Private to this folder.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/dovi_meta.h>
}

#include "media/convert/hvc1_delivery.h"
#include "media/convert/output_target.h"
#include "media/convert/remux_media_container.h"
#include "media/convert/remux_timing.h"
#include "media/copy/delivered_picture_times.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/reordered_video_decode_clock.h"
#include "media/staging/broadcast_packet_audit.h"

namespace veltrane::media::convert {

class FollowedInput;

// The clock of the places the table gives the first picture and the audio
// beside it: nanoseconds, finer than the clocks of any two streams it relates.
inline constexpr AVRational kNanoseconds{1, 1000000000};

struct RemuxInputStream {
  int output_index = -1;  // -1: not copied
  ffmpeg::CodecContextHandle subtitle_decoder;
  ffmpeg::CodecContextHandle subtitle_encoder;
  bool subtitle_from_mov_text = false;
  Hvc1Delivery delivery;
  Hvc1PacketWriter delivery_writer;
  bool pcm_bluray = false;
  int pcm_bits = 0;
  int pcm_layout = 0;
  bool bitstream_audio = false;
  bool container_renamed = false;
  std::vector<std::uint8_t> hevc_state;
  bool hevc_first = true;
  // The MPEG-4 Part 2 configuration (VOS/VOL headers) in force: the stream's,
  // then each new one a packet brings.
  std::vector<std::uint8_t> mpeg4_configuration;
  bool mpeg4_configuration_read = false;
  // A work file's stream going back to its source's clock (one or neither).
  std::optional<VideoClockRestore> video_clock;
  std::optional<AudioClockRestore> audio_clock;
  // The delivered pictures' own times (the request's table), in place of the
  // clock restore: packets read so far, and where the first picture goes, in
  // nanoseconds (finer than any clock of the two streams placed by it).
  std::optional<copy::DeliveredPictureRetiming> pictures;
  std::size_t pictures_read = 0;
  std::int64_t pictures_anchor_ns = 0;
  // An audio stream whose first packet the table places (its distance from
  // the first picture in the source): where that packet goes, in nanoseconds.
  std::optional<std::int64_t> audio_start_ns;
  std::uint64_t accounted = 0;
  PcmAudit pcm_audit;
  PcmAudit bitstream_audit;
  PcmAudit renamed_audit;
  staging::BroadcastPacketAudit broadcast;
};

struct RemuxOutputStream {
  int input_index = -1;
  AVMediaType expected_type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID expected_codec = AV_CODEC_ID_NONE;
  bool converted_subtitle = false;
  // Broadcast expectations.
  int disposition = 0;
  std::string language;
  std::vector<std::uint8_t> extradata;  // dvb_teletext and dvb_subtitle only
  std::optional<AVDOVIDecoderConfigurationRecord> dovi;
  std::optional<std::int64_t> last_dts;
  std::int64_t fallback_duration = 1;
  ffmpeg::ReorderedVideoDecodeClock clock;
};

// Where a copy failed: the phase word, the stream it names and the last
// packet written into a container other than Matroska.
struct RemuxFailure {
  const char* phase = "none";
  int stream = -1;
  int size = 0;
  std::uint32_t prefix = 0;
};

struct RemuxRequest {
  std::string input;
  std::string output;
  const MpegTsMuxOptions& options;
  const MetadataPairs& metadata;
  const std::vector<std::int64_t>& extra_chapter_us;
  const std::vector<ContainerChapter>* chapters;
  bool in_band = false;
  bool validate = false;
  const std::vector<std::uint64_t>* selected;
  const RemuxInputClosed* input_closed = nullptr;
  ffmpeg::DeliveredTimecodes timecodes;
  const copy::SourceGuard* original = nullptr;  // the file a staged input was made from
  const copy::DeliveredPictureTimes* picture_times = nullptr;
  ffmpeg::WrittenFile written = ffmpeg::WrittenFile::delivered;
};

struct RemuxRun {
  explicit RemuxRun(ConvertOutput& target) : output(target) {}
  OutputContainer container = OutputContainer::unsupported;
  bool broadcast = false;
  bool m2ts = false;
  bool input_matroska = false;
  bool hevc_in_matroska = false;
  bool validate = false;
  std::uint64_t attachments_dropped = 0;
  std::uint64_t subtitle_streams_converted = 0;
  std::uint64_t subtitle_packets_converted = 0;
  ffmpeg::FormatInputHandle input;
  ffmpeg::PacketHandle read;
  ffmpeg::PacketHandle filtered;
  std::vector<RemuxInputStream> inputs;
  std::deque<RemuxOutputStream> outputs;  // its clocks hold packets and do not move
  RemuxFailure failure;
  ConvertOutput& output;
  // The work file's reader beside the copy, told each time the muxer's byte stream moved on.
  FollowedInput* followed = nullptr;
  const copy::SourceGuard* original = nullptr;  // asked with the input before publishing
  bool input_released = false;                   // its caller was told the input may go
  // H.264 or HEVC whose parameter sets change, into MP4 or MOV: muxed with the
  // sets in the samples, then given one sample description per run of sets
  // (sample_description_runs.h).
  bool describe_runs = false;
  // MP4 or MOV whose movie box moves in front of the media data once written
  // (movie_in_front.h).
  bool movie_in_front = false;
  // How much later the work file shows its first delivered picture than the
  // output (its writer kept decode times from going below 0, or kept a
  // range's source time; negative: the output's pictures moved later, so
  // that audio leading them stays at or after 0), in microseconds: taken off
  // every stream the table does not place.
  std::int64_t work_shift_us = 0;
};

// The packet copy to the end of the input, the packets still held back
// included (the trailer is not written yet): 0 or the failing FFmpeg result,
// the failure record naming where.
int copy_remux_packets(RemuxRun& run);

}  // namespace veltrane::media::convert
