#pragma once
// One percent scale for the whole edit export: the exported frames, range
// after range, fill the band from 2 to 90, and the components the export drives
// (which report a text alone, a fraction of one range, or a current and a total
// count) are mapped onto it. The scene is the 1-based range being exported.
// Internal to the edit export.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media/export/edit_ranges.h"

namespace veltrane::media::exporting {

// The caller's progress: (phase text, percent, scene, scene count); may be empty.
using EditExportProgress =
    std::function<void(const char* text, int percent, std::uint64_t scene, std::uint64_t scene_count)>;

// A transcoder's progress: (text, current, total); may be empty.
using TranscodeProgress = std::function<void(const char* text, std::uint64_t current, std::uint64_t total)>;

// Progress of one export run, owned by the pipeline and advanced by its range rendering.
struct RangeProgress {
  EditExportProgress progress;
  TranscodeProgress video_progress;  // the caller's own transcode callback, still told everything
  std::vector<FrameRange> ranges;    // the ranges being exported; their count is the scene count
  std::uint64_t total_frames = 0;    // sum of the lengths of `ranges`
  std::uint64_t frames_done = 0;     // sum of the lengths of the completed ranges
  std::uint64_t range_index = 0;     // 0-based range being exported
  std::uint64_t range_frames = 0;    // its length
  std::uint64_t validation_position = 0;  // furthest in-range position the validation reported
};

// floor(length x percent / 100), exact and without overflow for any length.
std::uint64_t percent_of(std::uint64_t length, std::uint64_t percent);

// The state before the first range of `ranges`.
RangeProgress make_range_progress(EditExportProgress progress, TranscodeProgress video_progress,
                                  std::vector<FrameRange> ranges);

// Makes range `index` the current one.
void begin_range_progress(RangeProgress& state, std::uint64_t index);
// Counts the current range as done.
void finish_range_progress(RangeProgress& state);

// 2 + the share of 88 that the frames done so far make of all frames; 2 when
// there are no frames.
int range_progress_percent(const RangeProgress& state, std::uint64_t done_in_range);

// A staged-input phase: percent 1, no scene.
void report_stage_text(const RangeProgress& state, const char* text);
// `done_in_range` frames of the current range are done.
void report_range_progress(const RangeProgress& state, const char* text, std::uint64_t done_in_range);
// A fraction of the current range is done; it is kept inside [0, 1].
void report_range_fraction(const RangeProgress& state, const char* text, double fraction);
// The video transcode of the current range: up to 80 percent of the range.
void report_transcode_progress(const RangeProgress& state, const char* text, std::uint64_t current,
                               std::uint64_t total);
// The validation of a transcoded range: 85 to 95 percent of it, never moving back.
void report_validation_progress(RangeProgress& state, const char* text, std::uint64_t current, std::uint64_t total);

// The progress of kept ranges rendered side by side, told to the caller in
// range order: a range's own lines pass only while it is the range the run
// collects next, so the percent never goes back and the scene never jumps.
// Rendered one after another, every line passes as it did from one state.
class OrderedRangeProgress {
 public:
  explicit OrderedRangeProgress(RangeProgress overall);
  // The progress range `index` reports into, from any thread.
  RangeProgress for_range(std::uint64_t index) const;
  // Makes `index` the collected range and tells `text` at its start.
  void begin(std::uint64_t index, const char* text);
  // Counts range `index` done, tells `text` at its end, and lets no line of
  // another range pass until the next begins.
  void finish(std::uint64_t index, const char* text);

 private:
  struct Shared {
    std::mutex mutex;
    RangeProgress overall;
    std::uint64_t current = 0;
    bool open = false;  // a range is being collected
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace veltrane::media::exporting
