#pragma once
// The parameter sets an H.264 or HEVC decoder holds as it reads a stream's
// packets in order: the stream's configuration, then each packet's new
// configuration (side data, as MP4 gives it where the sample description
// changes) and its in-band sets, a later set replacing an earlier one of the
// same kind and id. From a picture that refreshes the decoder (an IDR), the
// pictures decoded depend on nothing but the packets from there and these
// sets: two streams that agree on both decode the same pictures.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVCodecParameters;
struct AVPacket;

namespace veltrane::media::ffmpeg {

// One H.264 or HEVC stream's configuration: its parameter sets (and, for
// HEVC, its other non-VCL units) and how its samples are framed.
struct StreamConfiguration {
  std::vector<std::vector<std::uint8_t>> units;
  std::uint64_t length_size = 0;  // 0: Annex-B samples
};

// Whether `unit` (header included) is an SPS, PPS or SPS extension (H.264) or
// a VPS, SPS or PPS (HEVC).
bool is_parameter_set_unit(AVCodecID codec, std::span<const std::uint8_t> unit);

// Whether `unit` is an access unit delimiter, which muxers add or leave out
// and no decoder needs.
bool is_access_unit_delimiter(AVCodecID codec, std::span<const std::uint8_t> unit);

// The units of an H.264 or HEVC configuration (a record or Annex-B data);
// none for a malformed one or, for HEVC, one that redefines a set.
std::optional<std::vector<std::vector<std::uint8_t>>> configuration_units(AVCodecID codec,
                                                                          std::span<const std::uint8_t> data);

// The stream's configuration from its codec parameters; empty for a malformed
// one. A stream without extradata has no units and Annex-B samples.
std::optional<StreamConfiguration> stream_configuration(const AVCodecParameters& parameters);

class ParameterSetsInForce {
 public:
  // Follows H.264 and HEVC streams; any other is never `known`.
  explicit ParameterSetsInForce(const AVCodecParameters& parameters);

  // Takes the stream's next packet in file order; `other`, when given, is
  // shown each of its units that is not a parameter set, in order.
  void take(const AVPacket& packet,
            const std::function<void(std::span<const std::uint8_t> unit)>& other = {});

  // False for a codec not followed, or once a configuration, a set or a
  // packet did not read: the sets in force are then unknown.
  bool known() const { return known_; }

  // The sets in force after the last packet taken, by kind and id (H.264:
  // NAL type << 16 | id; HEVC: as hevc_parameter_detail::parameter_id).
  using Sets = std::map<std::uint32_t, std::vector<std::uint8_t>>;
  const Sets& sets() const { return sets_; }

  // Counts the changes of `sets()`: a set repeated as it stands changes nothing.
  std::uint64_t generation() const { return generation_; }

  // Whether the last packet taken holds a picture that refreshes the decoder
  // with no picture shown before it decoded after it: an H.264 IDR, an HEVC
  // IDR without leading pictures (IDR_N_LP) or with decodable ones only
  // (IDR_W_RADL).
  bool refreshed() const { return refreshed_; }

  // How the stream's samples are framed: 0 for Annex B, else the size of
  // each unit's length field.
  std::uint64_t length_size() const { return length_size_; }

 private:
  void keep(std::span<const std::uint8_t> unit);

  AVCodecID codec_;
  std::uint64_t length_size_ = 0;
  bool known_ = false;
  bool refreshed_ = false;
  std::uint64_t generation_ = 0;
  Sets sets_;
};

}  // namespace veltrane::media::ffmpeg
