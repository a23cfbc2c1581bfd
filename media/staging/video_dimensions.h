#pragma once
// Broadcast recordings that change picture size in mid-stream (a programme in
// one size, inserts in another): a scan that reports which sizes occur, how
// often and where ("dimension-scan-v1"), and a filter that keeps the pictures
// of one size by removing every run of the others through an edit export
// ("dimension-filter-v1"). Both decode the video once and keep running totals
// only, so memory does not grow with the recording.
//
// Frame numbers are positions among the decoded pictures, from 0, in decoder
// output order.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/step_outcome.h"
#include "media/index/frame_pts_range.h"
#include "media/staging/video_dimensions_report.h"

namespace veltrane::media::index {
struct SourceSession;
}

namespace veltrane::media::staging {

// Half-open ranges [first, end) of decoded pictures.
using DimensionRange = std::pair<std::uint64_t, std::uint64_t>;

// The edit export the filter writes through: (the source's session, output,
// frame count, removed ranges) to its outcome, whose report ("edit-export-v1")
// the filter nests. The session is the filter's one open of the source, made
// before its first read; the export reads it and fails with "source changed
// during export" when the file changed since. The filter lives below the
// export; its callers bind it.
using DimensionEditExport =
    std::function<core::StepOutcome(const index::SourceSession& source, const std::string& output,
                                    std::uint64_t frame_count, const std::vector<DimensionRange>& removed)>;

// Per picture size, as the scan reports it.
struct DimensionSummary {
  std::uint64_t sample_count = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t first_frame = UINT64_MAX;
  std::uint64_t last_frame = 0;
};

// The scan's running totals: each decoded picture is added as it arrives.
class DimensionScanTotals {
 public:
  // Negative, zero or NaN samples every picture; an interval beyond the
  // 64-bit microsecond range samples the first picture only.
  explicit DimensionScanTotals(double sample_seconds);
  // `time` in microseconds (or the picture's ordinal when it has no timestamp).
  void add(int width, int height, std::int64_t time);
  std::uint64_t frame_count() const { return frames_; }
  const std::map<std::pair<int, int>, DimensionSummary>& summaries() const { return summaries_; }

 private:
  std::int64_t interval_us_ = 0;
  std::int64_t next_sample_ = INT64_MIN;
  std::uint64_t frames_ = 0;
  std::map<std::pair<int, int>, DimensionSummary> summaries_;
};

// The filter's runs: every maximal run of pictures of another size than the
// target becomes one removed range.
class DimensionRunBuilder {
 public:
  DimensionRunBuilder(int width, int height) : width_(width), height_(height) {}
  void add(int width, int height);
  // The removed ranges, a run still open at the end closed at the picture count.
  std::vector<DimensionRange> removed() const;
  std::uint64_t kept() const { return kept_; }
  std::uint64_t frame_count() const { return frames_; }

 private:
  int width_;
  int height_;
  std::uint64_t frames_ = 0;
  std::uint64_t kept_ = 0;
  std::optional<std::uint64_t> open_run_;
  std::vector<DimensionRange> removed_;
};

// True when the source's frame index (as asked for the decoded pictures)
// counts exactly `decoded` frames: only then do the filter's picture
// positions name the frames the edit export removes.
bool frame_index_matches_decoded(const std::optional<index::IndexedFramePtsRange>& index, std::uint64_t decoded);

DimensionScanReport scan_video_dimensions(const std::string& input, double sample_seconds);

// Passes when the edit export passed.
DimensionFilterReport filter_video_dimensions(const std::string& input, const std::string& output, int width,
                                              int height, const DimensionEditExport& edit_export);

}  // namespace veltrane::media::staging
