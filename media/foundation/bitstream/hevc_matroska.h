#pragma once
// HEVC streams copied into Matroska: their configuration followed packet by
// packet, and packets re-framed for the output.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
}

namespace veltrane::media::bitstream {

// The configuration state of one HEVC stream being copied is a byte vector owned
// by the copy path, empty at the start: an hvcC record or Annex-B parameter sets.

// Follows the configuration of one stream packet by packet: new-extradata side
// data replaces the state, the stream's extradata seeds an empty state, and
// in-band VPS/SPS/PPS merge into it (later sets win). An hvcC state stays hvcC.
// Returns 0 or AVERROR_INVALIDDATA; nothing happens for non-HEVC streams.
int observe_hevc_packet_configuration(const AVPacket& packet, const AVCodecParameters& parameters,
                                      std::vector<std::uint8_t>& state);

// Rewrites one HEVC packet for a Matroska output: frames its units as the
// output's configuration declares (hvcC length fields or Annex-B start codes) and,
// on keyframes, on new-extradata side data or when `force` is set, puts the
// parameter sets in force in front (dropping the packet's own copies). `changed`
// tells whether parameter sets were inserted. Returns 0, AVERROR_INVALIDDATA or
// the error of growing or un-sharing the packet; a failure leaves the packet as it was.
int prepare_hevc_matroska_packet(AVPacket& packet, const AVCodecParameters& input,
                                 const AVCodecParameters& output, std::vector<std::uint8_t>& state,
                                 bool force, bool& changed);

// The NAL length size (1 to 4) of the stream's hvcC record; 0 for anything
// else, which lets unit splitters tell length fields from start codes.
std::uint64_t hevc_nal_length_size(const AVCodecParameters& parameters);

// True when both streams carry the same hvcC record, apart from the
// array_completeness bits.
bool hevc_matroska_config_equivalent(const AVCodecParameters& a, const AVCodecParameters& b);

// The same comparison over the record bytes.
bool hevc_records_equivalent(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The hvcC record, with 4-byte NAL length fields, of the parameter sets in
// force in `configuration` (Annex-B parameter sets, as transport streams
// carry them, or an hvcC record): its header fields from the first SPS, then
// one complete array each of VPS, SPS and PPS. Empty when no SPS reads.
std::optional<std::vector<std::uint8_t>> hevc_hvcc_record(std::span<const std::uint8_t> configuration);

}  // namespace veltrane::media::bitstream
