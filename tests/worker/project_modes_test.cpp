// `--save-project`, `--save-edit-project` and `--plan` run as the editor runs
// them, on a generated H.264 + AAC clip.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

#include "core/json_text.h"
#include "tests/support/json_document.h"
#include "tests/support/test_process.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"
#include "worker/dependency_versions.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;

// Compared as a whole vector, so order and number of keys count as well as their names. Both save
// modes are held to this one list: a key added, dropped or moved in the saved project has to
// change here and in the expected texts below.
const std::vector<std::string> project_keys = {
    "schema",          "sources",      "segments",        "exports",
    "chapter_markers", "scene_mode",   "audio_offset_ms", "journal_path",
    "audio_validation_status", "audio_adjustment_enabled", "audio_gain_db", "audio_output_codec",
    "selection_start", "selection_end", "output_profile_id"};

// GoogleTest builds a new fixture for each test, so each one starts with its own folders and its
// own clip. The uuid and path differ from run to run; SetUp therefore asks the worker for them,
// and the tests build their expected project text around the answers.
class ProjectModes : public ::testing::Test {
 protected:
  // The environment is set first because the worker runs below inherit it. The clip must exist
  // before the two queries, and both answers are needed before the source text can be put
  // together.
  void SetUp() override {
    // The caches live apart, so the folder holds only what a test makes.
    ::setenv("LOCALAPPDATA", data_.path().c_str(), 1);
    // 100 pictures: the edit projects' frame count.
    ClipOptions options;
    options.frames = 100;
    options.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}};
    make_test_clip(clip_, options);

    // The source facts as the identity and audio modes report them.
    const JsonValue identity = parse_json_or_throw(run_worker({"--source-identity", "--input", clip_.string()}).out);
    const JsonValue audio = parse_json_or_throw(run_worker({"--audio-info", "--input", clip_.string()}).out);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to compare
    // against half-filled source facts.
    ASSERT_EQ(audio["status"].text, "PASSED");
    uuid_ = identity["source_uuid"].text;
    // Left open inside the "selected_streams" array. The test appends the stream list and the
    // closing brackets: "]}]" for an empty list, "1,0]}]" for two streams. Numbers are pasted with
    // the spelling the worker printed, without quotes.
    source_json_ = "{\"source_uuid\":\"" + uuid_ + "\",\"canonical_path\":\"" + identity["canonical_path"].text +
                   "\",\"audio_stream\":" + audio["stream"].text + ",\"audio_time_base_num\":" +
                   audio["time_base_num"].text + ",\"audio_time_base_den\":" + audio["time_base_den"].text +
                   ",\"audio_sample_rate\":" + audio["sample_rate"].text + ",\"audio_channels\":" +
                   audio["channels"].text + ",\"selected_streams\":[";
  }

  // The end is exclusive: segment_json(0, 2, 8) stands for the six frames 2 to 7 of stream 0. The
  // key order is part of the expected text.
  std::string segment_json(std::uint64_t video, std::uint64_t first, std::uint64_t end) const {
    return "{\"source_uuid\":\"" + uuid_ + "\",\"video_stream\":" + std::to_string(video) +
           ",\"first_display_frame\":" + std::to_string(first) +
           ",\"end_display_frame_exclusive\":" + std::to_string(end) + "}";
  }

  // Callers rely on the positions in the result: index 2 is the input path, which some tests
  // overwrite, index 8 is the cut list, and the extra pairs begin at index 11. A new argument
  // placed before these would silently shift them.
  std::vector<std::string> edit_project(const fs::path& project, const std::string& frame_count,
                                        const std::string& cuts, std::vector<std::string> pairs = {}) const {
    std::vector<std::string> arguments = {"--save-edit-project", "--input", clip_.string(), "--project",
                                          project.string(), "--frame-count", frame_count, "--cuts", cuts,
                                          "--journal", "edit.journal"};
    arguments.insert(arguments.end(), pairs.begin(), pairs.end());
    return arguments;
  }

  // Must stay declared before clip_: members are initialised in declaration order, and clip_
  // builds its path from this folder.
  const ScratchFolder scratch_;
  const ScratchFolder data_;
  const fs::path clip_ = scratch_ / "clip.mkv";
  std::string uuid_;
  std::string source_json_;  // up to the selected streams
};

TEST_F(ProjectModes, SaveProjectWritesTheSourceAndTheRange) {
  const fs::path project = scratch_ / "edit.vproj";
  // The journal name holds one backslash, which the saved JSON has to write as two. It shows that
  // the path is kept as given and escaped, not turned into a forward slash.
  const ProgramRun run = run_worker({"--save-project", "--input", clip_.string(), "--project", project.string(),
                                     "--first-frame", "2", "--end-frame", "8", "--journal", "edits\\a.journal"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"schema\":\"worker-project-save-v1\",\"status\":\"PASSED\"}\n");
  const std::string text = read_file(project);
  // Compared byte for byte, so field order, spacing, the defaults of options this mode does not
  // take and the final newline are all fixed. The "]}]" right after the source facts makes the
  // selected stream list empty.
  EXPECT_EQ(text, "{\"schema\":\"project-v1\",\"sources\":[" + source_json_ + "]}],\"segments\":[" +
                      segment_json(0, 2, 8) +
                      "],\"exports\":[],\"chapter_markers\":[],\"scene_mode\":false,\"audio_offset_ms\":0,"
                      "\"journal_path\":\"edits\\\\a.journal\",\"audio_validation_status\":\"\","
                      "\"audio_adjustment_enabled\":false,\"audio_gain_db\":0,\"audio_output_codec\":\"source\","
                      "\"selection_start\":null,\"selection_end\":null,\"output_profile_id\":\"\"}\n");
  EXPECT_EQ(parse_json_or_throw(text).keys(), project_keys);
  // An exact listing: a temporary file left beside the project would fail here.
  EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"clip.mkv", "edit.vproj"}));
}

TEST_F(ProjectModes, SaveProjectFailures) {
  // The end frame is fixed at 5, so the first frame alone picks the case: "5" gives an empty
  // range, "0" a valid one and "1x" a malformed number.
  const auto save = [&](const fs::path& input, const fs::path& project, const char* first) {
    return run_worker({"--save-project", "--input", input.string(), "--project", project.string(), "--first-frame",
                       first, "--end-frame", "5", "--journal", "j"});
  };
  // The reason carries a path, so it goes through the JSON quoting and is not pasted in raw.
  const auto failed = [](const std::string& reason) {
    return "{\"schema\":\"worker-project-save-v1\",\"status\":\"FAILED\",\"reason\":" +
           veltrane::core::json_quote(reason) + "}\n";
  };
  // Opening a FIFO for writing normally blocks until a reader comes, and none does here. The
  // worker has to see what kind of target it is before such an open, or this run would hang.
  const fs::path fifo = scratch_ / "pipe.vproj";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(scratch_ / "locked");
  // Read and search without write: the folder can be entered and listed, but no file can be
  // created in it.
  fs::permissions(scratch_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path missing_folder = scratch_ / "missing" / "edit.vproj";
  const fs::path locked = scratch_ / "locked" / "edit.vproj";
  const fs::path full = scratch_ / "full.vproj";
  struct Refused {
    fs::path project;
    std::string why;
    bool full_disk = false;  // run with a file-size limit standing in for a full disk
  };
  std::vector<Refused> refused = {{missing_folder, "No such file or directory"},
                                  {fifo, "target is not a regular file"},
                                  {full, "File too large", true}};
  if (::geteuid() != 0) refused.push_back({locked, "Permission denied"});  // root writes anywhere

  for (const Refused& c : refused) {
    const std::vector<std::string> arguments = {"--save-project", "--input", clip_.string(), "--project",
                                                c.project.string(), "--first-frame", "0", "--end-frame", "5",
                                                "--journal", "j"};
    // Writes fail past 512 bytes: the result line fits, the project does not.
    std::vector<std::string> limited = {"sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\"", VELTRANE_WORKER_PATH};
    // The shell takes the worker path as $0 and these arguments as "$@", so exec starts the worker
    // with its usual command line under the limit. Passing the limit also raises SIGXFSZ, which
    // ends a process by default; exit 5 with a result line needs that signal not to kill the
    // worker.
    limited.insert(limited.end(), arguments.begin(), arguments.end());
    const ProgramRun run = c.full_disk ? run_program(limited) : run_worker(arguments);
    EXPECT_EQ(run.exit_code, 5) << c.project;
    EXPECT_EQ(run.out, failed("project file " + c.project.string() + " could not be written: " + c.why)) << c.project;
  }
  // An empty range is refused with its sentence; no project is saved.
  const ProgramRun empty = save(clip_, scratch_ / "empty.vproj", "5");
  // Exit 5 comes with a FAILED line on standard output. The two runs after this one exit 2 and
  // give their reason on standard error instead.
  EXPECT_EQ(empty.exit_code, 5);
  EXPECT_EQ(empty.out,
            "{\"schema\":\"worker-project-save-v1\",\"status\":\"FAILED\",\"reason\":\"The frame range from 5 to 5 "
            "is empty: the end frame must lie after the first frame\"}\n");
  EXPECT_FALSE(fs::exists(scratch_ / "empty.vproj"));

  // The input and the frame numbers are refused by the outer handler.
  const ProgramRun missing = save(scratch_ / "missing.mkv", scratch_ / "edit.vproj", "0");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "veltrane-worker: invalid request: source is not a regular file: " +
                             (scratch_ / "missing.mkv").string() + " does not exist\n");
  const ProgramRun malformed = save(clip_, scratch_ / "edit.vproj", "1x");
  EXPECT_EQ(malformed.exit_code, 2);
  EXPECT_EQ(malformed.err,
            "veltrane-worker: invalid request: --first-frame \"1x\": unexpected characters after unsigned integer\n");

  // Gives write permission back, without which files inside the folder could not be deleted.
  fs::permissions(scratch_ / "locked", fs::perms::owner_all);
  // Still a FIFO: the refused save neither removed it nor renamed a regular file over it.
  EXPECT_TRUE(fs::is_fifo(fifo));
  // No "full.vproj" in the list: a write that fails part way leaves neither a cut-off project nor
  // a temporary file.
  EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"clip.mkv", "locked", "pipe.vproj"}));
  EXPECT_TRUE(fs::is_empty(scratch_ / "locked"));
}

TEST_F(ProjectModes, SaveEditProjectWritesEveryOption) {
  const fs::path project = scratch_ / "edit.vproj";
  // The cuts are out of order, overlap and hold an empty item. Sorted and merged they are 0:10 and
  // 30:60, so of 100 frames 10:30 and 60:100 remain, the two kept segments. The second
  // --selection-start, "none", does not clear the 10 given before it.
  const ProgramRun run = run_worker(edit_project(
      project, "100", "30:40,0:10,,35:60",
      {"--streams", "1,0", "--chapters", "5,250", "--scene-mode", "1", "--audio-offset-ms", "-250",
       "--selection-start", "10", "--selection-start", "none", "--output-profile",
       "mkv \"hq\"", "--audio-adjustment-enabled", "true", "--audio-gain-db", "0.1", "--audio-output-codec", "pcm"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"schema\":\"worker-edit-project-save-v1\",\"status\":\"PASSED\",\"kept_segments\":2,"
            "\"selected_streams\":2,\"chapter_markers\":2}\n");
  // Stream 1 is the audio stream: the first listed video stream is 0.
  const std::string text = read_file(project);
  // The streams keep the order given, and chapter 250 is saved although the project has 100
  // frames. The gain is written with 17 significant digits, enough to read back exactly the same
  // double, hence 0.10000000000000001 for 0.1.
  EXPECT_EQ(text, "{\"schema\":\"project-v1\",\"sources\":[" + source_json_ + "1,0]}],\"segments\":[" +
                      segment_json(0, 10, 30) + "," + segment_json(0, 60, 100) +
                      "],\"exports\":[],\"chapter_markers\":[5,250],\"scene_mode\":true,\"audio_offset_ms\":-250,"
                      "\"journal_path\":\"edit.journal\",\"audio_validation_status\":\"\","
                      "\"audio_adjustment_enabled\":true,\"audio_gain_db\":0.10000000000000001,"
                      "\"audio_output_codec\":\"pcm\",\"selection_start\":10,\"selection_end\":null,"
                      "\"output_profile_id\":\"mkv \\\"hq\\\"\"}\n");
  EXPECT_EQ(parse_json_or_throw(text).keys(), project_keys);
}

TEST_F(ProjectModes, SaveEditProjectFindsTheListedVideoStream) {
  // Audio first, video second.
  const fs::path swapped = scratch_ / "swapped.mkv";
  // The order of the -map options sets the stream numbers, so audio becomes stream 0 and video
  // stream 1. A mode that assumed video is stream 0 would pass the test above and fail here.
  const ProgramRun remux = run_program({"ffmpeg", "-v", "error", "-i", clip_.string(), "-map", "0:a", "-map", "0:v",
                                        "-c", "copy", swapped.string()});
  ASSERT_EQ(remux.exit_code, 0) << remux.err;
  const fs::path project = scratch_ / "edit.vproj";
  // Stream 1 is listed twice, and the repeat is accepted.
  std::vector<std::string> arguments = edit_project(project, "100", "", {"--streams", "0,1,1"});
  arguments[2] = swapped.string();
  const ProgramRun run = run_worker(arguments);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const JsonValue saved = parse_json_or_throw(read_file(project));
  EXPECT_EQ(saved["segments"][0]["video_stream"].integer(), 1);
  EXPECT_EQ(saved["sources"][0]["audio_stream"].integer(), 0);
}

TEST_F(ProjectModes, SaveEditProjectBadInputEndsSilently) {
  // Each entry spoils one value of an otherwise valid request. The selection limits follow the
  // frame count of 100: a start of 100 and an end of 101 are each one too high.
  const std::vector<std::vector<std::string>> cases = {
      edit_project(scratch_ / "p", "12x", ""),
      edit_project(scratch_ / "p", "100", "10-20"),
      edit_project(scratch_ / "p", "100", "", {"--streams", "1,x"}),
      edit_project(scratch_ / "p", "100", "", {"--audio-adjustment-enabled", "1"}),
      edit_project(scratch_ / "p", "100", "", {"--audio-gain-db", "24.5"}),
      edit_project(scratch_ / "p", "100", "", {"--audio-gain-db", "-61"}),
      edit_project(scratch_ / "p", "100", "", {"--audio-output-codec", "copy"}),
      edit_project(scratch_ / "p", "100", "", {"--selection-start", "100"}),
      edit_project(scratch_ / "p", "100", "", {"--selection-end", "101"}),
      // Checked before the input: a missing input changes nothing.
      [&] {
        // Had the input been looked at first, standard error would name the missing file. The
        // empty output expected below proves the order of the checks.
        auto arguments = edit_project(scratch_ / "p", "100", "", {"--audio-output-codec", "AAC"});
        arguments[2] = (scratch_ / "missing.mkv").string();
        return arguments;
      }(),
  };
  for (const auto& arguments : cases) {
    const ProgramRun run = run_worker(arguments);
    // Names the failing case by its cuts and, where there is one, its first extra pair. The size
    // test keeps the first two cases, which have no pair, from reading past the end.
    SCOPED_TRACE(arguments[8] + " " + (arguments.size() > 11 ? arguments[11] + " " + arguments[12] : ""));
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(fs::exists(scratch_ / "p"));
  // A name the mode does not take is named, with the mode's options.
  const ProgramRun named = run_worker(edit_project(scratch_ / "p", "100", "", {"--frames", "1"}));
  EXPECT_EQ(named.exit_code, 2);
  EXPECT_EQ(named.out, "");
  // rfind with position 0 only tests for a prefix, so the usage text that follows may change
  // freely.
  EXPECT_EQ(named.err.rfind("veltrane-worker: --frames is no option of --save-edit-project; usage", 0), 0u) << named.err;
  EXPECT_FALSE(fs::exists(scratch_ / "p"));

  // A selection starting after its end, and the end at the frame count, are accepted.
  const ProgramRun accepted =
      run_worker(edit_project(scratch_ / "p", "100", "", {"--selection-start", "99", "--selection-end", "100"}));
  // The highest values that pass for 100 frames: start 99 and end 100, each one below a value
  // refused above.
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
}

TEST_F(ProjectModes, SaveEditProjectWithNothingKept) {
  const std::string line =
      "{\"schema\":\"worker-edit-project-save-v1\",\"status\":\"FAILED\",\"reason\":\"project has no kept frames\"}\n";
  // Two ways to keep nothing: touching cuts that together run past the last frame, and a project
  // of no frames at all.
  for (const auto& [frame_count, cuts] : {std::pair{"100", "0:50,50:200"}, std::pair{"0", ""}}) {
    auto arguments = edit_project(scratch_ / "p", frame_count, cuts);
    // The missing input shows that kept frames are counted before the source is opened; otherwise
    // these runs would exit 2, as the one after the loop does.
    arguments[2] = (scratch_ / "missing.mkv").string();
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 5) << cuts;
    EXPECT_EQ(run.out, line) << cuts;
  }
  // With frames kept, a missing input reaches the outer handler.
  auto arguments = edit_project(scratch_ / "p", "100", "0:50");
  arguments[2] = (scratch_ / "missing.mkv").string();
  const ProgramRun missing = run_worker(arguments);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "veltrane-worker: invalid request: source is not a regular file: " +
                             (scratch_ / "missing.mkv").string() + " does not exist\n");
  EXPECT_FALSE(fs::exists(scratch_ / "p"));
  // A name the mode does not take is named, with the mode's options.
  const ProgramRun named = run_worker(edit_project(scratch_ / "p", "100", "", {"--frames", "1"}));
  EXPECT_EQ(named.exit_code, 2);
  EXPECT_EQ(named.out, "");
  EXPECT_EQ(named.err.rfind("veltrane-worker: --frames is no option of --save-edit-project; usage", 0), 0u) << named.err;
  EXPECT_FALSE(fs::exists(scratch_ / "p"));
}

TEST_F(ProjectModes, PlanLines) {
  const ProgramRun run = run_worker({"--plan", "--input", clip_.string(), "--first-frame", "2", "--end-frame", "8"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const JsonValue plan = parse_json_or_throw(run.out);
  const JsonValue& versions = plan["dependency_versions"];
  EXPECT_EQ(versions.keys(), (std::vector<std::string>{"veltrane", "ffmpeg", "x265"}));
  // The linked versions, as the delivery lines report them.
  const std::string linked = veltrane::worker::dependency_versions_json();
  EXPECT_EQ(versions["veltrane"].text, VELTRANE_TEST_PROJECT_VERSION);
  EXPECT_EQ(versions["ffmpeg"].text, av_version_info());
  // value() throws when the linked versions hold no "x265" field, so a missing entry fails the
  // test and cannot pass as an empty match.
  EXPECT_EQ(versions["x265"].text, veltrane::core::json_field(linked, "x265").value());

  // Built from the values checked just above, since both the full plan and the empty one must
  // carry the same versions object.
  const std::string versions_json = "{\"veltrane\":\"" + versions["veltrane"].text + "\",\"ffmpeg\":\"" +
                                    versions["ffmpeg"].text + "\",\"x265\":\"" + versions["x265"].text + "\"}";
  const JsonValue audio = parse_json_or_throw(run_worker({"--audio-info", "--input", clip_.string()}).out);
  // Shared by both operations: the audio copy also carries the video stream number and the frame
  // range of the segment it belongs to.
  const std::string audio_facts = "\"audio_stream\":" + audio["stream"].text + ",\"first_frame\":2,\"end_frame\":8,";
  // Ends with the brace that closes an operation, so the text below adds only a comma or the
  // closing of the list.
  const std::string time_base = "\"audio_time_base_num\":" + audio["time_base_num"].text +
                                ",\"audio_time_base_den\":" + audio["time_base_den"].text + "}";
  EXPECT_EQ(run.out,
            "{\"schema\":\"render-plan-v1\",\"dependency_versions\":" + versions_json + ",\"source_fingerprints\":[\"" +
                uuid_ + "\"],\"operations\":[{\"kind\":\"CopyVideoPackets\",\"source_uuid\":\"" + uuid_ +
                "\",\"video_stream\":0," + audio_facts +
                "\"reason\":\"validated kept segment; boundary safety classification pending\","
                "\"audio_policy\":\"copy-complete-source-audio-packets\",\"stream_type\":\"video\"," +
                time_base + ",{\"kind\":\"CopyAudioPackets\",\"source_uuid\":\"" + uuid_ + "\",\"video_stream\":0," +
                audio_facts +
                "\"reason\":\"validated audio stream metadata\","
                "\"audio_policy\":\"copy-complete-source-audio-packets\",\"stream_type\":\"audio\"," +
                time_base + "]}\n");

  // An empty range plans nothing; the plan is still printed.
  const ProgramRun empty = run_worker({"--plan", "--input", clip_.string(), "--first-frame", "4", "--end-frame", "4"});
  // Unlike --save-project, which refuses 5 to 5 with exit 5, this mode takes an empty range as
  // success, and the source fingerprint is left out along with the operations.
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\"schema\":\"render-plan-v1\",\"dependency_versions\":" + versions_json +
                           ",\"source_fingerprints\":[],\"operations\":[]}\n");
}

TEST_F(ProjectModes, PlanErrors) {
  // The messages are pasted between JSON quotes below, so they are written already escaped. The
  // value 1"x checks that a quote inside an argument cannot break the error line.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--plan", "--input", (scratch_ / "missing.mkv").string(), "--first-frame", "0", "--end-frame", "1"},
       "source is not a regular file: " + (scratch_ / "missing.mkv").string() + " does not exist"},
      {{"--plan", "--input", clip_.string(), "--first-frame", "0", "--end-frame", "1\"x"},
       "--end-frame \\\"1\\\"x\\\": unexpected characters after unsigned integer"},
  };
  for (const auto& [arguments, message] : cases) {
    const ProgramRun run = run_worker(arguments);
    // The save modes answer a missing input with exit 2 and standard error; --plan answers it with
    // exit 5 and a JSON line on standard output.
    EXPECT_EQ(run.exit_code, 5) << message;
    EXPECT_EQ(run.out, "{\"schema\":\"worker-plan-error-v1\",\"error\":\"" + message + "\"}\n");
  }
}

}  // namespace
