/*
 * Writes small Main 10 Matroska clips and reads them back as packet bytes, per-frame HDR10+ fields
 * and luma averages. packet_hex and hdr10plus_levels turn the files into text, which is compared
 * with fixed hex or with expected_levels, whose base value starts at 450 thousandths and rises by
 * 100 per picture. Refused sizes and a write stopped by a file-size limit have to give a negative
 * result and leave no file.
 */
#include "cli/main10_test_mkv.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_logging.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using veltrane::cli::write_main10_test_mkv;
using veltrane::test::run_ffprobe;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The video packets' bytes as lower-case hex.
std::vector<std::string> packet_hex(const fs::path& path) {
  std::vector<std::string> packets;
  for (const auto& bytes : veltrane::test::probe_video_packet_bytes(path)) {
    std::string hex;
    for (const std::uint8_t byte : bytes) {
      constexpr char digits[] = "0123456789abcdef";
      // High nibble first, so byte n sits at hex offset 2n, which the substr offsets in the tests
      // rely on.
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
    packets.push_back(std::move(hex));
  }
  return packets;
}

// One line per frame: the listed HDR10+ fields, comma separated.
std::vector<std::string> hdr10plus_levels(const fs::path& path) {
  // Relies on ffprobe printing a frame's fields together: a change of the frame prefix opens a new
  // entry. A frame without these fields gets no entry, so callers check the count first.
  std::vector<std::string> frames;
  for (const std::string& line : lines_of(run_ffprobe({"-select_streams", "v:0", "-show_frames", "-of", "flat",
                                                       path.string()}))) {
    // frames.frame.N.side_data_list.side_data.M.maxscl / average_maxrgb
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    if (key.find(".maxscl") == std::string::npos && key.find(".average_maxrgb") == std::string::npos) continue;
    const std::string frame = key.substr(0, key.find(".side_data_list"));
    std::string value = line.substr(equals + 1);
    // The flat format puts string values in quotes; they are dropped so that the bare value is
    // compared.
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    // The colon keeps frame 1 from matching frame 10 and marks where the prefix is cut off at the
    // end.
    if (frames.empty() || frames.back().rfind(frame + ":", 0) != 0) frames.push_back(frame + ":");
    frames.back() += value + ",";
  }
  for (std::string& frame : frames) frame = frame.substr(frame.find(':') + 1);
  return frames;
}

// v is in thousandths of full scale, and each field lies 50 below the one before: 450 gives 45000,
// 40000, 35000 and 30000 over 100000. The cap works per field, so 1050 gives 100000, 100000, 95000
// and 90000.
std::string expected_levels(int v) {
  auto level = [](int thousandths) { return std::to_string(std::min(thousandths, 1000) * 100) + "/100000,"; };
  return level(v) + level(v - 50) + level(v - 100) + level(v - 150);
}

class Main10TestMkv : public ::testing::Test {
 protected:
  void SetUp() override {
    veltrane::media::ffmpeg::configure_ffmpeg_logging();  // as the programs do at start-up
  }
  const veltrane::test::ScratchFolder scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(Main10TestMkv, RefusesTinyPicturesAndNoFrames) {
  struct Case {
    int width, height, frames;
  };
  // Each case breaks one limit alone; 16x16 with one picture is accepted in the next test.
  for (const Case c : {Case{15, 16, 1}, Case{16, 15, 1}, Case{16, 16, 0}}) {
    const fs::path out = dir_ / "refused.mkv";
    EXPECT_EQ(write_main10_test_mkv(out.string(), c.width, c.height, c.frames, false), -16);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(Main10TestMkv, OnePictureStartsWithItsHdr10PlusSei) {
  const fs::path out = dir_ / "one.mkv";
  ASSERT_EQ(write_main10_test_mkv(out.string(), 16, 16, 1, false), 0);
  const auto packets = packet_hex(out);
  ASSERT_EQ(packets.size(), 1u);
  // Matroska stores the units length-prefixed: 4-byte length, NAL header 4E 01
  // (prefix SEI), payload type 4, size, then the HDR10+ T.35 header.
  ASSERT_GE(packets[0].size(), 28u);
  // Hex offset 8 skips the 4-byte length. Offset 14 holds the size byte, which is not pinned, and
  // the payload starts at 16.
  EXPECT_EQ(packets[0].substr(8, 6), "4e0104");
  EXPECT_EQ(packets[0].substr(16, 12), "b5003c000104");
  EXPECT_EQ(run_ffprobe({"-select_streams", "v:0", "-show_entries", "stream=profile,pix_fmt,color_transfer", "-of",
                         "csv=p=0", out.string()}),
            "Main 10,yuv420p10le,smpte2084\n");
}

TEST_F(Main10TestMkv, EveryPictureCarriesItsOwnLevels) {
  const fs::path out = dir_ / "lab.mkv";
  ASSERT_EQ(write_main10_test_mkv(out.string(), 64, 64, 5, false), 0);
  const auto packets = packet_hex(out);
  ASSERT_EQ(packets.size(), 5u);
  for (const std::string& packet : packets) EXPECT_EQ(packet.substr(8, 6), "4e0104");
  const auto levels = hdr10plus_levels(out);
  ASSERT_EQ(levels.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(levels[i], expected_levels(450 + 100 * i)) << i;
  // HDR10 static metadata travels in the bitstream as well.
  const std::string first = run_ffprobe({"-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                                         "frame_side_data=max_luminance,max_content,max_average", "-of", "csv=p=0",
                                         out.string()});
  // Mastering luminance is counted in steps of 0.0001 cd/m2, so this is 1000 cd/m2.
  EXPECT_NE(first.find("10000000/10000"), std::string::npos) << first;
  EXPECT_NE(first.find("1000,400"), std::string::npos) << first;
}

TEST_F(Main10TestMkv, BrightnessStepAndLevelsHeldAtOne) {
  const fs::path out = dir_ / "ad.mkv";
  ASSERT_EQ(write_main10_test_mkv(out.string(), 160, 90, 60, true), 0);
  const auto luma = veltrane::test::probe_luma_averages(out);
  ASSERT_EQ(luma.size(), 60u);
  for (std::size_t i = 0; i < luma.size(); ++i) EXPECT_EQ(luma[i], i < 30 ? 64.0 : 900.0) << i;
  const auto levels = hdr10plus_levels(out);
  ASSERT_EQ(levels.size(), 60u);
  // Picture 5 has the base 450 + 100 * 5 = 950, the last one with no field capped.
  EXPECT_EQ(levels[5], expected_levels(950));
  EXPECT_EQ(levels[6], expected_levels(1050));  // levels above 1.0 are held at 1.0
  EXPECT_EQ(levels[59], "100000/100000,100000/100000,100000/100000,100000/100000,");
}

TEST_F(Main10TestMkv, UltrafastOnlyFor4kPictures) {
  // libx265 records its settings in a user-data SEI: rd 2 is ultrafast, rd 3 the default preset.
  const fs::path wide = dir_ / "wide.mkv";
  const fs::path narrower = dir_ / "narrower.mkv";
  // 3838 is the next smaller even width, as 4:2:0 needs, so the pair pins the change of preset at
  // 3840.
  ASSERT_EQ(write_main10_test_mkv(wide.string(), 3840, 16, 1, false), 0);
  ASSERT_EQ(write_main10_test_mkv(narrower.string(), 3838, 16, 1, false), 0);
  EXPECT_NE(veltrane::test::read_file(wide).find(" rd=2 "), std::string::npos);
  EXPECT_NE(veltrane::test::read_file(narrower).find(" rd=3 "), std::string::npos);
}

// Runs in a death-test child: a file-size limit makes the output's writes fail.
void write_under_size_limit(const fs::path& out) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{512, 512};
  setrlimit(RLIMIT_FSIZE, &limit);
  const int result = write_main10_test_mkv(out.string(), 64, 64, 5, false);
  // Assertions made in the child do not reach the parent, so the outcome travels as the exit
  // status.
  std::exit(result < 0 && !fs::exists(out) ? 0 : 1);
}

TEST_F(Main10TestMkv, FailedWriteRemovesTheOutput) {
  const fs::path out = dir_ / "limited.mkv";
  EXPECT_EXIT(write_under_size_limit(out), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
