// The render plan subcommands and the checks of saved plans and render
// reports, run as the built veltrane-cli on generated clips with and without
// audio.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/source_identity.h"
#include "tests/cli/cli_runs.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;

// The frame numbers are taken as text so that a test can pass forms an integer could not carry,
// such as "+1" or 18446744073709551616. The list starts with the subcommand, not a program name,
// and RenderPlanIsTheWorkersPlan relies on that position.
std::vector<std::string> plan_arguments(const char* word, const fs::path& input, const std::string& first,
                                        const std::string& end) {
  return {word, "--input", input.string(), "--first-frame", first, "--end-frame", end};
}

// Gives each test its own pair of ten-frame clips, one silent and one with AAC audio, together
// with their identities, so that expected texts can name a source by its real uuid. CliPlanChecks
// is an alias of this class, so a change to the setup reaches both suites.
class CliPlans : public ::testing::Test {
 protected:
  // The environment variable is set before a test starts a program, because a child process gets
  // its environment at its start. It points into the scratch folder, which keeps one test's files
  // apart from another's.
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (dir_ / "cache").c_str(), 1);
    ClipOptions options;
    options.frames = 10;
    // The silent clip has to be written before the next line adds an audio track, since both clips
    // share one options object.
    make_test_clip(silent_, options);
    options.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}};
    make_test_clip(with_audio_, options);
    // Identities are taken from the finished files, so these lines have to follow both calls that
    // write the clips.
    silent_uuid_ = veltrane::core::SourceIdentity::from_file(silent_).source_uuid;
    audio_uuid_ = veltrane::core::SourceIdentity::from_file(with_audio_).source_uuid;
  }

  // Declared first because the two clip paths below are built from it during initialisation.
  const ScratchFolder dir_;
  const fs::path silent_ = dir_ / "silent.mkv";
  const fs::path with_audio_ = dir_ / "audio.mkv";
  std::string silent_uuid_;
  std::string audio_uuid_;
};

// The checks of saved plans and reports, a suite of their own so that CTest runs it beside the plans.
using CliPlanChecks = CliPlans;

// Holds the subcommand to the same bytes that the worker program prints for the same range. A
// range whose end equals its first frame, or lies before it, is not an error: it exits with 0 and
// gives a plan without sources or operations.
TEST_F(CliPlans, RenderPlanIsTheWorkersPlan) {
  struct Case {
    const fs::path* input;
    const char* first;
    const char* end;
    const char* policy;  // of both operations; none for an empty plan
  };
  const Case cases[] = {
      {&with_audio_, "2", "8", "copy-complete-source-audio-packets"},
      {&silent_, "0", "10", "blocked-missing-audio-metadata"},
      {&with_audio_, "4", "4", nullptr},
      {&silent_, "8", "2", nullptr},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> cli = plan_arguments("render-plan", *c.input, c.first, c.end);
    std::vector<std::string> worker = cli;
    // Turns the tool's arguments into the worker's: the subcommand at index 0 becomes "--plan",
    // then the program path goes in front, giving path, --plan, --input and so on. In the other
    // order the path would be overwritten.
    worker[0] = "--plan";
    worker.insert(worker.begin(), VELTRANE_WORKER_PATH);
    const ProgramRun plan = run_cli(cli);
    EXPECT_EQ(plan.exit_code, 0) << plan.err;
    EXPECT_EQ(plan.err, "");
    EXPECT_EQ(plan.out, run_program(worker).out);
    if (c.policy != nullptr) {
      // The search text joins the policy to the stream type that follows it, so it matches the
      // audio operation; the same policy on the video operation would not satisfy it.
      EXPECT_NE(plan.out.find(std::string("\"audio_policy\":\"") + c.policy + "\",\"stream_type\":\"audio\""),
                std::string::npos)
          << plan.out;
    } else {
      EXPECT_NE(plan.out.find("\"source_fingerprints\":[],\"operations\":[]}\n"), std::string::npos) << plan.out;
    }
  }
}

// Compares the whole text, so wording, numbering and line ends are all fixed. The silent clip
// still gets an audio operation, with a blocked policy and another reason, and the policy is
// repeated on the video line as well.
TEST_F(CliPlans, ExplainPlanPrintsTheTextAsItEnds) {
  const std::string copy_reason = ": validated kept segment; boundary safety classification pending [audio: ";
  expect_run(plan_arguments("explain-plan", with_audio_, "2", "8"),
             {0,
              "Veltranium render plan: 2 operations\n1. CopyVideoPackets video frames 2-8 from " + audio_uuid_ +
                  copy_reason + "copy-complete-source-audio-packets]\n2. CopyAudioPackets audio frames 2-8 from " +
                  audio_uuid_ + ": validated audio stream metadata [audio: copy-complete-source-audio-packets]\n",
              ""});
  expect_run(plan_arguments("explain-plan", silent_, "0", "1"),
             {0,
              "Veltranium render plan: 2 operations\n1. CopyVideoPackets video frames 0-1 from " + silent_uuid_ +
                  copy_reason + "blocked-missing-audio-metadata]\n2. CopyAudioPackets audio frames 0-1 from " +
                  silent_uuid_ +
                  ": audio metadata required before packet selection [audio: blocked-missing-audio-metadata]\n",
              ""});
  // The end frame is exclusive: 5 to 5 selects nothing and leaves the heading alone, while 0 to 1
  // above is a plan with operations.
  expect_run(plan_arguments("explain-plan", with_audio_, "5", "5"), {0, "Veltranium render plan: 0 operations\n", ""});
}

TEST_F(CliPlans, RenderReportOfAPlanWithoutAudio) {
  // The report's source never carries audio, even when the file has some.
  for (const fs::path* input : {&with_audio_, &silent_}) {
    const std::string uuid = veltrane::core::SourceIdentity::from_file(*input).source_uuid;
    // The two planned operations are one packet copy and one audio operation. The copy range
    // carries index 0, the video's place in the plan, and repeats the frames 3 and 9 as they were
    // given.
    expect_run(plan_arguments("render-report", *input, "3", "9"),
               {0,
                "{\"schema\":\"render-report-v1\",\"planned_operations\":2,\"copy_operations\":1,"
                "\"encode_operations\":0,\"audio_operations\":1,\"audio_ready\":false,"
                "\"completion\":\"BLOCKED-AUDIO-POLICY\",\"copy_ranges\":[{\"operation_index\":0,\"source_uuid\":\"" +
                    uuid +
                    "\",\"first_frame\":3,\"end_frame\":9,\"execution\":\"packet-copy-selected\"}],"
                    "\"validation\":\"pending-executor\"}\n",
                ""});
  }
  // A reversed range reports zero operations and still exits with 0, but its completion stays
  // blocked: having no audio operation does not make the audio ready.
  expect_run(plan_arguments("render-report", with_audio_, "9", "3"),
             {0,
              "{\"schema\":\"render-report-v1\",\"planned_operations\":0,\"copy_operations\":0,"
              "\"encode_operations\":0,\"audio_operations\":0,\"audio_ready\":false,"
              "\"completion\":\"BLOCKED-AUDIO-POLICY\",\"copy_ranges\":[],\"validation\":\"pending-executor\"}\n",
              ""});
}

// Each subcommand has its own prefix before a shared message, and fails with exit code 4 and
// nothing on standard output.
TEST_F(CliPlans, PlanSubcommandFailures) {
  const std::string missing = (dir_ / "missing.mkv").string();
  const std::string first_bad = "--first-frame must be a complete in-range integer\n";
  const std::string end_bad = "--end-frame must be a complete in-range integer\n";
  struct Word {
    const char* word;
    const char* prefix;
  };
  const Word words[] = {
      {"render-plan", "render plan failed: "},
      {"explain-plan", "plan explanation failed: "},
      {"render-report", "render report failed: "},
  };
  for (const Word& w : words) {
    const std::string prefix = w.prefix;
    // The source is identified before the numbers are read; the first frame is read first.
    expect_run(plan_arguments(w.word, missing, "x", "1"), {4, "", prefix + "source is not a regular file: " + missing + " does not exist\n"});
    // Both numbers are malformed here, and the message about the first frame shows which one is
    // read first. A leading plus sign is refused even though the value would be in range.
    expect_run(plan_arguments(w.word, silent_, "+1", "-0"), {4, "", prefix + first_bad});
    // This is 2 to the power of 64, one more than a 64-bit unsigned integer can hold, so it has to
    // be refused rather than wrap round to 0.
    expect_run(plan_arguments(w.word, silent_, "0", "18446744073709551616"), {4, "", prefix + end_bad});
  }
}

TEST_F(CliPlanChecks, ValidatePlan) {
  // The plan under test is the tool's own output, so a change to how render-plan writes the source
  // uuid shows up here too.
  const ProgramRun saved = run_cli(plan_arguments("render-plan", with_audio_, "0", "5"));
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  const fs::path plan = dir_.write("plan.json", saved.out);
  const fs::path fifo = dir_ / "fifo";
  // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string mismatch = "plan source identity mismatch\n";

  struct Case {
    fs::path input;
    fs::path plan;
    Expected expected;
  };
  // Exit code 0 means the plan names the input, 5 that it does not, 2 that the plan could not be
  // read and 4 that the input could not be identified. A missing key and a uuid without its
  // closing quote both count as a mismatch. When the key occurs twice the first value decides, and
  // the text around it need not be a JSON object.
  const Case cases[] = {
      {with_audio_, plan, {0, "plan valid for " + audio_uuid_ + "\n", ""}},
      {silent_, plan, {5, "", mismatch}},
      {with_audio_, dir_.write("no-key.json", "{\"schema\":\"render-plan-v1\",\"operations\":[]}"), {5, "", mismatch}},
      {with_audio_, dir_.write("open.json", "{\"source_uuid\":\"" + audio_uuid_), {5, "", mismatch}},
      {with_audio_, dir_.write("first.json", "\"source_uuid\":\"" + audio_uuid_ + "\",\"source_uuid\":\"x\""),
       {0, "plan valid for " + audio_uuid_ + "\n", ""}},
      // A plan that cannot be read as a regular file: silent usage failure,
      // never a wait on a pipe or an endless device.
      {with_audio_, dir_ / "missing.json", {2, "", ""}},
      {with_audio_, fifo, {2, "", ""}},
      {with_audio_, "/dev/zero", {2, "", ""}},
      {with_audio_, dir_.path(), {2, "", ""}},
      {dir_ / "missing.mkv", plan,
       {4, "", "plan validation failed: source is not a regular file: " + (dir_ / "missing.mkv").string() +
                   " does not exist\n"}},
  };
  for (const Case& c : cases) {
    expect_run({"validate-plan", "--input", c.input.string(), "--plan", c.plan.string()}, c.expected);
  }
}

// Checks how the completion line is derived from the report, the track validation and the two
// optional inputs. Adding an input changes which text decides the audio, so the cases are grouped
// by how many arguments are given.
TEST_F(CliPlanChecks, ValidateRenderReport) {
  // The silent clip plays the rendered file: the track validation names its uuid, so passing the
  // clip with audio as output gives a mismatch.
  const std::string output_uuid = silent_uuid_;
  const std::string passed = "\"status\":\"PASSED\"";
  // This report says the audio is not ready while ready_report says it is. Pairing each with a
  // passed or failed audio validation shows which of the two texts decides.
  const std::string report = "{\"source_uuid\":\"s1\",\"audio_operations\":1,\"audio_ready\":false}";
  const std::string ready_report = "{\"source_uuid\":\"s1\",\"audio_ready\":true}";
  const std::string audio = "{" + passed + ",\"source_uuid\":\"s1\"}";
  const std::string failed_audio = "{\"status\":\"FAILED\",\"source_uuid\":\"s1\"}";
  const std::string tracks = "{" + passed + ",\"output_uuid\":\"" + output_uuid + "\"}";
  auto line = [](const char* status, bool audio_ready, bool source_bound, bool output_bound, bool tracks_validated) {
    auto word = [](bool value) { return value ? std::string("true") : std::string("false"); };
    return "{\"schema\":\"render-completion-v1\",\"status\":\"" + std::string(status) +
           "\",\"audio_ready\":" + word(audio_ready) + ",\"source_bound\":" + word(source_bound) +
           ",\"output_bound\":" + word(output_bound) + ",\"tracks_validated\":" + word(tracks_validated) + "}\n";
  };
  const char* ok = "PASSED";
  const char* failed = "FAILED VALIDATION";

  struct Case {
    // The number of arguments with the program name included: the subcommand and two option pairs
    // make 6, the audio validation makes 8 and the output makes 10.
    int count;
    std::string report;
    std::string validation;
    std::string audio;
    std::string output;  // the clip whose identity the validation must name
    int exit_code;
    std::string out;
  };
  // With 8 arguments a ready report or a passed audio validation is enough, but both texts must
  // name the same source; if they differ or one names none, audio_ready turns false even when the
  // report claims it. With 10, a ready report no longer makes up for a failed audio validation,
  // and an output that does not match also turns audio_ready false.
  const Case cases[] = {
      // Report and track validation only: nothing is bound to a source or an output.
      {6, ready_report, tracks, "", "", 0, line(ok, true, false, false, true)},
      {6, report, tracks, "", "", 5, line(failed, false, false, false, true)},
      {6, ready_report, "{\"status\":\"FAILED\"}", "", "", 5, line(failed, true, false, false, false)},
      // With the audio validation: the report and the audio name one source.
      {8, report, tracks, audio, "", 0, line(ok, true, true, false, true)},
      {8, ready_report, tracks, failed_audio, "", 0, line(ok, true, true, false, true)},
      {8, report, tracks, failed_audio, "", 5, line(failed, false, true, false, true)},
      {8, report, tracks, "{" + passed + ",\"source_uuid\":\"s2\"}", "", 5, line(failed, false, false, false, true)},
      {8, ready_report, tracks, "{" + passed + "}", "", 5, line(failed, false, false, false, true)},
      {8, "{\"audio_ready\":true}", tracks, audio, "", 5, line(failed, false, false, false, true)},
      // A value without its closing quote runs to the end of the text.
      {8, "{\"audio_operations\":1,\"source_uuid\":\"s1", tracks, passed + "\"source_uuid\":\"s1", "", 0,
       line(ok, true, true, false, true)},
      // With the output: the track validation names the rendered file, and only
      // the audio validation decides the audio.
      {10, report, tracks, audio, silent_.string(), 0, line(ok, true, true, true, true)},
      {10, report, tracks, audio, with_audio_.string(), 5, line(failed, false, true, false, true)},
      {10, ready_report, tracks, failed_audio, silent_.string(), 5, line(failed, false, true, true, true)},
      {10, report, passed, audio, silent_.string(), 5, line(failed, false, true, false, true)},
      {10, "{\"source_uuid\":\"s2\"}", tracks, audio, silent_.string(), 5, line(failed, false, false, true, true)},
  };
  for (const Case& c : cases) {
    // The text files are rewritten for each case under the same names, which works because
    // expect_run has finished with them before the next round.
    std::vector<std::string> args = {"validate-render-report", "--report", dir_.write("r.json", c.report).string(),
                                     "--validation", dir_.write("v.json", c.validation).string()};
    // The options build on each other, so a case with 10 arguments passes through both insertions
    // and carries the audio validation as well as the output.
    if (c.count >= 8) args.insert(args.end(), {"--audio-validation", dir_.write("a.json", c.audio).string()});
    if (c.count == 10) args.insert(args.end(), {"--output", c.output});
    expect_run(args, {c.exit_code, c.out, ""});
  }
}

TEST_F(CliPlanChecks, ValidateRenderReportFailures) {
  // A readable text that the cases reuse for the arguments not under test, so the unreadable one
  // is what ends each run.
  const fs::path text = dir_.write("t.json", "{\"status\":\"PASSED\"}");
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string t = text.string();
  const std::string missing = (dir_ / "missing.json").string();
  // Each text in turn is one that cannot be read as a regular file: a silent
  // usage failure, never a wait on a pipe or an endless device.
  const std::vector<std::vector<std::string>> cases = {
      {"--report", missing, "--validation", t},
      {"--report", t, "--validation", fifo.string()},
      {"--report", t, "--validation", t, "--audio-validation", "/dev/zero"},
      {"--report", dir_.path().string(), "--validation", t, "--audio-validation", t},
      {"--report", t, "--validation", t, "--audio-validation", fifo.string(), "--output", silent_.string()},
  };
  // Taken by value because the subcommand is inserted at the front, which the const list of cases
  // would not allow.
  for (std::vector<std::string> args : cases) {
    args.insert(args.begin(), "validate-render-report");
    expect_run(args, {2, "", ""});
  }
  // The output is identified in every case; one that is not a file ends the run.
  expect_run({"validate-render-report", "--report", text.string(), "--validation", text.string(),
              "--audio-validation", text.string(), "--output", dir_.path().string()},
             {2, "", "veltrane-cli: invalid request: source is not a regular file: " + dir_.path().string() +
                         " is a folder, not a file\n"});
}

}  // namespace
