// `--project-summary`, `--validate-project`, `--validate-project-audio` and
// `--update-project-audio-validation` on projects saved by the save modes from
// generated clips, and on damaged, foreign and hand-made texts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "project/project.h"
#include "tests/core/forked_child.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"
#include "worker/project_check_modes.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;
using veltrane::core::json_escape;
using veltrane::project::Project;

// Starts with a comma and ends with the closing brace and line feed, so it completes a line
// already opened up to its status. HandMadeProjects cuts its last six characters, "true}\n", to
// turn the final member into false, so the order and the ending matter.
const std::string nine_true =
    ",\"schema_present\":true,\"sources_present\":true,\"segments_present\":true,\"source_fields_present\":true,"
    "\"segment_fields_present\":true,\"source_cross_reference\":true,\"range_ordering\":true,"
    "\"stream_bounds\":true,\"video_stream_types\":true}\n";
// The refusals' lines: their words, then which project and why.
std::string bad_adjustment_line(const std::filesystem::path& project) {
  // The project path goes into the JSON text unescaped, so this matches only for paths that need
  // no escaping. The same holds for mismatch_line.
  return "{\"schema\":\"worker-project-validation-v1\",\"status\":\"FAILED\","
         "\"error\":\"Invalid saved project audio adjustment\",\"detail\":\"project " +
         project.string() + " holds an audio adjustment outside its limits\"}\n";
}
// The worker's whole output is compared with this line, so a mismatch must report audio_metadata
// alone, without the nine structural members that a passing line carries.
std::string mismatch_line(const std::filesystem::path& project) {
  return "{\"schema\":\"worker-project-validation-v1\",\"status\":\"FAILED\",\"audio_metadata\":false,"
         "\"detail\":\"project " +
         project.string() + " saved audio facts that differ from its source's audio\"}\n";
}
// A refused update's line, up to the "detail" that says why.
const std::string status_failed_start = "{\"schema\":\"worker-project-audio-status-v1\",\"status\":\"FAILED\",";
// Holds the whole line with its line feed, while the failed counterpart is only a prefix.
// StatusUpdateEdgeCases therefore compares both with a starts-with test.
const std::string status_passed = "{\"schema\":\"worker-project-audio-status-v1\",\"status\":\"PASSED\"}\n";

// The false form ends right after audio_metadata, so a caller can drop the last two characters,
// "}\n", and use the rest as the prefix of a line that goes on with a "detail".
std::string audio_check_line(bool matches) {
  return std::string("{\"schema\":\"worker-project-audio-validation-v1\",\"status\":\"") +
         (matches ? "PASSED" : "FAILED") + "\",\"audio_metadata\":" + (matches ? "true" : "false") + "}\n";
}

// The status must arrive already JSON-escaped, because it is pasted between quotation marks as it
// is. `facts` is a run of members without a leading or trailing comma.
std::string summary_line(const std::string& status_word, const std::string& escaped_status,
                         const std::string& facts) {
  return "{\"schema\":\"worker-project-summary-v1\",\"status\":\"" + status_word + "\",\"audio_validation_status\":\"" +
         escaped_status + "\"," + facts + "}\n";
}

// A string, null or boolean member as its text.
std::string scalar_text(const JsonValue& value) {
  // Turning null and booleans into words lets one string column of a test table expect "null",
  // "false" or a real string. A string member holding the text "null" would look the same as a
  // null.
  if (value.kind == JsonValue::Kind::null) return "null";
  if (value.kind == JsonValue::Kind::boolean) return value.boolean ? "true" : "false";
  return value.text;
}

// Fits the modes whose only option is the project path; both output and exit code come back for
// the test to compare.
ProgramRun check(const std::string& mode, const fs::path& project) {
  return run_worker({mode, "--project", project.string()});
}

// Runs the update as a separate worker process. The tests that limit or kill the update use
// update_in_child instead, where the mode function runs directly in the forked child.
ProgramRun update(const fs::path& project, const std::string& status) {
  return run_worker({"--update-project-audio-validation", "--project", project.string(), "--status", status});
}

// Each test gets fresh folders and a fresh clip. The members are initialised in the order they are
// declared, so scratch_ has to stand before clip_, which is built from it.
class ProjectCheckModes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caches live apart, so the folder holds only what a test makes.
    ::setenv("LOCALAPPDATA", data_.path().c_str(), 1);
    // These values are repeated in the tests: audio stream 1 behind the video stream, 48000 Hz,
    // two channels, and ten frames, which is also the frame count given to the save mode. Changing
    // them here means changing the expected lines too.
    ClipOptions options;
    options.frames = 10;
    options.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}};
    make_test_clip(clip_, options);
  }

  // A project saved by the editor's save mode for `input`, with frames 2..4 cut.
  fs::path save_edit_project(const fs::path& input, const std::string& name = "edit.vproj") const {
    // A failed save is recorded with EXPECT and the path is returned all the same, since a fatal
    // ASSERT cannot be used in a function that returns a value. The test then goes on and may fail
    // again when it reads the project.
    const fs::path project = scratch_ / name;
    const ProgramRun run = run_worker({"--save-edit-project", "--input", input.string(), "--project", project.string(),
                                       "--frame-count", "10", "--cuts", "2:4", "--journal", "edit.journal"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return project;
  }

  const ScratchFolder scratch_;
  // Kept apart from scratch_ because several tests compare the complete list of scratch_ entries,
  // and cache files there would break those comparisons.
  const ScratchFolder data_;
  const fs::path clip_ = scratch_ / "clip.mkv";
};

// Takes one saved project through the summary, both validations and a chain of status updates, and
// keeps an expected text beside it to show that an update changes nothing but the status member.
TEST_F(ProjectCheckModes, SavedProjectRoundTrip) {
  // A backslash is an ordinary file-name character: the path is decoded before it is opened.
  const fs::path input = scratch_ / "cuts\\clip.mkv";
  fs::copy_file(clip_, input);
  const fs::path project = save_edit_project(input);
  // The untouched text of the save is the base from which every later expected text is derived by
  // replacing one member.
  const std::string saved = read_file(project);
  const std::string facts = "\"audio_stream\":1,\"audio_sample_rate\":48000,\"audio_channels\":2";

  ProgramRun run = check("--project-summary", project);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, summary_line("PASSED", "", facts));
  run = check("--validate-project", project);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"schema\":\"worker-project-validation-v1\",\"status\":\"PASSED\"" + nine_true);
  run = check("--validate-project-audio", project);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, audio_check_line(true));

  // Statuses holding quotation marks and backslashes replace each other whole.
  std::string expected_text = saved;
  // Empty at first because a fresh save records an empty status, as the first summary above shows;
  // the first replacement looks for that empty member.
  std::string previous;
  for (const std::string status : {"a\"b", "a\\", "\\\"", "two\nlines", "done"}) {
    run = update(project, status);
    EXPECT_EQ(run.exit_code, 0) << status;
    EXPECT_EQ(run.out, status_passed);
    const std::string text = read_file(project);
    const std::string old_member = "\"audio_validation_status\":\"" + json_escape(previous) + "\"";
    // The old member is located in the expected text, not in the file, so a mistake of one round
    // cannot hide in the next. If the member were not there, find would give npos and replace
    // would throw.
    expected_text.replace(expected_text.find(old_member), old_member.size(),
                          "\"audio_validation_status\":\"" + json_escape(status) + "\"");
    EXPECT_EQ(text, expected_text) << status;
    EXPECT_EQ(parse_json_or_throw(text)["audio_validation_status"].text, status);
    // The first line feed is also the last byte, so the project stays on one line even when the
    // status itself holds a line feed, which has to be stored escaped.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(check("--project-summary", project).out, summary_line("PASSED", json_escape(status), facts));
    previous = status;
  }
  EXPECT_EQ(check("--validate-project", project).exit_code, 0);
  // The list is exact, so a temporary file left behind by one of the updates would show here.
  EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"clip.mkv", "cuts\\clip.mkv", "edit.vproj"}));
}

// The clip is made anew at the same path after the save, so the project still records 48000 Hz
// stereo while the file now holds 44100 Hz mono. The frame count stays at ten, which keeps the
// segments inside the source and leaves audio as the difference under test.
TEST_F(ProjectCheckModes, SourceWithOtherAudioIsAMismatch) {
  const fs::path project = save_edit_project(clip_);
  ClipOptions other;
  other.frames = 10;
  other.audio = {{AudioCodec::aac, 44100, 1, 64000, "", ""}};
  make_test_clip(clip_, other);

  ProgramRun run = check("--validate-project", project);
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out, mismatch_line(project));
  run = check("--validate-project-audio", project);
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out, audio_check_line(false));
}

// Each case is written to the same hand.vproj and put through both validation modes. The two
// answers are expected separately, since a project can fail as a whole while its audio facts still
// match.
TEST_F(ProjectCheckModes, HandMadeProjects) {
  // The clip's audio facts, as a save records them.
  const JsonValue saved = parse_json_or_throw(read_file(save_edit_project(clip_)));
  const JsonValue& facts = saved["sources"][0];
  // With `audio` false the audio members keep their defaults, which is how a source saved without
  // audio looks. The time base is copied from a real save, so a source that should match agrees
  // with what the worker itself records.
  const auto source = [&](const std::string& uuid, const fs::path& path, bool audio) {
    veltrane::project::ProjectSource s;
    s.source_uuid = uuid;
    s.canonical_path = path.string();
    if (audio) {
      s.audio_stream = 1;
      s.audio_time_base_num = static_cast<std::int32_t>(facts["audio_time_base_num"].integer());
      s.audio_time_base_den = static_cast<std::int32_t>(facts["audio_time_base_den"].integer());
      s.audio_sample_rate = 48000;
      s.audio_channels = 2;
    }
    return s;
  };
  // The single segment runs from 0 to 5 on the first source, so the list must not be empty.
  // Passing 1 as the video stream points the segment at the clip's audio stream.
  const auto project_with = [&](std::vector<veltrane::project::ProjectSource> sources, std::uint64_t video_stream = 0) {
    Project project;
    project.sources = std::move(sources);
    project.segments.push_back({project.sources.front().source_uuid, video_stream, 0, 5});
    return project.to_json() + "\n";
  };
  // A whole project whose saved adjustment lies outside the limits, switched off.
  const auto with_adjustment = [&](double gain, const std::string& codec) {
    // Everything but the gain and the codec is valid, so a refusal can only come from the
    // adjustment. The audio check is still expected to pass for these projects.
    Project project;
    project.sources.push_back(source("s1", clip_, true));
    project.segments.push_back({"s1", 0, 0, 5});
    project.audio_gain_db = gain;
    project.audio_output_codec = codec;
    return project.to_json() + "\n";
  };
  // Without a readable source the two members that need its streams turn false, while
  // range_ordering stays true. A source that is a regular file but no media differs: there
  // range_ordering is false as well, because no frames can be counted.
  const std::string nine_with_missing_source =
      ",\"schema_present\":true,\"sources_present\":true,\"segments_present\":true,\"source_fields_present\":true,"
      "\"segment_fields_present\":true,\"source_cross_reference\":true,\"range_ordering\":true,"
      "\"stream_bounds\":false,\"video_stream_types\":false}\n";
  const std::string validated = "{\"schema\":\"worker-project-validation-v1\",\"status\":\"";
  const fs::path hand = scratch_ / "hand.vproj";
  // Opens a "detail" member and stops in mid-sentence; each case adds its own ending. It can name
  // a fixed path because all cases are written to `hand`.
  const std::string said = ",\"detail\":\"project " + hand.string() + " has a segment whose video stream ";

  // audio_matches decides both the audio line and its exit code. An empty audio_refusal means that
  // the line has no "detail" and is compared whole.
  const struct {
    std::string name;
    std::string text;
    std::string validate_line;
    bool audio_matches;
    std::string audio_refusal = {};  // the sentence of an audio check that cannot be made
  } cases[] = {
      {"one source", project_with({source("s1", clip_, true)}), validated + "PASSED\"" + nine_true, true},
      {"two sources", project_with({source("s1", clip_, true), source("s2", clip_, true)}), mismatch_line(hand),
       false},
      {"saved without audio", project_with({source("s1", clip_, false)}), mismatch_line(hand), false},
      {"source gone", project_with({source("s1", scratch_ / "gone.mkv", true)}),
       validated + "FAILED\"" + nine_with_missing_source.substr(0, nine_with_missing_source.size() - 2) + said +
           "its source does not have, or a source that cannot be read\"}\n",
       false, "names the source " + (scratch_ / "gone.mkv").string() + ", which does not exist; "},
      {"source is a device", project_with({source("s1", "/dev/zero", true)}),
       validated + "FAILED\"" + nine_with_missing_source.substr(0, nine_with_missing_source.size() - 2) + said +
           "its source does not have, or a source that cannot be read\"}\n",
       false, "names the source /dev/zero, which is not a regular file; "},
      {"source is no media", project_with({source("s1", hand, true)}),
       validated + "FAILED\",\"schema_present\":true,\"sources_present\":true,\"segments_present\":true,"
                   "\"source_fields_present\":true,\"segment_fields_present\":true,\"source_cross_reference\":true,"
                   "\"range_ordering\":false,\"stream_bounds\":false,\"video_stream_types\":false,\"detail\":\"The "
                   "project's segment from 0 to 5 lies outside the source: the source holds no video frames that can "
                   "be counted\"}\n",
       false, "names the source " + hand.string() + ", which does not open as media; "},
      {"audio stream as video", project_with({source("s1", clip_, true)}, 1),
       validated + "FAILED\"" + nine_true.substr(0, nine_true.size() - 6) + "false" + said +
           "is no video stream of its source\"}\n",
       true},
      {"gain outside limits", with_adjustment(30.0, "source"), bad_adjustment_line(hand), true},
      {"codec outside the words", with_adjustment(0.0, "copy"), bad_adjustment_line(hand), true},
  };
  for (const auto& c : cases) {
    // Written anew for each case before either mode runs. In the "source is no media" case the
    // project names this very file as its source, so it exists but does not open as media.
    const fs::path project = scratch_.write("hand.vproj", c.text);
    ProgramRun run = check("--validate-project", project);
    EXPECT_EQ(run.out, c.validate_line) << c.name;
    // The expected exit code is read from the expected line: 0 if it contains PASSED, otherwise 5.
    // A new case must therefore not have that word in a failing line.
    EXPECT_EQ(run.exit_code, c.validate_line.find("PASSED") != std::string::npos ? 0 : 5) << c.name;
    run = check("--validate-project-audio", project);
    if (c.audio_refusal.empty()) {
      EXPECT_EQ(run.out, audio_check_line(c.audio_matches)) << c.name;
    } else {
      const std::string failed = audio_check_line(false);
      // Both sides are cut just before the closing brace, so the refusal must begin exactly like a
      // plain failed check. The sentence is then searched for separately, because more text may
      // follow it.
      EXPECT_EQ(run.out.substr(0, failed.size() - 2), failed.substr(0, failed.size() - 2)) << c.name;
      EXPECT_NE(run.out.find("\"detail\":\"project " + project.string() + " " + c.audio_refusal), std::string::npos)
          << run.out;
    }
    EXPECT_EQ(run.exit_code, c.audio_matches ? 0 : 5) << c.name;
  }

  // A source saved without audio is summarised as saved.
  const fs::path silent = scratch_.write("silent.vproj", project_with({source("s1", clip_, false)}));
  // The clip does have audio, yet the summary gives the saved values without comparing them. The
  // stream number shown is the largest 64-bit value, which stands for no audio stream.
  EXPECT_EQ(check("--project-summary", silent).out,
            summary_line("PASSED", "",
                         "\"audio_stream\":18446744073709551615,\"audio_sample_rate\":0,\"audio_channels\":0"));
}

// A project that is not one whole "project-v1" object, or that cannot be
// read, is refused by every mode that reads projects, in the mode's failure
// form with a "detail" naming the file and the fault; no file is written or
// changed.
TEST_F(ProjectCheckModes, ProjectsThatDoNotReadWholeAreRefusedByEveryReader) {
  const fs::path saved_project = save_edit_project(clip_, "saved.vproj");
  const std::string whole = read_file(saved_project);
  // Only the text is needed from here on; the damaged copies are cut from it in memory.
  fs::remove(saved_project);
  // Guards the 400-byte cut below: with a shorter text substr would return the whole project, and
  // that case would no longer be damaged.
  ASSERT_GT(whole.size(), 400u);
  const fs::path fifo = scratch_ / "pipe.vproj";
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // a mode that opened the path before checking its kind would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(scratch_ / "folder.vproj");
  const fs::path sparse = scratch_ / "sparse.vproj";
  { std::ofstream(sparse) << "{"; }
  // Grows the file to 1073741824 bytes, four times the 268435456 allowed, without writing them.
  // The expected cause names both numbers, so the size must stay in step with the table.
  fs::resize_file(sparse, 1ull << 30);
  const std::string cut_short = "is not a whole \"project-v1\" project: its text ends inside the project object";
  const struct {
    fs::path project;
    std::string cause;
  } cases[] = {
      {scratch_.write("torn-1.vproj", whole.substr(0, 1)), cut_short},
      {scratch_.write("torn-100.vproj", whole.substr(0, 100)), cut_short},
      {scratch_.write("torn-400.vproj", whole.substr(0, 400)), cut_short},
      {scratch_.write("torn-end.vproj", whole.substr(0, whole.size() - 2)), cut_short},
      {scratch_.write("trailing.vproj", whole + "{}\n"), "other bytes follow its object"},
      {scratch_.write("empty.vproj", ""), "it is empty"},
      {scratch_.write("foreign.vproj", "{\"x\":1}\n"), "member \"x\" is not one of the format"},
      {clip_, "it is not one JSON object"},
      {scratch_ / "missing.vproj", "does not exist"},
      {scratch_ / "folder.vproj", "is a folder"},
      {fifo, "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {sparse, "holds 1073741824 bytes, more than the 268435456 a project may hold"},
  };
  // Handed to the export modes as their target. It must never come into being, which the
  // comparison of folder entries after each run checks.
  const std::string output = (scratch_ / "out.file").string();
  // An argument list either ends after "--project" or holds an empty string at index 2 as the
  // place for the path. The failure member is one typical of the mode's own form, since the forms
  // differ.
  const struct {
    std::vector<std::string> arguments;  // the project's path follows the first
    std::string failure_member;          // a member of the mode's failure form
    std::string failure_value;
  } readers[] = {
      {{"--project-summary", "--project"}, "audio_stream", "null"},
      {{"--validate-project", "--project"}, "schema_present", "false"},
      {{"--validate-project-audio", "--project"}, "audio_metadata", "false"},
      {{"--update-project-audio-validation", "--project", "", "--status", "PASSED"}, "schema",
       "worker-project-audio-status-v1"},
      {{"--export-project", "--project", "", "--output", output, "--mode", "smart"}, "error",
       "invalid or multi-source project"},
      {{"--export-videoredo-project", "--project", "", "--output", output}, "error", "source file is unavailable"},
  };
  // Taken after the case table has written its files, so that from here on the folder must not
  // gain or lose a name.
  const std::vector<std::string> entries = scratch_.entries();
  for (const auto& c : cases) {
    // Missing paths, the folder, the pipe and the device give an empty text, and the sparse file
    // is left out so that the test does not read a gigabyte. An empty `before` skips the content
    // comparison below.
    const std::string before = fs::is_regular_file(c.project) && c.project != sparse ? read_file(c.project) : "";
    for (const auto& reader : readers) {
      std::vector<std::string> arguments = reader.arguments;
      // Makes room at index 2 for lists of two arguments; the longer ones already have the empty
      // place there, so the path can be assigned the same way for all.
      if (arguments.size() == 2) arguments.emplace_back();
      arguments[2] = c.project.string();
      const ProgramRun run = run_worker(arguments);
      const std::string label = arguments[0] + " " + c.project.string();
      EXPECT_EQ(run.exit_code, 5) << label << "\n" << run.out << run.err;
      const JsonValue line = parse_json_or_throw(run.out);
      EXPECT_EQ(line["status"].text, "FAILED") << label;
      EXPECT_EQ(scalar_text(line[reader.failure_member]), reader.failure_value) << label;
      const std::string& detail = line["detail"].text;
      // rfind with position 0 matches only at the start, so the detail must open with the file's
      // path; the cause may stand anywhere after it.
      EXPECT_EQ(detail.rfind("project file " + c.project.string() + " ", 0), 0u) << label << ": " << detail;
      EXPECT_NE(detail.find(c.cause), std::string::npos) << label << ": " << detail;
      if (!before.empty()) {
        EXPECT_EQ(read_file(c.project), before) << label;
      }
      EXPECT_EQ(scratch_.entries(), entries) << label;
    }
  }
  // The entry list holds names only, so the kind of the pipe and the contents of the folder are
  // checked on their own.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_empty(scratch_ / "folder.vproj"));
}

// The accepted cases differ only in the white space behind the object: none, one line feed, or a
// mixture. All end up as the same text with exactly one line feed. Other bytes behind the object,
// a missing closing brace, a foreign object and an empty file are refused.
TEST_F(ProjectCheckModes, StatusUpdateEdgeCases) {
  Project project;
  // The old status holds a quotation mark and ends in a backslash, so its stored form ends in an
  // escaped backslash directly before the closing quotation mark.
  project.audio_validation_status = "old\"er\\";
  const std::string old_text = project.to_json();
  project.audio_validation_status = "ok \"x\"";
  const std::string new_text = project.to_json() + "\n";
  const struct {
    std::string before;
    std::string after;  // empty: refused, the file unchanged
  } cases[] = {
      {old_text, new_text},
      {old_text + "\n", new_text},
      {old_text + " \r\n\n", new_text},
      {old_text + "\nrest", ""},
      {old_text.substr(0, old_text.size() - 1), ""},
      {"{\"x\":1}\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const fs::path path = scratch_.write("edit.vproj", c.before);
    const ProgramRun run = update(path, "ok \"x\"");
    EXPECT_EQ(run.out.rfind(c.after.empty() ? status_failed_start : status_passed, 0), 0u) << c.before << run.out;
    EXPECT_EQ(run.exit_code, c.after.empty() ? 5 : 0) << c.before;
    // A refusal must leave the bytes as they were, including a missing line feed at the end.
    EXPECT_EQ(read_file(path), c.after.empty() ? c.before : c.after) << c.before;
  }
  EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"clip.mkv", "edit.vproj"}));
}

// A project reached through a symbolic link (relative, absolute, or through
// another link) keeps the link; the file it leads to takes the status.
TEST_F(ProjectCheckModes, StatusUpdateThroughALinkUpdatesItsTarget) {
  Project project;
  const std::string before = project.to_json() + "\n";
  project.audio_validation_status = "ok";
  const std::string after = project.to_json() + "\n";
  // The target lies in another folder than the links, so a replacement made beside the link would
  // not reach it, and a file left there would show in the entry list.
  fs::create_directory(scratch_ / "real");
  // The order matters: chained.vproj leads to relative.vproj, which the first round creates. The
  // relative targets count from the link's own folder, not from the worker's working directory.
  const struct {
    std::string link;
    fs::path leads_to;
  } cases[] = {
      {"relative.vproj", "real/edit.vproj"},
      {"absolute.vproj", scratch_ / "real" / "edit.vproj"},
      {"chained.vproj", "relative.vproj"},
  };
  for (const auto& c : cases) {
    // Puts the old text back, so that finding the new one below proves this round's update and not
    // an earlier one.
    const fs::path target = scratch_.write("real/edit.vproj", before);
    fs::create_symlink(c.leads_to, scratch_ / c.link);
    const ProgramRun run = update(scratch_ / c.link, "ok");
    EXPECT_EQ(run.out, status_passed) << c.link;
    // symlink_status looks at the link itself, where a plain status would follow it. read_symlink
    // then goes one step only, so the chained link must still name the other link and not the
    // final file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(scratch_ / c.link))) << c.link;
    EXPECT_EQ(fs::read_symlink(scratch_ / c.link), c.leads_to) << c.link;
    EXPECT_EQ(read_file(target), after) << c.link;
  }
  EXPECT_EQ(scratch_.entries(),
            (std::vector<std::string>{"absolute.vproj", "chained.vproj", "clip.mkv", "real", "relative.vproj"}));
  // A dangling link is refused and stays as it was.
  fs::create_symlink("missing.vproj", scratch_ / "dangling.vproj");
  const ProgramRun dangling = update(scratch_ / "dangling.vproj", "ok");
  EXPECT_EQ(dangling.exit_code, 5);
  EXPECT_EQ(parse_json_or_throw(dangling.out)["detail"].text,
            "project file " + (scratch_ / "dangling.vproj").string() + " is a link that leads to no file");
  EXPECT_EQ(fs::read_symlink(scratch_ / "dangling.vproj"), "missing.vproj");
}

// The update run inside a forked child, its result line sent to `out`.
int update_in_child(const fs::path& project, const std::string& status, const fs::path& out) {
  // Redirects the child's standard output, where the mode prints its line. Exit code 3 marks a
  // failed preparation, distinct from the 0 and 5 that the update gives in these tests.
  if (!std::freopen(out.c_str(), "w", stdout)) return 3;
  return veltrane::worker::run_update_project_audio_validation(
      veltrane::worker::ModeOptions({{"--project", project.string()}, {"--status", status}}, {}));
}

// An update that runs out of room must fail with code 5 and leave both the old project and the
// folder without traces of the attempt.
TEST_F(ProjectCheckModes, StatusUpdateOnAFullDiskKeepsTheProject) {
  const fs::path project = save_edit_project(clip_);
  const std::string before = read_file(project);
  const fs::path out = scratch_ / "out.txt";
  // The file-size limit stands in for a full disk: the new text does not fit.
  ForkedChild child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the
    // process. The status alone has 9000 bytes, more than the 8192 allowed, while the short result
    // line still fits. Set inside the child, the limit does not touch the test process.
    const rlimit limit{8192, 8192};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    return update_in_child(project, std::string(9000, 's'), out);
  });
  EXPECT_EQ(child.wait(), 5);
  EXPECT_EQ(read_file(out).rfind(status_failed_start, 0), 0u);
  EXPECT_EQ(read_file(project), before);
  // out.txt is the child's redirected output; a partly written new project would be an extra name
  // here.
  EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"clip.mkv", "edit.vproj", "out.txt"}));
}

TEST_F(ProjectCheckModes, KilledStatusUpdatesLeaveTheOldOrTheNewText) {
  const fs::path project = save_edit_project(clip_);
  // The lengths lie far apart, 20000 characters against one, so a cut or mixed text can match
  // neither complete version.
  const std::string statuses[] = {std::string(20000, 'a'), "b"};
  // Both reference texts come from updates that ran undisturbed, and must be read before the
  // killing starts.
  ASSERT_EQ(update(project, statuses[1]).exit_code, 0);
  const std::string short_text = read_file(project);
  ASSERT_EQ(update(project, statuses[0]).exit_code, 0);
  const std::string long_text = read_file(project);

  EXPECT_TRUE(kill_at_random_moments(
      20, [&](std::size_t i) { update_in_child(project, statuses[i % 2], "/dev/null"); },
      [&](int round) {
        // Equality with one of the two complete texts rules out an empty, shortened or mixed file.
        // Which of them is found depends on the moment of the kill, so either is accepted.
        const std::string text = read_file(project);
        EXPECT_TRUE(text == short_text || text == long_text) << "round " << round << ": " << text.size() << " bytes";
      }));
}

}  // namespace
