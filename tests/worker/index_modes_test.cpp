// The frame-map modes as the editor runs them: exact output lines and exit codes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "media/index/frame_index_cache.h"
#include "media/index/frame_index_queries.h"
#include "media/index/video_frame_index.h"
#include "tests/worker/worker_test_support.h"

namespace veltrane::worker {
namespace {

namespace fs = std::filesystem;
using test::run_worker;

// Runs the worker on one short H.264 clip and compares what it prints with what the index library
// gives in the test process. The clip is made once for the whole suite, while each test has a
// cache folder of its own. The environment variable points both the worker and the library at that
// folder, so an index written by one can be read by the other. A test that wants to read the
// worker's cache must therefore run the worker before it asks the library.
class NavigationModesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This has to come before the ffmpeg call, because source() reads the folder through this
    // pointer.
    clips_ = new test::ScratchFolder;
    // Ten frames at 25 per second, with up to two B-frames in a row, so frames can be stored in
    // another order than they are shown. The sample limits test relies on the count of ten.
    const auto run = test::run_program({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                        "testsrc2=size=64x64:rate=25", "-frames:v", "10", "-c:v", "libx264", "-bf",
                                        "2", source().string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  // Each test gets its own index cache folder, inherited by the worker.
  void SetUp() override { ::setenv("LOCALAPPDATA", cache_.path().c_str(), 1); }
  // Runs before the fixture and its cache_ are destroyed, so the variable does not go on naming a
  // test's old folder.
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }

  // Valid only between SetUpTestSuite and TearDownTestSuite, while clips_ is set.
  static fs::path source() { return clips_->path() / "clip.mkv"; }
  // Builds the index if the cache has none, so a call made before any worker run would not test
  // the worker's cache.
  static std::string cached_index() { return media::index::load_or_build_video_frame_index(source(), 0, {}); }

  test::ScratchFolder cache_;
  static test::ScratchFolder* clips_;
};

test::ScratchFolder* NavigationModesTest::clips_ = nullptr;

TEST_F(NavigationModesTest, SourceInfoAndIntraNavigationPrintTheServiceText) {
  const auto info = run_worker({"--source-info", "--input", source().string()});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  const std::string index = cached_index();  // now from the cache the worker wrote
  EXPECT_EQ(info.out, index + "\n");
  EXPECT_EQ(info.err, "");

  const auto navigation = run_worker({"--intra-navigation", "--input", source().string()});
  EXPECT_EQ(navigation.exit_code, 0) << navigation.err;
  // The navigation is derived here from the index text already compared above, so the worker's
  // answer must agree with that same index.
  EXPECT_EQ(navigation.out, media::index::navigation_from_decoded_index(index) + "\n");

  for (const char* word : {"software", "hardware"}) {
    const auto fresh = run_worker({"--source-info", "--input", source().string(), "--index-decoder", word});
    EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
    EXPECT_EQ(fresh.out, index + "\n") << word;  // no hardware here: the same software decode
  }
}

TEST_F(NavigationModesTest, FailuresAndRefusedWords) {
  const std::string missing = (cache_.path() / "missing.mkv").string();
  const auto error = run_worker({"--source-info", "--input", missing, "--index-decoder", "software"});
  EXPECT_EQ(error.exit_code, 5);
  // The line up to the path; each failure below adds its path and its own cause.
  const std::string open_failed = "{\"schema\":\"video-frame-index-v2\",\"error\":\"input open failed\",\"detail\":\"input ";
  EXPECT_EQ(error.out, open_failed + missing + " does not exist\"}\n");
  // The streamed form (no decoder word) ends a failed build the same way.
  const fs::path not_media = cache_.path() / "notes.ts";
  std::ofstream(not_media) << "not media at all";
  const auto streamed = run_worker({"--source-info", "--input", not_media.string()});
  EXPECT_EQ(streamed.exit_code, 5);
  EXPECT_EQ(streamed.out, open_failed + not_media.string() +
                              " does not open as media: Invalid data found when processing input\"}\n");
  const auto sample_error = run_worker({"--index-sample", "--input", missing, "--frames", "3", "--index-decoder",
                                        "software"});
  EXPECT_EQ(sample_error.exit_code, 5);
  // The sample mode reports an input that does not open with the same line as --source-info, under
  // the frame index schema and not its own.
  EXPECT_EQ(sample_error.out, error.out);
  // The cached form fingerprints the source first; a missing file is an invalid request.
  const auto cached = run_worker({"--intra-navigation", "--input", missing});
  EXPECT_EQ(cached.exit_code, 2);
  EXPECT_EQ(cached.out, "");

  // A word an option does not take is named; a number out of range ends silently.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--source-info", "--input", source().string(), "--index-decoder", "auto"},
       "veltrane-worker: --index-decoder \"auto\" is not a word it takes; usage:\n"},
      {{"--index-sample", "--input", source().string(), "--frames", "4", "--index-decoder", "auto"}, ""},
      {{"--index-sample", "--input", source().string(), "--frames", "0", "--index-decoder", "software"}, ""},
      {{"--index-sample", "--input", source().string(), "--frames", "121", "--index-decoder", "software"}, ""},
  };
  // An empty text means that stderr must stay empty too; otherwise it is only the beginning, as
  // the usage follows. The refused counts 0 and 121 lie just outside the range of 1 to 120 that
  // IndexSampleLimits accepts.
  for (const auto& [arguments, said] : refused) {
    const auto run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 2) << arguments[1] << " " << arguments.back();
    EXPECT_EQ(run.out, "");
    if (said.empty()) {
      EXPECT_EQ(run.err, "") << arguments[1];
    } else {
      // Searching backwards from position 0 can match only at the very start, so this is a
      // starts-with check.
      EXPECT_EQ(run.err.rfind(said, 0), 0u) << run.err;
    }
  }
  // Text that is no number takes another way out than a number out of range: the exit code is the
  // same, but stderr gets a sentence.
  const auto not_a_number =
      run_worker({"--index-sample", "--input", source().string(), "--frames", "4x", "--index-decoder", "software"});
  EXPECT_EQ(not_a_number.exit_code, 2);
  EXPECT_EQ(not_a_number.out, "");
  EXPECT_NE(not_a_number.err.find("veltrane-worker: invalid request: "), std::string::npos) << not_a_number.err;
}

// Hardware is asked for, yet the answer must name the software backend: the mode falls back and
// says so instead of failing.
TEST_F(NavigationModesTest, IndexSampleLimits) {
  for (const char* frames : {"1", "120"}) {
    const auto run =
        run_worker({"--index-sample", "--input", source().string(), "--frames", frames, "--index-decoder", "hardware"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The warm-up and timed frames add up to the frame count. One frame is timed without warm-up,
    // 0 + 1 = 1. Asking for 120 gets the clip's ten frames, and all of them go to the warm-up, 10
    // + 0 = 10.
    const std::string counts = std::string(frames) == "1"
                                   ? "\"frame_count\":1,\"timing_warmup_frames\":0,\"timing_frames\":1,"
                                   : "\"frame_count\":10,\"timing_warmup_frames\":10,\"timing_frames\":0,";
    EXPECT_NE(run.out.find(counts), std::string::npos) << run.out;
    EXPECT_EQ(run.out.rfind("{\"schema\":\"video-frame-index-sample-v1\",", 0), 0u);
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_NE(run.out.find("\"index_backend\":\"software\",\"hardware_active\":false,"), std::string::npos);
  }
}

}  // namespace
}  // namespace veltrane::worker
