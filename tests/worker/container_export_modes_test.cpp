// The worker modes that deliver elementary streams and whole files into any
// container.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/worker/worker_test_support.h"

namespace fs = std::filesystem;
using namespace veltrane::test;

namespace {

AudioTrack track(AudioCodec codec) {
  AudioTrack audio;
  audio.codec = codec;
  return audio;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --demultiplex: started and completed lines, the three files of an H.264,
// AC-3 and AAC clip, the requested output's digest; a refusal exit 5, also of
// a second run onto the same output.
TEST(ContainerExportModes, Demultiplex) {
  const ScratchFolder dir;
  ClipOptions options;
  options.audio = {track(AudioCodec::ac3), track(AudioCodec::aac)};
  make_test_clip(dir / "clip.mkv", options);
  const fs::path output = dir / "film.h264";
  const std::string schema = "{\"schema\":\"worker-elementary-demultiplex-v1\",\"event\":";

  const ProgramRun passed =
      run_worker({"--demultiplex", "--input", (dir / "clip.mkv").string(), "--output", output.string()});
  EXPECT_EQ(passed.exit_code, 0) << passed.out << passed.err;
  EXPECT_EQ(passed.out.rfind(schema + "\"started\"}\n" + schema +
                                 "\"completed\",\"status\":\"PASSED\",\"report\":{\"schema\":\"elementary-"
                                 "demultiplex-v1\",\"status\":\"PASSED\",\"packet_copy\":true,\"outputs\":3,",
                             0),
            0U)
      << passed.out;
  EXPECT_TRUE(contains(passed.out, "\"output_sha256\":\"" + sha256sum_of(output) + "\"")) << passed.out;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"clip.mkv", "film-audio1.ac3", "film-audio2.aac", "film.h264"}));

  // A second run onto the same output meets the first run's companion files,
  // which it was never given: refused before anything is written.
  const std::string first_audio = read_file(dir / "film-audio1.ac3");
  const std::string first_video = read_file(output);
  const ProgramRun again =
      run_worker({"--demultiplex", "--input", (dir / "clip.mkv").string(), "--output", output.string()});
  EXPECT_EQ(again.exit_code, 5);
  const std::string sibling = (dir / "film-audio1.ac3").string();
  EXPECT_TRUE(contains(again.out, "\"reason\":\"output " + sibling +
                                      " already exists and is not replaced: its name is derived from the output " +
                                      output.string() + ", not given; choose another output name, or move " +
                                      sibling +
                                      " away (a second run onto the same output name finds its first run's files "
                                      "there the same way)\"}"))
      << again.out;
  EXPECT_EQ(read_file(dir / "film-audio1.ac3"), first_audio);
  EXPECT_EQ(read_file(output), first_video);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"clip.mkv", "film-audio1.ac3", "film-audio2.aac", "film.h264"}));

  const ProgramRun refused = run_worker(
      {"--demultiplex", "--input", (dir / "clip.mkv").string(), "--output", (dir / "clip.mkv").string()});
  EXPECT_EQ(refused.exit_code, 5);
  EXPECT_TRUE(contains(refused.out, "\"status\":\"FAILED VALIDATION\",\"report\":{\"schema\":\"container-remux-v1\","
                                    "\"status\":\"FAILED\",\"reason\":\"input and output paths are identical\","
                                    "\"detail\":\"output " +
                                        (dir / "clip.mkv").string() + " names the input " +
                                        (dir / "clip.mkv").string()))
      << refused.out;
  EXPECT_TRUE(contains(refused.out, "\"output_sha256\":null")) << refused.out;
}

std::vector<std::string> codecs_of(const fs::path& file) {
  std::vector<std::string> codecs;
  for (const StreamProbe& stream : probe_streams(file)) codecs.push_back(stream.codec_name);
  return codecs;
}

// --export: the started line in phase "prepare", then the export's report
// (the two-step form for every container but Matroska, whose copy reports
// itself) in a completed line with the phase the export ended in.
TEST(ContainerExportModes, Export) {
  const ScratchFolder dir;
  ClipOptions options;
  options.audio = {track(AudioCodec::ac3), track(AudioCodec::aac)};
  const fs::path clip = dir / "clip.mkv";
  make_test_clip(clip, options);
  const std::string started = "{\"schema\":\"worker-export-v1\",\"event\":\"started\",\"phase\":\"prepare\"}\n";
  const std::string completed = "{\"schema\":\"worker-export-v1\",\"event\":\"completed\",\"phase\":";
  struct Case {
    const char* output;
    const char* line;  // how the completed line goes on
    int exit_code;
  };
  const Case cases[] = {
      {"out.mp4", "\"validated\",\"status\":\"PASSED\",\"report\":{\"schema\":\"container-export-v1\"", 0},
      {"out.ts", "\"validated\",\"status\":\"PASSED\",\"report\":{\"schema\":\"container-export-v1\"", 0},
      {"out.m2ts", "\"validated\",\"status\":\"PASSED\",\"report\":{\"schema\":\"container-export-v1\"", 0},
      {"out.h264", "\"validated\",\"status\":\"PASSED\",\"report\":{\"schema\":\"container-export-v1\"", 0},
      {"out.mkv", "\"validated\",\"status\":\"PASSED\",\"report\":{\"schema\":\"export-report-v1\"", 0},
      {"out.mkv", "\"prepare\",\"status\":\"FAILED\",\"report\":{\"schema\":\"export-report-v1\"", 5},
      {"out.xyz", "\"export\",\"status\":\"FAILED\",\"report\":{\"schema\":\"container-remux-v1\"", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path output = dir / c.output;
    const ProgramRun run = run_worker({"--export", "--input", clip.string(), "--output", output.string()});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_EQ(run.out.rfind(started + completed + c.line, 0), 0U) << run.out;
    if (c.exit_code == 0) {
      EXPECT_TRUE(contains(run.out, "\"output_sha256\":\"" + sha256sum_of(output) + "\"")) << run.out;
    } else {
      EXPECT_TRUE(contains(run.out, "\"output_sha256\":null")) << run.out;
    }
  }
  EXPECT_EQ(codecs_of(dir / "out.mp4"), (std::vector<std::string>{"h264", "ac3", "aac"}));
  for (const std::string& name : dir.entries()) EXPECT_EQ(name.find(".veltrane-"), std::string::npos) << name;
}

// --export-selected and --export-range-selected deliver exactly the requested
// streams; a malformed list exits 2 before anything is printed; a stream the
// source lacks fails the range stage before the frame numbers are read, and
// leaves a file at the output as it was.
TEST(ContainerExportModes, SelectedStreams) {
  const ScratchFolder dir;
  ClipOptions options;
  options.frames = 50;
  options.audio = {track(AudioCodec::aac), track(AudioCodec::ac3)};
  const fs::path clip = dir / "clip.mkv";
  make_test_clip(clip, options);
  const fs::path audio_first = dir / "audio_first.mkv";
  const ProgramRun reordered = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", clip.string(), "-map", "0:1",
                                            "-map", "0:2", "-map", "0:0", "-c", "copy", audio_first.string()});
  ASSERT_EQ(reordered.exit_code, 0) << reordered.err;

  const ProgramRun selected = run_worker(
      {"--export-selected", "--input", clip.string(), "--output", (dir / "sel.mp4").string(), "--streams", "0,2"});
  EXPECT_EQ(selected.exit_code, 0) << selected.out << selected.err;
  EXPECT_EQ(selected.out.rfind("{\"schema\":\"worker-selected-stream-export-v1\",\"event\":\"started\"}\n"
                               "{\"schema\":\"worker-selected-stream-export-v1\",\"event\":\"completed\","
                               "\"status\":\"PASSED\",\"report\":{\"schema\":\"container-export-v1\"",
                               0),
            0U)
      << selected.out;
  EXPECT_EQ(codecs_of(dir / "sel.mp4"), (std::vector<std::string>{"h264", "ac3"}));

  const auto range_selected = [&](const fs::path& input, const fs::path& output, const std::string& streams,
                                  const std::string& first = "10") {
    return run_worker({"--export-range-selected", "--input", input.string(), "--output", output.string(),
                       "--first-frame", first, "--end-frame", "35", "--streams", streams});
  };
  struct Case {
    fs::path input;
    const char* output;
    const char* streams;
    std::vector<std::string> codecs;
  };
  const Case cases[] = {
      {clip, "ac3.mkv", "2", {"ac3"}},
      {clip, "video_ac3.mp4", "0,2", {"h264", "ac3"}},
      {audio_first, "ac3_again.ts", "1", {"ac3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const ProgramRun run = range_selected(c.input, dir / c.output, c.streams);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("{\"schema\":\"worker-range-selected-export-v1\",\"event\":\"completed\","
                            "\"status\":\"PASSED\",\"range_report\":{",
                            0),
              0U)
        << run.out;
    EXPECT_EQ(codecs_of(dir / c.output), c.codecs);
  }

  const std::string before = "what stood here";
  const fs::path kept = dir.write("kept.mp4", before);
  const ProgramRun missing = range_selected(clip, kept, "7", "not a number");
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_EQ(missing.out.rfind("{\"schema\":\"worker-range-selected-export-v1\",\"event\":\"completed\","
                              "\"status\":\"FAILED VALIDATION\",\"range_report\":{\"status\":\"FAILED\","
                              "\"error\":\"Invalid selected range streams\"},\"selection_report\":{\"schema\":"
                              "\"selected-stream-export-v1\",\"status\":\"FAILED\",\"reason\":\"range stage "
                              "failed\"},\"output_sha256\":null,",
                              0),
            0U)
      << missing.out;
  EXPECT_EQ(read_file(kept), before);
  const ProgramRun malformed_frames = range_selected(clip, kept, "0", "ten");
  EXPECT_EQ(malformed_frames.exit_code, 2);
  EXPECT_EQ(malformed_frames.out, "");
  EXPECT_EQ(read_file(kept), before);

  for (const char* mode : {"--export-selected", "--export-range-selected"}) {
    std::vector<std::string> arguments{mode, "--input", clip.string(), "--output", kept.string()};
    if (std::string(mode) == "--export-range-selected") {
      arguments.insert(arguments.end(), {"--first-frame", "0", "--end-frame", "10"});
    }
    arguments.insert(arguments.end(), {"--streams", "1,x"});
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 2) << mode;
    EXPECT_EQ(run.out + run.err, "") << mode;
  }
  for (const std::string& name : dir.entries()) EXPECT_EQ(name.find(".veltrane-"), std::string::npos) << name;
}

}  // namespace
