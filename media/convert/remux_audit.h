#pragma once
// The read-back audit of a remux: what the copy recorded it wrote, and the
// reading of the written file against it, without decoding; its memory holds
// counters only, whatever the file's length. The answer is the figures of the
// validated "container-remux-v1" report.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
#include <libavutil/dovi_meta.h>
}

#include "media/convert/container_chapter.h"
#include "media/convert/container_remux_report.h"
#include "media/convert/mpegts_mux_options.h"
#include "media/convert/output_container.h"
#include "media/convert/remux_media_container.h"
#include "media/convert/remux_timing.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/staging/broadcast_packet_audit.h"

namespace veltrane::media::convert {

// One written stream, in output order.
struct RemuxExpectedStream {
  int input_index = -1;
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  bool converted_subtitle = false;
  // Broadcast copies: what the source stream said of itself.
  int disposition = 0;
  std::string language;
  std::optional<std::vector<std::uint8_t>> extradata;  // dvb_teletext and dvb_subtitle
  std::optional<AVDOVIDecoderConfigurationRecord> dovi;
  std::optional<std::string> timecode;  // a video stream's timecode as it reads back
  std::optional<ffmpeg::DisplayMatrix> display_matrix;
};

// One source stream: the packets its output should hold and the payload
// fingerprints of the kinds the copy rewrote.
struct RemuxExpectedInput {
  std::uint64_t accounted = 0;
  bool pcm_bluray = false;
  bool bitstream_audio = false;
  bool container_renamed = false;  // its read-back name differs (renamed_by_container)
  PcmAudit pcm;
  PcmAudit bitstream;
  PcmAudit renamed_packets;
  staging::BroadcastPacketAudit broadcast;
};

struct RemuxAuditExpectations {
  OutputContainer container = OutputContainer::matroska;
  bool broadcast = false;
  bool in_band = false;
  std::vector<RemuxExpectedStream> outputs;
  std::vector<RemuxExpectedInput> inputs;
  std::uint64_t attachments_dropped = 0;
  std::uint64_t subtitle_streams_converted = 0;
  std::uint64_t subtitle_packets_converted = 0;
  MpegTsMuxOptions transport;
  MetadataPairs metadata;
  std::vector<std::int64_t> extra_chapter_us;
  std::optional<std::vector<ContainerChapter>> chapters;
  std::vector<std::int64_t> chapter_starts_ms;  // as handed to the muxer
};

struct RemuxAuditOutcome {
  bool opened = false;  // false: the file could not be read back at all
  bool passed = false;
  ContainerRemuxReport report;  // the validated report, when opened
};

RemuxAuditOutcome audit_remux_output(const std::filesystem::path& written, const RemuxAuditExpectations& expected);

// The same audit in two halves, so that the reading can run while the copy
// is still writing. The reading needs only what the set-up decided (the
// stream plan, the container, the flags of each source stream); the copy's
// counts and fingerprints are compared afterwards.
struct RemuxReadBackStream {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  std::uint32_t tag = 0;
  bool hevc = false;
  int disposition = 0;
  std::string language;
  std::vector<std::uint8_t> extradata;
  std::optional<AVDOVIDecoderConfigurationRecord> dovi;
  std::optional<std::string> timecode;
  std::optional<ffmpeg::DisplayMatrix> display_matrix;
};

struct RemuxReadBackInput {
  PcmAudit pcm;
  PcmAudit bitstream;
  PcmAudit renamed_packets;
  staging::BroadcastPacketAudit broadcast;
};

struct RemuxReadBack {
  ffmpeg::FormatInputHandle file;  // kept open: metadata, chapters and programs are read from it last
  std::vector<AVCodecID> actual;   // every stream the file announced, in order
  std::vector<RemuxReadBackStream> mapped;  // the ones standing for written streams, in output order
  bool extra_streams = false;
  std::vector<std::string> timecode_tracks;  // MOV and MP4: the value of each timecode track
  std::vector<std::uint64_t> packets_read;  // per written stream
  std::vector<RemuxReadBackInput> inputs;   // per source stream
  std::uint64_t timing_violations = 0;
  std::uint64_t tolerated = 0;
  std::uint64_t hvc1_in_band = 0;
  std::uint64_t hvc1_parse_failures = 0;
  std::uint64_t hvc1_configuration_failures = 0;
  std::optional<RemuxTimingViolation> first_violation;
  int last_read = 0;
  int io_error = 0;
};

// Reads every packet of `file` (opened, its streams read) against the set-up
// part of `plan`. False when no packet could be allocated.
bool read_remux_output(ffmpeg::FormatInputHandle file, const RemuxAuditExpectations& plan, RemuxReadBack& back);

// The judgement of a reading against everything the copy recorded.
RemuxAuditOutcome report_remux_audit(const RemuxReadBack& back, const RemuxAuditExpectations& expected);

}  // namespace veltrane::media::convert
