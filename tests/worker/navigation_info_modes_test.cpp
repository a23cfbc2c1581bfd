// The navigation modes and the control pipe's navigation request, run as the editor runs them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/control_pipe.h"
#include "tests/support/test_clips.h"
#include "tests/worker/spawned_worker.h"
#include "tests/worker/worker_test_support.h"
#include "worker/control_server_mode.h"

namespace veltrane::worker {
namespace {

namespace fs = std::filesystem;
using test::run_worker;

// Checks navigation info for three small clips, through command-line runs and through the control
// pipe, by comparing exit codes, standard output and error text. The clips are made once and
// shared by the suite, while each test points LOCALAPPDATA at its own scratch folder, so an index
// stored by one test cannot answer another. Inside a test the order of runs matters: a later run
// over the same clip may be answered from what an earlier one stored.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class NavigationInfoModes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the clips are made when the suite starts and released in
    // TearDownTestSuite, not during static initialisation and destruction.
    clips_ = new test::ScratchFolder;
    veltrane::test::ClipOptions options;
    options.frames = 40;
    // With B-frames, packets are stored in decode order, so their presentation times do not simply
    // rise from one packet to the next.
    options.b_frames = 2;
    for (const char* name : {"clip.mkv", "clip.mp4", "clip.ts"})
      veltrane::test::make_test_clip(clips_->path() / name, options);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  // gtest builds a new fixture object for each test, so cache_ is a fresh folder here; the final 1
  // replaces a value already in the environment.
  void SetUp() override { ::setenv("LOCALAPPDATA", cache_.path().c_str(), 1); }
  // Runs even when an ASSERT ends a test early, so the switch that one test sets for hardware
  // decoding cannot reach the next. The variables are removed, not put back to earlier values.
  void TearDown() override {
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("VELTRANE_DISABLE_HARDWARE_DECODE");
  }
  static std::string clip(const std::string& name) { return (clips_->path() / name).string(); }

  test::ScratchFolder cache_;
  static test::ScratchFolder* clips_;
};

// Null until SetUpTestSuite has run; clip() dereferences it, so it may be called only from within
// the suite's tests.
test::ScratchFolder* NavigationInfoModes::clips_ = nullptr;

TEST_F(NavigationInfoModes, AnswersFromPacketTimingSampleTablesAndTheCache) {
  const auto mkv = run_worker({"--navigation-info", "--input", clip("clip.mkv")});
  EXPECT_EQ(mkv.exit_code, 0) << mkv.err;
  EXPECT_TRUE(has(mkv.out, "\"timing_source\":\"packet-verified-pts\"")) << mkv.out;
  // The closing brace and newline in the pattern pin this as the last field of the line.
  EXPECT_TRUE(has(mkv.out, "\"index_selection\":\"verified-packet-timing\"}\n"));
  // is_empty throws when the folder does not exist, so a run that stored nothing at all fails here
  // too.
  EXPECT_FALSE(fs::is_empty(cache_.path() / "Veltranium" / "indexes"));
  // Naming "auto" must equal leaving the option out, and an answer given with the index already
  // stored must match the first byte for byte.
  const auto again = run_worker({"--navigation-info", "--input", clip("clip.mkv"), "--index-decoder", "auto"});
  EXPECT_EQ(again.out, mkv.out);

  const auto mp4 = run_worker({"--navigation-info", "--input", clip("clip.mp4"), "--index-decoder", "software"});
  EXPECT_EQ(mp4.exit_code, 0) << mp4.err;
  // The pattern runs into the next field's name, which fixes the order of the two fields but
  // leaves the byte count open.
  EXPECT_TRUE(has(mp4.out, "\"timing_source\":\"h264-mp4-sample-table\",\"metadata_bytes_read\":")) << mp4.out;
  EXPECT_TRUE(has(mp4.out, "\"index_selection\":\"mp4-sample-table\"}"));
}

TEST_F(NavigationInfoModes, RefusalsAndMissingSources) {
  const auto hardware = run_worker({"--navigation-info", "--input", clip("clip.mkv"), "--index-decoder", "hardware"});
  EXPECT_EQ(hardware.exit_code, 2);
  EXPECT_EQ(hardware.out, "");
  // rfind with position 0 can match only at the very start, so this is a prefix test; more usage
  // text may follow.
  EXPECT_EQ(hardware.err.rfind("veltrane-worker: --index-decoder \"hardware\" is not a word it takes; usage:\n"
                               "  --navigation-info --input V [--index-decoder auto|software]\n",
                               0),
            0u)
      << hardware.err;

  const auto missing = run_worker({"--navigation-info", "--input", (cache_.path() / "missing.mkv").string()});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(has(missing.err, "veltrane-worker: invalid request: ")) << missing.err;

  std::string upper = clip("clip.mkv");
  // Only the extension's case changes. On a case-sensitive file system this name belongs to no
  // file, so the refusal has to come from comparing the names without regard to case.
  upper.replace(upper.size() - 3, 3, "MKV");
  for (const std::string& progress : {clip("clip.mkv"), upper}) {
    const auto same = run_worker({"--navigation-progress", "--input", clip("clip.mkv"), "--progress-file", progress});
    EXPECT_EQ(same.exit_code, 5);
    EXPECT_EQ(same.out, "{\"error\":\"progress path matches source\"}\n");
  }
  // Progress for source.mkv is staged at source.mkv.partial, which is the input of this run. The
  // two given paths differ, so comparing them alone would not catch the clash.
  const fs::path partial = cache_.path() / "source.mkv.partial";
  fs::copy_file(clip("clip.mkv"), partial);
  const auto staging = run_worker({"--navigation-progress", "--input", partial.string(), "--progress-file",
                                   (cache_.path() / "source.mkv").string()});
  EXPECT_EQ(staging.exit_code, 5);
  EXPECT_EQ(staging.out, "{\"error\":\"progress staging path matches source\"}\n");
}

TEST_F(NavigationInfoModes, ProgressFileFollowsAFullDecode) {
  ::setenv("VELTRANE_DISABLE_HARDWARE_DECODE", "1", 1);
  const fs::path progress = cache_.path() / "nav.json";
  // A file of the user's at the progress file's name plus ".partial" is not
  // the run's to replace.
  const fs::path beside = cache_.write("nav.json.partial", "my own notes");
  // The cache is new and this clip has not been indexed in it, so this run has to do the decoding
  // that writes progress.
  const auto run = run_worker({"--navigation-progress", "--input", clip("clip.ts"), "--progress-file", progress.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(has(run.out, "\"index_selection\":\"software-preference\"}\n")) << run.out;
  const std::string last = test::read_file(progress);
  // The file keeps its last progress snapshot, still marked partial, after the run has ended; the
  // finished answer goes to standard output.
  EXPECT_EQ(last.rfind("{\"schema\":\"worker-navigation-v1\",\"partial\":true,", 0), 0u) << last;
  EXPECT_EQ(last.back(), '}');
  EXPECT_EQ(test::read_file(beside), "my own notes");

  // Served from the cache now: the progress file is left as it is.
  fs::remove(progress);
  const auto cached = run_worker({"--navigation-progress", "--input", clip("clip.ts"), "--progress-file", progress.string()});
  EXPECT_EQ(cached.out, run.out);
  EXPECT_FALSE(fs::exists(progress));

  // An empty progress path is plain navigation.
  const auto plain = run_worker({"--navigation-progress", "--input", clip("clip.ts"), "--progress-file", ""});
  EXPECT_EQ(plain.out, run.out);
}

TEST_F(NavigationInfoModes, ControlPipeAnswersNavigationRequests) {
  const std::string head = R"({"schema":"control-response-v1","id":)";
  // Calls the request handler directly, with no pipe or server. An absent input and an empty one
  // get the same answer, and the request's id comes back in it.
  EXPECT_EQ(answer_control_request(R"({"schema":"control-request-v1","id":3,"command":"navigation-info"})"),
            head + R"(3,"ok":false,"error":"input is missing"})");
  EXPECT_EQ(answer_control_request(R"({"schema":"control-request-v1","id":3,"command":"navigation-info","input":""})"),
            head + R"(3,"ok":false,"error":"input is missing"})");

  // The process id keeps test processes running at the same time from meeting on one pipe name.
  const std::string name = "navigation-test-" + std::to_string(::getpid());
  test::SpawnedWorker worker({"--control-server", "--pipe", name, "--requests", "1"});
  const std::string request = R"({"schema":"control-request-v1","id":9,"command":"navigation-info","input":)" +
                              std::string("\"") + clip("clip.mkv") + "\"}";
  const auto reply = core::request_control_pipe(name, request, 60000, 0);
  // Must stop the test on failure, because the reply is dereferenced below.
  ASSERT_TRUE(reply.has_value());
  const auto direct = run_worker({"--navigation-info", "--input", clip("clip.mkv")});
  // The payload is the command-line answer without its final newline: a line {...}\n is embedded
  // as {...}, followed by the brace that closes the response.
  EXPECT_EQ(*reply, head + "9,\"ok\":true,\"payload\":" + direct.out.substr(0, direct.out.size() - 1) + "}");
  EXPECT_EQ(worker.wait(), 0);

  // A source that cannot be opened is answered and the server keeps serving.
  test::SpawnedWorker serving({"--control-server", "--pipe", name + "-missing", "--requests", "3"});
  // A missing file and a folder both fail to open. These two requests and the good one after them
  // use up the three the server was started for, which lets wait() return.
  for (const fs::path& input : {cache_.path() / "missing.mkv", cache_.path()}) {
    const std::string bad = R"({"schema":"control-request-v1","id":4,"command":"navigation-info","input":")" +
                            input.string() + "\"}";
    // Here the error sits inside the payload, unlike the top-level error for an absent input.
    // Comparing the optional itself makes a lost reply a plain failure.
    EXPECT_EQ(core::request_control_pipe(name + "-missing", bad, 60000, 0),
              head + R"(4,"ok":false,"payload":{"schema":"worker-navigation-v1","error":"input open failed"}})");
  }
  EXPECT_EQ(core::request_control_pipe(name + "-missing", request, 60000, 0),
            head + "9,\"ok\":true,\"payload\":" + direct.out.substr(0, direct.out.size() - 1) + "}");
  EXPECT_EQ(serving.wait(), 0);
}

}  // namespace
}  // namespace veltrane::worker
