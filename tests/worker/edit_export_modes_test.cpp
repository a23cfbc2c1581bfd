#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "project/project.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"
#include "worker/edit_export_modes.h"

namespace fs = std::filesystem;
using namespace veltrane;
using namespace veltrane::test;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// 300 pictures of H.264 with B pictures and AAC, a key picture every 50, in
// dir/source.mkv; the caches under dir/cache.
fs::path make_edit_source(const ScratchFolder& dir) {
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  const fs::path source = dir / "source.mkv";
  ClipOptions options;
  options.frames = 300;
  options.gop = 50;
  options.b_frames = 2;
  options.audio = {AudioTrack{}};
  make_test_clip(source, options);
  return source;
}

std::vector<std::string> export_edits(const fs::path& input, const fs::path& output, const std::string& frame_count,
                                      const std::string& cuts, const std::vector<std::string>& pairs = {}) {
  std::vector<std::string> arguments{"--export-edits", "--input",       input.string(), "--output", output.string(),
                                     "--frame-count",  frame_count, "--cuts",       cuts};
  arguments.insert(arguments.end(), pairs.begin(), pairs.end());
  return arguments;
}

// A project-v1 text of `source` keeping `segments`; `second_source` adds a
// second source, `segment_source` names the segments' source.
std::string project_text(const fs::path& source, const std::string& segments, bool second_source = false,
                         const std::string& segment_source = "source-a") {
  veltrane::project::Project project;
  project.sources.emplace_back().source_uuid = "source-a";
  project.sources.back().canonical_path = source.string();
  project.sources.back().audio_stream = 1;
  if (second_source) {
    project.sources.emplace_back().source_uuid = "source-b";
    project.sources.back().canonical_path = "/elsewhere.mkv";
  }
  std::istringstream in(segments);
  for (std::string pair; std::getline(in, pair, ',');) {
    const auto colon = pair.find(':');
    project.segments.push_back(
        {segment_source, 0, std::stoull(pair.substr(0, colon)), std::stoull(pair.substr(colon + 1))});
  }
  return project.to_json();
}

// --export-edits: the started line, progress lines that are JSON, the completed
// line with the report and the output's digest; exit 0.
TEST(EditExportModes, ExportEditsPrintsProgressAndTheReport) {
  const ScratchFolder dir;
  const fs::path source = make_edit_source(dir);
  const fs::path output = dir / "cut.mkv";
  const ProgramRun run = run_worker(export_edits(source, output, "0", "0:30,,", {"--mode", "keyframe"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines.front(), R"({"schema":"worker-edit-export-v1","event":"started"})");
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const JsonValue progress = parse_json_or_throw(lines[i]);
    EXPECT_EQ(progress["schema"].text, "worker-export-progress-v1");
  }
  EXPECT_EQ(lines[1], R"({"schema":"worker-export-progress-v1","phase":"Checking source frame mapping","percent":0,"scene":0,"scenes":0})");
  const JsonValue completed = parse_json_or_throw(lines.back());
  EXPECT_EQ(completed["status"].text, "PASSED");
  EXPECT_EQ(completed["report"]["mode"].text, "keyframe_copy");
  EXPECT_EQ(completed["report"]["frame_count"].integer(), 300);
  EXPECT_EQ(completed["report"]["kept_ranges"][0]["first_frame"].integer(), 50);
  EXPECT_EQ(completed["output_sha256"].text, sha256sum_of(output));
  EXPECT_EQ(probe_decoded_frame_count(output), 250);
}

// Every malformed or refused option ends the run with exit 2 before anything
// is printed or written; an option's name or value outside what it takes is
// named on standard error, a malformed frame count or cut list ends silently.
TEST(EditExportModes, BadOptionsExitTwoBeforeAnythingIsWritten) {
  const ScratchFolder dir;
  const fs::path source = make_edit_source(dir);
  const fs::path output = dir / "cut.mkv";
  const struct {
    std::string frame_count;
    std::string cuts;
    std::vector<std::string> pairs;
  } cases[] = {
      {"300", "0:30,45", {}},
      {"300", "0:30:40", {}},
      {"30x", "0:30", {}},
      {"300", "0:30", {"--video-bit-depth", "12"}},
      {"300", "0:30", {"--ts-start-pid", "31"}},
      {"300", "0:30", {"--ts-pmt-start-pid", "8191"}},
      {"300", "0:30", {"--video-fade-in", "60.5"}},
      {"300", "0:30", {"--video-fade-out", "nan"}},
      {"300", "0:30", {"--mode", "fast"}},
      {"300", "0:30", {"--unknown", "1"}},
      {"300", "0:30", {"--audio-all-tracks", "yes"}},
      {"300", "0:30", {"--audio-codec", "flac"}},
      {"300", "0:30", {"--video-width", "-2"}},
      {"300", "0:30", {"--audio-offset-ms", "4.5"}},
  };
  for (const auto& c : cases) {
    const ProgramRun run = run_worker(export_edits(source, output, c.frame_count, c.cuts, c.pairs));
    EXPECT_EQ(run.exit_code, 2) << c.cuts << " " << (c.pairs.empty() ? "" : c.pairs[0]);
    EXPECT_EQ(run.out, "");
    if (c.pairs.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(run.err.starts_with("veltrane-worker: ")) << run.err;
      EXPECT_NE(run.err.find(c.pairs[0] + (c.pairs[0] == "--unknown" ? " is no option of --export-edits" : " ")),
                std::string::npos)
          << run.err;
    }
    EXPECT_FALSE(fs::exists(output));
  }
}

// A refusal's line says at its top what its report says inside: the report's
// reason, and as the detail its cause sentence, or the reason where that is the
// whole sentence. Exit 5, before anything is written.
TEST(EditExportModes, RefusalLinesCarryTheReportsReasonAndSentenceAtTheirTop) {
  const ScratchFolder dir;
  const fs::path source = make_edit_source(dir);
  const fs::path folder = dir / "folder.mkv";
  fs::create_directory(folder);
  const fs::path link = dir / "link.mkv";
  fs::create_symlink(source, link);
  // The audio converted to AC-3 goes beside cut.h264 as cut-audio1.ac3, taken by a folder.
  const fs::path sibling = dir / "cut-audio1.ac3";
  fs::create_directory(sibling);
  const struct {
    const char* name;
    fs::path output;
    std::string frame_count;
    std::vector<std::string> pairs;
    bool cause;  // the report has a cause sentence of its own
  } cases[] = {
      {"webm", dir / "cut.webm", "300", {}, true},
      {"folder", folder, "300", {}, true},
      {"the input", source, "300", {}, true},
      {"a link to the input", link, "300", {}, true},
      {"unknown stream", dir / "cut.mkv", "300", {"--streams", "0,7"}, true},
      {"another frame count", dir / "cut.mkv", "301", {}, true},
      {"full mode into webm", dir / "full.webm", "300", {"--mode", "full"}, true},
      {"H.264 and AAC into WTV, whose muxer takes neither from Matroska", dir / "cut.wtv", "300", {"--mode", "full"}, false},
      {"converted audio's derived name taken",
       dir / "cut.h264",
       "300",
       {"--mode", "full", "--audio-codec", "ac3"},
       false},
  };
  const std::string source_digest = sha256sum_of(source);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existed = fs::exists(c.output);
    const ProgramRun run = run_worker(export_edits(source, c.output, c.frame_count, "100:130", c.pairs));
    EXPECT_EQ(run.exit_code, 5) << run.out << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    const JsonValue line = parse_json_or_throw(lines.back());
    EXPECT_EQ(line.keys()[2], "status");
    EXPECT_EQ(line["status"].text, "FAILED");
    EXPECT_EQ(line.keys()[3], "reason");
    EXPECT_EQ(line.keys()[4], "detail");
    const JsonValue& report = line["report"];
    EXPECT_EQ(report["status"].text, "FAILED");
    EXPECT_EQ(line["reason"].text, report["reason"].text);
    EXPECT_EQ(report.has("cause"), c.cause);
    EXPECT_EQ(line["detail"].text, c.cause ? report["cause"].text : report["reason"].text);
    EXPECT_EQ(line["output_sha256"].kind, JsonValue::Kind::null);
    EXPECT_EQ(fs::exists(c.output), existed);
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(sibling));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(sha256sum_of(source), source_digest);
}

// A source that cannot be indexed gives the index-failure line; a FIFO or a
// folder as source fails the frame-map check at once. Exit 5, nothing written.
TEST(EditExportModes, SourcesThatCannotBeReadFailWithoutHanging) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  const fs::path output = dir / "cut.mkv";
  const ProgramRun missing = run_worker(export_edits(dir / "missing.mkv", output, "0", "0:30"));
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_EQ(missing.out.rfind(R"({"schema":"worker-edit-export-v1","event":"completed","status":"FAILED","phase":"source-index","output_sha256":null,"report":{)", 0),
            0U)
      << missing.out;
  EXPECT_FALSE(contains(missing.out, "file_validation_requested"));

  const fs::path fifo = dir / "fifo.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& input : {fifo, dir.path()}) {
    const ProgramRun run = run_worker(export_edits(input, output, "300", "0:30"));
    EXPECT_EQ(run.exit_code, 5) << run.out;
    EXPECT_TRUE(contains(run.out, R"("detail":{"phase":"navigation-frame-map"})")) << run.out;
    EXPECT_FALSE(fs::exists(output));
  }
}

// Without a frame count the source is indexed first; a source whose index
// fails gives the failure line carrying the index's own text, the same text
// a software `--source-info` prints for it.
TEST(EditExportModes, IndexFailureLineCarriesTheIndexText) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  const fs::path not_media = dir / "notes.mkv";
  std::ofstream(not_media) << "not media at all";
  const fs::path audio_only = dir / "tone.mka";
  make_lavfi_audio(audio_only, "sine=frequency=440:sample_rate=48000:duration=1", {"-c:a", "pcm_s16le"});
  for (const fs::path& input : {dir / "missing.mkv", not_media, audio_only}) {
    SCOPED_TRACE(input.filename().string());
    const ProgramRun index = run_worker({"--source-info", "--input", input.string(), "--index-decoder", "software"});
    ASSERT_EQ(index.exit_code, 5) << index.out;
    ASSERT_EQ(index.out.back(), '\n');
    const fs::path output = dir / "cut.mkv";
    const ProgramRun run = run_worker(export_edits(input, output, "0", "0:30"));
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_EQ(run.out,
              R"({"schema":"worker-edit-export-v1","event":"completed","status":"FAILED","phase":"source-index","output_sha256":null,"report":)" +
                  index.out.substr(0, index.out.size() - 1) + "}\n");
    EXPECT_FALSE(fs::exists(output));
  }
}

// Progress texts of other components are escaped: every line stays JSON.
TEST(EditExportModes, ProgressLinesEscapeThePhase) {
  EXPECT_EQ(worker::edit_export_progress_line("Joining and validating retained scenes", 91, 2, 2),
            R"({"schema":"worker-export-progress-v1","phase":"Joining and validating retained scenes","percent":91,"scene":2,"scenes":2})");
  const std::string line = worker::edit_export_progress_line("a \"quoted\" \\ path\n", 5, 1, 1);
  EXPECT_EQ(parse_json_or_throw(line)["phase"].text, "a \"quoted\" \\ path\n");
}

// --export-project: the kept segments merge into removed ranges; a project that
// names no source, a second source, or whose file is no regular file is the
// invalid-project line with exit 5, whatever the mode word.
TEST(EditExportModes, ExportProject) {
  const ScratchFolder dir;
  const fs::path source = make_edit_source(dir);
  const fs::path output = dir / "project.mkv";
  const fs::path project = dir / "edit.project";
  std::ofstream(project) << project_text(source, "150:300,50:160");
  const ProgramRun run = run_worker({"--export-project", "--project", project.string(), "--output", output.string(),
                                     "--mode", "smart"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const JsonValue line = parse_json_or_throw(run.out);
  EXPECT_EQ(line["schema"].text, "project-export-v1");
  EXPECT_EQ(line["source"].text, source.string());
  EXPECT_EQ(line["report"]["removed_ranges"].items.size(), 1U);
  EXPECT_EQ(line["report"]["removed_ranges"][0]["end_frame_exclusive"].integer(), 50);
  EXPECT_EQ(line["output_sha256"].text, sha256sum_of(output));

  const fs::path fifo = dir / "fifo.project";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path second_source = dir / "two.project";
  std::ofstream(second_source) << project_text(source, "0:100", true);
  const fs::path foreign_segment = dir / "foreign.project";
  std::ofstream(foreign_segment) << project_text(source, "0:100", false, "source-b");
  const struct {
    fs::path project;
    std::string cause;
  } cases[] = {
      {dir / "missing.project", "does not exist"},
      {fifo, "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {second_source, "cuts from more than one source"},
      {foreign_segment, "cuts from more than one source"},
  };
  for (const auto& c : cases) {
    const ProgramRun refused = run_worker({"--export-project", "--project", c.project.string(), "--output",
                                           (dir / "refused.mkv").string(), "--mode", "unknown"});
    EXPECT_EQ(refused.exit_code, 5) << c.project;
    EXPECT_EQ(refused.out, "{\"schema\":\"project-export-v1\",\"status\":\"FAILED\",\"error\":\"invalid or "
                           "multi-source project\",\"detail\":\"project file " +
                               c.project.string() + " " + c.cause + "\"}\n");
    EXPECT_FALSE(fs::exists(dir / "refused.mkv"));
  }
  // A refused export says at the line's top what its report says inside.
  for (const fs::path& refused_output : {source, dir / "project.webm"}) {
    const ProgramRun refused = run_worker({"--export-project", "--project", project.string(), "--output",
                                           refused_output.string(), "--mode", "smart"});
    EXPECT_EQ(refused.exit_code, 5) << refused.out;
    const JsonValue refusal = parse_json_or_throw(refused.out);
    EXPECT_EQ(refusal.keys()[2], "reason");
    EXPECT_EQ(refusal["reason"].text, refusal["report"]["reason"].text);
    EXPECT_EQ(refusal["detail"].text, refusal["report"]["cause"].text);
    EXPECT_NE(refusal["detail"].text.find(refused_output.filename().string()), std::string::npos) << refused.out;
  }
  EXPECT_FALSE(fs::exists(dir / "project.webm"));
  const ProgramRun bad_mode = run_worker({"--export-project", "--project", project.string(), "--output",
                                          (dir / "refused.mkv").string(), "--mode", "fast"});
  EXPECT_EQ(bad_mode.exit_code, 2);
  EXPECT_EQ(bad_mode.out, "");
}

// A source whose name the project writer escapes as \u2028 is the project's
// source like any other.
TEST(EditExportModes, ExportProjectOfASourceNamedWithEscapes) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  const fs::path source = dir / "line\xE2\x80\xA8separated.mkv";
  ClipOptions options;
  options.frames = 50;
  options.gop = 25;
  make_test_clip(source, options);
  const fs::path project = dir / "edit.project";
  const std::string text = project_text(source, "25:50");
  ASSERT_NE(text.find("line\\u2028separated.mkv"), std::string::npos);
  std::ofstream(project) << text;
  const fs::path output = dir / "cut.mkv";
  const ProgramRun run = run_worker({"--export-project", "--project", project.string(), "--output", output.string(),
                                     "--mode", "keyframe"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const JsonValue line = parse_json_or_throw(run.out);
  EXPECT_EQ(line["source"].text, source.string());
  EXPECT_EQ(line["report"]["removed_ranges"][0]["end_frame_exclusive"].integer(), 25);
  EXPECT_EQ(probe_decoded_frame_count(output), 25);
}

// Memory an encoder reads before it sets it holds whatever the heap held: each
// run here has its heap filled with another byte, through glibc's
// perturbation or the address sanitizer's fill, whichever allocator the
// worker has.
class HeapFilledWith {
 public:
  explicit HeapFilledWith(int byte) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    saved_asan_ = asan != nullptr ? std::optional<std::string>(asan) : std::nullopt;
    const std::string fill = std::to_string(byte);
    ::setenv("MALLOC_PERTURB_", fill.c_str(), 1);
    ::setenv("MALLOC_MMAP_THRESHOLD_", "33554432", 1);
    ::setenv("ASAN_OPTIONS",
             (saved_asan_.value_or("") + ":max_malloc_fill_size=16777216:malloc_fill_byte=" + fill).c_str(), 1);
  }
  ~HeapFilledWith() {
    ::unsetenv("MALLOC_PERTURB_");
    ::unsetenv("MALLOC_MMAP_THRESHOLD_");
    if (saved_asan_) ::setenv("ASAN_OPTIONS", saved_asan_->c_str(), 1);
    else ::unsetenv("ASAN_OPTIONS");
  }
  HeapFilledWith(const HeapFilledWith&) = delete;
  HeapFilledWith& operator=(const HeapFilledWith&) = delete;

 private:
  std::optional<std::string> saved_asan_;
};

// One request, the same output, whatever the heap held before: sources with
// B pictures whose kept segments begin and end one or two pictures from a key
// picture, so that libx264 re-encodes edges and libx265 encodes edges of one
// and two pictures. The range exports and the project exports deliver the
// same pictures at the same times each run, and the project's MP4 the same
// bytes (Matroska outputs carry FFmpeg's random segment and track identifiers).
TEST(EditExportModes, OneRequestGivesOneOutputWhateverTheHeapHeld) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  std::vector<fs::path> projects;
  for (const VideoCodec codec : {VideoCodec::hevc, VideoCodec::h264}) {
    const std::string name = codec == VideoCodec::hevc ? "hevc" : "h264";
    ClipOptions options;
    options.video = codec;
    options.width = 160;
    options.height = 96;
    options.frames = 100;
    options.gop = 25;
    options.b_frames = 3;
    options.audio = {AudioTrack{}};
    make_test_clip(dir / (name + ".mkv"), options);
    projects.push_back(dir / (name + ".project"));
    std::ofstream(projects.back()) << project_text(dir / (name + ".mkv"), "24:52,73:100");
  }
  const fs::path source = dir / "hevc.mkv";

  struct Request {
    const char* name;
    std::vector<std::string> arguments;  // the output goes after the first pair
    const char* extension;
  };
  const Request requests[] = {
      {"one-picture range", {"--export-range", "--input", source.string(), "--first-frame", "24", "--end-frame", "25"},
       ".mkv"},
      {"two-picture range", {"--export-range", "--input", source.string(), "--first-frame", "48", "--end-frame", "52"},
       ".mkv"},
      {"hevc project", {"--export-project", "--project", projects[0].string(), "--mode", "smart"}, ".mp4"},
      {"h264 project", {"--export-project", "--project", projects[1].string(), "--mode", "smart"}, ".mp4"},
  };
  for (const Request& request : requests) {
    SCOPED_TRACE(request.name);
    std::vector<fs::path> outputs;
    for (const int byte : {255, 1}) {
      const fs::path output = dir / (std::string(request.name) + "-" + std::to_string(byte) + request.extension);
      std::vector<std::string> arguments = request.arguments;
      arguments.insert(arguments.begin() + 3, {"--output", output.string()});
      const HeapFilledWith heap(byte);
      const ProgramRun run = run_worker(arguments);
      ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
      ASSERT_TRUE(fs::exists(output)) << run.out;
      outputs.push_back(output);
    }
    EXPECT_EQ(probe_packet_hashes(outputs[0], 0), probe_packet_hashes(outputs[1], 0));
    EXPECT_EQ(probe_packet_times(outputs[0], 0), probe_packet_times(outputs[1], 0));
    if (std::string(request.extension) == ".mp4") {
      EXPECT_EQ(read_file(outputs[0]), read_file(outputs[1]));
    }
  }
}

}  // namespace
