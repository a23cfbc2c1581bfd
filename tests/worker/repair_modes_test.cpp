/*
 * Runs the worker program as a child process in its recovery mode and checks what a caller sees:
 * the exit code, the JSON lines on standard output and the files left in the folder. One generated
 * transport stream feeds every run, and each run names its own output. A successful run comes
 * first, then a cancelled one, a misspelt option, and two runs whose output cannot be written.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"

namespace veltrane::test {
namespace {

// Each pass cuts up to the next line feed and moves past it, so "a\nb\n" gives "a" and "b" with
// start at 4, the size. In "a\nb" the tail is dropped and start stays at 2 of 3, which fails the
// check below. Empty text gives no lines and passes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "a line without its line feed";
  return lines;
}

TEST(RazRecoverMode, PrintsProgressAndTheReportWithItsExitCode) {
  ScratchFolder folder;
  ClipOptions options;
  options.width = 160;
  options.height = 120;
  options.frames = 24;
  options.b_frames = 2;
  options.audio = {AudioTrack{}};
  const auto input = folder / "rec.ts";
  make_test_clip(input, options);
  const auto cancel = folder.write("cancel", "");

  const ProgramRun passed = run_worker({"--raz-recover", "--input", input.string(), "--output", (folder / "a.ts").string()});
  EXPECT_EQ(passed.exit_code, 0) << passed.err;
  const auto lines = lines_of(passed.out);
  // Fatal, because the code below indexes the first line and the second to last.
  ASSERT_GE(lines.size(), 3u);
  const JsonValue report = parse_json_or_throw(lines.back());
  EXPECT_EQ(report["schema"].text, "zavodovidod-recovery-v1");
  EXPECT_EQ(report["status"].text, "PASSED");
  // The line feed that lines_of cut off is put back, so the file must match the printed report
  // byte for byte.
  EXPECT_EQ(read_file(folder / "a.ts.recovery.json"), lines.back() + "\n");
  // Below any valid fraction, so the first line's 0 passes the check that progress never falls.
  double last = -1;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const JsonValue line = parse_json_or_throw(lines[i]);
    EXPECT_EQ(line.keys(), (std::vector<std::string>{"schema", "phase", "fraction"}));
    EXPECT_EQ(line["schema"].text, "worker-export-progress-v1");
    // General notation, at most six significant digits.
    const std::string& number = line["fraction"].text;
    // Counts the characters from the first one that is neither zero nor point: 0.0416667 leaves
    // 416667, which is 6, and a plain 0 counts as 0. The seventh allows for a point among the
    // digits.
    EXPECT_LE(number.find_first_not_of("0.") == std::string::npos ? 0 : number.size() - number.find_first_not_of("0."),
              7u);
    const double fraction = std::stod(number);
    EXPECT_GE(fraction, last);
    last = fraction;
  }
  EXPECT_EQ(lines.front(), R"({"schema":"worker-export-progress-v1","phase":"Inspecting recording","fraction":0})");
  EXPECT_EQ(lines[lines.size() - 2],
            R"({"schema":"worker-export-progress-v1","phase":"Recovery completed and fully decoded","fraction":1})");

  const ProgramRun cancelled = run_worker({"--raz-recover", "--input", input.string(), "--output",
                                           (folder / "b.ts").string(), "--cancel-file", cancel.string()});
  EXPECT_EQ(cancelled.exit_code, 5);
  // The whole output is compared, so a run cancelled from the start prints no progress line.
  EXPECT_EQ(cancelled.out,
            R"({"schema":"zavodovidod-recovery-v1","status":"FAILED","error":"Recovery cancelled"})"
            "\n");

  const ProgramRun other_word = run_worker({"--raz-recover", "--input", input.string(), "--output",
                                            (folder / "c.ts").string(), "--cancel", cancel.string()});
  EXPECT_EQ(other_word.exit_code, 0);
  EXPECT_EQ(other_word.out, "Veltranium worker bootstrap (M4)\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "c.ts"));

  // A full disk (the file-size limit) and a read-only file system: the output,
  // the cause and the way out beside the error; nothing left behind.
  const std::vector<std::string> before = folder.entries();
  const auto full = folder / "full.ts";
  // The limit binds only the child. Exceeding it raises SIGXFSZ, which ends a process by default,
  // so exit code 5 also shows that the worker survived to report the error.
  const ProgramRun limited = run_program({"prlimit", "--fsize=20000", VELTRANE_WORKER_PATH, "--raz-recover", "--input",
                                          input.string(), "--output", full.string()});
  EXPECT_EQ(limited.exit_code, 5) << limited.err;
  EXPECT_EQ(lines_of(limited.out).back(),
            R"({"schema":"zavodovidod-recovery-v1","status":"FAILED","error":"Recovery output write failed",)"
            R"("detail":"output )" + full.string() + R"( could not be written: File too large"})");
  EXPECT_EQ(folder.entries(), before);
  std::filesystem::create_directory(folder / "ro");
  const auto unwritable = folder / "ro" / "d.ts";
  const ProgramRun read_only =
      run_worker_on_read_only(folder / "ro", {"--raz-recover", "--input", input.string(), "--output", unwritable.string()});
  // Where the read-only mount cannot be set up, these checks are skipped and the test still
  // passes.
  if (read_only.exit_code != kCannotMount) {
    EXPECT_EQ(read_only.exit_code, 5) << read_only.err;
    EXPECT_EQ(lines_of(read_only.out).back(),
              R"({"schema":"zavodovidod-recovery-v1","status":"FAILED","error":"Recovery record storage failed",)"
              R"("detail":"output )" + unwritable.string() +
                  R"( could not be written: Read-only file system; its folder is on a read-only file system: )"
                  R"(write the output elsewhere"})");
  }
}

}  // namespace
}  // namespace veltrane::test
