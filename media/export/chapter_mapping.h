#pragma once
// Chapters of an edited output: the source's own chapters and the user's
// chapter markers, moved onto the output timeline, where the exported frame
// ranges follow each other without gaps. Internal to the edit export.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/convert/container_chapter.h"
#include "media/export/edit_ranges.h"

namespace veltrane::media::exporting {

struct ProbedSource;

// Chapters at the output times of real frames, sorted, at most one per
// millisecond (the first placed wins, so a source chapter beats a marker on
// the same frame). A source chapter touching a range starts at the range's
// first frame at or after its own start; a marker m counts for the range
// [a, b) with a <= m < b. Empty when there is nothing to place; none when the
// timing cannot be resolved: no openable source, no video, fewer frame
// timestamps than `frame_count`, or timestamps that do not rise inside an
// exported range.
std::optional<std::vector<convert::ContainerChapter>> map_chapter_times(const std::string& input,
                                                                        std::uint64_t frame_count,
                                                                        const std::vector<FrameRange>& ranges,
                                                                        const std::vector<std::uint64_t>& markers);
// The same from `probed`, `input` opened with its stream information (see
// probed_source.h); `input` names it for its indexes.
std::optional<std::vector<convert::ContainerChapter>> map_chapter_times(const ProbedSource& probed,
                                                                        const std::string& input,
                                                                        std::uint64_t frame_count,
                                                                        const std::vector<FrameRange>& ranges,
                                                                        const std::vector<std::uint64_t>& markers);

}  // namespace veltrane::media::exporting
