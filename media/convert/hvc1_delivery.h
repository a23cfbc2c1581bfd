#pragma once
// HEVC copied into MP4 and MOV as "hvc1": every VPS, SPS and PPS in the sample
// description, none inside the samples. Private to the container writers of
// this folder. Results are FFmpeg error numbers (0 success, negative failure).
//
// Per delivered stream a writer keeps a Hvc1Delivery. For each source packet:
// refresh_hvc1_delivery_filter, av_bsf_send_packet, drain_hvc1_delivery; at
// the end: av_bsf_send_packet(nullptr) and a flushing drain, then the trailer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/rational.h>
}

#include "media/convert/output_container.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVBSFContext;
struct AVCodecParameters;
struct AVPacket;
struct AVStream;

namespace veltrane::media::convert {

// Parameter sets of the configuration written with the header, by identity
// (type, layer and id; hevc_parameter_detail::parameter_id).
using Hvc1HeaderSets = std::map<std::uint32_t, std::vector<std::uint8_t>>;

struct Hvc1Delivery {
  ffmpeg::BsfHandle filter;                // empty: the stream is copied as usual
  std::vector<std::uint8_t> pending;       // configuration waiting for a packet with payload
  Hvc1HeaderSets header;                   // what the sample description holds
};

// The chain "hevc_mp4toannexb,extract_extradata=remove=1" over a copy of
// `parameters`, initialised into `slot`.
int create_hvc1_delivery_filter(const AVCodecParameters* parameters, AVRational time_base, ffmpeg::BsfHandle* slot);

// For HEVC video into MP4 or MOV: makes the filter, gives `output` the chain's
// parameters, the input's stream side data (the chain carries none), the
// canonical Annex-B parameter sets as extradata and the tag "hvc1". Any other
// stream or container: 0 with an empty slot.
int configure_hvc1_delivery_filter(OutputContainer container, const AVStream* input, AVStream* output,
                                   ffmpeg::BsfHandle* slot);

// Rebuilds the filter from a configuration holding the packet's new record or
// its differing in-band parameter sets, so that the sets the chain hands on
// are those in force for this packet. A packet that brings nothing new costs
// one walk of its length fields; Annex-B input is never rebuilt. On failure
// the previous filter stays.
int refresh_hvc1_delivery_filter(const AVStream* input, const AVPacket* packet, ffmpeg::BsfHandle* slot);

// Puts a filtered packet's new configuration in canonical Annex-B form, holds a
// configuration that arrived without payload for the next packet with payload,
// and says whether the packet is to be written.
int prepare_hvc1_delivery_packet(AVPacket* packet, const AVBSFContext* filter, std::vector<std::uint8_t>& pending,
                                 bool& ready);

// A record or Annex-B data with parameter sets, none redefined with other contents.
bool valid_hevc_configuration(std::span<const std::uint8_t> bytes);

struct Hvc1PacketAudit {
  std::uint64_t parameter_sets = 0;  // VPS, SPS and PPS units inside the sample
  bool ok = true;                    // the sample's length fields cover it exactly
};

Hvc1PacketAudit audit_hvc1_packet(const AVPacket* packet, const AVCodecParameters* parameters);

// The stream's Dolby Vision configuration record (an entry of at least the
// record's size), or none.
std::optional<AVDOVIDecoderConfigurationRecord> dovi_configuration(const AVStream* stream);

// True without an expected record; else the stream's record must exist and
// agree in version, profile, level, the three present flags and the base
// layer's compatibility id.
bool dovi_configuration_matches(const std::optional<AVDOVIDecoderConfigurationRecord>& expected,
                                const AVStream* stream);
bool dovi_configuration_matches(const std::optional<AVDOVIDecoderConfigurationRecord>& expected,
                                const std::optional<AVDOVIDecoderConfigurationRecord>& actual);

struct Mpeg4HeaderPresence {
  bool configuration = false;  // a video object layer start code before any picture
  bool picture = false;        // a video object plane start code
};

Mpeg4HeaderPresence mpeg4_header_presence(const std::uint8_t* bytes, std::size_t length);

// The parameter sets of a canonical Annex-B configuration (an output's extradata).
Hvc1HeaderSets hvc1_header_parameter_sets(std::span<const std::uint8_t> annexb);

// Where a drain stopped, for the caller's own phase words.
enum class Hvc1DrainStep { none, receive, prepare, configuration_change, write };

// Writes one filtered packet (its times in the filter's output time base) and
// returns FFmpeg's status.
using Hvc1PacketWriter = std::function<int(AVPacket* packet)>;

// Takes every packet out of the filter into `work`, prepares it and hands the
// ready ones to `write`. A ready packet whose configuration holds a parameter
// set missing from or different to the header's ends the drain with
// AVERROR(ENOTSUP): MP4 and MOV muxers keep the first sample description, so
// writing it would decode against stale parameter sets. Running out is
// success at end of stream, or at EAGAIN while not flushing.
int drain_hvc1_delivery(Hvc1Delivery& delivery, bool flushing, AVPacket* work, const Hvc1PacketWriter& write,
                        Hvc1DrainStep* stopped_at);

namespace container_detail {

// Disposition, frame rate, sample aspect ratio and metadata (the copy's common
// part), then "creation_time" restored from VELTRANE_SOURCE_CREATION_TIME when
// the stream has none: a delivered file carries its source's time again.
void copy_stream_attributes(AVStream* output, const AVStream* source);

}  // namespace container_detail

}  // namespace veltrane::media::convert
