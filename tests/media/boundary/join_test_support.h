#pragma once
// Segments for the join tests: pieces of a source copied by FFmpeg's own
// segment muxer at a key picture.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/test_process.h"

namespace veltrane::test {

// The video of `source` from display frame `first` on, copied into a
// Matroska file of its own by FFmpeg's segment muxer (`first` must be a key picture).
inline void copy_tail(const std::filesystem::path& source, int first, const std::filesystem::path& output,
                      const std::filesystem::path& scratch) {
  const ProgramRun run =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", source.string(), "-map", "0:v", "-c", "copy", "-f",
                   "segment", "-segment_frames", std::to_string(first), "-reset_timestamps", "1",
                   (scratch / "piece%d.mkv").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::filesystem::rename(scratch / "piece1.mkv", output);
  std::filesystem::remove(scratch / "piece0.mkv");
}

// The first `frames` video packets of `source` copied into `output`.
inline void copy_head(const std::filesystem::path& source, int frames, const std::filesystem::path& output) {
  const ProgramRun run = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", source.string(), "-map", "0:v", "-c",
                                      "copy", "-frames:v", std::to_string(frames), output.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

}  // namespace veltrane::test
