// Every writer mode whose source is cut short or replaced between two of its
// reads: run in this process through the worker's own dispatch, with the
// read seam acting at a set share of the reads an undisturbed run makes. The
// mode must fail naming the change, leave an existing destination as it was
// and leave nothing beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/dolby_e_fixture.h"
#include "cli/subcommands.h"
#include "media/copy/mkv_copy.h"
#include "media/foundation/ffmpeg/ffmpeg_logging.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "platform/files.h"
#include "project/project.h"
#include "tests/support/broadcast_streams.h"
#include "tests/support/legacy_sources.h"
#include "tests/support/read_calls.h"
#include "tests/support/read_seam.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "worker/dispatch.h"
#include "worker/modes.h"

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

constexpr const char* kSourceChanged = "source changed during export";

// The sources the rows read, made once.
enum class Source { clip, latm, subtitles, legacy, teletext };

using ModeArguments =
    std::function<std::vector<std::string>(const fs::path& s, const fs::path& o, const fs::path& dir)>;

struct ModeCase {
  ModeCase(std::string name, Source source, std::string output, ModeArguments arguments, std::uint64_t percent = 50,
           std::string own_failure = {})
      : name(std::move(name)), source(source), output(std::move(output)), arguments(std::move(arguments)),
        percent(percent), own_failure(std::move(own_failure)) {}

  std::string name;
  Source source;
  std::string output;  // the destination's name in the run's folder
  // The command line after the mode word's program name; `s` the source,
  // `o` the destination, `dir` the run's folder (for list and project files).
  ModeArguments arguments;
  // When the change is made, in percent of the reads of an undisturbed run:
  // late enough for the reads the mode checks by itself (staged timestamps,
  // frame counts) to have passed.
  std::uint64_t percent;
  // The mode's own failure text, where it may notice the change by itself
  // before its source check; else the failure is the source check's.
  std::string own_failure;
};

void PrintTo(const ModeCase& row, std::ostream* out) { *out << row.name; }

// A project-v1 text of `source` keeping [first, end).
std::string project_text(const fs::path& source, int first, int end) {
  veltrane::project::Project project;
  project.sources.emplace_back().source_uuid = "a";
  project.sources.back().canonical_path = source.string();
  project.sources.back().audio_stream = 1;
  project.segments.push_back({"a", 0, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(end)});
  return project.to_json();
}

std::vector<std::string> export_project(const fs::path& s, const fs::path& o, const fs::path& dir, int first,
                                        int end, const std::string& mode = "smart") {
  const fs::path project = dir / "edit.vproj";
  std::ofstream(project) << project_text(s, first, end);
  return {"--export-project", "--project", project.string(), "--output", o.string(), "--mode", mode};
}

std::vector<std::string> plain(const char* mode, const fs::path& s, const fs::path& o) {
  return {mode, "--input", s.string(), "--output", o.string()};
}

const ModeCase kCases[] = {
    {"export_mp4", Source::clip, "out.mp4",
     [](const fs::path& s, const fs::path& o, const fs::path&) { return plain("--export", s, o); }},
    {"export_ts", Source::clip, "out.ts",
     [](const fs::path& s, const fs::path& o, const fs::path&) { return plain("--export", s, o); }},
    {"remux_media", Source::clip, "out.mp4",
     [](const fs::path& s, const fs::path& o, const fs::path&) { return plain("--remux-media", s, o); }},
    {"edit_metadata", Source::clip, "out.mkv",
     [](const fs::path& s, const fs::path& o, const fs::path&) {
       std::vector<std::string> line = plain("--edit-metadata", s, o);
       line.insert(line.end(), {"--metadata", "title", "edited"});
       return line;
     }},
    {"demultiplex", Source::clip, "out.h264",
     [](const fs::path& s, const fs::path& o, const fs::path&) { return plain("--demultiplex", s, o); }},
    {"multiplex", Source::clip, "out.ts",
     [](const fs::path& s, const fs::path& o, const fs::path&) {
       return std::vector<std::string>{"--multiplex", "--inputs", s.string() + "|" + s.string(), "--output",
                                       o.string()};
     }},
    {"join_media", Source::clip, "out.mkv",
     [](const fs::path& s, const fs::path& o, const fs::path& dir) {
       const fs::path list = dir / "join.txt";
       std::ofstream(list) << s.string() << "\n" << s.string() << "\n";
       return std::vector<std::string>{"--join-media", "--list", list.string(), "--output", o.string()};
     }},
    {"video_transform", Source::clip, "out.mkv",
     [](const fs::path& s, const fs::path& o, const fs::path&) {
       std::vector<std::string> line = plain("--video-transform", s, o);
       line.insert(line.end(), {"--first-frame", "0", "--end-frame", "100", "--video-codec", "h264",
                                "--video-hardware", "software"});
       return line;
     }},
    {"audio_transform", Source::clip, "out.mkv",
     [](const fs::path& s, const fs::path& o, const fs::path&) {
       std::vector<std::string> line = plain("--audio-transform", s, o);
       line.insert(line.end(), {"--codec", "aac", "--gain-db", "3"});
       return line;
     }},
    // Cut short as its frames are first counted: the count, the staging and
    // the rendering all see the shorter file alike.
    {"export_project_mp4", Source::clip, "out.mp4",
     [](const fs::path& s, const fs::path& o, const fs::path& dir) { return export_project(s, o, dir, 10, 90); },
     1},
    {"export_project_ts", Source::clip, "out.ts",
     [](const fs::path& s, const fs::path& o, const fs::path& dir) { return export_project(s, o, dir, 10, 90); },
     1},
    // The staged inputs, each reading the source before the copies that follow.
    {"export_latm", Source::latm, "out.mp4",
     [](const fs::path& s, const fs::path& o, const fs::path&) { return plain("--export", s, o); }},
    {"export_project_latm", Source::latm, "out.mkv",
     [](const fs::path& s, const fs::path& o, const fs::path& dir) { return export_project(s, o, dir, 0, 50); },
     70},
    {"export_subtitles", Source::subtitles, "out.mkv",
     [](const fs::path& s, const fs::path& o, const fs::path&) { return plain("--export", s, o); }, 70},
    // The legacy timing stage compares the pictures it reads with the frame
    // count it was given, and may name what it found first.
    {"export_project_legacy", Source::legacy, "out.mkv",
     [](const fs::path& s, const fs::path& o, const fs::path& dir) {
       return export_project(s, o, dir, 0, 50, "keyframe");
     },
     50, "Legacy video timing preparation failed"},
    {"export_project_teletext_cut", Source::teletext, "out.ts",
     [](const fs::path& s, const fs::path& o, const fs::path& dir) {
       return export_project(s, o, dir, 0, 50, "keyframe");
     },
     90},
    {"export_project_teletext_whole", Source::teletext, "out.ts",
     [](const fs::path& s, const fs::path& o, const fs::path& dir) {
       return export_project(s, o, dir, 0, 100, "keyframe");
     }},
};

struct ModeRun {
  int exit_code = 0;
  std::string out;
};

// 100 pictures of H.264 with B pictures and AAC, an IDR every 25.
test::ClipOptions source_clip_options() {
  test::ClipOptions clip;
  clip.frames = 100;
  clip.gop = 25;
  clip.b_frames = 2;
  clip.audio = {test::AudioTrack{}};
  return clip;
}

// Sources made once per suite, and a cache folder of its own for every test.
template <typename Case>
class SourceSuite : public ::testing::TestWithParam<Case> {
 public:
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }

 protected:
  void SetUp() override {
    fs::create_directory(appdata_.path() / "appdata");
    ::setenv("LOCALAPPDATA", (appdata_.path() / "appdata").c_str(), 1);
  }

  static inline test::ScratchFolder* sources_ = nullptr;
  const test::ScratchFolder appdata_;
};

class SourceChangeModes : public SourceSuite<ModeCase> {
 public:
  static void SetUpTestSuite() {
    media::ffmpeg::configure_ffmpeg_logging();
    sources_ = new test::ScratchFolder;
    const test::ClipOptions clip = source_clip_options();
    test::make_test_clip(*sources_ / "clip.mkv", clip);
    test::ClipOptions latm = clip;
    latm.aac_latm = true;
    test::make_test_clip(*sources_ / "latm.ts", latm);
    test::ClipOptions subtitles = clip;
    subtitles.subtitles = {{500, 1000, "first"}, {2000, 1000, "second"}};
    test::make_test_clip(*sources_ / "subtitles.mp4", subtitles);
    test::make_swapped_pair_h264_ts(*sources_ / "legacy.ts", 100);
    fs::create_directory(*sources_ / "teletext");
    test::make_teletext_recording(*sources_ / "teletext" / "teletext.ts", clip);
  }

 protected:
  static fs::path source_file(Source source) {
    switch (source) {
      case Source::clip:
        return *sources_ / "clip.mkv";
      case Source::latm:
        return *sources_ / "latm.ts";
      case Source::subtitles:
        return *sources_ / "subtitles.mp4";
      case Source::legacy:
        return *sources_ / "legacy.ts";
      case Source::teletext:
        return *sources_ / "teletext" / "teletext.ts";
    }
    return {};
  }

  // The row's mode in this process, on a fresh copy of its source in `dir`.
  static ModeRun run_mode(const test::ScratchFolder& dir, const fs::path& source, std::uint64_t act_after,
                      const std::function<void()>& change, std::uint64_t* reads = nullptr) {
    const ModeCase& row = GetParam();
    std::vector<std::string> line{"veltrane-worker"};
    for (std::string& word : row.arguments(source, dir / row.output, dir.path())) line.push_back(std::move(word));
    ModeRun run;
    const test::ReadSeam seam(source, act_after, change);
    ::testing::internal::CaptureStdout();
    run.exit_code = worker::run_worker(worker::worker_modes(), line);
    std::fflush(stdout);
    run.out = ::testing::internal::GetCapturedStdout();
    if (reads != nullptr) *reads = seam.reads();
    return run;
  }

  // Counts the reads of an undisturbed run, then runs again with `change`
  // done halfway through them, over an existing destination.
  void run_with_change(const std::function<void(const fs::path& source)>& change) {
    const ModeCase& row = GetParam();
    const fs::path original = source_file(row.source);
    const std::string extension = original.extension().string();
    std::uint64_t reads = 0;
    {
      const test::ScratchFolder twin_dir;
      const fs::path twin = twin_dir / ("source" + extension);
      fs::copy_file(original, twin);
      const ModeRun untouched = run_mode(twin_dir, twin, 0, nullptr, &reads);
      ASSERT_EQ(untouched.exit_code, 0) << untouched.out;
    }
    ASSERT_GE(reads, 2u);

    const test::ScratchFolder dir;
    const fs::path source = dir / ("source" + extension);
    fs::copy_file(original, source);
    const fs::path destination = dir / row.output;
    test::write_file_bytes(destination, {'o', 'l', 'd'});
    const std::vector<std::string> before = dir.entries();
    const ModeRun changed = run_mode(dir, source, reads * row.percent / 100, [&] { change(source); });
    EXPECT_NE(changed.exit_code, 0) << changed.out;
    EXPECT_EQ(changed.out.find("\"status\":\"PASSED\""), std::string::npos) << changed.out;
    const bool named = changed.out.find(kSourceChanged) != std::string::npos ||
                       (!row.own_failure.empty() && changed.out.find(row.own_failure) != std::string::npos);
    EXPECT_TRUE(named) << changed.out;
    EXPECT_EQ(test::read_file(destination), "old");
    // Nothing beside the destination but the files the run was given.
    std::vector<std::string> after = dir.entries();
    std::erase_if(after, [](const std::string& name) { return name == "join.txt" || name == "edit.vproj"; });
    std::vector<std::string> given = before;
    std::erase_if(given, [](const std::string& name) { return name == "join.txt" || name == "edit.vproj"; });
    EXPECT_EQ(after, given);
  }

};

// The source cut to half its length while it is read.
TEST_P(SourceChangeModes, SourceTruncatedMidRunFails) {
  run_with_change([](const fs::path& source) { fs::resize_file(source, fs::file_size(source) / 2); });
}

// Another file renamed over the source while it is read (its bytes the same:
// the name no longer names the file the run started with).
TEST_P(SourceChangeModes, SourceReplacedMidRunFails) {
  run_with_change([](const fs::path& source) {
    fs::path other = source;
    other += ".other";
    fs::copy_file(source, other);
    fs::rename(other, source);
  });
}

// Rewritten in place while it is read, at its size and with its last-write
// time put back (another recording copied over it in place, keeping times):
// its halves swapped.
TEST_P(SourceChangeModes, SourceRewrittenInPlaceMidRunFails) {
  run_with_change([](const fs::path& source) {
    const std::string bytes = test::read_file(source);
    const std::size_t half = bytes.size() / 188 / 2 * 188;
    const std::string other = bytes.substr(half) + bytes.substr(0, half);
    test::rewrite_in_place_keeping_time(source, std::vector<std::uint8_t>(other.begin(), other.end()));
  });
}

INSTANTIATE_TEST_SUITE_P(Writers, SourceChangeModes, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });


// Every writer of both programs with its source cut to half before one of its
// read(2) or pread(2) calls of it: FFmpeg's, the engine's own (the
// fingerprint's head and tail, tables read in place), in the order they come.
// Whatever the guard takes as its baseline must be from before the first of
// them, and it must hold until the output is published.
enum class Program { worker, cli };

// The sources the rows read, each made once and small: a run reads it in a
// few reads, so cutting before each of them is a short loop.
enum class Original { clip, bridge, recording, hevc, annex_b };

struct WriterCase {
  std::string name;
  Program program;
  Original source;
  std::string output;  // the destination's name in the run's folder
  // The command line after the program's name, with "IN" for the source,
  // "OUT" for the destination and "DIR/" before a name in the run's folder.
  std::vector<std::string> arguments;
  // Writes the files the command line names beside the source (lists,
  // projects, pictures, batches).
  std::function<void(const fs::path& source, const fs::path& dir)> given = {};
  bool replaces = true;  // the output stands before the run (else the writer refuses it)
};

void PrintTo(const WriterCase& row, std::ostream* out) { *out << row.name; }

void write_join_list(const fs::path& s, const fs::path& dir) {
  std::ofstream(dir / "join.txt") << s.string() << "\n" << s.string() << "\n";
}

void write_project(const fs::path& s, const fs::path& dir) {
  std::ofstream(dir / "edit.vproj") << project_text(s, 5, 25);
}

void write_title_picture(const fs::path&, const fs::path& dir) {
  test::write_file_bytes(dir / "title.bgra", std::vector<std::uint8_t>(64 * 64 * 4, 0x80));
}

std::string videoredo_project_text(const fs::path& s) {
  return "<?xml version=\"1.0\"?>\n<VideoReDoProject Version=\"5\">\n<Filename>" + s.string() +
         "</Filename>\n<CutMode>1</CutMode>\n<CutList>\n<cut Sequence=\"1\"><CutTimeStart>2000000</CutTimeStart>"
         "<CutTimeEnd>4000000</CutTimeEnd></cut>\n</CutList>\n</VideoReDoProject>\n";
}

void write_videoredo_project(const fs::path& s, const fs::path& dir) {
  std::ofstream(dir / "hand.Vprj") << videoredo_project_text(s);
}

// A batch as the worker makes it, its options then set to `options`' text.
std::function<void(const fs::path&, const fs::path&)> write_batch(std::string options) {
  return [options = std::move(options)](const fs::path& s, const fs::path& dir) {
    write_videoredo_project(s, dir);
    ::testing::internal::CaptureStdout();
    const int made = worker::run_worker(worker::worker_modes(),
                                        {"veltrane-worker", "--create-videoredo-batch", "--project",
                                         (dir / "hand.Vprj").string(), "--batch", (dir / "job.xml").string(),
                                         "--output", "out.mkv"});
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(made, 0) << out;
    fs::remove(dir / "hand.Vprj");
    if (options.empty()) return;
    std::string batch = test::read_file(dir / "job.xml");
    const std::size_t first = batch.find("<Options>");
    const std::size_t end = batch.find("</Options>");
    ASSERT_NE(end, std::string::npos);
    batch.replace(first, end + 10 - first, "<Options>" + options + "</Options>");
    std::ofstream(dir / "job.xml", std::ios::binary | std::ios::trunc) << batch;
  };
}

const WriterCase kWriterCases[] = {
    {"export_range", Program::worker, Original::clip, "out.mkv",
     {"--export-range", "--input", "IN", "--output", "OUT", "--first-frame", "5", "--end-frame", "20"}},
    {"export_range_selected", Program::worker, Original::clip, "out.mkv",
     {"--export-range-selected", "--input", "IN", "--output", "OUT", "--first-frame", "5", "--end-frame", "20",
      "--streams", "0,1"}},
    {"export_edits", Program::worker, Original::clip, "out.mkv",
     {"--export-edits", "--input", "IN", "--output", "OUT", "--frame-count", "30", "--cuts", "10:20"}},
    {"export_project", Program::worker, Original::clip, "out.mkv",
     {"--export-project", "--project", "DIR/edit.vproj", "--output", "OUT", "--mode", "smart"}, write_project},
    {"export", Program::worker, Original::clip, "out.mp4", {"--export", "--input", "IN", "--output", "OUT"}},
    {"export_selected", Program::worker, Original::clip, "out.mkv",
     {"--export-selected", "--input", "IN", "--output", "OUT", "--streams", "0,1"}},
    {"trimmed_file_copy", Program::worker, Original::clip, "out.mkv",
     {"--trimmed-file-copy", "--input", "IN", "--output", "OUT", "--start-byte", "0", "--byte-count", "1000"}},
    {"remux_media", Program::worker, Original::clip, "out.mp4", {"--remux-media", "--input", "IN", "--output", "OUT"}},
    {"edit_metadata", Program::worker, Original::clip, "out.mkv",
     {"--edit-metadata", "--input", "IN", "--output", "OUT", "--metadata", "title", "edited"}},
    // Video and audio: the video's output stands before the run, the audio's
    // companion beside it never does.
    {"demultiplex", Program::worker, Original::clip, "out.h264", {"--demultiplex", "--input", "IN", "--output", "OUT"}},
    {"demultiplex_s337m", Program::worker, Original::bridge, "out.s337m",
     {"--demultiplex", "--input", "IN", "--output", "OUT"}},
    {"multiplex", Program::worker, Original::clip, "out.ts", {"--multiplex", "--inputs", "IN|IN", "--output", "OUT"}},
    {"join_media", Program::worker, Original::clip, "out.mkv",
     {"--join-media", "--list", "DIR/join.txt", "--output", "OUT"}, write_join_list},
    {"create_title", Program::worker, Original::clip, "title.mkv",
     {"--create-title", "--reference", "IN", "--bgra", "DIR/title.bgra", "--width", "64", "--height", "64", "--output",
      "OUT", "--duration", "1", "--fade-in", "0", "--fade-out", "0", "--description", "x"},
     write_title_picture},
    {"video_transform", Program::worker, Original::clip, "out.mkv",
     {"--video-transform", "--input", "IN", "--output", "OUT", "--first-frame", "0", "--end-frame", "20",
      "--video-codec", "h264", "--video-hardware", "software"}},
    {"audio_transform", Program::worker, Original::clip, "out.mkv",
     {"--audio-transform", "--input", "IN", "--output", "OUT", "--codec", "aac", "--gain-db", "3"}},
    // Never over an existing file: the output is new.
    {"raz_recover", Program::worker, Original::recording, "out.ts",
     {"--raz-recover", "--input", "IN", "--output", "OUT"}, {}, false},
    {"raz_filter", Program::worker, Original::clip, "out.mkv",
     {"--raz-filter", "--input", "IN", "--output", "OUT", "--width", "64", "--height", "64"}},
    {"preview_image", Program::worker, Original::clip, "out.ppm",
     {"--preview-image", "--input", "IN", "--frame", "3", "--output", "OUT"}},
    {"preview_image_pts", Program::worker, Original::clip, "out.ppm",
     {"--preview-image-pts", "--input", "IN", "--frame", "3", "--pts", "120", "--output", "OUT"}},
    // The pictures of a strip go into a folder that stands before the run.
    {"thumbnail_strip_pts", Program::worker, Original::clip, "strip",
     {"--thumbnail-strip-pts", "--input", "IN", "--frames", "0:0,3:120", "--output-dir", "OUT"},
     [](const fs::path&, const fs::path& dir) { fs::create_directory(dir / "strip"); }},
    {"run_videoredo_batch", Program::worker, Original::clip, "out.mkv",
     {"--run-videoredo-batch", "--project", "DIR/job.xml", "--output", "OUT"}, write_batch("")},
    // A transport stream: the whole-file export into Matroska never replaces a file.
    {"run_videoredo_batch_quick_fix", Program::worker, Original::clip, "out.ts",
     {"--run-videoredo-batch", "--project", "DIR/job.xml", "--output", "OUT"},
     write_batch("<ZavodOvidodFix>True</ZavodOvidodFix>")},
    {"run_videoredo_batch_dimension_filter", Program::worker, Original::clip, "out.mkv",
     {"--run-videoredo-batch", "--project", "DIR/job.xml", "--output", "OUT"},
     write_batch("<ZavodOvidodFix>True</ZavodOvidodFix><DimensionFilter><Width>64</Width><Height>64</Height>"
                 "</DimensionFilter>")},
    // Projects, lists and journals whose numbers come from the source.
    {"save_project", Program::worker, Original::clip, "out.vproj",
     {"--save-project", "--input", "IN", "--project", "OUT", "--first-frame", "5", "--end-frame", "20", "--journal",
      "DIR/edit.journal"}},
    {"save_edit_project", Program::worker, Original::clip, "out.vproj",
     {"--save-edit-project", "--input", "IN", "--project", "OUT", "--frame-count", "30", "--cuts", "10:20",
      "--journal", "DIR/edit.journal"}},
    {"ad_detect_project", Program::worker, Original::clip, "out.vproj",
     {"--ad-detect-project", "--input", "IN", "--project", "OUT", "--scene-threshold", "0.4", "--minimum-seconds", "0.2",
      "--black-detection", "1"}},
    // The export it records stands beside the source.
    {"record_export", Program::worker, Original::clip, "edit.journal",
     {"--record-export", "--input", "IN", "--output", "DIR/made.mkv", "--first-frame", "5", "--end-frame", "20",
      "--journal", "OUT"},
     [](const fs::path&, const fs::path& dir) { test::write_file_bytes(dir / "made.mkv", {'m', 'k', 'v'}); }},
    {"import_videoredo_project", Program::worker, Original::clip, "out.vproj",
     {"--import-videoredo-project", "--project", "DIR/hand.Vprj", "--output", "OUT"}, write_videoredo_project},
    {"export_videoredo_project", Program::worker, Original::clip, "out.Vprj",
     {"--export-videoredo-project", "--project", "DIR/edit.vproj", "--output", "OUT"}, write_project},
    {"cli_export_mkv", Program::cli, Original::clip, "out.mkv",
     {"export-mkv", "--input", "IN", "--output", "OUT"}, {}, false},
    {"cli_copy_mkv", Program::cli, Original::clip, "out.mkv", {"copy-mkv", "--input", "IN", "--output", "OUT"}},
    {"cli_mux_mkv", Program::cli, Original::clip, "out.mkv",
     {"mux-mkv", "--video", "IN", "--audio", "IN", "--output", "OUT"}},
    {"cli_copy_audio_window", Program::cli, Original::clip, "out.mkv",
     {"copy-audio-window", "--input", "IN", "--output", "OUT", "--video-start-pts", "0", "--video-end-pts", "400"}},
    {"cli_copy_mkv_timed_range", Program::cli, Original::clip, "out.mkv",
     {"copy-mkv-timed-range", "--input", "IN", "--output", "OUT", "--first-video-packet", "10", "--end-video-packet",
      "20"}},
    {"cli_copy_mkv_range", Program::cli, Original::clip, "out.mkv",
     {"copy-mkv-range", "--input", "IN", "--output", "OUT", "--first-video-packet", "10", "--end-video-packet", "20"}},
    {"cli_export_range_mkv", Program::cli, Original::clip, "out.mkv",
     {"export-range-mkv", "--input", "IN", "--output", "OUT", "--first-frame", "5", "--end-frame", "20"}},
    {"cli_encode_boundary", Program::cli, Original::clip, "out.mkv",
     {"encode-boundary", "--input", "IN", "--output", "OUT", "--first-frame", "5", "--end-frame", "15"}},
    {"cli_join_mkv", Program::cli, Original::clip, "out.mkv",
     {"join-mkv", "--copied", "IN", "--replacement", "IN", "--output", "OUT", "--copied-first-frame", "0",
      "--replacement-first-frame", "30"}},
    {"cli_extract_hevc", Program::cli, Original::hevc, "out.hevc", {"extract-hevc", "--input", "IN", "--output", "OUT"}},
    {"cli_index", Program::cli, Original::annex_b, "out.json", {"index", "--input", "IN", "--output", "OUT"}},
    {"cli_repair_index", Program::cli, Original::annex_b, "out.json",
     {"repair-index", "--input", "IN", "--index", "OUT"}},
    {"cli_metadata_lab", Program::cli, Original::annex_b, "out.json",
     {"metadata-lab", "--input", "IN", "--output", "OUT"}},
    {"cli_metadata_lab_inject_rpu", Program::cli, Original::annex_b, "out.hevc",
     {"metadata-lab", "--input", "IN", "--inject-rpu", "DIR/rpu.bin", "--output", "OUT"},
     [](const fs::path&, const fs::path& dir) { test::write_file_bytes(dir / "rpu.bin", {0x19, 0x08, 0x09, 0x80}); }},
    {"cli_metadata_lab_container", Program::cli, Original::clip, "out.json",
     {"metadata-lab", "--input", "IN", "--container", "--output", "OUT"}},
    {"cli_frame_index", Program::cli, Original::clip, "out.json", {"frame-index", "--input", "IN", "--cache", "OUT"}},
    {"cli_make_multitrack_fixture", Program::cli, Original::clip, "out.mkv",
     {"make-multitrack-fixture", "--input", "IN", "--output", "OUT"}},
    {"cli_make_dvd_subtitle_fixture", Program::cli, Original::clip, "out.mkv",
     {"make-dvd-subtitle-fixture", "--input", "IN", "--output", "OUT"}},
};

class SourceCutAtEarlyRead : public SourceSuite<WriterCase> {
 public:
  // The row's writer with its source cut before each of its first reads.
  static void fail_at_every_early_read();

  static void SetUpTestSuite() {
    media::ffmpeg::configure_ffmpeg_logging();
    sources_ = new test::ScratchFolder;
    // 30 pictures of H.264 with B pictures and AAC, an IDR every 10.
    test::ClipOptions clip;
    clip.frames = 30;
    clip.gop = 10;
    clip.b_frames = 2;
    clip.audio = {test::AudioTrack{}};
    test::make_test_clip(*sources_ / "clip.mkv", clip);
    test::make_test_clip(*sources_ / "recording.ts", clip);
    test::ClipOptions hevc = clip;
    hevc.video = test::VideoCodec::hevc;
    test::make_test_clip(*sources_ / "hevc.mkv", hevc);
    hevc.audio.clear();
    test::make_test_clip(*sources_ / "annex_b.hevc", hevc);
    const fs::path carrier = *sources_ / "programme.s337m";
    const std::string fixture = cli::make_dolby_e_s337m_fixture(carrier.string(), 25);
    ASSERT_NE(fixture.find("\"status\":\"PASSED\""), std::string::npos) << fixture;
    const std::string bridged = media::copy::copy_mkv_packets(carrier.string(), (*sources_ / "bridge.mkv").string());
    ASSERT_EQ(bridged.find("\"error\""), std::string::npos) << bridged;
  }

 protected:
  static fs::path original(Original source) {
    switch (source) {
      case Original::clip:
        return *sources_ / "clip.mkv";
      case Original::bridge:
        return *sources_ / "bridge.mkv";
      case Original::recording:
        return *sources_ / "recording.ts";
      case Original::hevc:
        return *sources_ / "hevc.mkv";
      case Original::annex_b:
        return *sources_ / "annex_b.hevc";
    }
    return {};
  }

  // A folder with a fresh copy of the row's source and the files its command
  // line names.
  struct RunFolder {
    test::ScratchFolder dir;
    fs::path source;
  };
  static void fill(RunFolder& folder) {
    const WriterCase& row = GetParam();
    const fs::path from = original(row.source);
    folder.source = folder.dir / ("source" + from.extension().string());
    fs::copy_file(from, folder.source);
    if (row.given) row.given(folder.source, folder.dir.path());
  }

  // The row's program in this process, the seam acting before call `act_at`
  // of the calls that read the source (0: it only counts).
  static ModeRun run_row(const RunFolder& folder, std::uint64_t act_at, std::uint64_t* reads = nullptr) {
    const WriterCase& row = GetParam();
    const bool worker = row.program == Program::worker;
    const fs::path& source = folder.source;
    std::vector<std::string> line{worker ? "veltrane-worker" : "veltrane-cli"};
    for (const std::string& word : row.arguments) {
      if (word == "IN") {
        line.push_back(source.string());
      } else if (word == "OUT") {
        line.push_back((folder.dir / row.output).string());
      } else if (word == "IN|IN") {
        line.push_back(source.string() + "|" + source.string());
      } else if (word.rfind("DIR/", 0) == 0) {
        line.push_back((folder.dir / word.substr(4)).string());
      } else {
        line.push_back(word);
      }
    }
    ModeRun run;
    ::testing::internal::CaptureStdout();
    {
      const test::ReadCallSeam seam(source, act_at, [&] { fs::resize_file(source, fs::file_size(source) / 2); });
      run.exit_code =
          worker ? worker::run_worker(worker::worker_modes(), line) : cli::run_cli(cli::cli_subcommands(), line);
      if (reads != nullptr) *reads = seam.reads();
    }
    std::fflush(stdout);
    run.out = ::testing::internal::GetCapturedStdout();
    return run;
  }
};

// Every file and folder under a folder with its bytes, but `left_out`.
std::vector<std::pair<std::string, std::string>> folder_bytes(const test::ScratchFolder& dir, const fs::path& left_out) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : test::folder_tree(dir.path())) {
    if (dir / name != left_out) files.emplace_back(name, fs::is_directory(dir / name) ? "" : test::read_file(dir / name));
  }
  return files;
}

// The cut before every read up to the 40th. An undisturbed run counts the
// reads first; a cut before a read past its last would never happen and give
// that same undisturbed run, so the loop ends at the count. The sources are
// small enough that a run reads each in a few calls.
void SourceCutAtEarlyRead::fail_at_every_early_read() {
  const WriterCase& row = GetParam();
  std::vector<std::string> outputs;
  std::uint64_t reads = 0;
  {
    RunFolder folder;
    fill(folder);
    const std::vector<std::string> before = test::folder_tree(folder.dir.path());
    const ModeRun untouched = run_row(folder, 0, &reads);
    ASSERT_EQ(untouched.exit_code, 0) << untouched.out;
    for (const std::string& name : test::folder_tree(folder.dir.path())) {
      if (std::find(before.begin(), before.end(), name) == before.end()) outputs.push_back(name);
    }
  }
  ASSERT_FALSE(outputs.empty());
  ASSERT_GE(reads, 1u);

  for (std::uint64_t act_at = 1; act_at <= std::min<std::uint64_t>(reads, 40); ++act_at) {
    SCOPED_TRACE("cut before read " + std::to_string(act_at) + " of " + std::to_string(reads));
    RunFolder folder;
    fill(folder);
    if (row.replaces) {
      // A companion named after the output (out-audio1.aac) is never
      // replaced: only the names the writer was given stand before the run.
      const std::string companion = fs::path(row.output).stem().string() + "-";
      for (const std::string& name : outputs) {
        if (name.rfind(companion, 0) != 0) test::write_file_bytes(folder.dir / name, {'o', 'l', 'd'});
      }
    }
    const auto before = folder_bytes(folder.dir, folder.source);
    const ModeRun changed = run_row(folder, act_at);
    if (row.program == Program::worker) {
      EXPECT_EQ(changed.exit_code, 5) << changed.out;
    } else {
      EXPECT_NE(changed.exit_code, 0) << changed.out;
    }
    EXPECT_EQ(changed.out.find("\"status\":\"PASSED\""), std::string::npos) << changed.out;
    EXPECT_NE(changed.out.find(kSourceChanged), std::string::npos) << changed.out;
    // The destinations and every other input as they were; nothing new.
    EXPECT_EQ(folder_bytes(folder.dir, folder.source), before);
    if (HasFailure()) break;
  }
}

// The writers in three suites of their own, each a test entry that keeps
// well inside the test timeout on two cores (all of them in one took 590 s).
class SourceCutAtEarlyReadMiddleRows : public SourceCutAtEarlyRead {};
class SourceCutAtEarlyReadLastRows : public SourceCutAtEarlyRead {};

TEST_P(SourceCutAtEarlyRead, FailsAndLeavesEveryFileAsItWas) { fail_at_every_early_read(); }
TEST_P(SourceCutAtEarlyReadMiddleRows, FailsAndLeavesEveryFileAsItWas) { fail_at_every_early_read(); }
TEST_P(SourceCutAtEarlyReadLastRows, FailsAndLeavesEveryFileAsItWas) { fail_at_every_early_read(); }

// Rows [part * n / 3, (part + 1) * n / 3) of the writers.
auto writer_rows(std::size_t part) {
  const std::size_t rows = std::size(kWriterCases);
  return ::testing::ValuesIn(kWriterCases + part * rows / 3, kWriterCases + (part + 1) * rows / 3);
}
const auto kWriterName = [](const auto& info) { return info.param.name; };

INSTANTIATE_TEST_SUITE_P(Writers, SourceCutAtEarlyRead, writer_rows(0), kWriterName);
INSTANTIATE_TEST_SUITE_P(Writers, SourceCutAtEarlyReadMiddleRows, writer_rows(1), kWriterName);
INSTANTIATE_TEST_SUITE_P(Writers, SourceCutAtEarlyReadLastRows, writer_rows(2), kWriterName);

// Modes reading a source that grows while they read it, as a recording still
// being written does: the export and index-building modes alike refuse it with
// the change's words and a sentence naming the growth (both sizes), and no
// mode answers with part of the file. The same when the recording grows once
// the mode has read its source to the end (while it writes, checks or reads
// back its output), and when the source is rewritten in place at its size with
// its last-write time put back, as a copy in place that keeps times leaves it.
enum class Change { grows_halfway, grows_after_reading, rewritten_in_place };

struct GrowingCase {
  std::string name;
  std::string source;  // "clip.ts" or "clip.mkv", made once
  // The command line after the program's name, "IN" the source, "DIR/" a name
  // in the run's folder.
  std::vector<std::string> arguments;
  std::string words;  // the change's words the mode's line carries
  Change change = Change::grows_halfway;
};

void PrintTo(const GrowingCase& row, std::ostream* out) { *out << row.name; }

constexpr const char* kIndexChanged = "source changed during indexing";

const GrowingCase kGrowingCases[] = {
    {"export_ts", "clip.ts", {"--export", "--input", "IN", "--output", "DIR/out.mp4"}, kSourceChanged},
    {"export_mkv", "clip.mkv", {"--export", "--input", "IN", "--output", "DIR/out.mp4"}, kSourceChanged},
    {"export_edits_ts", "clip.ts",
     {"--export-edits", "--input", "IN", "--output", "DIR/out.mkv", "--frame-count", "30", "--cuts", "10:20"},
     kSourceChanged},
    {"intra_navigation", "clip.ts", {"--intra-navigation", "--input", "IN"}, kIndexChanged},
    {"navigation_info", "clip.ts", {"--navigation-info", "--input", "IN"}, kIndexChanged},
    {"navigation_info_mkv", "clip.mkv", {"--navigation-info", "--input", "IN"}, kIndexChanged},
    {"navigation_progress", "clip.ts",
     {"--navigation-progress", "--input", "IN", "--progress-file", "DIR/progress.json"}, kIndexChanged},
    {"source_info", "clip.ts", {"--source-info", "--input", "IN"}, kIndexChanged},
};

// The reads of one source (FFmpeg's and the engine's own), the reads of every
// other file and the names writers' files take, in the order they come, and
// one change made at a point of that order: before read number `act_at` of
// the source, or (`after_reading`) at the first read of another file once the
// source had `act_at` reads, when the mode has read its source to the end and
// reads what it wrote (a stage, its output before it publishes it).
class ReadOrderSeam {
 public:
  ReadOrderSeam(fs::path watched, std::uint64_t act_at, bool after_reading, std::function<void()> action)
      : watched_(std::move(watched)), act_at_(act_at), after_reading_(after_reading), action_(std::move(action)) {
    media::ffmpeg::set_input_read_hook([this](const fs::path& input) {
      read(input == watched_);
      return false;
    });
    platform::set_file_read_hook([this](int descriptor) {
      std::error_code error;
      const auto named = fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error);
      read(!error && named == watched_);
    });
    platform::observe_named_files([this](const fs::path& named) {
      // The first output of the run (named "out" in the source's folder) to be published.
      const bool output = named.parent_path() == watched_.parent_path() && named.filename().string().starts_with("out");
      if (output && !published_.exchange(true)) {
        reads_before_publish_ = source_reads_.load();
        other_read_before_publish_ = other_read_since_source_.load();
      }
    });
  }
  ~ReadOrderSeam() {
    media::ffmpeg::set_input_read_hook({});
    platform::set_file_read_hook({});
    platform::observe_named_files({});
  }
  ReadOrderSeam(const ReadOrderSeam&) = delete;
  ReadOrderSeam& operator=(const ReadOrderSeam&) = delete;

  // In a run without change: the source's reads before its first output was
  // published, and whether another file was read after the last of them.
  std::uint64_t reads_before_publish() const { return published_ ? reads_before_publish_.load() : source_reads_.load(); }
  bool other_read_after_source() const { return published_ && other_read_before_publish_; }

 private:
  void read(bool of_source) {
    if (of_source) {
      const std::uint64_t count = ++source_reads_;
      other_read_since_source_ = false;
      if (!after_reading_ && count == act_at_) act();
    } else {
      other_read_since_source_ = true;
      if (after_reading_ && source_reads_ == act_at_) act();
    }
  }
  void act() {
    if (action_ && !acted_.exchange(true)) action_();
  }

  fs::path watched_;
  std::uint64_t act_at_;
  bool after_reading_;
  std::function<void()> action_;
  // A run may read from more than one thread at a time.
  std::atomic<std::uint64_t> source_reads_ = 0;
  std::atomic<bool> other_read_since_source_ = false;
  std::atomic<bool> published_ = false;
  std::atomic<std::uint64_t> reads_before_publish_ = 0;
  std::atomic<bool> other_read_before_publish_ = false;
  std::atomic<bool> acted_ = false;
};

// The short copy modes, each once grown after reading and once rewritten in place.
const GrowingCase kLateChangeCases[] = {
    {"export_grown_after_reading", "clip.ts", {"--export", "--input", "IN", "--output", "DIR/out.mp4"},
     kSourceChanged, Change::grows_after_reading},
    {"export_selected_grown_after_reading", "clip.ts",
     {"--export-selected", "--input", "IN", "--output", "DIR/out.mkv", "--streams", "0,1"}, kSourceChanged,
     Change::grows_after_reading},
    {"remux_media_grown_after_reading", "clip.ts", {"--remux-media", "--input", "IN", "--output", "DIR/out.mkv"},
     kSourceChanged, Change::grows_after_reading},
    {"edit_metadata_grown_after_reading", "clip.ts",
     {"--edit-metadata", "--input", "IN", "--output", "DIR/out.mkv", "--metadata", "title", "edited"}, kSourceChanged,
     Change::grows_after_reading},
    {"demultiplex_grown_after_reading", "clip.ts", {"--demultiplex", "--input", "IN", "--output", "DIR/out.h264"},
     kSourceChanged, Change::grows_after_reading},
    {"trimmed_file_copy_grown_after_reading", "clip.ts",
     {"--trimmed-file-copy", "--input", "IN", "--output", "DIR/out.ts", "--start-byte", "0", "--byte-count", "1000"},
     kSourceChanged, Change::grows_after_reading},
    {"export_rewritten_in_place", "clip.ts", {"--export", "--input", "IN", "--output", "DIR/out.mp4"},
     kSourceChanged, Change::rewritten_in_place},
    {"export_selected_rewritten_in_place", "clip.ts",
     {"--export-selected", "--input", "IN", "--output", "DIR/out.mkv", "--streams", "0,1"}, kSourceChanged,
     Change::rewritten_in_place},
    {"remux_media_rewritten_in_place", "clip.ts", {"--remux-media", "--input", "IN", "--output", "DIR/out.mkv"},
     kSourceChanged, Change::rewritten_in_place},
    {"edit_metadata_rewritten_in_place", "clip.ts",
     {"--edit-metadata", "--input", "IN", "--output", "DIR/out.mkv", "--metadata", "title", "edited"}, kSourceChanged,
     Change::rewritten_in_place},
    {"demultiplex_rewritten_in_place", "clip.ts", {"--demultiplex", "--input", "IN", "--output", "DIR/out.h264"},
     kSourceChanged, Change::rewritten_in_place},
    {"trimmed_file_copy_rewritten_in_place", "clip.ts",
     {"--trimmed-file-copy", "--input", "IN", "--output", "DIR/out.ts", "--start-byte", "0", "--byte-count", "1000"},
     kSourceChanged, Change::rewritten_in_place},
};

class SourceGrowingModes : public SourceSuite<GrowingCase> {
 public:
  static void SetUpTestSuite() {
    media::ffmpeg::configure_ffmpeg_logging();
    sources_ = new test::ScratchFolder;
    test::ClipOptions clip;
    clip.frames = 30;
    clip.gop = 10;
    clip.audio = {test::AudioTrack{}};
    test::make_test_clip(*sources_ / "clip.ts", clip);
    test::make_test_clip(*sources_ / "clip.mkv", clip);
  }

 protected:
  // The row's mode on a fresh copy of its source, `grow` done before read
  // number `act_after` of it (0: it only counts).
  static ModeRun run_row(const test::ScratchFolder& dir, const fs::path& source, std::uint64_t act_after,
                         const std::function<void()>& grow, std::uint64_t* reads = nullptr) {
    const std::vector<std::string> line = command_line(dir, source);
    ModeRun run;
    const test::ReadSeam seam(source, act_after, grow);
    ::testing::internal::CaptureStdout();
    run.exit_code = worker::run_worker(worker::worker_modes(), line);
    std::fflush(stdout);
    run.out = ::testing::internal::GetCapturedStdout();
    if (reads != nullptr) *reads = seam.reads();
    return run;
  }

  // The same with every read counted in order (ReadOrderSeam); `seen`, when
  // given, hears what the seam saw.
  static ModeRun run_ordered(const test::ScratchFolder& dir, const fs::path& source, std::uint64_t act_at,
                             bool after_reading, const std::function<void()>& change,
                             const std::function<void(const ReadOrderSeam&)>& seen = {}) {
    const std::vector<std::string> line = command_line(dir, source);
    ModeRun run;
    ::testing::internal::CaptureStdout();
    {
      const ReadOrderSeam seam(source, act_at, after_reading, change);
      run.exit_code = worker::run_worker(worker::worker_modes(), line);
      if (seen) seen(seam);
    }
    std::fflush(stdout);
    run.out = ::testing::internal::GetCapturedStdout();
    return run;
  }

  static std::vector<std::string> command_line(const test::ScratchFolder& dir, const fs::path& source) {
    std::vector<std::string> line{"veltrane-worker"};
    for (const std::string& word : GetParam().arguments) {
      if (word == "IN") {
        line.push_back(source.string());
      } else if (word.rfind("DIR/", 0) == 0) {
        line.push_back((dir / word.substr(4)).string());
      } else {
        line.push_back(word);
      }
    }
    return line;
  }
};

TEST_P(SourceGrowingModes, RefusesNamingTheGrowth) {
  const GrowingCase& row = GetParam();
  const fs::path original = *sources_ / row.source;
  std::uint64_t reads = 0;
  {
    const test::ScratchFolder dir;
    const fs::path source = dir / row.source;
    fs::copy_file(original, source);
    const ModeRun untouched = run_row(dir, source, 0, nullptr, &reads);
    ASSERT_EQ(untouched.exit_code, 0) << untouched.out;
  }
  ASSERT_GE(reads, 2u);

  const test::ScratchFolder dir;
  const fs::path source = dir / row.source;
  fs::copy_file(original, source);
  const std::vector<std::string> before = dir.entries();
  // The recording goes on: its own first packets written again behind it.
  const std::string head = test::read_file(source).substr(0, 188 * 40);
  const std::uint64_t size = fs::file_size(source);
  const ModeRun grown = run_row(dir, source, reads / 2, [&] { std::ofstream(source, std::ios::app) << head; });
  EXPECT_EQ(grown.exit_code, 5) << grown.out;
  EXPECT_EQ(grown.out.find("\"status\":\"PASSED\""), std::string::npos) << grown.out;
  EXPECT_NE(grown.out.find(row.words), std::string::npos) << grown.out;
  EXPECT_NE(grown.out.find("the source grew from " + std::to_string(size) + " to " +
                           std::to_string(size + head.size()) + " bytes while it was read"),
            std::string::npos)
      << grown.out;
  EXPECT_NE(grown.out.find("can be cut once it is finished"), std::string::npos) << grown.out;
  // Nothing written but what the progress file shows.
  std::vector<std::string> after = dir.entries();
  std::erase(after, "progress.json");
  EXPECT_EQ(after, before);
}

class SourceChangedLate : public SourceGrowingModes {};

TEST_P(SourceChangedLate, RefusesTheChange) {
  const GrowingCase& row = GetParam();
  const fs::path original = *sources_ / row.source;
  std::uint64_t reads = 0;
  bool other_read_after_source = false;
  {
    const test::ScratchFolder dir;
    const fs::path source = dir / row.source;
    fs::copy_file(original, source);
    const ModeRun untouched = run_ordered(dir, source, 0, false, nullptr, [&](const ReadOrderSeam& seam) {
      reads = seam.reads_before_publish();
      other_read_after_source = seam.other_read_after_source();
    });
    ASSERT_EQ(untouched.exit_code, 0) << untouched.out;
  }
  ASSERT_GE(reads, 2u);

  const test::ScratchFolder dir;
  const fs::path source = dir / row.source;
  fs::copy_file(original, source);
  const std::vector<std::string> before = dir.entries();
  const std::string bytes = test::read_file(source);
  const std::uint64_t size = bytes.size();
  const std::string head = bytes.substr(0, 188 * 40);
  ModeRun changed;
  if (row.change == Change::grows_after_reading) {
    // Once the source is read to its end: at the mode's first read of its own
    // output, or, for a mode that reads nothing more before it publishes, at
    // the source's last read.
    const bool after = other_read_after_source;
    changed = run_ordered(dir, source, reads, after, [&] { std::ofstream(source, std::ios::app) << head; });
  } else {
    // Another recording of the same size: the same packets, their halves swapped.
    const std::size_t half = size / 188 / 2 * 188;
    const std::string other = bytes.substr(half) + bytes.substr(0, half);
    changed = run_ordered(dir, source, reads / 2, false, [&] {
      test::rewrite_in_place_keeping_time(source, std::vector<std::uint8_t>(other.begin(), other.end()));
    });
    ASSERT_EQ(fs::file_size(source), size);
  }
  EXPECT_EQ(changed.exit_code, 5) << changed.out;
  EXPECT_EQ(changed.out.find("\"status\":\"PASSED\""), std::string::npos) << changed.out;
  EXPECT_NE(changed.out.find(row.words), std::string::npos) << changed.out;
  const bool grew = changed.out.find("the source grew from " + std::to_string(size) + " to " +
                                     std::to_string(size + head.size()) + " bytes") != std::string::npos;
  EXPECT_EQ(grew, row.change == Change::grows_after_reading) << changed.out;
  EXPECT_EQ(dir.entries(), before);
}

INSTANTIATE_TEST_SUITE_P(Readers, SourceGrowingModes, ::testing::ValuesIn(kGrowingCases),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Writers, SourceChangedLate, ::testing::ValuesIn(kLateChangeCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
