// Every writing subcommand of the command-line tool refuses an output that
// names its input, in every spelling of that name, before it opens anything:
// the run ends with its refusal, the input keeps its bytes and nothing new
// appears.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/cli_runs.h"
#include "tests/support/output_spellings.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace veltrane::test;

namespace {

const fs::path& clip() { return refusal_test_clip(); }

// A subcommand with "IN" and "OUT" standing for the paths, its exit code and
// the refusal it prints (on either stream).
struct Writer {
  std::vector<std::string> arguments;
  int exit_code;
  std::string refusal;
};

void expect_refused_in_every_spelling(const Writer& writer) {
  for (int which = 0; which < kOutputSpellings; ++which) {
    const ScratchFolder root;
    const fs::path dir = root / "dir";
    const fs::path other = root / "other";
    fs::create_directories(dir);
    fs::create_directories(other);
    fs::copy_file(clip(), dir / "src.mkv");
    const OutputSpelling spelling = spell_output(which, dir, other, "src.mkv");
    const std::vector<std::uint8_t> before = read_file_bytes(dir / "src.mkv");
    const std::vector<std::string> entries = folder_tree(root.path());
    std::vector<std::string> arguments;
    for (const std::string& argument : writer.arguments) {
      arguments.push_back(argument == "IN" ? (dir / "src.mkv").string() : argument == "OUT" ? spelling.output : argument);
    }
    ProgramRun run;
    {
      const WorkingFolder here(spelling.working_folder);
      run = run_cli(arguments);
    }
    const std::string label = writer.arguments.front() + " by " + spelling.label;
    EXPECT_EQ(run.exit_code, writer.exit_code) << label << "\n" << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(writer.refusal), std::string::npos) << label << "\n" << run.out << run.err;
    EXPECT_TRUE(read_file_bytes(dir / "src.mkv") == before) << label;
    EXPECT_EQ(folder_tree(root.path()), entries) << label;
  }
}

constexpr const char* kPathsMustDiffer = "source and output paths must differ";

}  // namespace

// The copies, muxes, range exports, boundary encodes and joins.
TEST(CliMediaWritersRefuseTheirInput, InEverySpelling) {
  const std::vector<Writer> writers = {
      {{"copy-mkv", "--input", "IN", "--output", "OUT"}, 4, kPathsMustDiffer},
      // Never replaces an existing file: only the name in capitals, which names
      // no file of its own, reaches the same-file refusal.
      {{"export-mkv", "--input", "IN", "--output", "OUT"}, 5, R"("status":"FAILED")"},
      {{"mux-mkv", "--video", "IN", "--audio", "IN", "--output", "OUT"}, 4, kPathsMustDiffer},
      {{"copy-audio-window", "--input", "IN", "--output", "OUT", "--video-start-pts", "0", "--video-end-pts", "1000"},
       4,
       kPathsMustDiffer},
      {{"copy-mkv-timed-range", "--input", "IN", "--output", "OUT", "--first-video-packet", "0",
        "--end-video-packet", "20"},
       4,
       kPathsMustDiffer},
      {{"copy-mkv-range", "--input", "IN", "--output", "OUT", "--first-video-packet", "0", "--end-video-packet", "20"},
       4,
       kPathsMustDiffer},
      {{"export-range-mkv", "--input", "IN", "--output", "OUT", "--first-frame", "10", "--end-frame", "40"},
       5,
       kPathsMustDiffer},
      {{"encode-boundary", "--input", "IN", "--output", "OUT", "--first-frame", "10", "--end-frame", "20"},
       4,
       "input and output paths refer to the same file"},
      {{"join-mkv", "--copied", "IN", "--replacement", "IN", "--output", "OUT", "--copied-first-frame", "0",
        "--replacement-first-frame", "0"},
       4,
       "segment and output paths must differ"},
  };
  for (const Writer& writer : writers) expect_refused_in_every_spelling(writer);
}

// The fixture writers that read a source, and the index writers, whose cache
// named as the source would replace the media with its index.
TEST(CliFileWritersRefuseTheirInput, InEverySpelling) {
  const std::vector<Writer> writers = {
      {{"make-multitrack-fixture", "--input", "IN", "--output", "OUT"}, 4, kPathsMustDiffer},
      {{"make-dvd-subtitle-fixture", "--input", "IN", "--output", "OUT"}, 4, kPathsMustDiffer},
      {{"index", "--input", "IN", "--output", "OUT"}, 2, kPathsMustDiffer},
      {{"repair-index", "--input", "IN", "--index", "OUT"}, 2, kPathsMustDiffer},
      {{"frame-index", "--input", "IN", "--cache", "OUT"}, 2, kPathsMustDiffer},
  };
  for (const Writer& writer : writers) expect_refused_in_every_spelling(writer);
}
