#pragma once
// What a time-window copy must hold, as one reading of the source window
// predicts it: per output stream the Matroska payloads (a digest per video
// packet, one digest of the concatenation for every other stream), HEVC
// presentation times, ADTS configurations, and the output's origin. Filled
// either by the audit's own reading of the source or by the copy as it copies,
// so that the audit then reads only the output.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "media/copy/audit_passes.h"
#include "media/copy/packet_copy.h"
#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/payload/aac_adts.h"

namespace veltrane::media::range {

struct TimedRangeExpectation {
  struct Stream {
    int source_stream = -1;
    bool video = false;                  // digests kept per packet, else of the concatenation
    std::vector<copy::PayloadDigest> packets;  // video
    copy::ConcatenationDigest joined;          // every other stream, until finished
    copy::PayloadDigest joined_digest;
    std::uint64_t count = 0;
    std::vector<std::int64_t> hevc_pts;  // HEVC: presentation times in the source stream's time base
    std::vector<payload::AdtsConfig> adts;  // ADTS AAC: each configuration its packets carry
    bool adts_unreadable = false;        // ADTS AAC: a packet whose headers do not read
  };

  // The copy's arguments; an audit of another call reads the source itself.
  struct Call {
    std::uint64_t first_frame = 0;
    std::uint64_t end_frame = 0;
    std::vector<std::uint64_t> streams;
    bool repeat_video_headers = false;
    bool allow_recovery_start = false;
    copy::WindowAudioEnd audio_end = copy::WindowAudioEnd::overlapping;
    friend bool operator==(const Call&, const Call&) = default;
  };
  Call call;

  ffmpeg::FormatInputHandle source;  // stream parameters, tags and chapters of the source, once filed
  copy::TimedRange range;
  std::vector<std::int32_t> output_index;  // per source stream, -1 when not delivered
  std::vector<Stream> outputs;
  std::int64_t min_start_us = copy::kNoShift;
  bool source_read_failed = false;  // the reading stopped on an error before the window's end
  copy::PayloadDigester digester;
  bool complete = false;

  // Sizes the output streams for `source` (the opened source being read) and
  // `output_index` (already set), and files the attached pictures of the
  // delivered streams as their first payloads. The streams that keep a digest
  // per packet are the video streams of `kinds_from` (and any it lacks) or,
  // when it is null, of the source.
  void start(const AVFormatContext* source, const AVFormatContext* kinds_from);
  // Timing of one counted source packet as read; `remembered_start` is its
  // stream's start memory after the packet was judged.
  void time(const AVPacket& packet, const AVStream* stream, std::int64_t remembered_start);
  // Payload of one counted source packet, after the HEVC parameter sets and
  // repeated key-frame headers the copy puts in front.
  void payload(const AVPacket& packet, const AVStream* stream);
  // Ends the filing; false when the digests cannot be made.
  bool finish();

  // Files the bytes of one payload, counted.
  void file_bytes(Stream& stream, std::span<const std::uint8_t> bytes);

  bool answers(const Call& asked) const { return complete && asked == call; }

 private:
  std::vector<std::uint8_t> storage_;  // a normalised payload while it is digested
};

// The primary video of a written copy against what its copy filed of the
// source: each packet in file order must be the source's packet in its place,
// its bytes as Matroska carries them, none missing and none extra. Nothing is
// decoded: a copied packet is proven by its bytes.
struct CopiedVideoProof {
  std::uint64_t expected_packets = 0;
  std::uint64_t packets = 0;
  std::uint64_t mismatches = 0;  // packets not the source's in their place, and any missing or extra
  std::string error;             // the copy did not open or read to its end, or nothing was filed: why
  bool proven() const { return error.empty() && mismatches == 0 && packets == expected_packets; }
};
CopiedVideoProof prove_copied_video(const TimedRangeExpectation& expected, const std::string& copy);

}  // namespace veltrane::media::range
