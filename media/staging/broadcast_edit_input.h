#pragma once
// DVB teletext of a broadcast recording through an edit export. The export's
// pipeline works on Matroska, which holds no teletext: this staged input takes
// the selected teletext streams out of the selection at the start, and at the
// end `deliver` copies the teletext packets of the kept ranges into a private
// transport stream, each moved to where its range starts in the rendered
// output, has the multiplexer join the rendered output and that file into the
// delivery, reads the delivery back and proves every teletext stream arrived
// with the same payloads and timing (moved by exactly what the video moved).
// The source itself is the effective input: nothing is staged up front.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/step_outcome.h"
#include "media/staging/broadcast_delivery_report.h"

struct AVFormatContext;

namespace veltrane::media::staging {

// The multiplexer the delivery writes through: (input paths, output path) to
// its outcome, whose report is "elementary-multiplex-v1". It writes through a work file of its
// own (or, bound in place, into the reserved output) and leaves the output
// as it was unless it passed. Callers bind the elementary multiplex.
using BroadcastMultiplexer =
    std::function<core::StepOutcome(const std::vector<std::string>& inputs, const std::string& output)>;

// One kept range: where it starts and ends in the source and where it starts
// in the rendered output, in microseconds.
struct RetainedInterval {
  std::int64_t source_start = 0;
  std::int64_t source_end = 0;
  std::int64_t rendered_start = 0;
};

class BroadcastEditInput {
 public:
  // `output_is_mpegts`: the export's destination is an MPEG transport stream
  // (the caller asks its container rule); teletext goes nowhere else.
  BroadcastEditInput(const std::string& source, const std::string& output, const std::vector<std::uint64_t>& selection,
                     bool output_is_mpegts);
  // The same, deciding from `probed`: the source as its caller already opened
  // it with its stream information (null when that failed: a pass-through).
  BroadcastEditInput(const std::string& source, const std::string& output, const std::vector<std::uint64_t>& selection,
                     bool output_is_mpegts, const AVFormatContext* probed);

  // `retained` are the source's display-frame ranges [first, end) that the
  // rendered output holds, in order; `frame_count` that of the source's frame
  // index. The delivery path must be new or an empty regular file (the
  // caller's reservation). Passed, failed with an error of its own, or
  // failed with the multiplexer's outcome when that did not pass.
  BroadcastDeliveryReport deliver(const std::string& rendered, const std::string& delivery, std::uint64_t frame_count,
                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& retained,
                      const BroadcastMultiplexer& multiplex) const;

  std::string source;                          // the source path, unchanged
  std::string error;                           // empty when usable; else the refusal for the user
  // A selected stream the source does not have: the first such index, and how
  // many streams the source has.
  std::optional<std::uint64_t> missing_stream;
  std::uint64_t source_streams = 0;
  std::vector<std::uint64_t> media_streams;    // the selection the rest of the export works with
  std::vector<std::uint64_t> teletext_streams;  // the selected DVB teletext streams, ascending

 private:
  // The selection split into teletext and the rest, with the refusals of either.
  void sort_streams(const AVFormatContext& input, const std::vector<std::uint64_t>& selection, bool output_is_mpegts);
};

}  // namespace veltrane::media::staging
