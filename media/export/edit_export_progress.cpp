/*
 * Converts the work done inside one frame range into a percent of the whole export and passes it
 * to the caller's callbacks. A state is made once, then each range is begun, reported on and
 * finished; finishing moves its length into the running total that later percents build on. For
 * ranges rendered on several threads, one mutex-guarded shared state decides whose lines reach the
 * caller.
 */
#include "media/export/edit_export_progress.h"

#include <algorithm>
#include <utility>

namespace veltrane::media::exporting {

std::uint64_t percent_of(std::uint64_t length, std::uint64_t percent) {
  // Split at 100 so that no product exceeds the length itself.
  return (length / 100) * percent + (length % 100) * percent / 100;
}

RangeProgress make_range_progress(EditExportProgress progress, TranscodeProgress video_progress,
                                  std::vector<FrameRange> ranges) {
  RangeProgress state;
  state.progress = std::move(progress);
  state.video_progress = std::move(video_progress);
  state.ranges = std::move(ranges);
  // A reversed or empty range counts as 0 frames, since the unsigned subtraction would otherwise
  // wrap to a huge total.
  for (const auto& [first, end] : state.ranges) state.total_frames += end > first ? end - first : 0;
  return state;
}

void begin_range_progress(RangeProgress& state, std::uint64_t index) {
  state.range_index = index;
  // An index past the last range gives an empty range instead of reading out of bounds.
  const FrameRange range = index < state.ranges.size() ? state.ranges[index] : FrameRange{0, 0};
  state.range_frames = range.second > range.first ? range.second - range.first : 0;
  // The furthest validation position belongs to one range; kept over, it would start the next
  // range's validation too far along.
  state.validation_position = 0;
}

// The range's length stays set, so a report made after this must pass 0 frames in the range or
// count them twice.
void finish_range_progress(RangeProgress& state) { state.frames_done += state.range_frames; }

int range_progress_percent(const RangeProgress& state, std::uint64_t done_in_range) {
  if (state.total_frames == 0) return 2;
  const double done = static_cast<double>(state.frames_done) + static_cast<double>(done_in_range);
  // More frames than the total (a caller's slip) stays at the band's end rather
  // than overflowing the integer.
  return 2 + static_cast<int>(std::min(done * 88.0 / static_cast<double>(state.total_frames), 88.0));
}

void report_stage_text(const RangeProgress& state, const char* text) {
  if (state.progress) state.progress(text, 1, 0, 0);
}

void report_range_progress(const RangeProgress& state, const char* text, std::uint64_t done_in_range) {
  if (!state.progress) return;
  state.progress(text, range_progress_percent(state, done_in_range), state.range_index + 1, state.ranges.size());
}

void report_range_fraction(const RangeProgress& state, const char* text, double fraction) {
  // Written so that NaN counts as 0.
  const double kept = fraction > 0.0 ? std::min(fraction, 1.0) : 0.0;
  report_range_progress(state, text, static_cast<std::uint64_t>(static_cast<double>(state.range_frames) * kept));
}

void report_transcode_progress(const RangeProgress& state, const char* text, std::uint64_t current,
                               std::uint64_t total) {
  if (state.video_progress) state.video_progress(text, current, total);
  // The total plays no part in the percent: in a range of 200 frames, a current of 100 lands on
  // position 80, and anything above 200 stays at 160.
  report_range_progress(state, text, percent_of(std::min(current, state.range_frames), 80));
}

void report_validation_progress(RangeProgress& state, const char* text, std::uint64_t current, std::uint64_t total) {
  if (state.video_progress) state.video_progress(text, current, total);
  // In a range of 200 frames, 30 of 60 checked gives part 10 and position 170 + 10 = 180; an
  // unknown total of 0 stays at 170.
  const std::uint64_t part =
      total == 0 ? 0
                 : static_cast<std::uint64_t>(static_cast<double>(state.range_frames) * 10.0 *
                                              static_cast<double>(std::min(current, total)) /
                                              static_cast<double>(total) / 100.0);
  const std::uint64_t position = percent_of(state.range_frames, 85) + part;
  state.validation_position = std::max(state.validation_position, position);
  report_range_progress(state, text, state.validation_position);
}

OrderedRangeProgress::OrderedRangeProgress(RangeProgress overall) : shared_(std::make_shared<Shared>()) {
  shared_->overall = std::move(overall);
}

RangeProgress OrderedRangeProgress::for_range(std::uint64_t index) const {
  RangeProgress state = shared_->overall;
  for (std::uint64_t i = 0; i < index && i < state.ranges.size(); ++i) {
    const auto& [first, end] = state.ranges[i];
    state.frames_done += end > first ? end - first : 0;
  }
  begin_range_progress(state, index);
  // The callbacks hold the shared state themselves, so it outlives this object if they do.
  const std::shared_ptr<Shared> shared = shared_;
  // An empty callback stays empty, because the report functions test for that before calling.
  if (state.progress) {
    state.progress = [shared, index](const char* text, int percent, std::uint64_t scene, std::uint64_t scenes) {
      const std::lock_guard lock(shared->mutex);
      // Lines of a range not being collected are dropped, not queued. The caller's callback runs
      // under the lock, so it must not call back into this object.
      if (shared->open && shared->current == index) shared->overall.progress(text, percent, scene, scenes);
    };
  }
  if (state.video_progress) {
    state.video_progress = [shared, index](const char* text, std::uint64_t current, std::uint64_t total) {
      const std::lock_guard lock(shared->mutex);
      if (shared->open && shared->current == index) shared->overall.video_progress(text, current, total);
    };
  }
  return state;
}

void OrderedRangeProgress::begin(std::uint64_t index, const char* text) {
  const std::lock_guard lock(shared_->mutex);
  shared_->current = index;
  shared_->open = true;
  begin_range_progress(shared_->overall, index);
  // Goes through the caller's own callback, not a filtered one, which would lock the same mutex
  // again.
  report_range_progress(shared_->overall, text, 0);
}

void OrderedRangeProgress::finish(std::uint64_t index, const char* text) {
  const std::lock_guard lock(shared_->mutex);
  // A second finish, or one for another range, would add the current range's frames again.
  if (!shared_->open || shared_->current != index) return;
  shared_->open = false;
  finish_range_progress(shared_->overall);
  report_range_progress(shared_->overall, text, 0);
}

}  // namespace veltrane::media::exporting
