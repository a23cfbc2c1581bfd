// The README's worker mode table against the mode table the worker dispatches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/readme_tables.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/worker/worker_test_support.h"
#include "worker/modes.h"

namespace {

using veltrane::test::DispatchedCommand;

std::vector<DispatchedCommand> dispatched_modes() {
  std::vector<DispatchedCommand> commands;
  for (const veltrane::worker::ModeSpec& mode : veltrane::worker::worker_modes()) {
    DispatchedCommand command{std::string(mode.word), {}, {}};
    for (std::string_view name : mode.fixed) command.fixed.emplace_back(name);
    if (!mode.tail_name.empty()) command.optional.emplace_back(mode.tail_name);
    const std::size_t pairs = (mode.count - 2) / 2;
    if (mode.form == veltrane::worker::ArgumentForm::any_order) command.any_order_pairs = pairs;
    if (mode.form == veltrane::worker::ArgumentForm::open_pairs) command.least_optional = pairs - mode.fixed.size();
    commands.push_back(std::move(command));
  }
  return commands;
}

const std::string heading = "## Worker modes";

}  // namespace

TEST(ReadmeModes, EveryModeHasOneRowWithItsOptions) {
  const auto rows = veltrane::test::read_command_table(veltrane::test::read_source_readme(), heading);
  for (const std::string& problem : veltrane::test::command_table_mismatches(rows, dispatched_modes())) {
    ADD_FAILURE() << problem;
  }
}

TEST(ReadmeModes, PlantedFaultsAreFound) {
  const std::string readme = veltrane::test::read_source_readme();
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    const char* problem;
  };
  const Case cases[] = {
      {"missing row", "| `--probe` |", "| probe |", "--probe has no row"},
      {"options out of order", "`--input` `--output` `--first-frame` `--end-frame` | \"worker-export-range-v1\"",
       "`--output` `--input` `--first-frame` `--end-frame` | \"worker-export-range-v1\"",
       "--export-range lists \"--output --input --first-frame --end-frame\""},
      {"optional tail left out", "`--output` [`--cancel-file`] | \"zavodovidod", "`--output` | \"zavodovidod",
       "--raz-recover does not list its optional --cancel-file"},
      {"row for no mode", "| `--probe` |", "| `--probe-all` |", "--probe-all is listed but not dispatched"},
      {"required options shown as optional", "{`--frame` `--frame-count` `--in` `--out` `--hold`}",
       "[`--frame` `--frame-count` `--in` `--out` `--hold`]",
       "--transport-step lists 0 options required in any order where it takes 5"},
      {"required number left out", "`--channels`] (at least one)", "`--channels`]",
       "--audio-transform says at least 0 optional"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string planted = readme;
    const std::size_t at = planted.find(c.from);
    ASSERT_NE(at, std::string::npos);
    planted.replace(at, c.from.size(), c.to);
    const auto problems = veltrane::test::command_table_mismatches(
        veltrane::test::read_command_table(planted, heading), dispatched_modes());
    bool found = false;
    for (const std::string& problem : problems) found = found || problem.rfind(c.problem, 0) == 0;
    EXPECT_TRUE(found) << c.problem;
  }
}

// What a run prints and how it ends are held against its row by every worker
// test's run; here the check itself on lines the row does not allow.
TEST(ReadmeModes, RunsOutsideTheirRowAreFound) {
  const auto rows = veltrane::test::read_command_table(veltrane::test::read_source_readme(), heading);
  const veltrane::test::ReadmeCommandRow* row = veltrane::test::find_row(rows, "--probe");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(veltrane::test::run_mismatches(*row, "{\"schema\":\"probe-v1\",\"status\":\"PASSED\"}\n", 0).empty());
  EXPECT_TRUE(veltrane::test::run_mismatches(*row, "Veltranium worker bootstrap (M4)\n", 0).empty());
  const auto problems =
      veltrane::test::run_mismatches(*row, "{\"schema\":\"probe-v1\"}\n{\"schema\":\"probe-error-v1\"}\n", 4);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "--probe printed \"probe-error-v1\", which its README row does not name");
  EXPECT_EQ(problems[1], "--probe exited 4, which its README row does not list");
}

// What the README says of single rows, run: each case names the sentence it holds.
TEST(ReadmeModes, RowsHoldForTheirRuns) {
  namespace fs = std::filesystem;
  using namespace veltrane::test;
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  ClipOptions options;
  options.frames = 30;
  options.gop = 10;
  options.audio = {AudioTrack{}};
  make_test_clip(dir / "clip.mkv", options);
  const std::string clip = (dir / "clip.mkv").string();

  // "without `--codec` it is re-encoded with its own codec"
  ProgramRun run = run_worker({"--audio-transform", "--input", clip, "--output", (dir / "gain.mkv").string(),
                               "--gain-db", "3"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run_ffprobe({"-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                         (dir / "gain.mkv").string()}),
            "aac\n");

  // "a "checksum_status" after them"
  run = run_worker({"--remux-media", "--input", clip, "--output", (dir / "remux.mp4").string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::size_t versions = run.out.find("\"dependency_versions\":");
  EXPECT_NE(versions, std::string::npos) << run.out;
  EXPECT_GT(run.out.find("\"checksum_status\":"), versions) << run.out;

  // "titled "Chapter 01" in an `--export-edits` output"
  run = run_worker({"--export-edits", "--input", clip, "--output", (dir / "chapters.mp4").string(), "--frame-count",
                    "30", "--cuts", "0:10", "--chapters", "15", "--streams", "0"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run_ffprobe({"-v", "error", "-show_entries", "chapter_tags=title", "-of", "csv=p=0",
                         (dir / "chapters.mp4").string()})
                .find("Chapter 01\n"),
            std::string::npos);

  // "none for .mkv and .mp4 sources"
  run = run_worker({"--navigation-progress", "--input", clip, "--progress-file", (dir / "partial.json").string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(dir / "partial.json"));

  // "exits 0 whatever its report says"
  run = run_worker({"--preview", "--input", (dir / "missing.mkv").string(), "--frame", "0"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("\"error\""), std::string::npos) << run.out;
  ::unsetenv("LOCALAPPDATA");
}
