// The forward stream decode: which pictures it hands over from a start inside
// a group of pictures, their numbers, times, letters and pixels, checked
// against FFmpeg's own decode of the same clips.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "media/preview/preview_stream.h"
#include "tests/media/preview/preview_clips.h"
#include "tests/support/test_clips.h"

namespace fs = std::filesystem;
using namespace veltrane::test;
using veltrane::core::PreviewFrame;
using veltrane::media::preview::decode_preview_stream;
using veltrane::media::preview::PreviewStreamResult;

namespace {

// Five pictures after the key picture at 24, so the decode has to begin at 24 and hold back 24 to
// 28 before its first hand-over.
constexpr std::uint64_t mid_gop_frame = 29;  // key pictures at 0, 12, 24, 36, 48

class PreviewStream : public ::testing::Test {
 protected:
  // Takes away a setting inherited from the shell, so that the cases asking for hardware do not
  // depend on how the tests were started.
  void SetUp() override {
    ::unsetenv("VELTRANE_DISABLE_HARDWARE_DECODE");
    preview_scratch();
  }
};

// One call of the sink. The shared pointer keeps the picture alive after the decode has returned,
// so its pixels can still be checked then.
struct Handed {
  std::shared_ptr<PreviewFrame> picture;
  std::uint64_t time_us = 0;
};

// Runs the decode with a sink that keeps every picture.
PreviewStreamResult collect(const fs::path& path, std::uint64_t start_frame, std::int64_t start_pts,
                            std::vector<Handed>& handed, bool hardware = false, bool gpu = false) {
  // The pts picks where the pictures begin, while `start_frame` is just the number the first one
  // gets. `handed` is appended to and not cleared, so a vector used for several runs holds the
  // pictures of them all.
  return decode_preview_stream(
      path.string(), start_frame, start_pts,
      [&handed](std::shared_ptr<PreviewFrame> picture, std::uint64_t time_us) {
        handed.push_back({std::move(picture), time_us});
        return true;
      },
      hardware, gpu);
}

}  // namespace

TEST_F(PreviewStream, HandsOverEveryPictureFromTheStartOn) {
  for (const PreviewClip& clip : preview_clips()) {
    if (!clip.timed) continue;
    SCOPED_TRACE(clip.name);
    const std::vector<std::int64_t>& pts = clip_frame_pts(clip);
    const std::vector<std::string>& md5 = clip_frame_md5(clip);
    ASSERT_EQ(pts.size(), static_cast<std::size_t>(preview_clip_frames));
    std::vector<Handed> handed;
    // The added 1000 shows that numbering follows the caller and not the file: the picture at
    // index 29 comes back as 1029, with sequence 1030.
    const PreviewStreamResult result = collect(clip.path, 1000 + mid_gop_frame, pts[mid_gop_frame], handed);
    EXPECT_TRUE(result.succeeded);
    EXPECT_FALSE(result.hardware);
    EXPECT_EQ(result.decode_backend, "software");
    ASSERT_EQ(result.frames, preview_clip_frames - mid_gop_frame);
    ASSERT_EQ(handed.size(), result.frames);
    for (std::size_t i = 0; i < handed.size(); ++i) {
      const PreviewFrame& picture = *handed[i].picture;
      const std::size_t frame = mid_gop_frame + i;
      EXPECT_EQ(picture.frame_index, 1000 + frame);
      EXPECT_EQ(picture.sequence, 1000 + frame + 1);
      EXPECT_EQ(picture.pts, pts[frame]) << "picture " << i;
      EXPECT_EQ(md5_of(picture.pixels), md5[frame]) << "picture " << i;
      EXPECT_FALSE(picture.gpu.has_value());
      EXPECT_EQ(picture.decode_backend, "software");
    }
    // Times are the pts in microseconds (25 per second: 40 ms apart).
    EXPECT_EQ(handed[1].time_us - handed[0].time_us, 40000u);
  }
}

// A sink that returns false ends the run after that picture, which still counts, and the run is a
// success. An empty sink does not end it: the pictures are counted to the end of the clip.
TEST_F(PreviewStream, SinkStopsAndMissingSinkCounts) {
  const PreviewClip& clip = preview_clips().front();
  const std::vector<std::int64_t>& pts = clip_frame_pts(clip);
  int calls = 0;
  const PreviewStreamResult stopped = decode_preview_stream(
      clip.path.string(), mid_gop_frame, pts[mid_gop_frame],
      [&calls](std::shared_ptr<PreviewFrame>, std::uint64_t) {
        ++calls;
        return false;
      },
      false, false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stopped.frames, 1u);
  EXPECT_TRUE(stopped.succeeded);

  const PreviewStreamResult counted = decode_preview_stream(clip.path.string(), 7, pts[7], {}, true, false);
  EXPECT_EQ(counted.frames, preview_clip_frames - 7u);
  EXPECT_TRUE(counted.succeeded);
}

TEST_F(PreviewStream, LettersAgreeWithFFmpegsPictureTypes) {
  ClipOptions options;
  options.frames = 48;
  options.gop = 12;
  options.b_frames = 2;
  options.closed_gop = false;
  const fs::path open_gop = preview_scratch() / "h264-open.mkv";
  make_test_clip(open_gop, options);
  struct Case {
    fs::path path;
    bool every_intra_is_idr;
  };
  const Case cases[] = {{preview_clips().front().path, true}, {open_gop, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    const std::string types = probe_video_frames(c.path).frame_types;
    std::vector<Handed> handed;
    // The lowest pts is the start, so nothing is cut off and picture i belongs to letter i of
    // `types`.
    collect(c.path, 0, probe_sorted_video_values(c.path, "frame=pts").front(), handed);
    ASSERT_EQ(handed.size(), types.size());
    int idr = 0;
    int intra = 0;
    for (std::size_t i = 0; i < handed.size(); ++i) {
      const char letter = handed[i].picture->picture_type;
      if (types[i] == 'I') {
        ++intra;
        // FFmpeg's type is 'I' for both kinds of intra picture; the decode tells them apart as 'D'
        // for IDR and 'I' for the rest.
        EXPECT_TRUE(letter == 'D' || letter == 'I') << i << ": " << letter;
        idr += letter == 'D' ? 1 : 0;
      } else {
        EXPECT_EQ(letter, types[i]) << i;
      }
    }
    // With a single intra picture both clips would expect the same count below, and the last check
    // could not tell them apart.
    EXPECT_GT(intra, 1);
    EXPECT_EQ(handed.front().picture->picture_type, 'D');
    EXPECT_EQ(idr, c.every_intra_is_idr ? intra : 1);
  }
}

TEST_F(PreviewStream, StartPastTheEndHandsOverNothing) {
  const PreviewClip& clip = preview_clips().front();
  const std::int64_t past_end = clip_frame_pts(clip).back() + 100000;
  std::vector<Handed> handed;
  EXPECT_FALSE(collect(clip.path, 70, past_end, handed).succeeded);
  EXPECT_TRUE(handed.empty());

  // A hardware device that opened and gave nothing: the run is repeated in
  // software, which gives nothing either.
  veltrane::media::ffmpeg::HardwareDecodeSimulation simulation;
  simulation.device_opens = true;
  // Declared after `simulation`, so it is destroyed first. The counts below are read from
  // `simulation` itself and add up over the runs.
  veltrane::media::ffmpeg::ScopedHardwareDecodeSimulation installed(simulation);
  const PreviewStreamResult result = collect(clip.path, 70, past_end, handed, true);
  EXPECT_EQ(simulation.devices_opened, 1);
  EXPECT_EQ(result.frames, 0u);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.decode_backend, "software");

  // With pictures the device's run stands: no second run, hardware reported.
  const std::vector<std::int64_t>& pts = clip_frame_pts(clip);
  // `handed` is still empty here, as neither run above added to it, so its last picture is from
  // this run: 60 - 50 = 10 pictures.
  const PreviewStreamResult hardware = collect(clip.path, 50, pts[50], handed, true);
  EXPECT_EQ(simulation.devices_opened, 2);
  EXPECT_EQ(hardware.frames, 10u);
  EXPECT_TRUE(hardware.hardware);
  EXPECT_EQ(hardware.decode_backend, "d3d11va");
  EXPECT_EQ(handed.back().picture->decode_backend, "d3d11va");
}

// Asking for GPU pictures is no demand: frames decoded in software come back with their pixels in
// memory and no GPU part, and the run still succeeds.
TEST_F(PreviewStream, GpuOnSoftwareFramesTakesTheMemoryPath) {
  const PreviewClip& clip = preview_clips().front();
  std::vector<Handed> handed;
  const PreviewStreamResult result = collect(clip.path, 48, clip_frame_pts(clip)[48], handed, true, true);
  EXPECT_TRUE(result.succeeded);
  EXPECT_FALSE(result.hardware);
  EXPECT_EQ(result.decode_backend, "software");
  ASSERT_EQ(handed.size(), 12u);
  for (const Handed& h : handed) {
    EXPECT_FALSE(h.picture->gpu.has_value());
    EXPECT_FALSE(h.picture->pixels.empty());
  }
}

TEST_F(PreviewStream, SourcesThatGiveNothing) {
  const fs::path missing = preview_scratch() / "missing.mkv";
  const fs::path fifo = preview_scratch() / "stream.fifo";
  // Opening a pipe without a writer for reading blocks, so a decode that tried it would hang the
  // test. mkfifo fails if the name exists already.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path damaged = preview_scratch() / "damaged.mkv";
  {
    std::string bytes(4096, '\x5a');
    std::FILE* file = std::fopen(damaged.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  for (const fs::path& path : {missing, fifo, damaged}) {
    SCOPED_TRACE(path.filename().string());
    std::vector<Handed> handed;
    const PreviewStreamResult result = collect(path, 0, 0, handed, true, true);
    EXPECT_EQ(result.frames, 0u);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.decode_backend, "software");
  }
}

TEST(StreamTime, MicrosecondsToTheNearestNeverBelowZero) {
  struct Case {
    std::int64_t timestamp;
    int num;
    int den;
    std::uint64_t us;
  };
  // 1001/30000 s is 33366.67 us and rounds up to 33367; -40 ms and -1/90000 s lie before zero and
  // become 0; 3 ticks of 1/3 s are exactly 1000000.
  const Case cases[] = {
      {1001, 1, 30000, 33367}, {90000, 1, 90000, 1000000}, {-40, 1, 1000, 0}, {-1, 1, 90000, 0}, {3, 1, 3, 1000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(veltrane::media::preview::stream_time_us(c.timestamp, c.num, c.den), c.us) << c.timestamp << "/" << c.den;
  }
}
