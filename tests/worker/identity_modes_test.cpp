// Runs the built worker: exact lines, exit codes and files left behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/source_identity.h"
#include "tests/worker/worker_test_support.h"

namespace fs = std::filesystem;
using veltrane::test::ProgramRun;
using veltrane::test::read_file;
using veltrane::test::run_worker;
using veltrane::test::ScratchFolder;
using veltrane::test::sha256sum_of;

namespace {

// Larger than two copy buffers of 1 MiB, so the copy loop turns several times.
constexpr std::uint64_t source_size = 2 * 1048576 + 12345;

// The same size gives the same bytes in each run, and a shorter result is a prefix of a longer
// one. The state wraps at 32 bits: from 12345 the first step gives 3554416254, whose top byte is
// 211. The top byte is taken because the low byte of such a generator repeats after 256 steps, so
// a copy shifted by a whole buffer could then go unnoticed.
std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Leaves the JSON object open after copied_bytes: a passed copy goes on with output_sha256, a
// failed one with error, and the caller closes the brace. Key order matters, as the tests compare
// the whole line as text.
std::string copy_line_head(const char* status, std::uint64_t start, std::uint64_t count, std::uint64_t copied) {
  return std::string("{\"schema\":\"worker-trimmed-file-copy-v1\",\"status\":\"") + status +
         "\",\"start_byte\":" + std::to_string(start) + ",\"requested_bytes\":" + std::to_string(count) +
         ",\"copied_bytes\":" + std::to_string(copied);
}

// The copied count is 0 in every failure line, also when the write breaks off partway. The error
// and detail go in unescaped, so they must hold no quote or backslash. With an empty detail the
// key is left out altogether rather than printed empty.
std::string failed_copy_line(std::uint64_t start, std::uint64_t count, const std::string& error,
                             const std::string& detail = {}) {
  std::string line = copy_line_head("FAILED", start, count, 0) + ",\"error\":\"" + error + "\"";
  if (!detail.empty()) line += ",\"detail\":\"" + detail + "\"";
  return line + "}\n";
}

// Start and count are strings so that malformed numbers such as "12x" reach the worker unchanged.
ProgramRun trimmed_copy(const fs::path& input, const fs::path& output, const std::string& start,
                        const std::string& count, bool verify = true) {
  std::vector<std::string> arguments;
  // The switch goes in front of the mode word. With verify true nothing is passed, so those runs
  // test the worker's default.
  if (!verify) arguments = {"--verify-output", "false"};
  for (const std::string& word : {std::string("--trimmed-file-copy"), std::string("--input"), input.string(),
                                  std::string("--output"), output.string(), std::string("--start-byte"), start,
                                  std::string("--byte-count"), count}) {
    arguments.push_back(word);
  }
  return run_worker(arguments);
}

// The quotes in the file name must come out escaped in the JSON, and the detour through sub/..
// must be gone from the printed path. The folder sub has to exist, or the system could not resolve
// the detour. The uuid is computed here from the direct path, so the test also shows that both
// spellings give one identity.
TEST(SourceIdentityMode, PrintsUuidAndCanonicalPath) {
  const ScratchFolder folder;
  fs::create_directory(folder.path() / "sub");
  const fs::path source = folder.write("clip \"one\".mkv", patterned_bytes(70000));
  const auto identity = veltrane::core::SourceIdentity::from_file(source);

  const ProgramRun run =
      run_worker({"--source-identity", "--input", (folder.path() / "sub" / ".." / source.filename()).string()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "{\"schema\":\"worker-source-identity-v1\",\"status\":\"PASSED\",\"source_uuid\":\"" +
                         identity.source_uuid + "\",\"canonical_path\":\"" + folder.path().string() +
                         "/clip \\\"one\\\".mkv\"}\n");
}

// A refused identity request ends with exit 2, nothing on stdout and a sentence on stderr. The
// copy mode differs: for a missing file or a folder as input it exits with 5 and prints a FAILED
// line on stdout. The sentence repeats the input path as it was passed.
TEST(SourceIdentityMode, RefusalsReachTheOuterHandler) {
  const ScratchFolder folder;
  const std::pair<fs::path, std::string> cases[] = {{folder.path(), " is a folder, not a file"},
                                                     {folder.path() / "missing.mkv", " does not exist"}};
  for (const auto& [input, cause] : cases) {
    const ProgramRun run = run_worker({"--source-identity", "--input", input.string()});
    EXPECT_EQ(run.exit_code, 2) << input;
    EXPECT_EQ(run.out, "") << input;
    EXPECT_EQ(run.err, "veltrane-worker: invalid request: source is not a regular file: " + input.string() + cause +
                           "\n");
  }
}

TEST(TrimmedFileCopyMode, CopiesTheRange) {
  struct Case {
    std::uint64_t start;
    std::uint64_t count;
    std::uint64_t copied;
  };
  // The source has 2109497 bytes. The first range ends at 1000 + 2097157 = 2098157, inside the
  // source, and needs two full 1 MiB buffers and 5 bytes more. The last one starts at 2109487 and
  // ends exactly on the source's end, the furthest a range may reach.
  const Case cases[] = {
      {1000, 2 * 1048576 + 5, 2 * 1048576 + 5},           // several buffers from the middle
      {0, source_size, source_size},                      // the whole file
      {source_size - 10, 10, 10},                         // up to the end
  };
  const ScratchFolder folder;
  const std::string bytes = patterned_bytes(source_size);
  const fs::path source = folder.write("source.ts", bytes);
  const fs::path output = folder.path() / "trimmed.ts";
  folder.write("trimmed.ts", "previous content");  // replaced by each passed copy
  for (const Case& c : cases) {
    const ProgramRun run = trimmed_copy(source, output, std::to_string(c.start), std::to_string(c.count));
    EXPECT_EQ(run.exit_code, 0) << c.start;
    EXPECT_EQ(run.err, "") << c.start;
    // The content is checked before the hash: the expected hash is taken from the output file
    // itself, so it would agree with a wrong copy too.
    ASSERT_EQ(read_file(output), bytes.substr(c.start, c.copied)) << c.start;
    EXPECT_EQ(run.out, copy_line_head("PASSED", c.start, c.count, c.copied) + ",\"output_sha256\":\"" +
                           sha256sum_of(output) + "\"}\n");
    // No work file may stay beside the output. The comparison depends on order, so the names stand
    // here alphabetically.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"source.ts", "trimmed.ts"}));
  }
}

TEST(TrimmedFileCopyMode, WithoutVerificationTheHashIsNull) {
  const ScratchFolder folder;
  const fs::path source = folder.write("source.ts", patterned_bytes(5000));
  // Turning the check off changes only the hash field, which becomes a bare null without quotes;
  // the status stays PASSED and 20 bytes are still written.
  const ProgramRun run = trimmed_copy(source, folder.path() / "out.ts", "10", "20", false);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, copy_line_head("PASSED", 10, 20, 20) + ",\"output_sha256\":null}\n");
  EXPECT_EQ(read_file(folder.path() / "out.ts").size(), 20u);
}

// All cases share one folder, so a file left over or changed by one case shows up in the checks
// that follow it. Each failure must exit with 5, print its reason as a JSON line on stdout and
// keep stderr empty.
TEST(TrimmedFileCopyMode, FailuresLeaveNothingBehind) {
  const ScratchFolder folder;
  const std::string bytes = patterned_bytes(4096);
  const fs::path source = folder.write("source.ts", bytes);
  fs::create_directory(folder.path() / "folder");
  // A second name for the same file, which a comparison of the two paths could not reveal.
  fs::create_hard_link(source, folder.path() / "hard-link.ts");
  // Opening a FIFO to read normally waits for a writer, so the worker has to refuse it by its type
  // or the run would hang. The assertion stops the test here because two cases below need the
  // FIFO.
  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
  // Serves as the output of the cases with a bad range or input, so that its content can show that
  // a refused copy leaves an earlier output alone.
  const fs::path existing = folder.write("existing.ts", "keep me");

  struct Case {
    fs::path input;
    fs::path output;
    std::uint64_t start;
    std::uint64_t count;
    std::string error;
    std::string detail = {};  // which input did not open, and why
  };
  const std::string empty_range = "requested byte range is empty or outside the source: ";
  // A range past the end would pass with fewer bytes than asked.
  const auto past_end = [&](const char* count, const char* start) {
    return empty_range + "the byte count " + count + " from byte " + start + " reaches past the source's 4096 bytes";
  };
  const std::string same = "source and output must differ";
  const std::string unavailable = "source file is unavailable";
  // The last byte is 4095, so start 4096 is already outside. From 4086 only 10 bytes are left, and
  // asking for 100 is refused, not shortened. The largest count tests overflow: 4095 +
  // 18446744073709551615 wraps to 4094 in 64 bits, which would look like a range inside the 4096
  // bytes. The path through folder/.. names the source itself. In the last two cases the output is
  // a folder and a FIFO, which must not be replaced.
  const Case cases[] = {
      {source, existing, 0, 0, empty_range + "no byte is asked for"},
      {source, existing, 4096, 1, past_end("1", "4096")},
      {source, existing, 5000, 1, past_end("1", "5000")},
      {source, existing, 0, 4097, past_end("4097", "0")},
      {source, existing, 4086, 100, past_end("100", "4086")},
      {source, existing, 4095, 18446744073709551615ull, past_end("18446744073709551615", "4095")},
      {source, folder.path() / "folder" / ".." / "source.ts", 0, 10, same},
      {source, folder.path() / "hard-link.ts", 0, 10, same},
      {folder.path() / "missing.ts", existing, 0, 10, unavailable,
       "input " + (folder.path() / "missing.ts").string() + " does not exist"},
      {folder.path() / "folder", existing, 0, 10, unavailable,
       "input " + (folder.path() / "folder").string() + " is a folder, not a file"},
      {folder.path() / "fifo", existing, 0, 10, unavailable,
       "input " + (folder.path() / "fifo").string() + " is not a regular file"},
      {source, folder.path() / "no-such-folder" / "out.ts", 0, 10, "could not open source or temporary output"},
      {source, folder.path() / "folder", 0, 10, "could not replace destination"},
      {source, folder.path() / "fifo", 0, 10, "could not replace destination"},
  };
  // Taken after the setup and before the first run, so it holds exactly the names that must remain
  // after each case.
  const std::vector<std::string> before = folder.entries();
  for (const Case& c : cases) {
    const ProgramRun run = trimmed_copy(c.input, c.output, std::to_string(c.start), std::to_string(c.count));
    EXPECT_EQ(run.exit_code, 5) << c.error;
    EXPECT_EQ(run.err, "") << c.error;
    EXPECT_EQ(run.out, failed_copy_line(c.start, c.count, c.error, c.detail));
    EXPECT_EQ(folder.entries(), before) << c.error;
    // The folder is itself an output in one case. The entry list shows only the top level, so a
    // file moved into the folder would be missed without this check.
    EXPECT_TRUE(fs::is_empty(folder.path() / "folder")) << c.error;
  }
  // The entry list compares names only; these two reads show that the contents survived as well.
  EXPECT_EQ(read_file(existing), "keep me");
  EXPECT_EQ(read_file(source), bytes);
}

// A link at the output is replaced like a file: nothing is written into the
// folder it points into.
TEST(TrimmedFileCopyMode, ReplacesALinkAtTheOutput) {
  const ScratchFolder folder;
  const std::string bytes = patterned_bytes(4096);
  const fs::path source = folder.write("source.ts", bytes);
  fs::create_directory(folder.path() / "elsewhere");
  const fs::path linked = folder.path() / "elsewhere" / "target.ts";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // worker starts.
  std::ofstream(linked) << "keep me";
  const fs::path output = folder.path() / "link.ts";
  fs::create_symlink(linked, output);
  const ProgramRun run = trimmed_copy(source, output, "0", "100");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // symlink_status looks at the link itself. A check that follows links would also pass with the
  // old link still in place, since its target is a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
  EXPECT_EQ(read_file(output), bytes.substr(0, 100));
  EXPECT_EQ(read_file(linked), "keep me");
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"elsewhere", "link.ts", "source.ts"}));
  // Just target.ts may be in there: a work file made beside the link's target instead of beside
  // the link would be counted too.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path() / "elsewhere"), fs::directory_iterator()), 1);
}

TEST(TrimmedFileCopyMode, LongOutputNamesAndFileSizeLimits) {
  const ScratchFolder folder;
  const std::string bytes = patterned_bytes(64 * 1024);
  const fs::path source = folder.write("source.ts", bytes);
  // A name near the 255-byte limit still leaves room for the work file.
  const fs::path long_name = folder.path() / (std::string(240, 'n') + ".ts");
  const ProgramRun run = trimmed_copy(source, long_name, "0", "1000");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(read_file(long_name), bytes.substr(0, 1000));

  // Past the file-size limit the write fails and the work file is removed.
  const std::vector<std::string> before = folder.entries();
  // The shell sets the limit for itself and exec hands it on to the worker, whose exit code the
  // test then sees directly. After the script, the worker's path becomes $0, the source $1 and the
  // output $2. Going over the limit also raises SIGXFSZ, which by default ends a process, so exit
  // 5 with a result line shows that the worker outlives the signal and gets the write error.
  const ProgramRun limited = veltrane::test::run_program(
      {"sh", "-c", "ulimit -f 8; exec \"$0\" --trimmed-file-copy --input \"$1\" --output \"$2\" --start-byte 0 "
                   "--byte-count 65536",
       std::string(VELTRANE_WORKER_PATH), source.string(), (folder.path() / "limited.ts").string()});
  EXPECT_EQ(limited.exit_code, 5) << limited.err;
  EXPECT_EQ(limited.out, failed_copy_line(0, 65536, "source read or output write failed",
                                         "output " + (folder.path() / "limited.ts").string() +
                                             " could not be written: File too large"));
  // The first blocks fit under the limit, so there was a partly written file to remove.
  EXPECT_EQ(folder.entries(), before);
}

TEST(TrimmedFileCopyMode, MalformedNumbersReachTheOuterHandler) {
  const ScratchFolder folder;
  const fs::path source = folder.write("source.ts", patterned_bytes(100));
  const fs::path output = folder.path() / "out.ts";
  struct Case {
    const char* start;
    const char* count;
    const char* message;
  };
  // Parsers such as strtoull accept "-1" and wrap it to a huge number, so the sign needs a refusal
  // of its own. The last value is 2 to the power of 64, one more than 64 bits can hold. Each
  // message names the option at fault.
  const Case cases[] = {
      {"-1", "10", "--start-byte \"-1\": unsigned integer expected"},
      {"0", "12x", "--byte-count \"12x\": unexpected characters after unsigned integer"},
      {"18446744073709551616", "10", "--start-byte \"18446744073709551616\": unsigned integer is out of range"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = trimmed_copy(source, output, c.start, c.count);
    EXPECT_EQ(run.exit_code, 2) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.err, std::string("veltrane-worker: invalid request: ") + c.message + "\n");
    // The numbers are refused before any output file is made.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"source.ts"}) << c.message;
  }
}

// The report's rows are checked in the transcoding tests; here the mode's
// line, its exit and its argument count.
TEST(VideoEncoderCapabilitiesMode, PrintsTheReportAloneOnOneLine) {
  const ProgramRun run = run_worker({"--video-encoder-capabilities"});
  EXPECT_EQ(run.exit_code, 0);
  // The head ends in a comma, so it also demands that another row follows the first.
  const std::string head =
      "{\"schema\":\"video-encoder-capabilities-v1\",\"status\":\"PASSED\",\"encoders\":["
      "{\"codec\":\"mpeg2\",\"backend\":\"software\",\"name\":\"mpeg2video\",\"registered\":true,"
      "\"available\":true},";
  EXPECT_EQ(run.out.substr(0, head.size()), head);
  EXPECT_TRUE(run.out.ends_with(
      "{\"codec\":\"prores\",\"backend\":\"vulkan\",\"name\":\"prores_ks_vulkan\",\"registered\":false,"
      "\"available\":false}]}\n"));
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  std::size_t rows = 0;
  // Each row opens with the codec key, while the outer object opens with schema and is not
  // counted. A row added to or taken from the report changes the number expected below.
  for (std::size_t at = run.out.find("{\"codec\":"); at != std::string::npos; at = run.out.find("{\"codec\":", at + 1))
    ++rows;
  EXPECT_EQ(rows, 35u);

  // One argument too many does not lead to an error: the worker no longer sees the mode and prints
  // its start line with exit 0.
  const ProgramRun extra = run_worker({"--video-encoder-capabilities", "x"});
  EXPECT_EQ(extra.exit_code, 0);
  EXPECT_EQ(extra.out, "Veltranium worker bootstrap (M4)\n");
}

}  // namespace
