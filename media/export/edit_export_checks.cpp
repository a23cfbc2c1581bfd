/*
 * Checks an edit against damaged frames already listed in the source's caches, and sorts out one
 * kind of failed copy from the rest. Both cached lookups hand a callable to one shared helper,
 * which runs it and passes what it finds on to the frame check. That check merges the exported
 * ranges once, then searches them for each corrupt frame until one is kept, which becomes the
 * failed report. An empty result means no objection was found, not that the source was proved
 * undamaged. The copy judgement stands apart and reads only the outcome it is given.
 */
#include "media/export/edit_export_checks.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <iterator>

#include "media/export/edit_export_report.h"

extern "C" {
#include <libavutil/error.h>
}

namespace veltrane::media::exporting {

namespace {

// The ranges sorted and with overlaps merged, for a binary search per frame.
std::vector<FrameRange> disjoint_ranges(std::vector<FrameRange> ranges) {
  // The merge below compares each range only with the last one merged, so it depends on the starts
  // being in ascending order.
  std::sort(ranges.begin(), ranges.end());
  std::vector<FrameRange> merged;
  for (const auto& range : ranges) {
    // Ranges are half-open, so one such as 5 to 5 holds no frame and is dropped.
    if (range.second <= range.first) continue;
    // Touching ranges join too: 0-10 and 10-20 become 0-20. The max keeps the longer end when one
    // range lies inside another, so 0-20 followed by 5-8 stays 0-20.
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

bool in_ranges(const std::vector<FrameRange>& disjoint, std::uint64_t frame) {
  // Finds the first range starting after the frame; as the ranges are disjoint, only the one
  // before it can hold the frame. With 0-10 and 20-30, frame 20 is inside the second, while frame
  // 10 is tested against 0-10 and falls outside.
  auto after = std::upper_bound(disjoint.begin(), disjoint.end(), frame,
                                [](std::uint64_t value, const FrameRange& range) { return value < range.first; });
  // The begin test must come first: with no ranges, or a frame before them all, there is no
  // previous element to read.
  return after != disjoint.begin() && frame < std::prev(after)->second;
}

}  // namespace

std::optional<core::StepOutcome> edit_damage_failure(const std::string& source, const index::CachedVideoDamage& damage,
                                               const std::vector<FrameRange>& removed,
                                               const std::vector<FrameRange>& exported,
                                               const std::vector<std::uint64_t>& selected) {
  if (!selected.empty() && std::find(selected.begin(), selected.end(), damage.video_stream) == selected.end())
    return std::nullopt;
  const std::vector<FrameRange> disjoint = disjoint_ranges(exported);
  for (const std::uint64_t frame : damage.corrupt_frames) {
    // Damage in a removed section does not block the edit. With 0-100 and 200-300 exported,
    // corrupt frame 150 is passed over and 250 is reported.
    if (!in_ranges(disjoint, frame)) continue;
    const std::string number = std::to_string(frame);
    return failure_report("The recording contains a damaged video frame at frame " + number +
                              ". Cut out the damaged section, or repair the recording before exporting: ZavodOvidod "
                              "Fix with damaged-recording recovery in the editor, the worker's --raz-recover --input "
                              "SOURCE --output REPAIRED.ts (H.264 and HEVC transport streams only).",
                          removed, exported, selected,
                          R"({"phase":"cached-source-preflight","corrupt_frame":)" + number + "}",
                          "input " + source + " holds a damaged video frame at frame " + number +
                              ", which the edit keeps; cut it out, or repair the recording first (--raz-recover, "
                              "for H.264 and HEVC transport streams)");
  }
  return std::nullopt;
}

namespace {

// edit_damage_failure for what `damage` finds; an unreadable cache is no finding.
std::optional<core::StepOutcome> damage_failure(const std::string& source,
                                                const std::function<std::optional<index::CachedVideoDamage>()>& damage,
                                          const std::vector<FrameRange>& removed,
                                          const std::vector<FrameRange>& exported,
                                          const std::vector<std::uint64_t>& selected) {
  std::optional<index::CachedVideoDamage> found;
  try {
    // The lookup arrives as a callable so that it runs inside this try; called by the caller
    // instead, its exceptions would escape.
    found = damage();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  return edit_damage_failure(source, *found, removed, exported, selected);
}

}  // namespace

std::optional<core::StepOutcome> cached_edit_damage_failure(const std::string& input, std::uint64_t frame_count,
                                                      const std::vector<FrameRange>& removed,
                                                      const std::vector<FrameRange>& exported,
                                                      const std::vector<std::uint64_t>& selected) {
  return damage_failure(input, [&] { return index::cached_video_damage(input, frame_count, 0); }, removed, exported,
                        selected);
}

std::optional<core::StepOutcome> cached_edit_damage_failure(const index::SourceSession& session, std::uint64_t frame_count,
                                                      const std::vector<FrameRange>& removed,
                                                      const std::vector<FrameRange>& exported,
                                                      const std::vector<std::uint64_t>& selected) {
  return damage_failure(session.path.string(), [&] { return index::cached_video_damage(session, frame_count, 0); },
                        removed, exported,
                        selected);
}

bool recoverable_copy_timestamp_failure(const core::StepOutcome& export_outcome) {
  // The size test guards the front() below, which is undefined on an empty vector.
  if (!export_outcome.failed() || export_outcome.phase != "copy" || export_outcome.parts.size() != 1) return false;
  const core::StepOutcome& copy = export_outcome.parts.front();
  return copy.failed() && copy.phase == "packet-write" && copy.ffmpeg_error == AVERROR(EINVAL);
}

}  // namespace veltrane::media::exporting
