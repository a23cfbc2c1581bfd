// `--import-videoredo-project`, `--export-videoredo-project` and
// `--create-videoredo-batch` run as the editor runs them, on a generated
// 25 fps clip whose name holds an ampersand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "project/videoredo_batch.h"
#include "project/videoredo_project.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;
using veltrane::core::VideoReDoTimeRange;

using Segments = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

class VideoReDoModes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (scratch_ / "cache").c_str(), 1);
    ClipOptions options;
    options.frames = 50;
    options.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}};
    make_test_clip(clip_, options);
  }

  // A project as VideoReDo writes one by hand: cuts out of order, markers
  // as their own text and nested, the file name's ampersand encoded.
  std::string videoredo_project(const std::string& volume = "1.000000", const std::string& cuts = "") const {
    std::string name = clip_.string();
    name.replace(name.find('&'), 1, "&amp;");
    const std::string cut_list =
        cuts.empty() ? "<cut Sequence=\"1\"><CutTimeStart>12000000</CutTimeStart><CutTimeEnd>16000000</CutTimeEnd>"
                       "</cut>\n<cut Sequence=\"2\"><CutTimeStart>2000000</CutTimeStart>"
                       "<CutTimeEnd>4000000</CutTimeEnd></cut>\n"
                     : cuts;
    return "<?xml version=\"1.0\"?>\n<VideoReDoProject Version=\"5\">\n<Filename>" + name +
           "</Filename>\n<SyncAdjustment>-20</SyncAdjustment>\n<AudioVolumeAdjust>" + volume +
           "</AudioVolumeAdjust>\n<CutMode>1</CutMode>\n<CutList>\n" + cut_list +
           "</CutList>\n<SceneList><SceneMarker Sequence=\"1\" Timecode=\"00:00:00;10\">4000000</SceneMarker>"
           "</SceneList>\n<ChapterList><ChapterMarker><ChapterTime>8000000</ChapterTime></ChapterMarker>"
           "<ChapterMarker>100000000</ChapterMarker></ChapterList>\n</VideoReDoProject>\n";
  }

  static Segments segments_of(const fs::path& project) {
    const JsonValue json = parse_json_or_throw(read_file(project));
    Segments segments;
    for (const JsonValue& segment : json["segments"].items) {
      segments.emplace_back(segment["first_display_frame"].integer(), segment["end_display_frame_exclusive"].integer());
    }
    return segments;
  }

  const ScratchFolder scratch_;
  const fs::path clip_ = scratch_ / "clip & co.mkv";
};

TEST_F(VideoReDoModes, ImportExportAndImportAgainGiveTheSameSegments) {
  const fs::path vprj = scratch_.write("hand.Vprj", videoredo_project());
  const fs::path native = scratch_ / "edit.vproj";
  ProgramRun run = run_worker({"--import-videoredo-project", "--project", vprj.string(), "--output", native.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            "{\"schema\":\"worker-videoredo-import-v1\",\"status\":\"PASSED\",\"kept_segments\":3,"
            "\"chapter_markers\":2}\n");
  const Segments expected = {{0, 5}, {10, 30}, {40, 50}};
  ASSERT_EQ(segments_of(native), expected);

  // The removed frames begin and end where ffprobe places the cut times
  // (ticks of 100 ns after the first frame; Matroska counts milliseconds).
  const std::vector<std::int64_t> pts_ms = probe_sorted_video_values(clip_, "packet=pts");
  ASSERT_EQ(pts_ms.size(), 50u);
  for (const auto& [frame, ticks] : std::vector<std::pair<std::size_t, std::int64_t>>{
           {5, 2000000}, {10, 4000000}, {30, 12000000}, {40, 16000000}}) {
    EXPECT_EQ((pts_ms[frame] - pts_ms[0]) * 10000, ticks) << frame;
  }

  const JsonValue project = parse_json_or_throw(read_file(native));
  EXPECT_EQ(project["chapter_markers"].items.size(), 2u);
  EXPECT_EQ(project["chapter_markers"][0].integer(), 10);
  EXPECT_EQ(project["chapter_markers"][1].integer(), 20);
  EXPECT_EQ(project["audio_offset_ms"].integer(), -20);
  EXPECT_EQ(project["scene_mode"].boolean, false);
  EXPECT_EQ(project["journal_path"].text, native.string() + ".journal");
  EXPECT_EQ(project["sources"][0]["selected_streams"].items.size(), 2u);

  const fs::path exported = scratch_ / "exported.Vprj";
  run = run_worker({"--export-videoredo-project", "--project", native.string(), "--output", exported.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            "{\"schema\":\"worker-videoredo-export-v1\",\"status\":\"PASSED\",\"selections\":2,"
            "\"chapter_markers\":2}\n");
  std::string error;
  const std::optional<veltrane::core::VideoReDoProject> written =
      veltrane::core::read_videoredo_project(exported, &error);
  ASSERT_TRUE(written) << error;
  EXPECT_EQ(written->filename, clip_.string());
  EXPECT_EQ(written->description, "Exported by Veltranium");
  EXPECT_EQ(written->duration, 2000000u);
  EXPECT_EQ(written->sync_adjustment, -20);
  EXPECT_TRUE(written->cut_mode);
  EXPECT_EQ(written->cuts, (std::vector<VideoReDoTimeRange>{{200000, 400000}, {1200000, 1600000}}));
  EXPECT_EQ(written->chapter_markers, (std::vector<std::uint64_t>{400000, 800000}));

  const fs::path again = scratch_ / "again.vproj";
  run = run_worker({"--import-videoredo-project", "--project", exported.string(), "--output", again.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(segments_of(again), expected);
}

TEST_F(VideoReDoModes, ImportRefusalsWriteNothing) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string missing_source =
      "<VideoReDoProject><Filename>" + (scratch_ / "missing.mkv").string() + "</Filename></VideoReDoProject>";
  const std::vector<Case> cases = {
      {"<Project/>", "not a VideoReDo project document"},
      {"<VideoReDoProject></VideoReDoProject>", "VideoReDo project has no source filename"},
      {missing_source, "source file is unavailable"},
      {videoredo_project("1.01"), "VideoReDo AudioVolumeAdjust cannot be safely imported. Reset it in VideoReDo, "
                                  "then apply the desired gain with Veltranium Adjust Audio."},
      {videoredo_project("1.000000", "<cut><CutTimeStart>0</CutTimeStart><CutTimeEnd>90000000</CutTimeEnd></cut>"),
       "project removes every frame"},
  };
  const fs::path native = scratch_ / "edit.vproj";
  for (const Case& c : cases) {
    const fs::path vprj = scratch_.write("refused.Vprj", c.text);
    const ProgramRun run =
        run_worker({"--import-videoredo-project", "--project", vprj.string(), "--output", native.string()});
    EXPECT_EQ(run.exit_code, 5) << c.text;
    EXPECT_EQ(run.out, "{\"schema\":\"worker-videoredo-import-v1\",\"status\":\"FAILED\",\"error\":\"" + c.error +
                           "\"}\n")
        << c.text;
    EXPECT_FALSE(fs::exists(native)) << c.text;
  }
  const ProgramRun run = run_worker(
      {"--import-videoredo-project", "--project", scratch_.path().string(), "--output", native.string()});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_NE(run.out.find("could not open VideoReDo project"), std::string::npos);
}

TEST_F(VideoReDoModes, ImportKeepsTheWholeSourceWithoutCutsAndToleratesTinyVolumeDrift) {
  const fs::path vprj = scratch_.write("plain.Vprj", videoredo_project("1.0000005", "<!-- none -->"));
  const fs::path native = scratch_ / "edit.vproj";
  const ProgramRun run =
      run_worker({"--import-videoredo-project", "--project", vprj.string(), "--output", native.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(segments_of(native), (Segments{{0, 50}}));
}

TEST_F(VideoReDoModes, ExportRefusesAProjectWithoutSourceOrWithAnAdjustment) {
  const fs::path vprj = scratch_.write("hand.Vprj", videoredo_project());
  const fs::path native = scratch_ / "edit.vproj";
  ASSERT_EQ(run_worker({"--import-videoredo-project", "--project", vprj.string(), "--output", native.string()}).exit_code,
            0);
  std::string text = read_file(native);
  const fs::path adjusted = scratch_.write(
      "adjusted.vproj", text.replace(text.find("\"audio_adjustment_enabled\":false"), 32,
                                     "\"audio_adjustment_enabled\":true"));
  const fs::path out = scratch_ / "out.Vprj";
  ProgramRun run = run_worker({"--export-videoredo-project", "--project", adjusted.string(), "--output", out.string()});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out,
            "{\"schema\":\"worker-videoredo-export-v1\",\"status\":\"FAILED\",\"error\":\"Project audio adjustments "
            "cannot be preserved in a VideoReDo project. Save a native Veltranium project or disable Adjust Audio "
            "before exporting this project.\"}\n");
  run = run_worker({"--export-videoredo-project", "--project", (scratch_ / "none.vproj").string(), "--output",
                    out.string()});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out,
            "{\"schema\":\"worker-videoredo-export-v1\",\"status\":\"FAILED\",\"error\":\"source file is "
            "unavailable\"}\n");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(VideoReDoModes, CreateBatchWrapsTheProject) {
  const fs::path vprj = scratch_.write("hand.Vprj", videoredo_project());
  const fs::path batch_path = scratch_ / "job.xml";
  ProgramRun run = run_worker({"--create-videoredo-batch", "--project", vprj.string(), "--batch",
                               batch_path.string(), "--output", "out/clip.ts"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "{\"schema\":\"worker-videoredo-batch-create-v1\",\"status\":\"PASSED\"}\n");

  std::string error;
  const std::optional<veltrane::core::VideoReDoBatchProject> batch =
      veltrane::core::read_videoredo_batch_project(batch_path, &error);
  ASSERT_TRUE(batch) << error;
  EXPECT_EQ(batch->output_file, "out\\clip.ts");
  EXPECT_EQ(batch->output_profile_id, 4);
  EXPECT_EQ(batch->output_profile_name, "MPEG Transport Stream");
  EXPECT_EQ(batch->file_type, "TS");
  EXPECT_EQ(batch->project.filename, clip_.string());
  EXPECT_EQ(batch->project.cuts, (std::vector<VideoReDoTimeRange>{{200000, 400000}, {1200000, 1600000}}));
  EXPECT_EQ(read_file(batch_path), veltrane::core::serialize_videoredo_batch_project(*batch));

  run = run_worker({"--create-videoredo-batch", "--project", (scratch_ / "none.Vprj").string(), "--batch",
                    (scratch_ / "other.xml").string(), "--output", "clip.MP4"});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out,
            "{\"schema\":\"worker-videoredo-batch-create-v1\",\"status\":\"FAILED\",\"error\":\"could not open "
            "VideoReDo project\"}\n");
  EXPECT_FALSE(fs::exists(scratch_ / "other.xml"));
}

// Every project, exchange and journal writer refuses a target that is one of
// the files it reads, under any spelling: nothing is written and the file
// stays byte for byte.
TEST_F(VideoReDoModes, WritersRefuseTheirOwnInputsUnderAnyName) {
  const fs::path vprj = scratch_.write("hand.Vprj", videoredo_project());
  const fs::path native = scratch_ / "edit.vproj";
  ASSERT_EQ(run_worker({"--import-videoredo-project", "--project", vprj.string(), "--output", native.string()}).exit_code,
            0);
  fs::create_directory(scratch_ / "d");
  // The spellings of `file` a writer is given: through "..", through "//", a hard link and a symbolic link.
  const auto spellings = [&](const fs::path& file) {
    const std::string name = file.filename().string();
    fs::create_hard_link(file, scratch_ / ("hard " + name));
    fs::create_symlink(file, scratch_ / ("soft " + name));
    return std::vector<std::string>{(scratch_ / "d" / ".." / name).string(), scratch_.path().string() + "//" + name,
                                    (scratch_ / ("hard " + name)).string(), (scratch_ / ("soft " + name)).string()};
  };
  const std::vector<std::string> clip_names = spellings(clip_);
  const std::vector<std::string> vprj_names = spellings(vprj);
  const std::vector<std::string> native_names = spellings(native);
  const std::string refused = "\",\"status\":\"FAILED\",\"error\":\"output is the same file as an input\"}\n";
  const std::string target = "TARGET";  // stands for each spelling in turn
  struct Case {
    std::vector<std::string> arguments;
    const std::vector<std::string>* targets;
    std::string line;
  };
  const Case cases[] = {
      {{"--save-project", "--input", clip_.string(), "--project", target, "--first-frame", "0", "--end-frame", "5",
        "--journal", "j"},
       &clip_names, "{\"schema\":\"worker-project-save-v1\",\"status\":\"FAILED\"}\n"},
      {{"--save-edit-project", "--input", clip_.string(), "--project", target, "--frame-count", "50", "--cuts", "2:4",
        "--journal", "j"},
       &clip_names,
       "{\"schema\":\"worker-edit-project-save-v1\",\"status\":\"FAILED\",\"reason\":\"project path is its source "
       "file\"}\n"},
      {{"--import-videoredo-project", "--project", vprj.string(), "--output", target}, &vprj_names,
       "{\"schema\":\"worker-videoredo-import-v1" + refused},
      {{"--import-videoredo-project", "--project", vprj.string(), "--output", target}, &clip_names,
       "{\"schema\":\"worker-videoredo-import-v1" + refused},
      {{"--export-videoredo-project", "--project", native.string(), "--output", target}, &native_names,
       "{\"schema\":\"worker-videoredo-export-v1" + refused},
      {{"--export-videoredo-project", "--project", native.string(), "--output", target}, &clip_names,
       "{\"schema\":\"worker-videoredo-export-v1" + refused},
      {{"--create-videoredo-batch", "--project", vprj.string(), "--batch", target, "--output", "out.mkv"}, &vprj_names,
       "{\"schema\":\"worker-videoredo-batch-create-v1" + refused},
      {{"--create-videoredo-batch", "--project", vprj.string(), "--batch", target, "--output", "out.mkv"}, &clip_names,
       "{\"schema\":\"worker-videoredo-batch-create-v1" + refused},
      {{"--record-export", "--input", clip_.string(), "--output", native.string(), "--first-frame", "0", "--end-frame",
        "5", "--journal", target},
       &clip_names, ""},
  };
  const std::vector<std::string> entries = scratch_.entries();
  const std::string clip_bytes = read_file(clip_);
  const std::string vprj_bytes = read_file(vprj);
  const std::string native_bytes = read_file(native);
  for (const Case& c : cases) {
    for (const std::string& name : *c.targets) {
      std::vector<std::string> arguments = c.arguments;
      std::replace(arguments.begin(), arguments.end(), target, name);
      const ProgramRun run = run_worker(arguments);
      EXPECT_EQ(run.exit_code, 5) << c.arguments.front() << " " << name;
      if (!c.line.empty()) {
        EXPECT_EQ(run.out, c.line) << c.arguments.front() << " " << name;
      } else {
        EXPECT_NE(run.out.find("\"status\":\"FAILED\""), std::string::npos) << name;
      }
    }
  }
  EXPECT_EQ(read_file(clip_), clip_bytes);
  EXPECT_EQ(read_file(vprj), vprj_bytes);
  EXPECT_EQ(read_file(native), native_bytes);
  EXPECT_EQ(scratch_.entries(), entries);  // no work file left behind
}

}  // namespace
