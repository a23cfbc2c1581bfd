/*
 * Turns the scan's groups, epochs and packet records into a list of cuts and a map from old times
 * to new ones. plan_recovery comes first: it moves the packets of the other streams onto the
 * video's timeline, which can mark more groups as damaged, and only then adds up what stays and
 * what goes. delivered and output_time_us answer for single packets from that result, so they need
 * the rewritten records and the same groups.
 */
#include "media/staging/recovery_plan.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace veltrane::media::staging::recovery {
namespace {

constexpr std::int64_t placement_limit_us = 10000000;

std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

// Finds the sections a span overlaps without walking all of them: sections
// ordered by start, with the largest end so far, searched backwards from the
// last one that starts before the span ends.
class SectionSpans {
 public:
  explicit SectionSpans(std::vector<Group>& groups) : groups_(groups), order_(groups.size()) {
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return groups[a].start_us < groups[b].start_us; });
    largest_end_.reserve(order_.size());
    for (std::size_t index : order_) {
      const std::int64_t end = groups[index].end_us;
      largest_end_.push_back(largest_end_.empty() ? end : std::max(largest_end_.back(), end));
    }
  }

  // Damages every section with start < end and its end > start.
  void damage(std::int64_t start, std::int64_t end) {
    // For sections 0 to 10, 5 to 30 and 12 to 20 the largest ends are 10, 30 and 30. damage(22,
    // 25) begins at the third, which ends too early, marks the second and stops at the first,
    // since no section from there back ends after 22.
    auto first_after = std::lower_bound(order_.begin(), order_.end(), end, [&](std::size_t index, std::int64_t value) {
      return groups_[index].start_us < value;
    });
    for (auto i = static_cast<std::size_t>(first_after - order_.begin()); i > 0 && largest_end_[i - 1] > start; --i) {
      Group& group = groups_[order_[i - 1]];
      if (group.end_us > start) group.damaged = true;
    }
  }

 private:
  std::vector<Group>& groups_;
  std::vector<std::size_t> order_;
  std::vector<std::int64_t> largest_end_;
};

// Spans must come in ascending order, as only the last interval is looked at and its start stays
// put. Touching spans merge: 0 to 5 and 5 to 9 become 0 to 9.
void add_interval(std::vector<Interval>& intervals, std::int64_t start, std::int64_t end) {
  if (!intervals.empty() && intervals.back().end_us >= start) {
    intervals.back().end_us = std::max(intervals.back().end_us, end);
  } else {
    intervals.push_back({start, end});
  }
}

// The interval list's first member that ends after t.
std::vector<Interval>::const_iterator first_ending_after(const std::vector<Interval>& intervals, std::int64_t t) {
  return std::upper_bound(intervals.begin(), intervals.end(), t,
                          [](std::int64_t value, const Interval& interval) { return value < interval.end_us; });
}

}  // namespace

// Changes both records and groups, so it may run only once on a scan's result: a second run would
// subtract the epoch offsets again.
RecoveryPlan plan_recovery(PacketRecords& records, std::vector<Group>& groups, const std::vector<Epoch>& epochs,
                           int video_stream, const std::vector<int>& output_indexes) {
  RecoveryPlan plan;
  SectionSpans spans(groups);
  std::size_t epoch = 0;
  records.rewrite([&](std::uint64_t index, PacketInfo& record) {
    if (static_cast<int>(record.stream) == video_stream) return;
    if (record.stream >= output_indexes.size() || output_indexes[record.stream] < 0) return;
    while (epoch + 1 < epochs.size() && epochs[epoch + 1].first_packet <= index) ++epoch;
    bool placed = false;
    if (record.time_us != unset_time && !epochs.empty()) {
      const auto deviation = [&](std::size_t e) {
        return distance(record.time_us - epochs[e].offset_us, record.video_clock_us);
      };
      // Near a clock jump a packet may fit the epoch before or after better, so both neighbours
      // are tried. With offsets of 0 and 100 seconds, a packet at 101 whose video clock says 1 is
      // off by 100 in the first epoch and by 0 in the second, and so lands at 1.
      std::size_t chosen = epoch;
      if (chosen > 0 && deviation(chosen - 1) < deviation(chosen)) chosen = chosen - 1;
      if (epoch + 1 < epochs.size() && deviation(epoch + 1) < deviation(chosen)) chosen = epoch + 1;
      if (deviation(chosen) <= placement_limit_us) {
        placed = true;
        const std::int64_t offset = epochs[chosen].offset_us;
        record.time_us -= offset;
        record.dts_us = record.dts_us == unset_time ? record.time_us : record.dts_us - offset;
      }
    }
    if (!placed) {
      // A packet that fits no clock is bad but still needs a time: the video clock at its place
      // decides which section is damaged with it.
      record.bad = true;
      record.time_us = record.video_clock_us;
      record.dts_us = record.video_clock_us;
    }
    if (record.bad) spans.damage(record.time_us, record.time_us + record.duration_us);
  });

  for (Group& group : groups) {
    if (group.decoded_frames == 0 || group.end_us <= group.start_us) group.damaged = true;
  }

  for (std::size_t i = 0; i < groups.size(); ++i) {
    Group& group = groups[i];
    // Leading pictures may refer to the section before, so they go when that one is cut or when
    // there is none. All damage must be marked before this loop.
    group.drop_leading = i == 0 || groups[i - 1].damaged;
    if (group.damaged) {
      plan.removed_decoded_frames += group.decoded_frames;
      plan.removed_video_packets += group.packets;
      add_interval(plan.intervals, group.earliest_us, group.end_us);
    } else if (group.drop_leading) {
      if (!group.closed) plan.video_reencoded = true;
      plan.removed_decoded_frames += group.leading_decoded_frames;
      plan.removed_video_packets += group.leading_packets;
      plan.retained_video_frames += group.packets - group.leading_packets;
      if (group.earliest_us < group.start_us) add_interval(plan.intervals, group.earliest_us, group.start_us);
    } else {
      plan.retained_video_frames += group.packets;
    }
  }

  for (const Interval& interval : plan.intervals) plan.lost_duration_us += interval.end_us - interval.start_us;
  if (plan.retained_video_frames == 0) {
    throw std::runtime_error("No independently decodable sections remain; original preserved");
  }
  // At least one picture is retained here, so an undamaged group exists and both searches find
  // one.
  const auto first_kept = std::find_if(groups.begin(), groups.end(), [](const Group& g) { return !g.damaged; });
  const auto last_kept = std::find_if(groups.rbegin(), groups.rend(), [](const Group& g) { return !g.damaged; });
  plan.window_start_us = first_kept->start_us;
  plan.window_end_us = last_kept->end_us;

  plan.removed_before.reserve(plan.intervals.size() + 1);
  plan.removed_before.push_back(0);
  for (const Interval& interval : plan.intervals) {
    // Each entry sums the time cut by the intervals before it, counted from the window start. With
    // the window at 2 seconds and cuts from 0 to 2 and 5 to 6, the entries are 0, 0 and 1 second.
    const std::int64_t removed =
        interval.end_us > plan.window_start_us ? interval.end_us - std::max(interval.start_us, plan.window_start_us) : 0;
    plan.removed_before.push_back(plan.removed_before.back() + removed);
  }
  return plan;
}

bool delivered(const PacketInfo& record, int video_stream, const std::vector<Group>& groups,
               const RecoveryPlan& plan) {
  if (record.bad) return false;
  if (record.time_us < plan.window_start_us || record.time_us >= plan.window_end_us) return false;
  if (static_cast<int>(record.stream) == video_stream) {
    if (record.group >= groups.size()) return false;
    const Group& group = groups[static_cast<std::size_t>(record.group)];
    return !group.damaged && !(group.drop_leading && record.time_us < group.start_us);
  }
  // A packet of another stream must end before the next cut begins: one at 4.9 seconds lasting 0.2
  // is dropped when a cut starts at 5.
  const auto next = first_ending_after(plan.intervals, record.time_us);
  return next == plan.intervals.end() || next->start_us >= record.time_us + record.duration_us;
}

std::int64_t output_time_us(std::int64_t t, const RecoveryPlan& plan) {
  const auto next = first_ending_after(plan.intervals, t);
  const auto counted = static_cast<std::size_t>(next - plan.intervals.begin());
  const std::int64_t removed = counted < plan.removed_before.size() ? plan.removed_before[counted] : 0;
  // The window start lands at 1 second. With the window at 2 seconds and cuts from 0 to 2 and 5 to
  // 6, a time of 7 becomes 7 - 2 - 1 + 1 = 5.
  return t - plan.window_start_us - removed + 1000000;
}

}  // namespace veltrane::media::staging::recovery
