// `--import-videoredo-project`, `--export-videoredo-project`,
// `--create-videoredo-batch` and `--run-videoredo-batch` run as the editor
// runs them, on a generated 25 fps clip whose name holds an ampersand; the
// batch's output profile as the edit export's settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "project/videoredo_batch.h"
#include "project/videoredo_project.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"
#include "worker/videoredo_batch_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;
using veltrane::project::VideoReDoTimeRange;

using Segments = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Gives each test its own scratch folder with a freshly made clip in it, plus hand-written project
// text that refers to the clip. The tests run the worker on those files and then check its exit
// code, the line it prints, the files it made and the folder's listing.
class VideoReDoModes : public ::testing::Test {
 protected:
  // Runs anew before each test, so a test may link to the clip or write beside it without
  // affecting the next one.
  void SetUp() override {
    // The caches live apart, so the folder holds only what a test makes.
    ::setenv("LOCALAPPDATA", data_.path().c_str(), 1);
    ClipOptions options;
    // At 25 fps, 50 frames last 2 s and each frame takes 40 ms, which is 400000 ticks of 100 ns.
    // The expected frame numbers and times below rest on this: tick 2000000 is frame 5, and tick
    // 16000000 is frame 40.
    options.frames = 50;
    options.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}};
    make_test_clip(clip_, options);
  }

  // A project as VideoReDo writes one by hand: cuts out of order, markers
  // as their own text and nested, the file name's ampersand encoded.
  std::string videoredo_project(const std::string& volume = "1.000000", const std::string& cuts = "") const {
    // An empty `cuts` selects the two default cuts, so a caller that wants a project without cuts
    // must pass some non-empty text, such as an XML comment. The default cuts cover frames [30,
    // 40) and [5, 10). The last chapter marker lies at 10 s, past the end of the 2 s clip.
    std::string name = clip_.string();
    // Encodes the first ampersand of the whole path, so the clip's path must hold exactly one.
    // With none, find gives npos and replace throws.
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

  // Reads the kept segments of a native project as pairs of first frame and end frame, the end
  // being exclusive. The pairs stay in file order, so comparing them with an expected list checks
  // the order too.
  static Segments segments_of(const fs::path& project) {
    // Malformed JSON throws here, which fails the calling test instead of yielding an empty list.
    const JsonValue json = parse_json_or_throw(read_file(project));
    Segments segments;
    for (const JsonValue& segment : json["segments"].items) {
      segments.emplace_back(segment["first_display_frame"].integer(), segment["end_display_frame_exclusive"].integer());
    }
    return segments;
  }

  // Must be declared before `clip_`, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  const ScratchFolder scratch_;
  const ScratchFolder data_;
  // The space and the ampersand make this one name test argument passing, XML encoding and
  // decoding together.
  const fs::path clip_ = scratch_ / "clip & co.mkv";
};

TEST_F(VideoReDoModes, ImportExportAndImportAgainGiveTheSameSegments) {
  const fs::path vprj = scratch_.write("hand.Vprj", videoredo_project());
  const fs::path native = scratch_ / "edit.vproj";
  // The import turns removed times into kept frames. Of 50 frames, the cuts [5, 10) and [30, 40)
  // leave [0, 5), [10, 30) and [40, 50), hence three kept segments, in time order although the
  // document lists the later cut first.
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
  // Checked with ASSERT because the loop below indexes up to frame 40.
  ASSERT_EQ(pts_ms.size(), 50u);
  // Pairs each frame at which a removed range begins or ends with the tick written in the
  // hand-made project.
  for (const auto& [frame, ticks] : std::vector<std::pair<std::size_t, std::int64_t>>{
           {5, 2000000}, {10, 4000000}, {30, 12000000}, {40, 16000000}}) {
    // One millisecond is 10000 ticks. Frame 5 comes 200 ms after frame 0, which gives 2000000.
    // Subtracting the first timestamp keeps the check valid for a clip that doesn't start at zero.
    EXPECT_EQ((pts_ms[frame] - pts_ms[0]) * 10000, ticks) << frame;
  }

  const JsonValue project = parse_json_or_throw(read_file(native));
  // Three markers went in and two come out. The scene marker at tick 4000000 becomes frame 10, the
  // nested chapter marker at 8000000 becomes frame 20, and the one at 100000000 is dropped because
  // it lies past the last frame.
  EXPECT_EQ(project["chapter_markers"].items.size(), 2u);
  EXPECT_EQ(project["chapter_markers"][0].integer(), 10);
  EXPECT_EQ(project["chapter_markers"][1].integer(), 20);
  // The document's SyncAdjustment of -20 arrives with its sign and value unchanged.
  EXPECT_EQ(project["audio_offset_ms"].integer(), -20);
  EXPECT_EQ(project["scene_mode"].boolean, false);
  // The journal's name is derived from the output path as given, by appending a suffix to the full
  // file name.
  EXPECT_EQ(project["journal_path"].text, native.string() + ".journal");
  // Both streams of the clip, its video and its audio, are selected.
  EXPECT_EQ(project["sources"][0]["selected_streams"].items.size(), 2u);

  const fs::path exported = scratch_ / "exported.Vprj";
  // The export goes the other way, from kept segments back to cuts. Its "selections" counts the
  // two gaps between the three kept segments, so it differs from the import's "kept_segments".
  run = run_worker({"--export-videoredo-project", "--project", native.string(), "--output", exported.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            "{\"schema\":\"worker-videoredo-export-v1\",\"status\":\"PASSED\",\"selections\":2,"
            "\"chapter_markers\":2}\n");
  std::string error;
  const std::optional<veltrane::project::VideoReDoProject> written =
      veltrane::project::read_videoredo_project(exported, &error);
  // Must stop the test on failure, since the lines below dereference the optional.
  ASSERT_TRUE(written) << error;
  // The reader has decoded the ampersand again, so the name equals the real path and not its XML
  // spelling.
  EXPECT_EQ(written->filename, clip_.string());
  EXPECT_EQ(written->description, "Exported by Veltranium");
  // The parsed structure counts microseconds, a tenth of the number of ticks in the document: 2 s
  // is 2000000 here, and the cut that began at tick 2000000 begins at 200000.
  EXPECT_EQ(written->duration, 2000000u);
  EXPECT_EQ(written->sync_adjustment, -20);
  EXPECT_TRUE(written->cut_mode);
  // The cuts are now in ascending order, unlike in the hand-written project.
  EXPECT_EQ(written->cuts, (std::vector<VideoReDoTimeRange>{{200000, 400000}, {1200000, 1600000}}));
  EXPECT_EQ(written->chapter_markers, (std::vector<std::uint64_t>{400000, 800000}));

  const fs::path again = scratch_ / "again.vproj";
  // Importing the exported file closes the circle: had the export shifted a cut by a frame, the
  // segments would no longer equal the first import's.
  run = run_worker({"--import-videoredo-project", "--project", exported.string(), "--output", again.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(segments_of(again), expected);
}

// A document the reader refuses is refused by both readers of projects, the
// import and the batch's creation.
TEST_F(VideoReDoModes, ImportRefusalsWriteNothing) {
  struct Case {
    std::string text;
    std::string error;
    std::string detail = "";     // the sentence naming the file
    bool batch_refuses = false;  // the batch's creation reads the project as the import does
  };
  const std::string missing_source =
      "<VideoReDoProject><Filename>" + (scratch_ / "missing.mkv").string() + "</Filename></VideoReDoProject>";
  // The torn cases below are prefixes of this valid document, so what makes them fail is the
  // missing end and not some other fault in the text.
  const std::string whole = videoredo_project();
  const std::string torn = "not a whole VideoReDo project";
  // Names the file that the loop below writes for every case, so this name and the one in the loop
  // must stay the same.
  const std::string torn_file = (scratch_ / "refused.Vprj").string() + " is not a whole VideoReDo project: ";
  const std::string open_list = torn_file + "the cut list is not closed";
  // The cases cover text that isn't a project, documents that end too early, and whole documents
  // the import can't use. Adding 5 to the position of "</CutList>" ends the text at "</Cut",
  // inside the closing tag. The last case cuts from 0 to 9 s, far past the 2 s clip, so no frame
  // is left.
  const std::vector<Case> cases = {
      {"<Project/>", "not a VideoReDo project document", "", true},
      {"<VideoReDoProject></VideoReDoProject>", "VideoReDo project has no source filename", "", true},
      {"<VideoReDoProject Version=\"5\"><Filename>" + clip_.string() + "</Filename><CutMode>1</CutMode><CutList><cut>",
       torn, open_list, true},
      {whole.substr(0, whole.find("</CutList>") + 5), torn, open_list, true},
      {whole.substr(0, whole.find("<CutTimeEnd>")), torn, open_list, true},
      {whole.substr(0, whole.find("</VideoReDoProject>")), torn,
       torn_file + "the root element VideoReDoProject is not closed", true},
      {videoredo_project("1.000000", "<cut><CutTimeStart>0</CutTimeStart>\n"), torn, torn_file + "a cut has no end",
       true},
      {missing_source, "source file is unavailable"},
      {videoredo_project("1.01"), "VideoReDo AudioVolumeAdjust cannot be safely imported. Reset it in VideoReDo, "
                                  "then apply the desired gain with Veltranium Adjust Audio."},
      {videoredo_project("1.000000", "<cut><CutTimeStart>0</CutTimeStart><CutTimeEnd>90000000</CutTimeEnd></cut>"),
       "project removes every frame"},
  };
  const fs::path native = scratch_ / "edit.vproj";
  const fs::path batch = scratch_ / "job.xml";
  for (const Case& c : cases) {
    const fs::path vprj = scratch_.write("refused.Vprj", c.text);
    // Listed after the project is written, so that file counts as present and only what the worker
    // leaves behind could change the list.
    const std::vector<std::string> entries = scratch_.entries();
    // Starts with the quote that closes the schema name, so the same tail fits the import's line
    // and the batch creation's. The detail key is expected only where a case names one; its
    // absence elsewhere is checked as well, because the whole line is compared.
    const std::string failed = "\",\"status\":\"FAILED\",\"error\":\"" + c.error + "\"" +
                               (c.detail.empty() ? "" : ",\"detail\":\"" + c.detail + "\"") + "}\n";
    ProgramRun run =
        run_worker({"--import-videoredo-project", "--project", vprj.string(), "--output", native.string()});
    EXPECT_EQ(run.exit_code, 5) << c.text;
    EXPECT_EQ(run.out, "{\"schema\":\"worker-videoredo-import-v1" + failed) << c.text;
    // Runs the batch creation on the same text, which must give the same error and detail under
    // its own schema name. The other cases depend on the source file, its frames or the volume,
    // and are tried with the import alone.
    if (c.batch_refuses) {
      run = run_worker({"--create-videoredo-batch", "--project", vprj.string(), "--batch", batch.string(), "--output",
                        "out.mkv"});
      EXPECT_EQ(run.exit_code, 5) << c.text;
      EXPECT_EQ(run.out, "{\"schema\":\"worker-videoredo-batch-create-v1" + failed) << c.text;
    }
    // Covers both runs at once: no native project, no batch and no temporary file may remain.
    EXPECT_EQ(scratch_.entries(), entries) << c.text;
  }
  // A folder exists and has a path like a file's, yet it can't be read as a document. It must be
  // reported as a project that could not be opened.
  const ProgramRun run = run_worker(
      {"--import-videoredo-project", "--project", scratch_.path().string(), "--output", native.string()});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_NE(run.out.find("could not open VideoReDo project"), std::string::npos);

  // A whole project whose native file or batch cannot be written says where and why.
  const fs::path vprj = scratch_.write("whole.Vprj", videoredo_project());
  // A plain blocking open of a FIFO for writing waits until a reader appears, and there is none
  // here. A writer that opened this target without checking its type would hang the test instead
  // of returning 5.
  const fs::path fifo = scratch_ / "pipe.vproj";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The two commands word the cause of the same failed write differently, so each target carries
  // one text per command.
  const struct {
    fs::path output;
    std::string cause;        // of the native project's save
    std::string batch_cause;  // of the batch's
  } unsaved[] = {
      {scratch_ / "missing" / "edit.vproj", "No such file or directory",
       "its folder " + (scratch_ / "missing").string() + " does not exist"},
      {fifo, "target is not a regular file", "it is not a regular file"},
  };
  for (const auto& c : unsaved) {
    const std::vector<std::string> entries = scratch_.entries();
    const ProgramRun saved =
        run_worker({"--import-videoredo-project", "--project", vprj.string(), "--output", c.output.string()});
    EXPECT_EQ(saved.exit_code, 5) << c.output;
    EXPECT_NE(saved.out.find("\"status\":\"FAILED\""), std::string::npos) << saved.out;
    // The text searched for has no closing quote, so the message may go on after the cause.
    EXPECT_NE(saved.out.find("\"detail\":\"project file " + c.output.string() + " could not be written: " + c.cause),
              std::string::npos)
        << saved.out;
    const ProgramRun batch = run_worker({"--create-videoredo-batch", "--project", vprj.string(), "--batch",
                                         c.output.string(), "--output", "out.mkv"});
    EXPECT_EQ(batch.exit_code, 5) << c.output;
    EXPECT_NE(batch.out.find("\"detail\":\"batch file " + c.output.string() + " could not be written: " + c.batch_cause),
              std::string::npos)
        << batch.out;
    EXPECT_EQ(scratch_.entries(), entries) << c.output;
  }
}

TEST_F(VideoReDoModes, ImportKeepsTheWholeSourceWithoutCutsAndToleratesTinyVolumeDrift) {
  // The comment passed as cuts is non-empty, so the default cuts aren't used and the cut list
  // holds no cut. The volume is off by 0.0000005, which counts as unchanged, while the refusal
  // test shows that 1.01 doesn't.
  const fs::path vprj = scratch_.write("plain.Vprj", videoredo_project("1.0000005", "<!-- none -->"));
  const fs::path native = scratch_ / "edit.vproj";
  const ProgramRun run =
      run_worker({"--import-videoredo-project", "--project", vprj.string(), "--output", native.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // With nothing removed, the kept part is one segment over all 50 frames, not an empty list.
  EXPECT_EQ(segments_of(native), (Segments{{0, 50}}));
}

TEST_F(VideoReDoModes, ExportRefusesAProjectWithoutSourceOrWithAnAdjustment) {
  const fs::path vprj = scratch_.write("hand.Vprj", videoredo_project());
  const fs::path native = scratch_ / "edit.vproj";
  // A real import makes the native project, so the export gets a file in the form the worker
  // itself writes.
  ASSERT_EQ(run_worker({"--import-videoredo-project", "--project", vprj.string(), "--output", native.string()}).exit_code,
            0);
  std::string text = read_file(native);
  // Switches the flag by editing the text. The length 32 is that of the searched key and value
  // together with quotes and colon; it has to change along with the searched text. If the text
  // isn't found, replace throws and the test fails instead of exporting an unadjusted project.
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
  // For a missing native project the error speaks of the source file, and just the detail says
  // that the project file is what doesn't exist.
  run = run_worker({"--export-videoredo-project", "--project", (scratch_ / "none.vproj").string(), "--output",
                    out.string()});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out,
            "{\"schema\":\"worker-videoredo-export-v1\",\"status\":\"FAILED\",\"error\":\"source file is "
            "unavailable\",\"detail\":\"project file " +
                (scratch_ / "none.vproj").string() + " does not exist\"}\n");
  // Both refused exports were given this path, so one check at the end serves for the two.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(VideoReDoModes, CreateBatchWrapsTheProject) {
  const fs::path vprj = scratch_.write("hand.Vprj", videoredo_project());
  const fs::path batch_path = scratch_ / "job.xml";
  // The output name decides the profile: its ending .ts leads to the transport stream profile
  // checked below.
  ProgramRun run = run_worker({"--create-videoredo-batch", "--project", vprj.string(), "--batch",
                               batch_path.string(), "--output", "out/clip.ts"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "{\"schema\":\"worker-videoredo-batch-create-v1\",\"status\":\"PASSED\"}\n");

  std::string error;
  const std::optional<veltrane::project::VideoReDoBatchProject> batch =
      veltrane::project::read_videoredo_batch_project(batch_path, &error);
  ASSERT_TRUE(batch) << error;
  // The batch stores the path with backslashes, although it was given with a forward slash.
  // BatchCreatedHereRunsToItsOutput shows that running the batch finds its way back to
  // out/clip.ts.
  EXPECT_EQ(batch->output_file, "out\\clip.ts");
  EXPECT_EQ(batch->output_profile_id, 4);
  EXPECT_EQ(batch->output_profile_name, "MPEG Transport Stream");
  EXPECT_EQ(batch->file_type, "TS");
  EXPECT_EQ(batch->project.filename, clip_.string());
  EXPECT_EQ(batch->project.cuts, (std::vector<VideoReDoTimeRange>{{200000, 400000}, {1200000, 1600000}}));
  // Serialising what was read must give the file's exact bytes, so any value the reader lost or
  // changed, or the writer formatted differently, shows up here.
  EXPECT_EQ(read_file(batch_path), veltrane::project::serialize_videoredo_batch_project(*batch));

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
  // Has to exist, because the path d/../name is resolved through it.
  fs::create_directory(scratch_ / "d");
  // The spellings of `file` a writer is given: through "..", through "//", a hard link and a symbolic link.
  const auto spellings = [&](const fs::path& file) {
    const std::string name = file.filename().string();
    // A hard link shares the file itself but no part of its name, and resolving the path doesn't
    // lead back to the original. Comparing paths, even canonical ones, isn't enough to recognise
    // it.
    fs::create_hard_link(file, scratch_ / ("hard " + name));
    fs::create_symlink(file, scratch_ / ("soft " + name));
    return std::vector<std::string>{(scratch_ / "d" / ".." / name).string(), scratch_.path().string() + "//" + name,
                                    (scratch_ / ("hard " + name)).string(), (scratch_ / ("soft " + name)).string()};
  };
  // Called once per file, since creating a link that already exists throws. The lists are named
  // variables because the cases below hold pointers to them.
  const std::vector<std::string> clip_names = spellings(clip_);
  const std::vector<std::string> vprj_names = spellings(vprj);
  const std::vector<std::string> native_names = spellings(native);
  const std::string refused = "\",\"status\":\"FAILED\",\"error\":\"output is the same file as an input\"}\n";
  const std::string target = "TARGET";  // stands for each spelling in turn
  struct Case {
    std::vector<std::string> arguments;
    // Points to one of the three lists of spellings above, which must outlive the cases.
    const std::vector<std::string>* targets;
    // The exact line expected, or empty where the test just looks for a failed status.
    std::string line;
  };
  // Nine commands with four spellings each make 36 runs. In several cases the clip isn't on the
  // command line at all: the import and the batch creation learn of it from the VideoReDo project,
  // and the export from the native one. The comparison therefore has to include files named inside
  // the project as well as the arguments.
  const Case cases[] = {
      {{"--save-project", "--input", clip_.string(), "--project", target, "--first-frame", "0", "--end-frame", "5",
        "--journal", "j"},
       &clip_names,
       "{\"schema\":\"worker-project-save-v1\",\"status\":\"FAILED\",\"reason\":\"project path is its source "
       "file\"}\n"},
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
  // Taken after the links and the folder exist, so they belong to the expected listing.
  const std::vector<std::string> entries = scratch_.entries();
  const std::string clip_bytes = read_file(clip_);
  const std::string vprj_bytes = read_file(vprj);
  const std::string native_bytes = read_file(native);
  for (const Case& c : cases) {
    for (const std::string& name : *c.targets) {
      // Works on a copy, because the case's placeholder is needed again for the next spelling.
      // Only an argument equal to the whole placeholder is replaced.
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
  // A write through any of the links would change these bytes, so reading the three originals
  // covers the linked names too.
  EXPECT_EQ(read_file(clip_), clip_bytes);
  EXPECT_EQ(read_file(vprj), vprj_bytes);
  EXPECT_EQ(read_file(native), native_bytes);
  EXPECT_EQ(scratch_.entries(), entries);  // no work file left behind
}

// ---- Batch jobs carried out here ----

// A batch for the clip; its output is the outside editor's spelling of `output`.
veltrane::project::VideoReDoBatchProject clip_batch(const fs::path& clip, const std::string& output) {
  // Sets just the source and the output; everything else keeps its default, so a test states only
  // the settings it is about.
  veltrane::project::VideoReDoBatchProject batch;
  batch.project.filename = clip.string();
  batch.output_file = output;
  return batch;
}

fs::path write_batch(const ScratchFolder& scratch, const std::string& name,
                     const veltrane::project::VideoReDoBatchProject& batch) {
  return scratch.write(name, veltrane::project::serialize_videoredo_batch_project(batch));
}

// The batch line of a run that delivered `output`, parsed; its digest is the output's.
JsonValue delivered_line(const ProgramRun& run, const fs::path& output) {
  // Uses EXPECT because ASSERT needs a function that returns void. If the run printed no valid
  // JSON, the parse below throws and ends the test.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const JsonValue line = parse_json_or_throw(run.out);
  EXPECT_EQ(line["schema"].text, "worker-videoredo-batch-v1");
  EXPECT_EQ(line["status"].text, "PASSED");
  // Hashes the file on disk independently, so the digest reported must belong to the output as it
  // finally stands.
  EXPECT_EQ(line["output_sha256"].text, sha256sum_of(output));
  return line;
}

// Changes the working directory for one scope, so relative output names resolve there.
class WorkingDirectory {
 public:
  // The old folder is saved in the initialiser, before the body changes it. The working directory
  // belongs to the whole process, so the destructor restores it even when a failed ASSERT leaves
  // the test early.
  explicit WorkingDirectory(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST_F(VideoReDoModes, BatchCreatedHereRunsToItsOutput) {
  const fs::path vprj = scratch_.write("hand.Vprj", videoredo_project());
  const fs::path batch = scratch_ / "job.xml";
  // Made beforehand, so that the relative output has a folder to go to.
  fs::create_directory(scratch_ / "out");
  // Needs a name, since an unnamed object would be destroyed at once and the change undone. As a
  // local it ends before the fixture's members, so the process has left the scratch folder by the
  // time that object is destroyed.
  const WorkingDirectory here(scratch_.path());
  ASSERT_EQ(run_worker({"--create-videoredo-batch", "--project", vprj.string(), "--batch", batch.string(), "--output",
                        "out/clip.ts"})
                .exit_code,
            0);
  const std::vector<std::string> entries = scratch_.entries();
  const ProgramRun run = run_worker({"--run-videoredo-batch", "--project", batch.string()});
  const fs::path output = scratch_ / "out" / "clip.ts";
  const JsonValue line = delivered_line(run, output);
  // Without the quick fix, the job runs as an edit export and the two cuts of the project count as
  // its removed ranges.
  EXPECT_EQ(line["quick_stream_fix"].boolean, false);
  EXPECT_EQ(line["removed_ranges"].integer(), 2);
  EXPECT_EQ(line["report"]["schema"].text, "edit-export-v1");
  EXPECT_EQ(line["file_validation_requested"].boolean, true);
  // Frames [5, 10) and [30, 40) of 50 removed.
  EXPECT_EQ(probe_decoded_frame_count(output), 35);
  const std::vector<StreamProbe> streams = probe_streams(output);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].codec_name, "h264");
  EXPECT_EQ(streams[1].codec_name, "aac");
  // Nothing of the run beside the output.
  EXPECT_EQ(scratch_.entries(), entries);
  // Counts from the first entry to the default-constructed end iterator. A result of 1 means that
  // the output folder holds the clip and nothing more.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_ / "out"), fs::directory_iterator()), 1);
}

// ZavodOvidod Fix: both sizes filter the pictures to that size, else the file
// is exported whole; `--output` replaces the batch's output.
TEST_F(VideoReDoModes, BatchStreamFixFiltersOrExportsWhole) {
  struct Case {
    int width;
    int height;
    std::string report_schema;
  };
  // A height of 0 leaves the size incomplete, so the first case exports the whole file; the second
  // has both sizes and filters by 64 by 64.
  for (const Case& c : {Case{64, 0, "export-report-v1"}, Case{64, 64, "dimension-filter-v1"}}) {
    // Names a folder that is never made, so the run can deliver only if the command line's output
    // wins over the batch's.
    veltrane::project::VideoReDoBatchProject batch = clip_batch(clip_, "elsewhere\\unused.mkv");
    batch.quick_stream_fix = true;
    batch.dimension_filter_width = c.width;
    batch.dimension_filter_height = c.height;
    const fs::path job = write_batch(scratch_, "fix.xml", batch);
    // The height goes into the name, giving "fixed 0.mkv" and "fixed 64.mkv", so the second run
    // can't pass on the first one's output.
    const fs::path output = scratch_ / ("fixed " + std::to_string(c.height) + ".mkv");
    const ProgramRun run = run_worker({"--run-videoredo-batch", "--project", job.string(), "--output", output.string()});
    const JsonValue line = delivered_line(run, output);
    EXPECT_EQ(line["quick_stream_fix"].boolean, true) << c.height;
    EXPECT_EQ(line["report"]["schema"].text, c.report_schema) << c.height;
    // Both ways keep all 50 frames: the whole export drops nothing, and the filter finds every
    // picture of the clip to be of the requested size.
    EXPECT_EQ(probe_decoded_frame_count(output), 50) << c.height;
  }
}

TEST_F(VideoReDoModes, BatchRefusalsWriteNothing) {
  // A plain blocking open of a FIFO for reading waits for a writer. The run must report that it
  // can't open the batch instead of waiting.
  const fs::path fifo = scratch_ / "pipe.xml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = scratch_ / "large.xml";
  write_file_bytes(large, {});
  // One byte more than 64 MiB. Resizing sets the length without writing that much data, and the
  // file is refused with the same error as a missing one.
  fs::resize_file(large, 64 * 1024 * 1024 + 1);
  // The source path exists but is a folder, so checking for existence alone wouldn't refuse it.
  veltrane::project::VideoReDoBatchProject folder_source = clip_batch(scratch_.path(), "out.mkv");
  veltrane::project::VideoReDoBatchProject louder = clip_batch(clip_, "out.mkv");
  louder.project.audio_volume_adjust = 1.01;
  veltrane::project::VideoReDoBatchProject not_a_number = clip_batch(clip_, "out.mkv");
  // Comparisons with NaN other than "not equal" are false, so a test of the form "deviation
  // greater than tolerance" would let it pass. It must be refused like 1.01.
  not_a_number.project.audio_volume_adjust = std::numeric_limits<double>::quiet_NaN();
  const fs::path own = write_batch(scratch_, "own.xml", clip_batch(clip_, "out.mkv"));
  const std::string volume =
      "VideoReDo AudioVolumeAdjust cannot be safely imported. Reset it in VideoReDo, then apply the desired gain with "
      "Veltranium Adjust Audio.";
  // Carries a cut so that the serialised text holds "</cut>", where the first torn case ends.
  veltrane::project::VideoReDoBatchProject with_cut = clip_batch(clip_, "out.mkv");
  with_cut.project.cuts = {{400000, 800000}};
  const std::string whole = veltrane::project::serialize_videoredo_batch_project(with_cut);
  const std::string torn = "not a whole VideoReDo batch project";
  const auto torn_file = [&](const std::string& name) {
    return (scratch_ / name).string() + " is not a whole VideoReDo batch project: ";
  };
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
    std::string detail = "";  // the sentence naming the file
  };
  // The first argument of each case is the batch file and the rest are further options. The second
  // torn case ends at "</Cu", inside the closing tag. The last case gives the batch itself as the
  // output, which would overwrite the job being read.
  const std::vector<Case> cases = {
      {{scratch_.write("torn-cut.xml", whole.substr(0, whole.find("</cut>"))).string()}, torn,
       torn_file("torn-cut.xml") + "the cut list is not closed"},
      {{scratch_.write("torn-list.xml", whole.substr(0, whole.find("</CutList>") + 4)).string()}, torn,
       torn_file("torn-list.xml") + "the cut list is not closed"},
      {{scratch_.write("torn-end.xml", whole.substr(0, whole.find("</VideoReDoBatch>"))).string()}, torn,
       torn_file("torn-end.xml") + "the root element VideoReDoBatch is not closed"},
      {{(scratch_ / "missing.xml").string()}, "could not open VideoReDo batch project"},
      {{fifo.string()}, "could not open VideoReDo batch project"},
      {{large.string()}, "could not open VideoReDo batch project"},
      {{write_batch(scratch_, "folder.xml", folder_source).string()}, "source file is unavailable"},
      {{write_batch(scratch_, "louder.xml", louder).string()}, volume},
      {{write_batch(scratch_, "nan.xml", not_a_number).string()}, volume},
      {{own.string(), "--output", own.string()}, "output is the same file as an input"},
  };
  // Must come after the cases, because building them writes their files into the scratch folder.
  const std::vector<std::string> entries = scratch_.entries();
  const std::string own_bytes = read_file(own);
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"--run-videoredo-batch", "--project"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 5) << c.arguments[0];
    EXPECT_EQ(run.out, "{\"schema\":\"worker-videoredo-batch-v1\",\"status\":\"FAILED\",\"error\":\"" + c.error +
                           "\"" + (c.detail.empty() ? "" : ",\"detail\":\"" + c.detail + "\"") + "}\n")
        << c.arguments[0];
  }
  EXPECT_EQ(scratch_.entries(), entries);
  EXPECT_EQ(read_file(own), own_bytes);
}

TEST_F(VideoReDoModes, BatchEndsSilentlyForBadOptionsAndAnUnusableFrameMap) {
  const fs::path job = write_batch(scratch_, "job.xml", clip_batch(clip_, "out.mkv"));
  // A regular file with a video's name but no video in it. It gets past the check for a source
  // file and fails later, when its frames are to be read.
  const fs::path text_source = scratch_.write("notes.mkv", "not a video");
  const fs::path unusable = write_batch(scratch_, "unusable.xml", clip_batch(text_source, "out.mkv"));
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
  };
  // An unknown option and an empty output name are usage errors and end with 2. The unusable
  // source ends with 5, the code of the other refusals, but without their JSON line.
  const std::vector<Case> cases = {
      {{job.string(), "--bogus", "x"}, 2},
      {{job.string(), "--output", ""}, 2},
      {{unusable.string()}, 5},
  };
  const std::vector<std::string> entries = scratch_.entries();
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"--run-videoredo-batch", "--project"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.arguments.back();
    EXPECT_EQ(run.out, "") << c.arguments.back();
  }
  EXPECT_FALSE(fs::exists(scratch_ / "out.mkv"));
}

// Failures that reach the edit export: scene mode without a scene removes
// every frame; an audio bit rate past the 32-bit range in bit/s is passed on
// as the largest one, which the audio encoder refuses.
TEST_F(VideoReDoModes, BatchEditExportFailuresReportTheExport) {
  veltrane::project::VideoReDoBatchProject no_scenes = clip_batch(clip_, "out.mkv");
  // Out of cut mode, a project keeps its scenes and removes the rest. This one has no scenes, so
  // the rest is a single range over frames [0, 50).
  no_scenes.project.cut_mode = false;
  veltrane::project::VideoReDoBatchProject huge_bitrate = clip_batch(clip_, "out.mkv");
  // The times are in microseconds: 200000 to 400000 are frames [5, 10), one removed range. Frames
  // therefore remain, and the failure comes from the audio and not from an empty edit.
  huge_bitrate.project.cuts = {{200000, 400000}};
  huge_bitrate.audio_encoder = "Dolby Digital";
  // The batch gives kbit/s. Times 1000 this is 3000000000, above the 32-bit limit of 2147483647,
  // so the limit itself is passed on.
  huge_bitrate.audio_bitrate = 3000000;
  struct Case {
    fs::path job;
    int removed_ranges;
    std::string reason;
    std::string detail;  // what the report says of the cause
  };
  const std::vector<Case> cases = {
      {write_batch(scratch_, "no scenes.xml", no_scenes), 1, "source is empty or all frames are cut",
       "\"removed_ranges\":[{\"first_frame\":0,\"end_frame_exclusive\":50}],\"kept_ranges\":[]"},
      {write_batch(scratch_, "huge bitrate.xml", huge_bitrate), 1, "audio profile transform failed",
       "\"reason\":\"audio profile values are outside supported limits\""},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_worker({"--run-videoredo-batch", "--project", c.job.string()});
    EXPECT_EQ(run.exit_code, 5) << c.job;
    const JsonValue line = parse_json_or_throw(run.out);
    EXPECT_EQ(line["status"].text, "FAILED") << c.job;
    EXPECT_EQ(line["quick_stream_fix"].boolean, false) << c.job;
    EXPECT_EQ(line["removed_ranges"].integer(), c.removed_ranges) << c.job;
    EXPECT_EQ(line["report"]["status"].text, "FAILED") << c.job;
    EXPECT_EQ(line["report"]["reason"].text, c.reason) << c.job;
    // The export's reason and sentence at the line's top, as in its report.
    EXPECT_EQ(line.keys()[2], "reason") << c.job;
    EXPECT_EQ(line["reason"].text, c.reason) << c.job;
    // The detail repeats the report's cause where there is one and otherwise falls back to the
    // reason, so it is filled either way.
    EXPECT_EQ(line["detail"].text, line["report"].has("cause") ? line["report"]["cause"].text : c.reason) << c.job;
    EXPECT_NE(run.out.find(c.detail), std::string::npos) << run.out;
    // The digest is present as null on failure, so a reader of the line finds the same key whether
    // the run passed or not.
    EXPECT_EQ(line["output_sha256"].kind, JsonValue::Kind::null) << c.job;
    EXPECT_FALSE(fs::exists(scratch_ / "out.mkv")) << c.job;
  }
}

TEST(VideoReDoBatchSettings, ProfileWordsBecomeTheExportSettings) {
  using veltrane::media::exporting::EditExportMode;
  using veltrane::media::transcode::AudioOutputCodec;
  using veltrane::media::transcode::VideoOutputCodec;
  constexpr std::int32_t largest = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::string video_encoder;
    std::string output_mode;
    std::string audio_encoder;
    std::int32_t audio_bitrate;
    std::string sample_rate;
    std::string channel_mode;
    VideoOutputCodec video;
    EditExportMode mode;
    AudioOutputCodec audio;
    std::int32_t bitrate;
    std::int32_t rate;
    std::int32_t channels;
  };
  // A named video codec forces a full transcode, even with "Copy" or "Smart". Words match in any
  // case, as "match" and "SAME" show. Copied audio ignores rate, bit rate and channels. A bit rate
  // of 0 or -5 becomes 192000, and 2147483 still fits as 2147483000, while 3000000 is limited to
  // the largest value. A sample rate counts only as a plain number: "48 kHz" gives 0.
  const Case cases[] = {
      {"H.265", "Copy", "Auto", 256, "48000", "5.1", VideoOutputCodec::hevc, EditExportMode::full_transcode,
       AudioOutputCodec::copy, 0, 0, 0},
      {"Match", "Force Recode", "Dolby Digital", 0, "48000", "5.1", VideoOutputCodec::source,
       EditExportMode::full_transcode, AudioOutputCodec::ac3, 192000, 48000, 6},
      {"Match", "Smart", "AAC", 128, "48 kHz", "Stereo", VideoOutputCodec::source, EditExportMode::smart_render,
       AudioOutputCodec::aac, 128000, 0, 2},
      {"match", "SAME", "LPCM", -5, "No Change", "Mono", VideoOutputCodec::source, EditExportMode::keyframe_copy,
       AudioOutputCodec::pcm_s16le, 192000, 0, 1},
      {"ProRes KS", "Smart", "MPEG Audio", 2147483, "44100", "Surround", VideoOutputCodec::prores,
       EditExportMode::full_transcode, AudioOutputCodec::mp2, 2147483000, 44100, 6},
      {"AVC", "Smart", "Opus", 3000000, "", "Auto", VideoOutputCodec::h264, EditExportMode::full_transcode,
       AudioOutputCodec::opus, largest, 0, 0},
  };
  for (const Case& c : cases) {
    veltrane::project::VideoReDoBatchProject batch;
    batch.video_encoder = c.video_encoder;
    batch.output_mode = c.output_mode;
    // The picture values are the same non-default ones in every case, so zeros in the settings can
    // come only from the rule that "Match" ignores them.
    batch.video_width = 1280;
    batch.video_height = 720;
    batch.video_encode_bitrate = 4000;
    batch.video_max_bitrate = 6000;
    batch.deinterlace_method = "Bob";
    batch.frame_rate = "25";
    batch.audio_encoder = c.audio_encoder;
    batch.audio_bitrate = c.audio_bitrate;
    batch.audio_sample_rate = c.sample_rate;
    batch.audio_channel_mode = c.channel_mode;
    const veltrane::worker::VideoReDoBatchSettings settings = veltrane::worker::videoredo_batch_settings(batch);
    // Labels a failure with both encoders, which together differ for each case.
    const std::string at = c.video_encoder + " " + c.audio_encoder;
    EXPECT_EQ(settings.video.codec, c.video) << at;
    EXPECT_EQ(settings.mode, c.mode) << at;
    // The profile's picture values count only for a named codec.
    const bool named = c.video != VideoOutputCodec::source;
    EXPECT_EQ(settings.video.width, named ? 1280 : 0) << at;
    EXPECT_EQ(settings.video.height, named ? 720 : 0) << at;
    EXPECT_EQ(settings.video.bitrate_kbps, named ? 4000 : 0) << at;
    EXPECT_EQ(settings.video.max_bitrate_kbps, named ? 6000 : 0) << at;
    EXPECT_EQ(settings.video.deinterlace, named ? "Bob" : "None") << at;
    EXPECT_EQ(settings.video.frame_rate, named ? "25" : "No Change") << at;
    EXPECT_EQ(settings.audio.codec, c.audio) << at;
    EXPECT_EQ(settings.audio.bitrate, c.bitrate) << at;
    EXPECT_EQ(settings.audio.sample_rate, c.rate) << at;
    EXPECT_EQ(settings.audio.channels, c.channels) << at;
    // No single stream is picked; the settings apply to all tracks, as the next check shows.
    EXPECT_EQ(settings.audio.stream_index, -1) << at;
    EXPECT_TRUE(settings.audio.all_tracks) << at;
    EXPECT_EQ(settings.audio.gain_db, 0.0) << at;
  }
}

}  // namespace
