#include "media/range/range_picture_windows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "media/boundary/picture_check.h"
#include "media/index/decode_contexts.h"
#include "media/preview/frame_hash.h"
#include "tests/support/placed_contexts.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

// A range [10,590) of a 600-picture source planned as an encoded head of
// 15 pictures, a copied middle and an encoded tail of 15, written again
// losslessly as the output: only the windows around
// the two seams and the end are decoded, whatever the range's length, and
// a fault there fails. The source pictures the comparison decodes are shown
// by their display frames, each the picture a decode of the whole source
// gives there: those of the windows and those passed from the key picture
// before each.
TEST(RangePictureWindows, CompareEveryPictureAroundTheSeams) {
  test::ScratchFolder folder;
  ::setenv("LOCALAPPDATA", folder.path().c_str(), 1);
  const fs::path source = folder / "source.mkv";
  test::ClipOptions options;
  options.width = 160;
  options.height = 120;
  options.frames = 600;
  options.gop = 25;
  test::make_test_clip(source, options);
  const std::vector<media::index::PlannedPiece> pieces = {{0, 15, false}, {15, 565, true}, {565, 580, false}};
  struct Case {
    const char* name;
    std::string fault;
    bool passed;
    std::string first_mismatch;
  };
  const Case cases[] = {
      {"in order", "null", true, "null"},
      {"re-encoded pictures swapped", "shuffleframes=0 1 2 4 3", false, "3"},  // in every five
      {"the first copied picture after the head blacked out",
       "drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='eq(n,15)'", false, "15"},
      {"a picture of the tail blacked out", "drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='eq(n,570)'",
       false, "570"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder / "output.mkv";
    const test::ProgramRun made = test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-vf",
         "select='between(n,10,589)',setpts=N/FRAME_RATE/TB," + c.fault, "-c:v", "ffv1", output.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::map<std::uint64_t, media::boundary::LumaPlane> seen;
    const media::boundary::SourcePictureSeen show = [&seen](int, std::uint64_t frame, const AVFrame& picture) {
      EXPECT_EQ(seen.count(frame), 0U) << frame;
      EXPECT_TRUE(media::boundary::copy_luma(picture, seen[frame]));
    };
    const core::StepOutcome audit = media::range::audit_range_picture_windows(
        source.string(), output.string(), 10, pieces, {0, 580}, {}, show);
    EXPECT_EQ(audit.passed(), c.passed) << audit.report;
    EXPECT_EQ(core::json_field(audit.report, "decode_scope"), "seam-windows") << audit.report;
    // [0,36) (to the second key picture after the seam; FFV1 marks one every
    // 12) and [549,580): the copied middle is left to the stream audit.
    EXPECT_EQ(core::json_field(audit.report, "decoded_frames"), "67") << audit.report;
    EXPECT_EQ(core::json_field(audit.report, "first_mismatched_picture"), c.first_mismatch) << audit.report;
    // Source frames [9,47) from the key picture at 0, [558,591) from that at 550.
    std::vector<std::uint64_t> frames;
    for (const auto& [frame, luma] : seen) frames.push_back(frame);
    std::vector<std::uint64_t> expected(47);
    std::iota(expected.begin(), expected.end(), 0);
    for (std::uint64_t frame = 550; frame < 591; ++frame) expected.push_back(frame);
    EXPECT_EQ(frames, expected);
    const media::index::DisplayTimeline timeline = media::index::read_display_timeline(source);
    std::uint64_t same = 0;
    media::boundary::LumaPlane whole;
    media::index::decode_picture_windows(source, timeline.stream, timeline.pts, {{0, 600}},
                                         [&](std::uint64_t frame, const AVFrame& picture) {
                                           const auto found = seen.find(frame);
                                           if (found == seen.end() || !media::boundary::copy_luma(picture, whole))
                                             return;
                                           EXPECT_EQ(found->second.samples, whole.samples) << frame;
                                           ++same;
                                         });
    EXPECT_EQ(same, seen.size());
  }
  ::unsetenv("LOCALAPPDATA");
}

// Windows decoded in runs side by side give each picture and each count the
// one reading gives, a window past the stream's end included.
TEST(RangePictureWindows, SideBySideRunsDecodeWhatOneReadingDecodes) {
  test::ScratchFolder folder;
  const fs::path source = folder / "source.mkv";
  test::ClipOptions options;
  options.width = 160;
  options.height = 120;
  options.frames = 200;
  options.gop = 25;
  test::make_test_clip(source, options);
  const media::index::DisplayTimeline timeline = media::index::read_display_timeline(source);
  ASSERT_EQ(timeline.error, "");
  const std::vector<media::index::PictureWindow> windows = {{3, 8}, {30, 41}, {60, 61}, {99, 130}, {180, 200},
                                                            {210, 215}};
  std::map<std::uint64_t, std::uint64_t> one_reading;
  const media::index::PictureWindowDecode one = media::index::decode_picture_windows(
      source, timeline.stream, timeline.pts, windows, [&](std::uint64_t frame, const AVFrame& picture) {
        EXPECT_TRUE(one_reading.emplace(frame, media::preview::picture_digest(&picture)).second) << frame;
      });
  EXPECT_EQ(one.decoded, 68U);
  EXPECT_EQ(one.unplaced, 5U);
  for (const int groups : {2, 3, 8}) {
    SCOPED_TRACE(groups);
    std::mutex taking;
    std::map<std::uint64_t, std::uint64_t> side_by_side;
    const media::index::PictureWindowDecode runs = media::index::decode_picture_windows_side_by_side(
        source, timeline.stream, timeline.pts, windows,
        [&](std::uint64_t frame, const AVFrame& picture) {
          const std::uint64_t digest = media::preview::picture_digest(&picture);
          const std::lock_guard<std::mutex> hold(taking);
          EXPECT_TRUE(side_by_side.emplace(frame, digest).second) << frame;
        },
        groups);
    EXPECT_EQ(runs.error, one.error);
    EXPECT_EQ(runs.decoded, one.decoded);
    EXPECT_EQ(runs.unplaced, one.unplaced);
    EXPECT_EQ(runs.missing, one.missing);
    EXPECT_EQ(side_by_side, one_reading);
  }
}

}  // namespace

// A copied run decodes as its source run where both start at an IDR and hold
// the same parameter sets and units packet by packet: an H.264 MP4 with B
// pictures and an HEVC MP4 copied into Matroska (length fields kept, sets in
// CodecPrivate) and into a transport stream (Annex B, sets and delimiters in
// band). The HEVC transport stream also repeats the record's SEI before every
// IDR, which the MP4's samples lack: its runs are left to a decode. So is a
// run that starts after its IDR, is set against another source run, or holds
// a flipped byte.
TEST(RangePictureWindows, CopiedRunsDecodeAsTheirSourceRunsWhereContextsAgree) {
  test::ScratchFolder folder;
  const std::vector<std::pair<const char*, std::vector<std::string>>> codecs = {
      {"h264", {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-x264-params",
                "keyint=25:min-keyint=25:scenecut=0"}},
      {"hevc", {"-c:v", "libx265", "-preset", "veryfast", "-x265-params",
                "keyint=25:min-keyint=25:scenecut=0:open-gop=0:log-level=error"}},
  };
  for (const auto& [codec, encoder] : codecs) {
    SCOPED_TRACE(codec);
    const fs::path source = folder / (std::string(codec) + ".mp4");
    std::vector<std::string> make = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=160x120:rate=25", "-frames:v", "100", "-pix_fmt", "yuv420p"};
    make.insert(make.end(), encoder.begin(), encoder.end());
    make.push_back(source.string());
    const test::ProgramRun made = test::run_program(make);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const media::index::PlacedDecodeContexts from = test::read_placed_contexts(source);
    ASSERT_EQ(from.pts.size(), 100U);
    // A Matroska copy with a byte flipped in the packet of picture 30.
    const fs::path flipped = folder / (std::string(codec) + "-flipped.mkv");
    const test::ProgramRun copied_flipped = test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-c", "copy", flipped.string()});
    ASSERT_EQ(copied_flipped.exit_code, 0) << copied_flipped.err;
    const auto [position, size] = test::probe_packet_position(flipped, 0, 30);
    {
      std::fstream file(flipped, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(position + size / 2));
      const char byte = static_cast<char>(file.get() ^ 0x5A);
      file.seekp(static_cast<std::streamoff>(position + size / 2));
      file.put(byte);
    }
    const media::index::PlacedDecodeContexts damaged = test::read_placed_contexts(flipped);
    ASSERT_EQ(damaged.pts.size(), 100U);
    for (const char* container : {".mkv", ".ts"}) {
      SCOPED_TRACE(container);
      const fs::path copy = folder / (std::string(codec) + "-copy" + container);
      const test::ProgramRun copied = test::run_program(
          {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-c", "copy", copy.string()});
      ASSERT_EQ(copied.exit_code, 0) << copied.err;
      const media::index::PlacedDecodeContexts to = test::read_placed_contexts(copy);
      ASSERT_EQ(to.pts.size(), 100U);
      struct Case {
        const char* name;
        const media::index::PlacedDecodeContexts& copy;
        std::uint64_t first;
        std::uint64_t end;
        std::uint64_t source_first;
        bool same;
      };
      const Case cases[] = {
          {"a group from its IDR", to, 25, 50, 25, true},
          {"two groups and the next IDR", to, 25, 76, 25, true},
          {"a group from the picture after its IDR", to, 26, 50, 26, false},
          {"a group against the source's next group", to, 25, 50, 50, false},
          {"a group with a flipped byte", damaged, 25, 50, 25, false},
          {"the group before the flipped byte", damaged, 0, 25, 0, true},
      };
      const bool units_differ = std::string(codec) == "hevc" && std::string(container) == ".ts";
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::span<const std::int64_t> run(c.copy.pts.data() + c.first, c.end - c.first);
        const std::span<const std::int64_t> source_run(from.pts.data() + c.source_first, c.end - c.first);
        const bool same = c.same && (!units_differ || &c.copy == &damaged);
        EXPECT_EQ(media::index::same_decode_context(c.copy.contexts, run, from.contexts, source_run), same);
      }
    }
  }
}
