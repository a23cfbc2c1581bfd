// The journal modes run as the editor runs them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;

const std::string snapshot_passed = "{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"PASSED\"}\n";
const std::string snapshot_failed = "{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"FAILED\"}\n";
const std::string snapshot_none = "{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"NONE\"}\n";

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
  EXPECT_EQ(latest(journal).out, snapshot_none);
  ProgramRun run = run_worker(record_snapshot(journal, "100", "0,99",
                                              {"--scene-mode", "1", "--audio-offset-ms", "-250",
                                               "--audio-adjustment-enabled", "true", "--audio-gain-db", "0.1",
                                               "--audio-output-codec", "pcm"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, snapshot_passed);
  EXPECT_EQ(read_file(journal),
            "{\"op\":\"edit_snapshot\",\"source_uuid\":\"src \\\"1\\\"\",\"frame_count\":100,\"cuts\":\"30:40,0:10\","
            "\"streams\":\"3,1,1\",\"chapters\":\"0,99\",\"scene_mode\":true,\"audio_offset_ms\":-250,"
            "\"audio_adjustment_enabled\":true,\"audio_gain_db\":0.10000000000000001,\"audio_output_codec\":\"pcm\"}\n");

  run = latest(journal);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out,
            "{\"schema\":\"worker-edit-snapshot-v1\",\"status\":\"PASSED\",\"source_uuid\":\"src \\\"1\\\"\","
            "\"frame_count\":100,\"cuts\":[{\"first\":30,\"end\":40},{\"first\":0,\"end\":10}],"
            "\"selected_streams\":[3,1,1],\"chapter_markers\":[0,99],\"scene_mode\":true,\"audio_offset_ms\":-250,"
            "\"audio_adjustment_enabled\":true,\"audio_gain_db\":0.10000000000000001,"
            "\"audio_output_codec\":\"pcm\"}\n");
  EXPECT_TRUE(parse_json(run.out));

  // A later malformed snapshot line leaves the answer; alone it gives none.
  std::string text = read_file(journal) + "{\"op\":\"edit_snapshot\",\"source_uuid\":\"x\"}\n";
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
      record_snapshot(journal, "100", "", {"--streams", "1"}),
      record_snapshot(journal, "100", "", {"--selection-start", "1"}),
  };
  // Six pairs are more than the mode takes.
  std::vector<std::string> too_many = record_snapshot(journal, "100", "");
  for (int i = 0; i < 6; ++i) too_many.insert(too_many.end(), {"--scene-mode", "1"});
  EXPECT_EQ(run_worker(too_many).out, "Veltranium worker bootstrap (M4)\n");
  for (const auto& arguments : malformed) {
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 2) << arguments.back();
    EXPECT_EQ(run.out + run.err, "") << arguments.back();
  }
  std::vector<std::string> no_colon = record_snapshot(journal, "100", "");
  no_colon[8] = "5";
  EXPECT_EQ(run_worker(no_colon).exit_code, 2);
  // A cut that removes nothing is refused with its sentence, the journal untouched.
  std::vector<std::string> reversed = record_snapshot(journal, "100", "");
  reversed[8] = "30:40,50:40";
  const ProgramRun reversed_run = run_worker(reversed);
  EXPECT_EQ(reversed_run.exit_code, 2);
  EXPECT_EQ(reversed_run.out, "");
  EXPECT_NE(reversed_run.err.find("the cut from 50 to 40 is reversed"), std::string::npos) << reversed_run.err;
  EXPECT_FALSE(fs::exists(journal));

  // Snapshots the journal refuses, and a journal in a missing folder: FAILED.
  const fs::path fifo = scratch / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::vector<std::string>> refused = {
      record_snapshot(journal, "0", ""), record_snapshot(journal, "100", "100"), record_snapshot(journal, "39", ""),
      record_snapshot(scratch / "missing" / "edit.journal", "100", ""), record_snapshot(fifo, "100", "")};
  for (const auto& arguments : refused) {
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 5) << arguments[6] << " " << arguments[2];
    EXPECT_EQ(run.out, snapshot_failed);
  }
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"pipe"});
}

TEST(JournalModes, ExportsAndAudioValidationsMakeTheHistory) {
  const ScratchFolder scratch;
  const fs::path journal = scratch / "edit.journal";
  const fs::path input = scratch / "in.mkv";
  ::setenv("LOCALAPPDATA", (scratch / "cache").c_str(), 1);
  make_test_clip(input, ClipOptions{});
  const fs::path output = scratch.write("out.mkv", "output bytes");
  const auto uuid_of = [](const fs::path& file) {
    return parse_json_or_throw(run_worker({"--source-identity", "--input", file.string()}).out)["source_uuid"].text;
  };

  EXPECT_EQ(history(journal).exit_code, 5);
  EXPECT_EQ(history(journal).out, "{\"schema\":\"worker-export-history-v1\",\"entries\":[]}\n");
  EXPECT_EQ(history(scratch.write("empty.journal", "")).exit_code, 0);

  ASSERT_EQ(run_worker(record_snapshot(journal, "100", "")).exit_code, 0);
  ProgramRun run = run_worker({"--record-export", "--input", input.string(), "--output", output.string(),
                               "--first-frame", "5", "--end-frame", "10", "--journal", journal.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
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
  const std::string text = read_file(journal) +
                           "{\"op\":\"add_segment\",\"source_uuid\":\"\\\"op\\\":\\\"export_evidence\\\"\"}\r\n" +
                           evidence + "\r\n" + "{\"op\":\"export_evidence\",\"source_uuid\":\"s";
  scratch.write("edit.journal", text);
  run = history(journal);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{\"schema\":\"worker-export-history-v1\",\"entries\":[" + evidence + "," + audio + "," +
                         evidence + "]}\n");
  EXPECT_TRUE(parse_json(run.out));

  // The torn line is cut off by the next append, which lands on a line of its own.
  EXPECT_EQ(run_worker({"--record-audio-validation", "--journal", journal.string(), "--status", ""}).exit_code, 0);
  EXPECT_EQ(read_file(journal), text.substr(0, text.rfind('\n') + 1) + "{\"op\":\"audio_validation\",\"status\":\"\"}\n");

  // Missing files are the outer handler's; a journal that is not a journal is refused.
  run = run_worker({"--record-export", "--input", (scratch / "none").string(), "--output", output.string(),
                    "--first-frame", "0", "--end-frame", "1", "--journal", journal.string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  const fs::path binary = scratch.write("binary.journal", std::string("\x7f" "ELF\x02\x01", 6));
  run = run_worker({"--record-audio-validation", "--journal", binary.string(), "--status", "x"});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out, "{\"schema\":\"worker-audio-validation-evidence-v1\",\"status\":\"FAILED\"}\n");
  EXPECT_EQ(read_file(binary), std::string("\x7f" "ELF\x02\x01", 6));
}

}  // namespace
