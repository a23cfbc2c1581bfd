/*
 * Checks the writer of small boundary test clips by calling it in the test process and reading the
 * result back with ffprobe. A call returns 0 for a written file and a negative number otherwise,
 * and the tests pair that number with what is on disk. The report is built separately from the
 * result and the request's texts, so some tests check it without a matching file. The failing
 * write runs in a child process, because its file-size limit could not be lifted afterwards.
 */
#include "cli/boundary_format_fixture.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "media/foundation/ffmpeg/ffmpeg_logging.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane;
using namespace veltrane::media;
using veltrane::test::run_ffprobe;

class BoundaryFormatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg::configure_ffmpeg_logging();  // as the programs do at start-up
  }
  const veltrane::test::ScratchFolder scratch_;
  // Initialised from scratch_, so it must stay declared after it.
  const fs::path dir_ = scratch_.path();
};

TEST_F(BoundaryFormatFixture, RefusedRequestsWriteNothing) {
  struct Case {
    const char* codec;
    const char* pixel_format;
    int frames;
  };
  // Codec names must match exactly: "HEVC" and "h265" are refused although "hevc" is accepted. The
  // last row has a valid format but only two frames, which is too few.
  const Case cases[] = {{"HEVC", "yuv420p", 8}, {"h265", "yuv420p", 8}, {"hevc", "yuv420p99", 8}, {"h264", "yuv420p", 2}};
  for (const Case& c : cases) {
    const fs::path out = dir_ / "refused.mkv";
    EXPECT_EQ(cli::write_boundary_format_fixture(out.string(), c.codec, c.pixel_format, "bt709", false, c.frames), -2)
        << c.codec << " " << c.pixel_format;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(BoundaryFormatFixture, ProfileAndColourFollowTheRequest) {
  struct Case {
    const char* codec;
    const char* pixel_format;
    const char* transfer;
    const char* probe;  // codec,profile,width,height,pix_fmt,range,space,transfer,primaries,frames
  };
  // The second row spells the transfer "HLG" and is expected to come out as bt709, while "hlg"
  // gives arib-std-b67 with BT.2020 colours. Transfer names are therefore case-sensitive, and an
  // unmatched one is not an error.
  const Case cases[] = {
      {"h264", "yuv420p", "bt709", "h264,High,96,64,yuv420p,tv,bt709,bt709,bt709,8"},
      {"h264", "yuv422p10le", "HLG", "h264,High 4:2:2,96,64,yuv422p10le,tv,bt709,bt709,bt709,8"},
      {"h264", "yuv420p10le", "hlg", "h264,High 10,96,64,yuv420p10le,tv,bt2020nc,arib-std-b67,bt2020,8"},
      {"hevc", "yuv420p10le", "pq", "hevc,Main 10,96,64,yuv420p10le,tv,bt2020nc,smpte2084,bt2020,8"},
      {"hevc", "yuv422p10le", "bt709", "hevc,Rext,96,64,yuv422p10le,tv,bt709,bt709,bt709,8"},
      {"hevc", "yuv444p", "hlg", "hevc,Rext,96,64,yuv444p,tv,bt2020nc,arib-std-b67,bt2020,8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.pixel_format + " " + c.transfer);
    const fs::path out = dir_ / "fixture.mkv";
    ASSERT_EQ(cli::write_boundary_format_fixture(out.string(), c.codec, c.pixel_format, c.transfer, false, 8), 0);
    EXPECT_EQ(run_ffprobe({"-select_streams", "v:0", "-count_frames", "-show_entries",
                           "stream=codec_name,profile,width,height,pix_fmt,color_range,color_space,color_transfer,"
                           "color_primaries,nb_read_frames",
                           "-of", "csv=p=0", out.string()}),
              std::string(c.probe) + "\n");
  }
}

TEST_F(BoundaryFormatFixture, H264CarriesOneCaptionPerPicture) {
  const fs::path out = dir_ / "captions.mkv";
  ASSERT_EQ(cli::write_boundary_format_fixture(out.string(), "h264", "yuv420p", "bt709", true, 5), 0);
  // One caption entry per decoded picture (x264 adds its own user-data SEI to the first).
  const std::string types = run_ffprobe(
      {"-select_streams", "v:0", "-show_entries", "frame_side_data=side_data_type", "-of", "csv=p=0", out.string()});
  std::size_t captions = 0;
  // Counts occurrences in the joined text, so the lines of other side data between them do not
  // matter.
  for (std::size_t at = types.find("ATSC A53 Part 4 Closed Captions"); at != std::string::npos;
       at = types.find("ATSC A53 Part 4 Closed Captions", at + 1)) {
    ++captions;
  }
  EXPECT_EQ(captions, 5u);
  EXPECT_TRUE(cli::boundary_fixture_carries_captions("h264"));
}

TEST_F(BoundaryFormatFixture, HevcCaptionsAreReportedAsUnsupported) {
  const fs::path out = dir_ / "hevc-captions.mkv";
  // Asking for captions with HEVC still succeeds with 0. That they are absent shows only in the
  // report's captions_note.
  const int result = cli::write_boundary_format_fixture(out.string(), "hevc", "yuv420p10le", "pq", true, 3);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(cli::boundary_fixture_carries_captions("hevc"));
  EXPECT_EQ(
      cli::boundary_format_fixture_report(result, "hevc", "yuv420p10le", "pq", true),
      R"({"schema":"boundary-format-fixture-v1","status":"PASSED","result":0,"codec":"hevc",)"
      R"("pixel_format":"yuv420p10le","transfer":"pq","captions":true,)"
      R"("captions_note":"the hevc encoder of this FFmpeg build cannot embed CEA-708 captions; the file has none"})");
}

TEST_F(BoundaryFormatFixture, ReportEscapesCommandLineTexts) {
  // The expected texts are raw strings, so their backslashes are part of the JSON: the newline in
  // "p\nq" must come out as a backslash and an 'n'.
  EXPECT_EQ(cli::boundary_format_fixture_report(-2, "h\"264", "yuv\\420", "p\nq", false),
            R"({"schema":"boundary-format-fixture-v1","status":"FAILED","result":-2,"codec":"h\"264",)"
            R"("pixel_format":"yuv\\420","transfer":"p\nq","captions":false})");
}

// Runs in a death-test child: a file-size limit makes the output's writes fail.
void write_under_size_limit(const fs::path& out) {
  // By default this signal kills a process that writes past its limit. When it is ignored the
  // write fails with an error, which the writer under test can then handle.
  std::signal(SIGXFSZ, SIG_IGN);
  // Both the soft and the hard limit are 512 bytes, so an unprivileged process cannot raise it
  // again.
  rlimit limit{512, 512};
  setrlimit(RLIMIT_FSIZE, &limit);
  const int result = cli::write_boundary_format_fixture(out.string(), "h264", "yuv420p", "bt709", false, 8);
  // The child's exit code carries both findings: 0 only when the call failed and the output is
  // gone.
  std::exit(result < 0 && !fs::exists(out) ? 0 : 1);
}

TEST_F(BoundaryFormatFixture, FailedWriteRemovesTheOutput) {
  const fs::path out = dir_ / "limited.mkv";
  // The statement runs in a child process, so neither the limit nor the ignored signal reaches the
  // later tests.
  EXPECT_EXIT(write_under_size_limit(out), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
