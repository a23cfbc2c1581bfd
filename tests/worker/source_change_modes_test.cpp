// Every writer mode whose source is cut short or replaced between two of its
// reads: run in this process through the worker's own dispatch, with the
// read seam acting at a set share of the reads an undisturbed run makes. The
// mode must fail naming the change, leave an existing destination as it was
// and leave nothing beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/dolby_e_fixture.h"
#include "cli/subcommands.h"
#include "media/copy/mkv_copy.h"
#include "media/foundation/ffmpeg/ffmpeg_logging.h"
#include "project/project.h"
#include "tests/support/broadcast_streams.h"
#include "tests/support/legacy_sources.h"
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

INSTANTIATE_TEST_SUITE_P(Writers, SourceChangeModes, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });


// The writers whose source is cut to half at its first reads: the engine's
// own reads (the fingerprint's head and tail) count with FFmpeg's, and the
// change comes before the first or the second of them. Whatever the guard
// takes as its baseline must be from before that.
enum class Program { worker, cli };

struct FirstReadCase {
  std::string name;
  Program program;
  bool bridge;         // the source is a Dolby E bridge in Matroska, else the clip
  std::string output;  // the destination's name in the run's folder
  ModeArguments arguments;
  bool replaces = true;  // the outputs stand before the run (else the writer refuses them)
};

void PrintTo(const FirstReadCase& row, std::ostream* out) { *out << row.name; }

std::vector<std::string> subcommand(const char* word, const fs::path& s, const fs::path& o) {
  return {word, "--input", s.string(), "--output", o.string()};
}

const FirstReadCase kFirstReadCases[] = {
    {"remux_media", Program::worker, false, "out.mp4",
     [](const fs::path& s, const fs::path& o, const fs::path&) { return plain("--remux-media", s, o); }},
    {"join_media", Program::worker, false, "out.mkv",
     [](const fs::path& s, const fs::path& o, const fs::path& dir) {
       const fs::path list = dir / "join.txt";
       std::ofstream(list) << s.string() << "\n" << s.string() << "\n";
       return std::vector<std::string>{"--join-media", "--list", list.string(), "--output", o.string()};
     }},
    // Video and audio: both elementary outputs stand before the run.
    {"demultiplex", Program::worker, false, "out.h264",
     [](const fs::path& s, const fs::path& o, const fs::path&) { return plain("--demultiplex", s, o); }},
    {"demultiplex_s337m", Program::worker, true, "out.s337m",
     [](const fs::path& s, const fs::path& o, const fs::path&) { return plain("--demultiplex", s, o); }},
    // Never over an existing file: the output is new.
    {"cli_export_mkv", Program::cli, false, "out.mkv",
     [](const fs::path& s, const fs::path& o, const fs::path&) { return subcommand("export-mkv", s, o); }, false},
    {"cli_copy_mkv", Program::cli, false, "out.mkv",
     [](const fs::path& s, const fs::path& o, const fs::path&) { return subcommand("copy-mkv", s, o); }},
};

class SourceCutAtFirstRead : public SourceSuite<FirstReadCase> {
 public:
  static void SetUpTestSuite() {
    media::ffmpeg::configure_ffmpeg_logging();
    sources_ = new test::ScratchFolder;
    test::make_test_clip(*sources_ / "clip.mkv", source_clip_options());
    const fs::path carrier = *sources_ / "programme.s337m";
    const std::string fixture = cli::make_dolby_e_s337m_fixture(carrier.string(), 25);
    ASSERT_NE(fixture.find("\"status\":\"PASSED\""), std::string::npos) << fixture;
    const std::string bridged = media::copy::copy_mkv_packets(carrier.string(), (*sources_ / "bridge.mkv").string());
    ASSERT_EQ(bridged.find("\"error\""), std::string::npos) << bridged;
  }

 protected:
  // The row's program in this process on `source`, the seam acting before
  // read `act_at` of every read of it (0: it only counts).
  static ModeRun run_row(const test::ScratchFolder& dir, const fs::path& source, std::uint64_t act_at) {
    const FirstReadCase& row = GetParam();
    const bool worker = row.program == Program::worker;
    std::vector<std::string> line{worker ? "veltrane-worker" : "veltrane-cli"};
    for (std::string& word : row.arguments(source, dir / row.output, dir.path())) line.push_back(std::move(word));
    const test::ReadSeam seam(
        source, act_at, [&] { fs::resize_file(source, fs::file_size(source) / 2); }, test::ReadSeam::Reads::every);
    ModeRun run;
    ::testing::internal::CaptureStdout();
    run.exit_code = worker ? worker::run_worker(worker::worker_modes(), line) : cli::run_cli(cli::cli_subcommands(), line);
    std::fflush(stdout);
    run.out = ::testing::internal::GetCapturedStdout();
    return run;
  }

  fs::path source_file() const { return *sources_ / (GetParam().bridge ? "bridge.mkv" : "clip.mkv"); }

};

std::vector<std::string> without_lists(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& name) { return name == "join.txt"; });
  return names;
}

TEST_P(SourceCutAtFirstRead, FailsAndLeavesEveryDestination) {
  // The outputs an undisturbed run makes.
  std::vector<std::string> outputs;
  {
    const test::ScratchFolder dir;
    const fs::path source = dir / "source.mkv";
    fs::copy_file(source_file(), source);
    const std::vector<std::string> before = dir.entries();
    const ModeRun untouched = run_row(dir, source, 0);
    ASSERT_EQ(untouched.exit_code, 0) << untouched.out;
    for (const std::string& name : without_lists(dir.entries())) {
      if (std::find(before.begin(), before.end(), name) == before.end()) outputs.push_back(name);
    }
  }
  ASSERT_FALSE(outputs.empty());

  for (const std::uint64_t act_at : {1u, 2u}) {
    SCOPED_TRACE("cut before read " + std::to_string(act_at));
    const test::ScratchFolder dir;
    const fs::path source = dir / "source.mkv";
    fs::copy_file(source_file(), source);
    if (GetParam().replaces) {
      for (const std::string& name : outputs) test::write_file_bytes(dir / name, {'o', 'l', 'd'});
    }
    const std::vector<std::string> before = dir.entries();
    const ModeRun changed = run_row(dir, source, act_at);
    EXPECT_NE(changed.exit_code, 0) << changed.out;
    EXPECT_EQ(changed.out.find("\"status\":\"PASSED\""), std::string::npos) << changed.out;
    EXPECT_NE(changed.out.find(kSourceChanged), std::string::npos) << changed.out;
    if (GetParam().replaces) {
      for (const std::string& name : outputs) EXPECT_EQ(test::read_file(dir / name), "old") << name;
    }
    // Nothing new beside the source: no output, no work file.
    EXPECT_EQ(without_lists(dir.entries()), without_lists(before));
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, SourceCutAtFirstRead, ::testing::ValuesIn(kFirstReadCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
