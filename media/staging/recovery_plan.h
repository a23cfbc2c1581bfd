#pragma once
// The recovery plan: from the scan's records, sections and epochs, what the
// repaired recording keeps. Other streams are put on the corrected video
// timeline, their bad packets damage the sections they overlap, the kept
// sections and the removed spans (Intervals) are chosen, and the two rules
// the writing pass applies to every packet (delivered or not, and its time in
// the output) are pure functions of the result.

#include <cstdint>
#include <vector>

#include "media/staging/recovery_records.h"
#include "media/staging/recovery_scan.h"

namespace veltrane::media::staging::recovery {

// A removed span of corrected time, end exclusive. A plan's list is in time
// order; its members never overlap or touch.
struct Interval {
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};

struct RecoveryPlan {
  std::vector<Interval> intervals;
  // removed_before[i]: corrected time removed by intervals[0 .. i) after the
  // window start, so the output time is one binary search.
  std::vector<std::int64_t> removed_before;
  std::uint64_t retained_video_frames = 0;
  std::uint64_t removed_decoded_frames = 0;
  std::uint64_t removed_video_packets = 0;
  std::int64_t lost_duration_us = 0;
  bool video_reencoded = false;
  std::int64_t window_start_us = 0;  // start of the first kept section
  std::int64_t window_end_us = 0;    // end of the last kept section
};

// Plans the recovery. Rewrites the non-video records of retained streams
// (output_indexes[stream] >= 0) in one forward pass and marks sections
// damaged or drop_leading. Throws "No independently decodable sections
// remain; original preserved" when no picture would be kept.
RecoveryPlan plan_recovery(PacketRecords& records, std::vector<Group>& groups, const std::vector<Epoch>& epochs,
                           int video_stream, const std::vector<int>& output_indexes);

// Whether the writing pass delivers `record` (a packet of a retained stream).
bool delivered(const PacketInfo& record, int video_stream, const std::vector<Group>& groups,
               const RecoveryPlan& plan);

// The output time of corrected time `t`: the window starts at 1 s and the
// removed spans are closed up.
std::int64_t output_time_us(std::int64_t t, const RecoveryPlan& plan);

}  // namespace veltrane::media::staging::recovery
