#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "media/range/recovery_head_check.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

extern "C" {
#include <libavutil/log.h>
}

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

constexpr const char* kTiming = "did not preserve picture timing";

test::ClipOptions open_gop_options(int frames) {
  test::ClipOptions options;
  options.frames = frames;
  options.gop = 12;
  options.closed_gop = false;  // frame 12 onwards: recovery-point I pictures
  return options;
}

class RecoveryHeadCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir.path() / "appdata");
    ::setenv("LOCALAPPDATA", (dir.path() / "appdata").c_str(), 1);
    source = dir / "source.mkv";
    test::make_test_clip(source, open_gop_options(220));
  }

  // The source's packets [0, end) with the first ones replaced by `head`
  // and the packet `missing` left out.
  fs::path join(const std::string& name, const std::vector<std::vector<std::uint8_t>>& head, std::size_t end,
                std::optional<std::size_t> missing = std::nullopt) {
    const fs::path path = dir / name;
    test::MediaCopyChanges changes;
    changes.keep = [=](int, std::size_t index) { return index < end && index != missing; };
    changes.packet = [&](int, std::size_t index, std::span<const std::uint8_t> bytes) {
      return index < head.size() ? head[index] : std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    test::copy_media_file(source, path, changes);
    return path;
  }

  // The check's answer and what it logged.
  std::pair<bool, std::string> check(const fs::path& joined, std::uint64_t copied_first, std::uint64_t head_frames,
                                     std::uint64_t copied_end) {
    bool passed = false;
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_WARNING);  // the clip maker lets only errors through
    const test::CapturedOutput logged = test::capture_output([&] {
      passed =
          media::range::recovery_head_decodes(source.string(), copied_first, joined.string(), head_frames, copied_end);
    });
    av_log_set_level(level);
    return {passed, logged.err};
  }

  test::ScratchFolder dir;
  fs::path source;
};

TEST_F(RecoveryHeadCheck, JoinsAreJudgedByTheirTimingAndPixels) {
  // A head encoded on its own, then the copied pictures from the recovery
  // point at frame 12. The encoder gives the same packets for the same
  // pictures and settings, so the head has a key picture of its own at 6:
  // other packets of the same pictures, as a boundary re-encode makes them.
  const fs::path encoded_head = dir / "head.mkv";
  test::ClipOptions head_options = open_gop_options(12);
  head_options.gop = 6;
  test::make_test_clip(encoded_head, head_options);
  const auto head = test::probe_video_packet_bytes(encoded_head);
  ASSERT_EQ(head.size(), 12U);
  const auto own = test::probe_video_packet_bytes(source);
  ASSERT_NE(head, decltype(head)(own.begin(), own.begin() + 12));
  const fs::path joined = join("joined.mkv", head, 212);
  const fs::path short_join = join("short.mkv", head, 22);
  const fs::path missing_packet = join("missing.mkv", head, 22, 5);

  struct Case {
    const char* what;
    fs::path joined;
    std::uint64_t copied_first;
    std::uint64_t head_frames;
    std::uint64_t copied_end;
    bool passes;
    std::string logged;  // part of the warning; empty: nothing logged
  };
  const std::vector<Case> cases{
      {"ten copied pictures", short_join, 12, 12, 22, true, ""},
      {"64 of 200 copied pictures", joined, 12, 12, 212, true, ""},
      // Announced one picture short: every copied picture meets another's pixels.
      {"wrong head length", joined, 12, 11, 22, false, " of 10 pictures checked)"},
      {"wrong head length, long copy", joined, 12, 11, 212, false, " of 64 pictures checked)"},
      // A join of exactly head and copy that lost a head packet leaves fewer
      // pictures after the head than were copied.
      {"missing head packet", missing_packet, 12, 12, 22, false, kTiming},
      // No more packets than head pictures.
      {"nothing copied", join("head-only.mkv", head, 12), 12, 12, 22, false, kTiming},
      // The source ends at frame 220: no answer, nothing logged.
      {"frames beyond the source", joined, 200, 12, 260, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [passed, logged] = check(c.joined, c.copied_first, c.head_frames, c.copied_end);
    EXPECT_EQ(passed, c.passes);
    if (c.logged.empty()) {
      EXPECT_EQ(logged.find("Recovery-point join"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find("Recovery-point join at frame 12 "), std::string::npos) << logged;
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
  }
}

TEST_F(RecoveryHeadCheck, OtherCodecsAndMissingFilesAreAnswered) {
  test::ClipOptions hevc = open_gop_options(24);
  hevc.video = test::VideoCodec::hevc;
  const fs::path hevc_join = dir / "hevc.mkv";
  test::make_test_clip(hevc_join, hevc);
  // Nothing to prove for HEVC, even against frames the source lacks.
  EXPECT_TRUE(check(hevc_join, 12, 12, 1000).first);
  EXPECT_FALSE(check(dir / "missing.mkv", 12, 12, 24).first);
  EXPECT_FALSE(check(dir.write("garbage.mkv", "not media"), 12, 12, 24).first);
}

}  // namespace
