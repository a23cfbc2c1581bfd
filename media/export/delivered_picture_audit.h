#pragma once
// The last audit of an edit export's delivered file: its pictures decoded in
// display order against the source pictures the edit placed there, and its
// video's decode times read in file order. A copied picture must be the
// source's own, bit for bit; no picture may be another kept source picture
// than its own (a group played out of order); no decode time may go back.
// The video's packets are read whole: one per planned picture, each with a
// time of its own. The pictures are then decoded only where decoder state
// changes (every re-encoded picture, the pictures on either side of each
// seam, the last ones), each window from the key picture before it, the
// source's by its index; the copied pictures between are the source's
// packets, proven byte for byte and in order by the payload audits. So is a
// whole copied run that starts at a picture refreshing the decoder and holds
// the source's parameter sets over all its packets (decode_contexts.h): it
// decodes as its source run does, and is not decoded. A file
// whose packets do not name its pictures so, or a source its index cannot
// place, is decoded whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/export/edit_ranges.h"
#include "media/export/source_picture_record.h"
#include "media/index/decode_contexts.h"
#include "media/index/picture_windows.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVPacket;

namespace veltrane::media::exporting {

struct DeliveredPictureAudit {
  bool passed = false;
  std::uint64_t expected_pictures = 0;
  std::uint64_t pictures = 0;            // the delivered file's (its packets, or decoded whole)
  bool windowed = false;                 // decoded in windows, else whole
  std::uint64_t decoded_pictures = 0;    // of the delivered file
  std::uint64_t decoded_source_pictures = 0;
  std::uint64_t recorded_source_pictures = 0;  // compared by the digests of the run's earlier decodes
  std::uint64_t context_proven_pictures = 0;   // copied runs decoding as their source runs, not decoded
  std::uint64_t copied_mismatches = 0;   // copied pictures that are not the source's
  std::uint64_t misplaced_pictures = 0;  // pictures that are another kept source picture
  std::uint64_t decode_time_regressions = 0;
  // Pictures that do not last (their step to the next delivered picture)
  // what their source picture lasts in the source (its step to the next
  // source picture), seams included; the last one is not measured.
  std::uint64_t picture_step_mismatches = 0;
  // Copied pictures shown elsewhere than their source picture's own time
  // less the removed time before them (from the first delivered picture), by
  // more than one tick of the delivered clock (Matroska's millisecond).
  // Counted where the delivery placed its pictures by their own times.
  std::uint64_t picture_time_mismatches = 0;
  std::optional<std::uint64_t> first_failed_picture;  // its output index
  std::string error;                                  // a file that could not be read: why
};

// What the audit reads of the delivered file's packets, without decoding:
// its video's display timeline and how often a decode time goes back; and
// the digests of pictures a reader decoded of it anyway, by presentation time.
struct DeliveredPacketTimes {
  index::DisplayTimeline timeline;
  std::uint64_t decode_time_regressions = 0;
  std::unordered_map<std::int64_t, std::uint64_t> decoded;
  index::DecodeContexts contexts;  // of its video's packets
};

// The packet times made from a reading of the delivered file someone makes
// anyway: `observe` each packet in file order, then `finish` with what the
// last read gave (AVERROR_EOF: the file was read to its end).
class DeliveredPacketTimesReading {
 public:
  void observe(const AVFormatContext& input, const AVPacket& packet);
  DeliveredPacketTimes finish(const AVFormatContext& input, int status);

 private:
  index::DisplayTimelineReading timeline_;
  index::DecodeContextReading contexts_;
  int stream_ = -2;  // unchosen until the first packet
  std::optional<std::int64_t> last_dts_;
  std::uint64_t decode_time_regressions_ = 0;
};

// The pictures a re-encode that changes their count (a frame-rate
// conversion, one picture per field) delivers for a kept range of `pictures`
// source pictures lasting `span` ticks of `time_base`.
using ConvertedPictureCount =
    std::function<std::uint64_t(std::uint64_t pictures, std::int64_t span, AVRational time_base)>;

// `kept`: the source's display frames of video stream `source_stream` in
// output order, as ranges; `copied`: the frames among them that went out as
// packet copies. `delivered` is read with its first video stream that is not
// cover art; `read`, when given, holds its packet times from a reading of
// that very file, which the audit then does not read whole again, and the
// delivered windows are not decoded again when it holds all their pictures.
// Each delivered picture but the last lasts what its source picture lasts,
// within the ticks of both clocks and two milliseconds of rounding through the
// Matroska work files, wherever the source's index gives its times.
// With `converted` every picture is a new one that shows no single source
// picture: the delivered pictures are counted against its count for each
// kept range (its span from the source's own timestamps) and their decode
// times checked, none compared. With `own_times` (the delivery placed every
// picture by its source picture's own time) each copied picture must also
// lie at that time, to one tick of the delivered clock, whatever the clocks.
// With `recorded`, the source pictures of the windows it holds are compared
// by their recorded digests and only the others decoded, and a re-encoded
// run that decodes as the same source frames' run of a range file whose
// picture audit passed (its audited reading, kept there) is taken as judged
// there, undecoded. `source_contexts`,
// when the run read them already, saves the audit its own reading of them.
DeliveredPictureAudit audit_delivered_pictures(const std::filesystem::path& source, int source_stream,
                                               const std::filesystem::path& delivered,
                                               const std::vector<FrameRange>& kept,
                                               const std::vector<FrameRange>& copied,
                                               const DeliveredPacketTimes* read = nullptr,
                                               const ConvertedPictureCount& converted = {},
                                               bool own_times = false,
                                               const SourcePictureRecord* recorded = nullptr,
                                               const index::PlacedDecodeContexts* source_contexts = nullptr);

// Records into `recorded` the source pictures the audit of a delivery of
// `kept` with `copied` will compare, as far as the plan places its windows
// (the delivered file's key pictures taken as each piece's first and the
// source's next key picture in each copied piece), decoded with at most
// `threads`: begun beside the join, so that the audit decodes only the
// delivered file. A copied run that `source_contexts` show holds one context
// from a refresh is left out: the audit takes it for the source's where the
// delivered file holds the same (see above), and decodes it only where not.
// Nothing is recorded without the source's index.
void record_planned_source_pictures(const std::filesystem::path& source, int source_stream,
                                    const std::vector<FrameRange>& kept, const std::vector<FrameRange>& copied,
                                    SourcePictureRecord& recorded, int threads,
                                    const index::PlacedDecodeContexts* source_contexts = nullptr);

}  // namespace veltrane::media::exporting
