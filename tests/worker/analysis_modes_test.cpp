// `--probe` and `--audio-info` run as the editor runs them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/probe/container_probe.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;

class AnalysisModes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (scratch_ / "cache").c_str(), 1);
    ClipOptions options;
    options.frames = 5;
    make_test_clip(video_only_, options);
    options.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}};
    make_test_clip(with_audio_, options);
    if (mkfifo(fifo_.c_str(), 0600) != 0) FAIL() << "mkfifo";
  }

  const ScratchFolder scratch_;
  const fs::path video_only_ = scratch_ / "video.mp4";
  const fs::path with_audio_ = scratch_ / "clip.mkv";
  const fs::path fifo_ = scratch_ / "pipe.mkv";
  const fs::path noise_ = scratch_.write("noise.mkv", std::string(3000, '\x21'));
};

TEST_F(AnalysisModes, ProbePrintsTheReportUnchanged) {
  const ProgramRun run = run_worker({"--probe", "--input", with_audio_.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, veltrane::media::probe_container(with_audio_) + "\n");
  const JsonValue report = parse_json_or_throw(run.out);
  EXPECT_EQ(report["schema"].text, "probe-v1");
  EXPECT_EQ(report["stream_count"].integer(), 2);
}

TEST_F(AnalysisModes, ProbeFailures) {
  const ProgramRun unreadable = run_worker({"--probe", "--input", noise_.string()});
  EXPECT_EQ(unreadable.exit_code, 5);
  EXPECT_EQ(unreadable.out, "{\"error\":\"FFmpeg could not open input\"}\n");

  // The fingerprint refuses these before FFmpeg sees them.
  for (const fs::path& path : {scratch_ / "missing.mkv", scratch_.path(), fifo_}) {
    SCOPED_TRACE(path.string());
    const ProgramRun run = run_worker({"--probe", "--input", path.string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("source is not a regular file"), std::string::npos) << run.err;
  }
}

TEST_F(AnalysisModes, AudioInfoLines) {
  const ProgramRun found = run_worker({"--audio-info", "--input", with_audio_.string()});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out,
            "{\"schema\":\"worker-audio-info-v1\",\"status\":\"PASSED\",\"stream\":1,\"time_base_num\":1,"
            "\"time_base_den\":1000,\"sample_rate\":48000,\"channels\":2}\n");

  for (const fs::path& path : {video_only_, noise_, scratch_ / "missing.mkv", scratch_.path(), fifo_}) {
    SCOPED_TRACE(path.string());
    const ProgramRun run = run_worker({"--audio-info", "--input", path.string()});
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_EQ(run.out, "{\"schema\":\"worker-audio-info-v1\",\"status\":\"FAILED\"}\n");
  }
}

}  // namespace
