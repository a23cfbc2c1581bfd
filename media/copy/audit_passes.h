#pragma once
// The two reading passes of the copy audits in bounded memory. Packets are
// known by their size and a 128-bit digest of their Matroska payload (the
// source's after the copy's normalisation); the two files are read in turns
// and each packet is compared with the one at the same position of the same
// stream on the other side as soon as both have arrived. A source pass the
// copy already made keeps only one chained digest per stream. The counts are
// those of a comparison of the whole payload lists.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/murmur3.h>
}

#include "media/copy/packet_copy.h"
#include "media/foundation/ffmpeg/continuous_audio_read.h"

namespace veltrane::media::copy {

struct PayloadDigest {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 16> hash{};
  friend bool operator==(const PayloadDigest&, const PayloadDigest&) = default;
};

// Digests byte strings with libavutil's MurmurHash3 (128-bit).
class PayloadDigester {
 public:
  PayloadDigester();
  ~PayloadDigester();
  PayloadDigester(const PayloadDigester&) = delete;
  PayloadDigester& operator=(const PayloadDigester&) = delete;
  bool ready() const { return state_ != nullptr; }
  PayloadDigest digest(const std::uint8_t* data, std::size_t size);

 private:
  AVMurMur3* state_ = nullptr;
};

// The digest and length of byte strings joined end to end, fed piece by piece:
// two concatenations compare equal without either being kept.
class ConcatenationDigest {
 public:
  ConcatenationDigest();
  bool ready() const { return state_ != nullptr; }
  void add(const std::uint8_t* data, std::size_t size);
  // The digest of everything added; adding more afterwards is not allowed.
  PayloadDigest finish();

 private:
  struct Free {
    void operator()(AVMurMur3* state) const;
  };
  std::unique_ptr<AVMurMur3, Free> state_;
  std::uint64_t size_ = 0;
};

// Where a source stream's packets go in the output.
inline constexpr int kNotSelected = -1;     // skipped, neither counted nor folded
inline constexpr int kBeyondOutput = -2;    // the output has no such stream: ends the source pass

struct PayloadComparison {
  std::uint64_t mismatches = 0;
  std::uint64_t first_stream = 0;
  std::uint64_t first_index = 0;
};

// Compares, per output stream, the source's and the output's payload digests
// position by position as each side delivers them. Only what one side has
// delivered ahead of the other waits, so memory follows how far the two
// files' packet orders drift apart, not their length.
class PayloadMatcher {
 public:
  explicit PayloadMatcher(std::size_t streams) : streams_(streams) {}
  void add(std::size_t stream, const PayloadDigest& digest, bool from_source);
  // Lists of different length count one mismatch at the shorter length;
  // otherwise each differing position counts one.
  PayloadComparison result() const;

  // One stream's tallies so far: payloads from each side and the positions
  // within the shorter list whose digests differ.
  struct StreamCounts {
    std::uint64_t source = 0;
    std::uint64_t output = 0;
    std::uint64_t differing = 0;
    bool lengths_differ() const { return source != output; }
    // One for lists of different length, plus one per differing position.
    std::uint64_t list_mismatches() const { return (lengths_differ() ? 1 : 0) + differing; }
  };
  StreamCounts counts(std::size_t stream) const;

 private:
  struct Stream {
    std::deque<PayloadDigest> waiting;
    bool waiting_from_source = false;
    std::uint64_t source_count = 0;
    std::uint64_t output_count = 0;
    std::uint64_t differing = 0;
    std::uint64_t first_differing = 0;
  };
  std::vector<Stream> streams_;
};

// One digest over a whole list of payload digests, with its length: two lists
// compare equal without either being kept.
struct PayloadChain {
  std::uint64_t count = 0;
  PayloadDigest digest;
  void add(const PayloadDigest& payload, PayloadDigester& digester);
  friend bool operator==(const PayloadChain&, const PayloadChain&) = default;
};

struct SourceAuditPass {
  // `unmapped` stands for streams the source adds while it is read. Without a
  // matcher the payloads are only chained (the copy's own reading of the
  // source, compared with the output's chains afterwards).
  SourceAuditPass(std::vector<int> output_index_of_source, std::size_t output_streams, int unmapped);

  std::vector<int> output_index;                          // per source stream
  int unmapped = kBeyondOutput;
  std::vector<std::uint64_t> filed;                       // per output stream
  std::vector<PayloadChain> chains;                       // per output stream
  PayloadMatcher* matcher = nullptr;
  std::vector<std::vector<std::int64_t>> expected_hevc;   // per output stream, AV_NOPTS_VALUE when unset
  std::vector<std::vector<std::uint8_t>> hevc_state;      // per source stream
  std::int64_t shift_us = kNoShift;  // the smallest timestamp filed
  // The copy kept the source's times: the output is not shifted, and may
  // begin before 0 where the source does.
  bool source_times = false;
  std::uint64_t corrupt = 0;
  int end_status = 0;  // what ended the pass; AVERROR_EOF is a complete pass
  // The copy files HEVC packets after putting the parameter sets in front
  // itself, and their times in the time bases its muxer gave the output
  // streams (per output stream), which the output must read back with.
  bool hevc_prepared = false;
  std::vector<AVRational> output_time_bases;

  // Files one source packet, which may be rewritten (HEVC parameter sets put in
  // front as the copy does). `output_stream` is the output stream it maps to,
  // as read back; it may be null for a stream that is not HEVC. A negative
  // result ends the pass.
  int file(AVPacket& packet, const AVStream* source_stream, const AVStream* output_stream,
           PayloadDigester& digester);
};

struct OutputStreamTally {
  std::int64_t last_dts = 0;
  bool dts_seen = false;
};

struct OutputAuditPass {
  explicit OutputAuditPass(std::size_t output_streams);

  std::vector<OutputStreamTally> streams;
  std::vector<PayloadChain> chains;                    // per output stream, when not matched
  PayloadMatcher* matcher = nullptr;
  std::vector<std::vector<std::int64_t>> actual_hevc;  // per output stream
  std::uint64_t packets = 0;
  std::uint64_t corrupt = 0;
  std::uint64_t timing_violations = 0;
  std::uint64_t inferred_hevc_dts_violations = 0;
  int end_status = 0;
  // Times before 0 are the source's (SourceAuditPass::source_times), checked
  // against its earliest once both are read.
  bool source_times = false;
  std::int64_t earliest_us = kNoShift;

  void file(const AVPacket& packet, const AVFormatContext* output, bool matroska, PayloadDigester& digester);
};

struct AuditCounts {
  std::uint64_t packets_compared = 0;
  std::uint64_t corrupt = 0;
  std::uint64_t source_corrupt = 0;  // those of the source itself: a file cut or damaged
  // The one payload that differs is the source's last of its stream: a file
  // broken off inside that packet.
  bool last_source_packet_differs = false;
  std::uint64_t read_errors = 0;  // one per pass that did not end at end of file
  std::uint64_t timing_violations = 0;  // hevc_presentation_mismatches included
  std::uint64_t hevc_presentation_mismatches = 0;
  std::uint64_t inferred_hevc_dts_violations = 0;
  PayloadComparison payload;
  // A complete source pass was given and the payload chains differ: the
  // payload counts are unknown and the audit must read both files again.
  bool chains_differ = false;
};

// Reads `source` and `output` in turns, comparing payloads as they arrive,
// unless `source_pass` already holds a complete pass (end_status set): then
// only the output is read and its payload chains are compared. A packet that
// cannot be allocated makes both passes read errors.
AuditCounts run_audit_passes(AVFormatContext* source, AVFormatContext* output, SourceAuditPass& source_pass);

// Why an audit of a copy of `source` failed where the source itself is to
// blame, for the report's "detail": packets its demuxer marks corrupt, or a
// last packet that does not copy whole (a transport or program stream cut
// off, or damaged). Empty when the source read whole.
std::string source_damage_detail(const std::string& source, const AuditCounts& counts);
// The reason a copy's audit failing on that damage gives, beside the sentence.
inline constexpr const char* kSourceDamagedReason = "source breaks off or is damaged";

// The output stream carries the source's codec configuration: identical
// extradata, equivalent H.264 or HEVC records, or, for AAC-LC that the source
// frames as ADTS (no extradata), the AudioSpecificConfig of its ADTS headers.
bool copied_configuration_equivalent(const AVCodecParameters* source, const AVCodecParameters* output);

// Reads `input` to its end through `file` with one reused packet (a
// transport or program stream's audio at the times its bytes keep); returns
// the status that ended the reading (AVERROR_EOF for a complete pass) or the
// first negative result of `file`.
template <typename File>
int read_all_packets(AVFormatContext* input, AVPacket* packet, File&& file) {
  ffmpeg::ContinuousAudioReader reader(input);
  for (;;) {
    int status = reader.read(packet);
    if (status < 0) return status;
    status = file(*packet);
    av_packet_unref(packet);
    if (status < 0) return status;
  }
}

// Presentation-timestamp mismatches of the HEVC streams of `output`: per stream
// the actual list must be as long as the expected one, and each actual value
// the expected one minus the shift (converted to the stream's time base), one
// tick either way allowed. Lists hold AV_NOPTS_VALUE for unset values; no
// shift is kNoShift (the largest 64-bit value).
std::uint64_t hevc_copy_pts_mismatches(const std::vector<std::vector<std::int64_t>>& expected,
                                       const std::vector<std::vector<std::int64_t>>& actual,
                                       const AVFormatContext* output, std::int64_t shift_us);

}  // namespace veltrane::media::copy
