// Where a copied window meets its edges: the audio of a window that ends at
// the last picture, the field order its video is labelled with, and the text
// cues at its end. Each export is checked through ffprobe.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "media/range/range_export.h"
#include "media/range/timed_range_copy.h"
#include "tests/media/copy/copy_test_support.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

constexpr const char* kPassed = "\"status\":\"PASSED\"";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string export_range(const fs::path& source, const fs::path& output, std::uint64_t first, std::uint64_t end) {
  return to_json(media::range::export_mkv_range(
      {.source = source.string(), .output = output.string(), .first_frame = first, .end_frame = end}));
}

// Start and duration (seconds) of each packet of one stream, by ffprobe.
struct PacketSpan {
  double start = 0.0;
  double duration = 0.0;
};
// Packets without a presentation time are left out; with `generated_times`
// FFmpeg gives reordered pictures of a program stream theirs.
std::vector<PacketSpan> packet_spans(const fs::path& path, int stream, bool generated_times = false) {
  std::istringstream lines(test::run_ffprobe(
      {"-v", "error", "-fflags", generated_times ? "+genpts" : "-genpts", "-select_streams", std::to_string(stream),
       "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", path.string()}));
  std::vector<PacketSpan> found;
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos || line.find("N/A") != std::string::npos) continue;
    found.push_back({std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1))});
  }
  return found;
}


double stream_end(const std::vector<PacketSpan>& spans) {
  double end = 0.0;
  for (const PacketSpan& span : spans) end = std::max(end, span.start + span.duration);
  return end;
}

class WindowEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir.path() / "appdata");
    ::setenv("LOCALAPPDATA", (dir.path() / "appdata").c_str(), 1);
  }
  test::ScratchFolder dir;
};

// A window ending at the last picture ends where that picture ends, whatever
// the container: every audio frame that starts before then is copied.
TEST_F(WindowEdges, AudioReachesTheEndOfTheLastPictureInEveryContainer) {
  for (const char* extension : {".mpg", ".mkv"}) {
    SCOPED_TRACE(extension);
    // Made by the ffmpeg program, as a user would: its program stream muxer
    // spreads each picture over several packs.
    const fs::path source = dir / (std::string("source") + extension);
    test::make_lavfi_audio(source, "testsrc2=size=320x240:rate=25:duration=0.32",
                           {"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=0.32", "-c:v", "mpeg2video", "-g",
                            "12", "-bf", "2", "-c:a", "mp2"});
    const fs::path output = dir / (std::string("window") + extension + ".mkv");

    const std::string report = export_range(source, output, 0, 8);
    EXPECT_TRUE(contains(report, kPassed)) << report;
    // The source's audio frames overlapping [picture 0, end of picture 7).
    std::vector<PacketSpan> pictures = packet_spans(source, 0, true);
    std::sort(pictures.begin(), pictures.end(), [](const PacketSpan& a, const PacketSpan& b) { return a.start < b.start; });
    ASSERT_EQ(pictures.size(), 8U);
    const double window_start = pictures[0].start;
    const double window_end = stream_end(pictures);
    std::size_t overlapping = 0;
    for (const PacketSpan& frame : packet_spans(source, 1)) {
      overlapping += frame.start + frame.duration > window_start + 1e-6 && frame.start < window_end - 1e-6 ? 1 : 0;
    }
    EXPECT_EQ(packet_spans(output, 1).size(), overlapping);
    // The last of them ends less than one audio frame past the last picture.
    EXPECT_LT(stream_end(packet_spans(output, 1)), stream_end(packet_spans(output, 0)) + 1152.0 / 48000.0);
  }
}

// Interlaced H.264 coded bottom field first in a file labelled top field
// first: copied, mixed and all-re-encoded exports are labelled as their
// pictures are coded.
TEST_F(WindowEdges, FieldOrderLabelIsTheCodedPicturesOrder) {
  test::ClipOptions options;
  options.frames = 75;
  options.gop = 25;
  options.b_frames = 2;
  options.width = 64;
  options.height = 64;
  options.fields = test::ClipOptions::Fields::bottom_first;
  const fs::path coded = dir / "coded.mkv";
  test::make_test_clip(coded, options);
  const fs::path source = dir / "source.mkv";
  test::MediaCopyChanges relabel;
  relabel.stream = [](AVStream& stream) {
    if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream.codecpar->field_order = AV_FIELD_TT;
  };
  test::copy_media_file(coded, source, relabel);

  struct Case {
    std::uint64_t first;
    std::uint64_t end;
    const char* render_mode;
  };
  for (const Case& row : {Case{25, 75, "packet-copy"}, Case{30, 75, "smart-render"}, Case{30, 40, "smart-render"}}) {
    SCOPED_TRACE(row.first);
    const fs::path output = dir / ("window-" + std::to_string(row.first) + "-" + std::to_string(row.end) + ".mkv");
    const std::string report = export_range(source, output, row.first, row.end);
    ASSERT_TRUE(contains(report, kPassed)) << report;
    EXPECT_TRUE(contains(report, std::string("\"render_mode\":\"") + row.render_mode + "\"")) << report;
    EXPECT_EQ(test::probe_picture_fields(output), std::string(row.end - row.first, 'B'));
    EXPECT_EQ(test::run_ffprobe({"-v", "error", "-select_streams", "0", "-show_entries", "stream=field_order", "-of",
                                 "csv=p=0", output.string()}),
              "bb\n");
  }
}

// Cues timed in milliseconds at 29.97 frames a second: the one at 2.0 s
// belongs to the picture at 2.002 s, past a window ending there, and a cue
// cut at a window's end ends by it once the output rounds it to milliseconds.
TEST_F(WindowEdges, TextCuesShowOnlyOnTheWindowsPicturesAndEndByItsEnd) {
  test::ClipOptions options;
  options.frames = 90;
  options.gop = 30;
  options.b_frames = 2;
  options.frame_rate_num = 30000;
  options.frame_rate_den = 1001;
  options.subtitles = {{0, 400, "zero"}, {500, 500, "half"}, {1500, 400, "one and a half"}, {2000, 500, "two"}};
  const fs::path source = dir / "source.mp4";
  test::make_test_clip(source, options);

  struct Case {
    std::uint64_t end;
    double cue_duration;  // seconds of the one cue of the output
  };
  const double window_end_55 = 55 * 1001.0 / 30000.0;
  for (const Case& row : {Case{60, 0.4}, Case{55, window_end_55 - 1.5}}) {
    SCOPED_TRACE(row.end);
    const fs::path copied = dir / ("copy-" + std::to_string(row.end) + ".mkv");
    const std::string report =
        media::range::copy_mkv_timed_range(source.string(), copied.string(), 30, row.end, {}, {}, false, false);
    EXPECT_EQ(test::report_number(report, "subtitle_events"), 1) << report;
    const std::string audited =
        media::range::validate_mkv_timed_range(source.string(), copied.string(), 30, row.end, {}, {}, false, false);
    EXPECT_TRUE(contains(audited, kPassed)) << audited;

    const fs::path exported = dir / ("export-" + std::to_string(row.end) + ".mkv");
    const std::string exported_report = export_range(source, exported, 30, row.end);
    EXPECT_TRUE(contains(exported_report, kPassed)) << exported_report;
    for (const fs::path& output : {copied, exported}) {
      const std::vector<PacketSpan> cues = packet_spans(output, 1);
      ASSERT_EQ(cues.size(), 1U) << output;
      // The cue at 1.5 s, 0.499 s after the window's first picture (at 1.001 s).
      const std::vector<PacketSpan> pictures = packet_spans(output, 0);
      const double first_picture =
          std::min_element(pictures.begin(), pictures.end(), [](const PacketSpan& a, const PacketSpan& b) {
            return a.start < b.start;
          })->start;
      EXPECT_NEAR(cues[0].start - first_picture, 0.499, 1e-3);
      EXPECT_NEAR(cues[0].duration, row.cue_duration, 2e-3);
      EXPECT_LE(cues[0].start + cues[0].duration, stream_end(pictures) + 1e-9);
    }
  }
}

}  // namespace
