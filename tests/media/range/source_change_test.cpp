#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "media/copy/audio_window_copy.h"
#include "media/copy/mkv_copy.h"
#include "media/copy/mkv_export.h"
#include "media/range/range_export.h"
#include "media/range/timed_range_copy.h"
#include "media/copy/video_audio_mux.h"
#include "tests/support/read_seam.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

using Operation = std::function<std::string(const fs::path& source, const fs::path& output)>;

struct SourceChangeCase {
  std::string name;
  Operation run;
  bool destination_exists;  // the whole-file export refuses an existing destination before reading
};

std::string range(const fs::path& source, const fs::path& output, std::uint64_t first, std::uint64_t end) {
  return to_json(
      media::range::export_mkv_range({.source = source, .output = output, .first_frame = first, .end_frame = end}));
}

const SourceChangeCase kCases[] = {
    {"export_range_packet_copy", [](const fs::path& s, const fs::path& o) { return range(s, o, 25, 75); }, true},
    {"export_range_smart_render", [](const fs::path& s, const fs::path& o) { return range(s, o, 10, 60); }, true},
    {"export_mkv", [](const fs::path& s, const fs::path& o) { return media::copy::export_mkv(s, o); }, false},
    {"copy_mkv", [](const fs::path& s, const fs::path& o) { return media::copy::copy_mkv_packets(s, o); }, true},
    {"copy_mkv_timed_range",
     [](const fs::path& s, const fs::path& o) {
       return media::range::copy_mkv_timed_range(s, o, 25, 75, {}, {}, false, false);
     },
     true},
    {"export_selected_streams",
     [](const fs::path& s, const fs::path& o) {
       return media::copy::export_mkv_selected_streams(s, o, {0, 1});
     },
     true},
    // The clip's video and its audio, each read from the same changing file.
    {"mux_video_audio", [](const fs::path& s, const fs::path& o) { return media::copy::mux_mkv_video_audio(s, s, o); },
     true},
    // The window in the audio stream's Matroska time base, milliseconds.
    {"copy_audio_window",
     [](const fs::path& s, const fs::path& o) { return media::copy::copy_mkv_audio_window(s, o, 1000, 3000); }, true},
};

using test::ReadSeam;

class SourceChange : public ::testing::TestWithParam<SourceChangeCase> {
 protected:
  void SetUp() override {
    fs::create_directory(dir / "appdata");
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
  }

  // 100 frames of H.264 with B-frames and AAC, an IDR every 25 frames; the
  // title tells two otherwise equal sources apart.
  fs::path clip(const std::string& name, const std::string& title) const {
    test::ClipOptions options;
    options.frames = 100;
    options.gop = 25;
    options.b_frames = 2;
    options.audio = {test::AudioTrack{}};
    options.title = title;
    test::make_test_clip(dir / name, options);
    return dir / name;
  }

  // Runs the case on a twin of the source to learn how many times it reads the
  // source's bytes, then again with `change` done halfway through those reads.
  void run_with_change(const std::function<void(const fs::path& source)>& change) {
    const SourceChangeCase& row = GetParam();
    const fs::path twin = clip("twin.mkv", "source");
    std::uint64_t reads = 0;
    {
      const ReadSeam count(twin, 0, nullptr);
      const std::string untouched = row.run(twin, dir / "twin-out.mkv");
      ASSERT_EQ(untouched.find("\"error\""), std::string::npos) << untouched;
      ASSERT_EQ(untouched.find("FAILED"), std::string::npos) << untouched;
      reads = count.reads();
    }
    ASSERT_GE(reads, 2u);

    const fs::path source = clip("source.mkv", "source");
    const fs::path output = dir / "out.mkv";
    if (row.destination_exists) test::write_file_bytes(output, {'o', 'l', 'd'});
    std::string report;
    {
      const ReadSeam seam(source, reads / 2, [&] { change(source); });
      report = row.run(source, output);
      ASSERT_GE(seam.reads(), reads / 2) << report;
    }
    EXPECT_EQ(report.find("PASSED"), std::string::npos) << report;
    EXPECT_NE(report.find("source changed during export"), std::string::npos) << report;
    if (row.destination_exists) {
      EXPECT_EQ(test::read_file(output), "old");
    } else {
      EXPECT_FALSE(fs::exists(output));
    }
    for (const std::string& name : dir.entries()) {
      EXPECT_EQ(name.find("out.mkv."), std::string::npos) << "work file left: " << name;
    }
  }

  const test::ScratchFolder dir;
};

// Another file of the same layout renamed over the source while it is read.
TEST_P(SourceChange, SourceReplacedMidRunFails) {
  const fs::path other = clip("other.mkv", "replacement");
  run_with_change([&](const fs::path& source) { fs::rename(other, source); });
}

// The source cut to half its length while it is read.
TEST_P(SourceChange, SourceTruncatedMidRunFails) {
  run_with_change([](const fs::path& source) { fs::resize_file(source, fs::file_size(source) / 2); });
}

INSTANTIATE_TEST_SUITE_P(Operations, SourceChange, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
