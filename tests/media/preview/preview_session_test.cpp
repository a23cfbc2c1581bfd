// The scrubbing session: when it decodes on and when it seeks, its provisional
// pictures, cancellation and its switch to software, every picture checked
// against FFmpeg's own decode of the same frame.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "media/preview/preview_decode_session.h"
#include "tests/media/preview/preview_clips.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace veltrane::test;
using veltrane::core::PreviewFrame;
using veltrane::media::preview::DecodeOnQuery;
using veltrane::media::preview::PreviewDecodeSession;

namespace {

constexpr int session_frames = 150;  // 6 s at 25 per second, a key picture every 25

struct SessionClip {
  std::string name;
  fs::path path;
  std::vector<std::int64_t> pts;
  std::vector<std::string> md5;
  std::map<std::int64_t, std::size_t> frame_at;  // pts -> display frame
};

// H.264 with B-frames, HEVC open GOP, and that HEVC stream in a transport stream.
const std::vector<SessionClip>& session_clips() {
  static const std::vector<SessionClip> clips = [] {
    struct Recipe {
      const char* name;
      VideoCodec codec;
      bool closed_gop;
    };
    const Recipe recipes[] = {{"session-h264.mkv", VideoCodec::h264, true},
                              {"session-hevc-open.mkv", VideoCodec::hevc, false},
                              {"session-hevc-open.ts", VideoCodec::hevc, false}};
    std::vector<SessionClip> made;
    for (const Recipe& recipe : recipes) {
      ClipOptions options;
      options.video = recipe.codec;
      options.frames = session_frames;
      options.gop = 25;
      options.b_frames = 2;
      options.closed_gop = recipe.closed_gop;
      SessionClip clip;
      clip.name = recipe.name;
      clip.path = preview_scratch() / recipe.name;
      make_test_clip(clip.path, options);
      clip.pts = probe_sorted_video_values(clip.path, "frame=pts");
      clip.md5 = decoded_frame_hashes(clip.path, "0:v:0");
      for (std::string& hash : clip.md5) hash.erase(0, hash.find_first_not_of(' '));
      for (std::size_t i = 0; i < clip.pts.size(); ++i) clip.frame_at[clip.pts[i]] = i;
      made.push_back(std::move(clip));
    }
    return made;
  }();
  return clips;
}

class PreviewSession : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("VELTRANE_DISABLE_HARDWARE_DECODE"); }
};

// Requests with a provisional sink that keeps what it is handed.
struct Scrubber {
  explicit Scrubber(const SessionClip& clip, bool hardware = false) : clip(clip), session(clip.path.string(), hardware) {}

  std::shared_ptr<PreviewFrame> frame(std::uint64_t index, std::optional<std::int64_t> pts,
                                      const PreviewDecodeSession::CancelTest& cancel = {}) {
    provisional.clear();
    return session.decode(index, pts, cancel, [this](std::shared_ptr<PreviewFrame> picture) {
      provisional.push_back(std::move(picture));
    });
  }
  std::shared_ptr<PreviewFrame> frame(std::size_t index) { return frame(index, clip.pts[index]); }

  // The picture is FFmpeg's frame of its own timestamp.
  void expect_frame_of_its_pts(const PreviewFrame& picture) const {
    const auto found = clip.frame_at.find(picture.pts);
    ASSERT_NE(found, clip.frame_at.end()) << picture.pts;
    EXPECT_EQ(md5_of(picture.pixels), clip.md5[found->second]) << "frame " << found->second;
  }

  const SessionClip& clip;
  PreviewDecodeSession session;
  std::vector<std::shared_ptr<PreviewFrame>> provisional;
};

}  // namespace

TEST(DecodeOn, GapRule) {
  constexpr std::int64_t low = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t high = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    DecodeOnQuery query;
    bool on;
  };
  const Case cases[] = {
      {"2.0 s ahead", {0, false, 3000, 1000, 1, 1000}, true},
      {"2.001 s ahead", {0, false, 3001, 1000, 1, 1000}, false},
      {"2.0 s ahead at 90 kHz", {0, false, 180000 + 5, 5, 1, 90000}, true},
      {"2.001 s ahead at 90 kHz", {0, false, 180090 + 5, 5, 1, 90000}, false},
      {"one frame ahead", {0, false, 1040, 1000, 1, 1000}, true},
      {"the same frame again", {0, false, 1000, 1000, 1, 1000}, false},
      {"backwards", {0, false, 960, 1000, 1, 1000}, false},
      {"with pre-roll", {2, false, 1040, 1000, 1, 1000}, false},
      {"reopen", {0, true, 1040, 1000, 1, 1000}, false},
      {"no target", {0, false, std::nullopt, 1000, 1, 1000}, false},
      {"nothing decoded yet", {0, false, 1040, std::nullopt, 1, 1000}, false},
      {"no time base", {0, false, 1040, 1000, 0, 1000}, false},
      // The 64-bit difference wraps to a negative number; the true gap is huge.
      {"extreme timestamps", {0, false, high, low, 1, 1000}, false},
      {"extreme near each other", {0, false, low + 1000, low, 1, 1000}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(veltrane::media::preview::decodes_on(c.query), c.on) << c.what;
}

TEST_F(PreviewSession, DecodesOnSeeksAndReopens) {
  for (const SessionClip& clip : session_clips()) {
    SCOPED_TRACE(clip.name);
    ASSERT_EQ(clip.pts.size(), static_cast<std::size_t>(session_frames));
    Scrubber scrubber(clip);
    struct Step {
      const char* what;
      std::uint64_t index;
      std::optional<std::int64_t> pts;
      int expected;                 // the picture's frame; -1 none
      int provisional;              // the provisional picture's frame; -1 none offered, -2 any
    };
    const auto at = [&](int frame) { return std::optional<std::int64_t>(clip.pts[static_cast<std::size_t>(frame)]); };
    const Step steps[] = {
        {"a first request seeks and lands early", 30, at(30), 30, 25},
        {"the next frame decodes on", 31, at(31), 31, -1},
        {"the same frame again seeks", 31, at(31), 31, 25},
        {"2.0 s ahead decodes on", 81, at(81), 81, -1},
        {"2.04 s ahead seeks", 132, at(132), 132, 125},
        {"frame 0 with a timestamp reopens", 0, at(60), 60, 0},
        {"without timestamp, counted from the start", 40, std::nullopt, 40, -1},
        {"a key picture", 75, at(75), 75, -1},
        {"a timestamp that occurs nowhere", 90, *at(90) + 1, -1, -2},
        {"after a failure the session serves again", 12, at(12), 12, 0},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      const auto picture = scrubber.frame(step.index, step.pts);
      if (step.expected < 0) {
        EXPECT_EQ(picture, nullptr);
      } else {
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->frame_index, step.index);
        EXPECT_EQ(picture->pts, clip.pts[static_cast<std::size_t>(step.expected)]);
        scrubber.expect_frame_of_its_pts(*picture);
        EXPECT_EQ(picture->decode_backend, "software");
      }
      if (step.provisional == -1) {
        EXPECT_TRUE(scrubber.provisional.empty());
        continue;
      }
      // Each attempt of the ladders offers at most one; a found picture took
      // one landing. A transport stream's seek may land further back.
      ASSERT_GE(scrubber.provisional.size(), 1u);
      if (step.expected >= 0) {
        EXPECT_EQ(scrubber.provisional.size(), 1u);
      }
      const PreviewFrame& offered = *scrubber.provisional.front();
      if (step.provisional >= 0 && (clip.path.extension() != ".ts" || step.provisional == 0)) {
        EXPECT_EQ(offered.pts, clip.pts[static_cast<std::size_t>(step.provisional)]);
      }
      for (const auto& each : scrubber.provisional) {
        EXPECT_EQ(each->frame_index, step.index);
        EXPECT_LT(each->pts, step.pts.value_or(0));
        scrubber.expect_frame_of_its_pts(*each);
      }
    }
  }
}

TEST_F(PreviewSession, EveryJumpFindsItsFrame) {
  // Backward jumps seek every time; in the transport stream the seeks land
  // inside groups, where HEVC gives damaged pictures before a key picture.
  for (const SessionClip& clip : session_clips()) {
    SCOPED_TRACE(clip.name);
    Scrubber scrubber(clip);
    for (int frame = session_frames - 1; frame >= 1; frame -= 4) {
      SCOPED_TRACE(frame);
      const auto picture = scrubber.frame(static_cast<std::size_t>(frame));
      ASSERT_NE(picture, nullptr);
      EXPECT_EQ(picture->pts, clip.pts[static_cast<std::size_t>(frame)]);
      scrubber.expect_frame_of_its_pts(*picture);
      for (const auto& each : scrubber.provisional) scrubber.expect_frame_of_its_pts(*each);
    }
  }
}

TEST_F(PreviewSession, CancellationClosesTheSession) {
  const SessionClip& clip = session_clips().front();
  Scrubber scrubber(clip);
  ASSERT_NE(scrubber.frame(30), nullptr);
  // Turns true inside the reading of the next request, then stays true.
  int calls = 0;
  EXPECT_EQ(scrubber.frame(40, clip.pts[40], [&calls] { return ++calls > 6; }), nullptr);
  EXPECT_GT(calls, 6);
  // Closed: the next frame after the last picture seeks instead of decoding on.
  const auto picture = scrubber.frame(31);
  ASSERT_NE(picture, nullptr);
  scrubber.expect_frame_of_its_pts(*picture);
  ASSERT_EQ(scrubber.provisional.size(), 1u);
  EXPECT_EQ(scrubber.provisional.front()->pts, clip.pts[25]);
  // A probe that says yes at once: nothing is opened or decoded.
  EXPECT_EQ(scrubber.frame(32, clip.pts[32], [] { return true; }), nullptr);
  EXPECT_TRUE(scrubber.provisional.empty());
}

TEST_F(PreviewSession, FailedRequestSwitchesToSoftwareForGood) {
  const SessionClip& clip = session_clips().front();
  veltrane::media::ffmpeg::HardwareDecodeSimulation simulation;
  simulation.device_opens = true;
  veltrane::media::ffmpeg::ScopedHardwareDecodeSimulation installed(simulation);
  Scrubber scrubber(clip, true);
  const auto first = scrubber.frame(30);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->decode_backend, "d3d11va");
  EXPECT_EQ(scrubber.frame(50, clip.pts[50] + 1), nullptr);
  const int opened = simulation.devices_opened;
  for (const std::size_t frame : {100u, 101u, 20u}) {
    const auto picture = scrubber.frame(frame);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->decode_backend, "software");
    scrubber.expect_frame_of_its_pts(*picture);
  }
  EXPECT_EQ(simulation.devices_opened, opened);
}

TEST_F(PreviewSession, SourcesThatGiveNothing) {
  const ScratchFolder scratch;
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  scratch.write("garbage.mkv", std::string(4096, 'x'));
  for (const fs::path& path : {scratch / "missing.mkv", scratch / "fifo", scratch / "garbage.mkv"}) {
    SCOPED_TRACE(path.string());
    PreviewDecodeSession session(path.string(), true);
    // Each request fails on its own; the session answers the next one alike.
    for (int request = 0; request < 2; ++request) {
      EXPECT_EQ(session.decode(3, std::int64_t{120}, {}, {}), nullptr);
      EXPECT_EQ(session.decode(3, std::nullopt, {}, {}), nullptr);
    }
  }
}
