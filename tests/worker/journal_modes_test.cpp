// The journal modes run as the editor runs them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "tests/support/json_document.h"
#include "tests/support/test_process.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;

// Runs the worker's journal modes and checks both the printed line and the bytes left in the
// journal, an append-only text file with one JSON record per line. Snapshots, export evidence and
// audio validations are appended to it; the latest-snapshot and history modes read it back and
// pick out the records they want. The tests build a journal step by step, so the order of the runs
// decides what each answer holds. Refused requests must leave the journal as it was, or not create
// it.
const std::string snapshot_passed = "{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"PASSED\"}\n";
// The refusals below cut the closing brace and newline off this line and put a reason in their
// place.
const std::string snapshot_failed = "{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"FAILED\"}\n";
// The answer when the journal is missing or holds no snapshot that can be read; it is not a
// failure.
const std::string snapshot_none = "{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"NONE\"}\n";

// Returns the arguments without running them, so a test can change one first. The positions are
// relied on: the value of --cuts is at index 8. The empty piece between the two commas is on
// purpose and must be dropped by the worker. The cut 30:40 means that a recorded snapshot needs at
// least 40 frames. The optional pairs go at the end.
std::vector<std::string> record_snapshot(const fs::path& journal, const std::string& frame_count,
                                         const std::string& chapters, std::vector<std::string> pairs = {}) {
  std::vector<std::string> arguments = {"--record-edit-snapshot", "--journal", journal.string(), "--source-uuid",
                                        "src \"1\"", "--frame-count", frame_count, "--cuts", "30:40,,0:10",
                                        "--streams", "3,1,1", "--chapters", chapters};
  arguments.insert(arguments.end(), pairs.begin(), pairs.end());
  return arguments;
}

ProgramRun latest(const fs::path& journal) { return run_worker({"--latest-edit-snapshot", "--journal", journal.string()}); }
ProgramRun history(const fs::path& journal) { return run_worker({"--export-history", "--journal", journal.string()}); }

TEST(JournalModes, RecordedSnapshotReadsBack) {
  const ScratchFolder scratch;
  const fs::path journal = scratch / "edit.journal";
  // The journal does not exist yet, and asking for the latest snapshot must cope with that.
  EXPECT_EQ(latest(journal).out, snapshot_none);
  // Uses five optional pairs, the most the mode takes. The two switches are spelled differently:
  // scene mode takes 1, the audio adjustment takes true, and both are stored as JSON booleans.
  ProgramRun run = run_worker(record_snapshot(journal, "100", "0,99",
                                              {"--scene-mode", "1", "--audio-offset-ms", "-250",
                                               "--audio-adjustment-enabled", "true", "--audio-gain-db", "0.1",
                                               "--audio-output-codec", "pcm"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, snapshot_passed);
  // The cuts keep the order they were given in and are not sorted; only the empty piece is gone.
  // The gain 0.1 is written with 17 significant digits, enough to read the same double back.
  EXPECT_EQ(read_file(journal),
            "{\"op\":\"edit_snapshot\",\"source_uuid\":\"src \\\"1\\\"\",\"frame_count\":100,\"cuts\":\"30:40,0:10\","
            "\"streams\":\"3,1,1\",\"chapters\":\"0,99\",\"scene_mode\":true,\"audio_offset_ms\":-250,"
            "\"audio_adjustment_enabled\":true,\"audio_gain_db\":0.10000000000000001,\"audio_output_codec\":\"pcm\"}\n");

  run = latest(journal);
  EXPECT_EQ(run.exit_code, 0);
  // The journal keeps cuts, streams and chapters as compact strings; the answer spreads them out
  // into arrays, so 30:40 becomes an object with first 30 and end 40.
  EXPECT_EQ(run.out,
            "{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"PASSED\",\"source_uuid\":\"src \\\"1\\\"\","
            "\"frame_count\":100,\"cuts\":[{\"first\":30,\"end\":40},{\"first\":0,\"end\":10}],"
            "\"selected_streams\":[3,1,1],\"chapter_markers\":[0,99],\"scene_mode\":true,\"audio_offset_ms\":-250,"
            "\"audio_adjustment_enabled\":true,\"audio_gain_db\":0.10000000000000001,"
            "\"audio_output_codec\":\"pcm\"}\n");
  EXPECT_TRUE(parse_json(run.out));

  // A later malformed snapshot line leaves the answer; alone it gives none.
  std::string text = read_file(journal) + "{\"op\":\"edit_snapshot\",\"source_uuid\":\"x\"}\n";
  // The bad line is the last one, so the reader has to pass over it and return the older good
  // snapshot in full.
  EXPECT_EQ(latest(scratch.write("edit.journal", text)).out, run.out);
  EXPECT_EQ(latest(scratch.write("bad.journal", "{\"op\":\"edit_snapshot\",\"source_uuid\":\"x\"}\n")).out,
            snapshot_none);
}

TEST(JournalModes, RecordEditSnapshotRefusals) {
  const ScratchFolder scratch;
  const fs::path journal = scratch / "edit.journal";
  // Malformed values and settings outside the limits: exit 2 and no output.
  const std::vector<std::vector<std::string>> malformed = {
      record_snapshot(journal, "-1", ""),
      record_snapshot(journal, "10x", ""),
      record_snapshot(journal, "100", "a"),
      record_snapshot(journal, "100", "", {"--scene-mode", "true"}),
      record_snapshot(journal, "100", "", {"--scene-mode", "2"}),
      record_snapshot(journal, "100", "", {"--audio-adjustment-enabled", "1"}),
      record_snapshot(journal, "100", "", {"--audio-gain-db", "30"}),
      record_snapshot(journal, "100", "", {"--audio-gain-db", "nan"}),
      record_snapshot(journal, "100", "", {"--audio-output-codec", "mp3"}),
      record_snapshot(journal, "100", "", {"--audio-offset-ms", "5ms"}),
  };
  // Names the mode does not take are named, with the mode's options.
  for (const char* name : {"--streams", "--selection-start"}) {
    const ProgramRun run = run_worker(record_snapshot(journal, "100", "", {name, "1"}));
    EXPECT_EQ(run.exit_code, 2) << name;
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err.rfind(std::string("veltrane-worker: ") + name + " is no option of --record-edit-snapshot", 0), 0u)
        << run.err;
  }
  // Six pairs are more than the mode takes.
  std::vector<std::string> too_many = record_snapshot(journal, "100", "");
  // Twelve more arguments, six pairs. As with other wrong argument counts, the mode is not
  // recognised and the start line comes out instead of a refusal.
  for (int i = 0; i < 6; ++i) too_many.insert(too_many.end(), {"--scene-mode", "1"});
  EXPECT_EQ(run_worker(too_many).out, "Veltranium worker bootstrap (M4)\n");
  for (const auto& arguments : malformed) {
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 2) << arguments.back();
    // Joining both streams checks in one go that neither has any text.
    EXPECT_EQ(run.out + run.err, "") << arguments.back();
  }
  std::vector<std::string> no_colon = record_snapshot(journal, "100", "");
  // Index 8 is the value of --cuts; a lone number without a colon is no cut.
  no_colon[8] = "5";
  EXPECT_EQ(run_worker(no_colon).exit_code, 2);
  // A cut that removes nothing is refused with its sentence, the journal untouched.
  std::vector<std::string> reversed = record_snapshot(journal, "100", "");
  // The first cut is fine and the second runs backwards, so one bad cut is enough to refuse the
  // whole snapshot.
  reversed[8] = "30:40,50:40";
  const ProgramRun reversed_run = run_worker(reversed);
  EXPECT_EQ(reversed_run.exit_code, 2);
  EXPECT_EQ(reversed_run.out, "");
  EXPECT_NE(reversed_run.err.find("the cut from 50 to 40 is reversed"), std::string::npos) << reversed_run.err;
  // The refusals above were all given this journal, so none of them may have created it.
  EXPECT_FALSE(fs::exists(journal));

  // Snapshots the journal refuses, and journals that cannot take a line:
  // FAILED with the sentence naming the value or the journal and the cause.
  const fs::path fifo = scratch / "pipe";
  // Opening a FIFO to write normally waits for a reader, so the worker must refuse it by its type
  // instead of hanging.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path missing = scratch / "missing" / "edit.journal";
  // Writes fail past 512 bytes: the result line fits, a third snapshot line does not.
  const fs::path full = scratch / "full.journal";
  // The case needs three lines to come to more than 512 bytes, so each must have at least 171.
  // Check this again when the snapshot record gets shorter.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(run_worker(record_snapshot(full, "100", "")).exit_code, 0);
  const std::string two_lines = read_file(full);
  // The worker's path after the script becomes $0 and the snapshot arguments become "$@", which
  // keeps the quotes and the space in the source uuid intact. The limit thus applies to the worker
  // alone and not to the test.
  std::vector<std::string> full_disk = {"sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\"", VELTRANE_WORKER_PATH};
  for (const std::string& argument : record_snapshot(full, "100", "")) full_disk.push_back(argument);
  const std::string not_recorded = "The edit snapshot is not recorded: ";
  // Frames count from 0, so with 100 frames chapter 99 is the last one allowed and 100 is refused.
  // The end of a cut is exclusive: 30:40 fits 40 frames but not 39. With 0 frames the cut would be
  // too long as well, but the sentence about the frame count comes first.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string reason;
  } refused[] = {
      {"no frames", record_snapshot(journal, "0", ""),
       not_recorded + "the frame count is 0: a source without frames has no edit"},
      {"chapter past the end", record_snapshot(journal, "100", "100"),
       not_recorded + "the chapter at frame 100 lies past the frame count 100 of the source"},
      {"cut past the end", record_snapshot(journal, "39", ""),
       not_recorded + "the cut 30:40 reaches past the frame count 39 of the source"},
      {"missing folder", record_snapshot(missing, "100", ""),
       "journal " + missing.string() + " could not be opened: No such file or directory"},
      {"FIFO", record_snapshot(fifo, "100", ""), "journal " + fifo.string() + " is not a regular file"},
      // The file-size limit stands in for a full disk.
      {"full disk", full_disk, "journal " + full.string() + " could not be written: No space left on device"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The full-disk case brings its own shell command; the others are plain worker arguments.
    const ProgramRun run = c.arguments[0] == "sh" ? run_program(c.arguments) : run_worker(c.arguments);
    EXPECT_EQ(run.exit_code, 5);
    // Two characters, the closing brace and the newline, are taken off before the reason is added.
    // json_quote is needed because the reason contains paths.
    EXPECT_EQ(run.out, snapshot_failed.substr(0, snapshot_failed.size() - 2) + ",\"reason\":" +
                           veltrane::core::json_quote(c.reason) + "}\n");
  }
  // Part of the third line could still fit under the limit; the journal must nevertheless end up
  // with exactly its two old lines.
  EXPECT_EQ(read_file(full), two_lines);
  // Neither edit.journal nor the missing folder may have been made on the way to a refusal.
  EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"full.journal", "pipe"}));
}

TEST(JournalModes, ExportsAndAudioValidationsMakeTheHistory) {
  const ScratchFolder scratch;
  const fs::path journal = scratch / "edit.journal";
  const fs::path input = scratch / "in.mkv";
  ::setenv("LOCALAPPDATA", (scratch / "cache").c_str(), 1);
  make_test_clip(input, ClipOptions{});
  // Plain text is enough here: the mode records the identity of the output and does not need it to
  // be media.
  const fs::path output = scratch.write("out.mkv", "output bytes");
  // Asks the worker itself for the uuid, so the evidence is compared with what the identity mode
  // prints for the same file.
  const auto uuid_of = [](const fs::path& file) {
    return parse_json_or_throw(run_worker({"--source-identity", "--input", file.string()}).out)["source_uuid"].text;
  };

  // A missing journal gives exit 5 but still prints a valid empty list; an existing empty one
  // gives exit 0.
  EXPECT_EQ(history(journal).exit_code, 5);
  EXPECT_EQ(history(journal).out, "{\"schema\":\"worker-export-history-v1\",\"entries\":[]}\n");
  EXPECT_EQ(history(scratch.write("empty.journal", "")).exit_code, 0);

  // Puts a snapshot at the head of the journal, which the history must later leave out.
  ASSERT_EQ(run_worker(record_snapshot(journal, "100", "")).exit_code, 0);
  ProgramRun run = run_worker({"--record-export", "--input", input.string(), "--output", output.string(),
                               "--first-frame", "5", "--end-frame", "10", "--journal", journal.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Kept without a line ending, as the same text serves as a journal line and as an entry of the
  // printed history.
  const std::string evidence = "{\"op\":\"export_evidence\",\"source_uuid\":\"" + uuid_of(input) +
                               "\",\"output_uuid\":\"" + uuid_of(output) +
                               "\",\"first_frame\":5,\"end_frame\":10,\"status\":\"PASSED\"}";
  EXPECT_EQ(run.out, "{\"schema\":\"worker-export-evidence-v1\",\"status\":\"PASSED\",\"source_uuid\":\"" +
                         uuid_of(input) + "\",\"output_uuid\":\"" + uuid_of(output) + "\"}\n");
  run = run_worker({"--record-audio-validation", "--journal", journal.string(), "--status", "quiet \"L\""});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{\"schema\":\"worker-audio-validation-evidence-v1\",\"status\":\"PASSED\"}\n");

  // Lines naming the ops only inside a value, and a torn last line, stay out.
  const std::string audio = "{\"op\":\"audio_validation\",\"status\":\"quiet \\\"L\\\"\"}";
  // The add_segment line holds the text of an export op inside its uuid value, so a plain text
  // search would wrongly pick it up. Two lines end in CR LF to show that both endings are read.
  // The last line breaks off inside a string, as after an interrupted write.
  const std::string text = read_file(journal) +
                           "{\"op\":\"add_segment\",\"source_uuid\":\"\\\"op\\\":\\\"export_evidence\\\"\"}\r\n" +
                           evidence + "\r\n" + "{\"op\":\"export_evidence\",\"source_uuid\":\"s";
  scratch.write("edit.journal", text);
  run = history(journal);
  EXPECT_EQ(run.exit_code, 0);
  // Journal order is kept and the repeated evidence appears twice. The snapshot, the add_segment
  // line and the torn line are missing, and no carriage return gets into the output.
  EXPECT_EQ(run.out, "{\"schema\":\"worker-export-history-v1\",\"entries\":[" + evidence + "," + audio + "," +
                         evidence + "]}\n");
  EXPECT_TRUE(parse_json(run.out));

  // The torn line is cut off by the next append, which lands on a line of its own.
  EXPECT_EQ(run_worker({"--record-audio-validation", "--journal", journal.string(), "--status", ""}).exit_code, 0);
  // The substring runs through the last newline, so it holds the complete lines and drops the torn
  // one. The older lines stay byte for byte, CR LF included, and an empty status is recorded like
  // any other.
  EXPECT_EQ(read_file(journal), text.substr(0, text.rfind('\n') + 1) + "{\"op\":\"audio_validation\",\"status\":\"\"}\n");

  // Missing files are the outer handler's; a journal that is not a journal is refused.
  run = run_worker({"--record-export", "--input", (scratch / "none").string(), "--output", output.string(),
                    "--first-frame", "0", "--end-frame", "1", "--journal", journal.string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
  // of the escape. The result is six bytes without a newline, so the whole file counts as an
  // unfinished line.
  const fs::path binary = scratch.write("binary.journal", std::string("\x7f" "ELF\x02\x01", 6));
  run = run_worker({"--record-audio-validation", "--journal", binary.string(), "--status", "x"});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out, "{\"schema\":\"worker-audio-validation-evidence-v1\",\"status\":\"FAILED\",\"reason\":\"journal " +
                         binary.string() + " ends in an unfinished line that is no journal record\"}\n");
  // Unlike the torn record above, this ending does not look like a journal record, so it is not
  // cut off: a file named by mistake keeps its content.
  EXPECT_EQ(read_file(binary), std::string("\x7f" "ELF\x02\x01", 6));
}

}  // namespace
