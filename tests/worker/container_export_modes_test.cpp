// The worker modes that deliver elementary streams and whole files into any
// container.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/worker/worker_test_support.h"

namespace fs = std::filesystem;
using namespace veltrane::test;

namespace {

AudioTrack track(AudioCodec codec) {
  AudioTrack audio;
  audio.codec = codec;
  return audio;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --demultiplex: started and completed lines, the three files of an H.264,
// AC-3 and AAC clip, the requested output's digest; a refusal exit 5.
TEST(ContainerExportModes, Demultiplex) {
  const ScratchFolder dir;
  ClipOptions options;
  options.audio = {track(AudioCodec::ac3), track(AudioCodec::aac)};
  make_test_clip(dir / "clip.mkv", options);
  const fs::path output = dir / "film.h264";
  const std::string schema = "{\"schema\":\"worker-elementary-demultiplex-v1\",\"event\":";

  const ProgramRun passed =
      run_worker({"--demultiplex", "--input", (dir / "clip.mkv").string(), "--output", output.string()});
  EXPECT_EQ(passed.exit_code, 0) << passed.out << passed.err;
  EXPECT_EQ(passed.out.rfind(schema + "\"started\"}\n" + schema +
                                 "\"completed\",\"status\":\"PASSED\",\"report\":{\"schema\":\"elementary-"
                                 "demultiplex-v1\",\"status\":\"PASSED\",\"packet_copy\":true,\"outputs\":3,",
                             0),
            0U)
      << passed.out;
  EXPECT_TRUE(contains(passed.out, "\"output_sha256\":\"" + sha256sum_of(output) + "\"")) << passed.out;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"clip.mkv", "film-audio1.ac3", "film-audio2.aac", "film.h264"}));

  const ProgramRun refused = run_worker(
      {"--demultiplex", "--input", (dir / "clip.mkv").string(), "--output", (dir / "clip.mkv").string()});
  EXPECT_EQ(refused.exit_code, 5);
  EXPECT_TRUE(contains(refused.out, "\"status\":\"FAILED VALIDATION\",\"report\":{\"schema\":\"container-remux-v1\","
                                    "\"status\":\"FAILED\",\"reason\":\"input and output paths are identical\"}"))
      << refused.out;
  EXPECT_TRUE(contains(refused.out, "\"output_sha256\":null")) << refused.out;
}

}  // namespace
