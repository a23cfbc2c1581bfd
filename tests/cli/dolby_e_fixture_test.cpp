/*
 * Runs the fixture writer on paths in a scratch folder and judges it by the JSON text it returns
 * and by what lies on disk afterwards. Accepted frame counts are checked for file size, then for
 * the fixed head and the computed pattern of the bursts. Too few frames, a missing folder and a
 * write cut short each have to give their own reason.
 */
#include "cli/dolby_e_fixture.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using veltrane::cli::make_dolby_e_s337m_fixture;

class DolbyEFixture : public ::testing::Test {
 protected:
  const veltrane::test::ScratchFolder scratch_;
  // Built from scratch_, so it has to stay declared after it: members are initialised in
  // declaration order.
  const fs::path dir_ = scratch_.path();
};

TEST_F(DolbyEFixture, RefusesFewerThanFourFramesWithoutTouchingDisk) {
  const fs::path out = dir_ / "three.s337m";
  EXPECT_EQ(make_dolby_e_s337m_fixture(out.string(), 3),
            R"({"schema":"dolby-e-fixture-v1","status":"FAILED","reason":"at least four frames are required"})");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(DolbyEFixture, WritesBurstsOf3840Bytes) {
  for (int frames : {4, 5}) {
    const fs::path out = dir_ / ("carrier-" + std::to_string(frames) + ".dolbye");
    const std::string size = std::to_string(3840 * frames);
    EXPECT_EQ(make_dolby_e_s337m_fixture(out.string(), frames),
              R"({"schema":"dolby-e-fixture-v1","status":"PASSED","carrier":"smpte-337m-16le","frames":)" +
                  std::to_string(frames) + R"(,"bytes":)" + size + "}");
    EXPECT_EQ(fs::file_size(out), 3840u * frames);
  }
}

TEST_F(DolbyEFixture, BurstLayoutAndPattern) {
  const fs::path out = dir_ / "five.s337m";
  ASSERT_NE(make_dolby_e_s337m_fixture(out.string(), 5).find("PASSED"), std::string::npos);
  const auto bytes = veltrane::test::read_file_bytes(out);
  ASSERT_EQ(bytes.size(), 19200u);
  for (std::size_t n = 0; n < 5; ++n) {
    const std::uint8_t* burst = bytes.data() + 3840 * n;
    const std::vector<std::uint8_t> head(burst, burst + 10);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0x72, 0xF8, 0x1F, 0x4E, 0x1C, 0x00, 0x00, 0xE4, 0x8E, 0x07})) << n;
    // Byte pairs of the pattern are swapped: file byte 8+p holds B[p^1].
    for (std::size_t p = 3; p < 3832; ++p) {
      // In burst 0, p = 3 gives 17 * 3 = 51 = 0x33, expected at file byte 10. The last pair, p =
      // 3830 and 3831, lands on bytes 3839 and 3838, the end of the burst.
      const std::uint8_t expected = static_cast<std::uint8_t>((17 * p + 29 * n) % 256);
      ASSERT_EQ(burst[8 + (p ^ 1)], expected) << "burst " << n << " byte " << p;
    }
    EXPECT_EQ(burst[8 + 3], 0x00);  // B[2], the low byte of the second payload word
  }
  // In burst 0, B[5] = 17 * 5 = 85 = 0x55 comes before B[4] = 68 = 0x44, which pins the swap
  // without the formula.
  EXPECT_EQ(bytes[8 + 4], 0x55);
  EXPECT_EQ(bytes[8 + 5], 0x44);
  // Consecutive bursts never repeat.
  EXPECT_FALSE(std::equal(bytes.begin() + 8, bytes.begin() + 3840, bytes.begin() + 3840 + 8));
}

TEST_F(DolbyEFixture, MissingFolderGivesOpenFailure) {
  EXPECT_EQ(make_dolby_e_s337m_fixture((dir_ / "missing" / "out.s337m").string(), 4),
            R"({"schema":"dolby-e-fixture-v1","status":"FAILED","reason":"output open failed"})");
}

// Runs in a death-test child: a file-size limit makes the writes fail part-way.
void write_under_size_limit(const fs::path& out) {
  // By default SIGXFSZ kills the process; ignored, it lets the write return an error that can be
  // reported.
  std::signal(SIGXFSZ, SIG_IGN);
  // Two bursts end at byte 7680, so the third of the six crosses the limit.
  rlimit limit{8000, 8000};
  setrlimit(RLIMIT_FSIZE, &limit);
  const std::string report = make_dolby_e_s337m_fixture(out.string(), 6);
  const bool ok = report == R"({"schema":"dolby-e-fixture-v1","status":"FAILED","reason":"output write failed"})" &&
                  !fs::exists(out);
  std::exit(ok ? 0 : 1);
}

TEST_F(DolbyEFixture, FailedWriteIsReportedAndRemovesTheFile) {
  const fs::path out = dir_ / "short.s337m";
  EXPECT_EXIT(write_under_size_limit(out), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
