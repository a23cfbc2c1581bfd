// Runs the built worker's --raz-dimensions and --raz-filter: argument counts,
// number parsing, exit codes, and a filtered export checked by ffprobe.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/broadcast_streams.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"
#include "worker/dimension_modes.h"

namespace fs = std::filesystem;
using namespace veltrane::test;

namespace {

// Printed with exit code 0 when no mode fits the arguments, so a wrong argument count shows up as
// this text and not as an error.
const std::string kBootstrap = "Veltranium worker bootstrap (M4)\n";

// One recording serves the whole suite: pictures 0 to 9 are 32x32, pictures 10 to 29 are 64x48.
// Tests must leave it unchanged, so the one that risks its input works on a copy.
class DimensionModes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first, because the cache path and the recording both lie inside this folder.
    folder_ = new ScratchFolder;
    ::setenv("LOCALAPPDATA", (folder_->path() / "cache").c_str(), 1);
    // 10 pictures of 32x32, then 20 of 64x48, each run from a key picture.
    write_picture_size_runs(recording(), {{32, 32, 10}, {64, 48, 20}});
  }
  static void TearDownTestSuite() {
    ::unsetenv("LOCALAPPDATA");
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path recording() { return folder_->path() / "recording.ts"; }
  static fs::path scratch() { return folder_->path(); }

  // Width and height stay text, as on a command line. The refusal test builds its argument lists
  // by hand, since this helper cannot leave a word out.
  static ProgramRun filter(const fs::path& input, const fs::path& output, const std::string& width,
                           const std::string& height) {
    return run_worker({"--raz-filter", "--input", input.string(), "--output", output.string(), "--width", width,
                       "--height", height});
  }

 private:
  static ScratchFolder* folder_;
};

ScratchFolder* DimensionModes::folder_ = nullptr;

// With an interval of 0 each picture is sampled, so sample_count equals frame_count: 10 + 20 = 30.
// first_frame and last_frame are both inclusive: 10 to 29 is 20 pictures.
TEST_F(DimensionModes, ScanPrintsEverySizeOfTheRecording) {
  const ProgramRun run =
      run_worker({"--raz-dimensions", "--input", recording().string(), "--sample-seconds", "0"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"schema\":\"dimension-scan-v1\",\"status\":\"PASSED\",\"sample_interval_seconds\":0,\"frame_count\":30,"
            "\"dimensions\":[{\"width\":32,\"height\":32,\"sample_count\":10,\"frame_count\":10,\"first_frame\":0,"
            "\"last_frame\":9},{\"width\":64,\"height\":48,\"sample_count\":20,\"frame_count\":20,\"first_frame\":10,"
            "\"last_frame\":29}]}\n");
}

// The 10 small pictures form a single run at the start, hence one removed range and 30 - 10 = 20
// kept.
TEST_F(DimensionModes, FilterExportsOnlyPicturesOfTheAskedSize) {
  const fs::path output = scratch() / "filtered.mkv";
  const ProgramRun run = filter(recording(), output, "64", "48");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // rfind from position 0 tests for a prefix; the details of the export report after it are not
  // compared.
  EXPECT_EQ(run.out.rfind("{\"schema\":\"dimension-filter-v1\",\"status\":\"PASSED\",\"width\":64,\"height\":48,"
                          "\"source_frames\":30,\"kept_frames\":20,\"removed_ranges\":1,\"export_report\":{",
                          0),
            0u)
      << run.out;
  // Side data of a picture adds fields and empty lines to ffprobe's csv.
  std::istringstream lines(run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "frame=width,height", "-of", "csv=p=0", output.string()}));
  std::vector<std::string> sizes;
  for (std::string line; std::getline(lines, line);) {
    // Cuts at the second comma: in "64,48," the first is at 2, the search goes on from 3 and finds
    // 5, which leaves "64,48". Without a second comma find gives npos and substr keeps the whole
    // line.
    if (!line.empty()) sizes.push_back(line.substr(0, line.find(',', line.find(',') + 1)));
  }
  // One comparison covers both the number of pictures and the size of each.
  EXPECT_EQ(sizes, std::vector<std::string>(20, "64,48"));
}

// Keeps three outcomes apart: 5 with a JSON failure on stdout when the mode ran and failed, 2 with
// a message on stderr when a number cannot be read, 0 with the bootstrap text when the argument
// count fits no mode. A width of 0 is a readable number, so it gives 5 and not 2.
TEST_F(DimensionModes, RefusalsAndTheirExitCodes) {
  const std::string input = recording().string();
  const std::string failed_scan = "{\"schema\":\"dimension-scan-v1\",\"status\":\"FAILED\",\"error\":";
  const std::string failed_filter = "{\"schema\":\"dimension-filter-v1\",\"status\":\"FAILED\",\"error\":";
  const std::string bad_number = "veltrane-worker: invalid request: ";
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string out;
    // Just the beginning of stderr is compared, so an empty string here checks nothing.
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{"--raz-dimensions", "--input", (scratch() / "missing.ts").string(), "--sample-seconds", "1"},
       5,
       failed_scan + "\"input failed\",\"detail\":\"input " + (scratch() / "missing.ts").string() + " does not exist\"}\n",
       ""},
      {{"--raz-dimensions", "--input", input, "--sample-seconds", "abc"}, 2, "", bad_number},
      {{"--raz-dimensions", "--input", input, "--sample-seconds", "inf"}, 2, "", bad_number},
      {{"--raz-dimensions", "--input", input, "--sample-seconds", "nan"}, 2, "", bad_number},
      // Five and seven words with the program's name: no mode of the table.
      {{"--raz-dimensions", "--input", input, "--sample-seconds"}, 0, kBootstrap, ""},
      {{"--raz-dimensions", "--input", input, "--sample-seconds", "1", "--x"}, 0, kBootstrap, ""},
      {{"--raz-filter", "--input", input, "--output", "o.mkv", "--width", "0", "--height", "48"},
       5,
       failed_filter + "\"invalid target dimensions\"}\n",
       ""},
      {{"--raz-filter", "--input", input, "--output", "o.mkv", "--width", "x", "--height", "48"}, 2, "", bad_number},
      // Nine and eleven.
      {{"--raz-filter", "--input", input, "--output", "o.mkv", "--width", "16", "--height"}, 0, kBootstrap, ""},
      {{"--raz-filter", "--input", input, "--output", "o.mkv", "--width", "16", "--height", "16", "--x"},
       0,
       kBootstrap,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
    const ProgramRun run = run_worker(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err.substr(0, c.err_start.size()), c.err_start);
  }

  // The height is read first: its message, not the width's, names the fault.
  const ProgramRun both = run_worker({"--raz-filter", "--input", input, "--output", "o.mkv", "--width",
                                      "99999999999", "--height", "x"});
  // The same bad height beside a good width gives the message to compare with: equal texts mean
  // that the width 99999999999 was not what stopped the first run.
  const ProgramRun height_only =
      run_worker({"--raz-filter", "--input", input, "--output", "o.mkv", "--width", "16", "--height", "x"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(both.err, height_only.err);
  EXPECT_NE(both.err.find("signed integer expected"), std::string::npos) << both.err;
}

TEST_F(DimensionModes, FilterOntoItsOwnInputLeavesTheInputUntouched) {
  const fs::path copy = scratch() / "own.ts";
  fs::copy_file(recording(), copy);
  // The exit code cannot show whether the file was overwritten before the failure, so its digest
  // is taken before and after.
  const std::string digest = sha256sum_of(copy);
  const ProgramRun run = filter(copy, copy, "64", "48");
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out.rfind("{\"schema\":\"dimension-filter-v1\",\"status\":\"FAILED\",\"width\":64,", 0), 0u)
      << run.out;
  // The failure comes from the export step: the asked size was accepted and echoed, and the nested
  // report carries its own FAILED.
  EXPECT_NE(run.out.find(",\"export_report\":{\"schema\":\"edit-export-v1\",\"status\":\"FAILED\""),
            std::string::npos)
      << run.out;
  EXPECT_EQ(sha256sum_of(copy), digest);
}

}  // namespace

