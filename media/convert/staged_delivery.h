#pragma once
// Moves a set of finished staging files over their final paths as one unit:
// either every final path ends up holding its new file, or every final path
// holds what it held before (a file that was there, or nothing). A file that
// stood at a final path it replaces is kept under a hidden sibling (a hard
// link, or the file itself renamed aside where the file system has no hard
// links) until every move succeeded; a failed move puts each kept file back,
// removes the new files at paths that held nothing, and leaves the remaining
// staging files to their owner.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

namespace veltrane::media::convert {

struct StagedOutput {
  std::filesystem::path staging;
  std::filesystem::path final_path;
  // False for a name the writer derived rather than was given: nothing that
  // stands there is kept aside, and its move must not replace anything.
  bool replaces = true;
};

// Moves one staging file to its final path (replacing what stands there only
// where the output `replaces`); `index` is its place in the list. False when
// it did not move.
using StagedMove = std::function<bool(const StagedOutput& output, std::size_t index)>;

// The plain move: rename(2), or for an output that replaces nothing a move
// that takes only a free name.
bool rename_staged_output(const StagedOutput& output, std::size_t index);

// Delivers `outputs` in order through `move`. True when all moved; false with
// every final path as it was before the call.
bool deliver_staged_outputs(const std::vector<StagedOutput>& outputs, const StagedMove& move);

}  // namespace veltrane::media::convert
