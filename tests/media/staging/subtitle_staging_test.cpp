/*
 * Checks how a source with timed text subtitles is turned into a temporary Matroska copy with ASS
 * subtitles before an export reads it. The plan test covers the pure decision: whether to stage,
 * and how selected stream numbers map onto the copy. The fixture tests then build the real input
 * object, with a working, failing or counting remux, and look at its error, paths and streams. The
 * copy belongs to that object, so the tests close its scope before checking that the folder is as
 * it was.
 */
#include "media/staging/subtitle_normalized_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/convert/remux_media_container.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
namespace vt = veltrane::test;
using Selection = std::vector<std::uint64_t>;

// The remux as the exports bind it: every stream, no metadata or chapter
// changes, read back before it is published.
std::string container_remux(const std::string& input, const std::string& output) {
  return to_json(convert::remux_media_container(input, output, convert::MpegTsMuxOptions{}, {}, {}, nullptr, false,
                                                true, nullptr));
}

// A staged copy lies in the run's registered work directory beside the output.
void expect_in_work_directory(const fs::path& staged, const std::string& name) {
  EXPECT_EQ(staged.filename(), name);
  // rfind with position 0 can match only at the very start, so this is a prefix test. The rest of
  // the directory name is left open.
  EXPECT_EQ(staged.parent_path().filename().string().rfind("veltrane-export-", 0), 0u) << staged;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to compare with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SubtitleStagingPlan, MapsTheSelectionOntoTheStagingFilesStreams) {
  const auto V = AV_CODEC_ID_H264, A = AV_CODEC_ID_AAC, T = AV_CODEC_ID_MOV_TEXT, D = AV_CODEC_ID_BIN_DATA;
  struct Case {
    const char* name;
    std::vector<AVCodecID> codecs;
    bool chapters;
    Selection selection;
    bool stage;
    std::optional<Selection> streams;  // none: refused
  };
  // Staging depends on the source holding timed text, not on its being selected. With chapters,
  // the data track is left out of the copy and later streams move down: of V, D, A, T the
  // selection 0, 2, 3 becomes 0, 1, 2, and selecting 1 is refused. The order of the selection is
  // kept, as 3, 1 shows.
  const std::vector<Case> cases = {
      {"timed text selected", {V, A, T}, false, {0, 2}, true, Selection{0, 2}},
      {"timed text not selected still stages", {V, A, T}, false, {1}, true, Selection{1}},
      {"empty selection stays empty", {V, A, T}, false, {}, true, Selection{}},
      {"chapter text track left out", {V, D, A, T}, true, {0, 2, 3}, true, Selection{0, 1, 2}},
      {"chapter text track selected", {V, D, A, T}, true, {1}, true, std::nullopt},
      {"data kept without chapters", {V, D, A, T}, false, {3, 1}, true, Selection{3, 1}},
      {"index past the streams", {V, A, T}, false, {3}, true, std::nullopt},
      {"no timed text", {V, A}, false, {0, 1}, false, Selection{0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const staging::SubtitleStagingPlan plan = staging::plan_subtitle_staging(c.codecs, c.chapters, c.selection);
    EXPECT_EQ(plan.stage, c.stage);
    EXPECT_EQ(plan.valid, c.streams.has_value());
    // A refused plan is judged by `valid` alone; its streams are not compared.
    if (c.streams) {
      EXPECT_EQ(plan.streams, *c.streams);
    }
  }
}

// GoogleTest builds a new fixture for each test, so every test has its own folder and can compare
// the full listing. The source holds video, audio and timed text as streams 0, 1 and 2. The output
// path only supplies a name and a place; no test here writes to it.
class SubtitleStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    vt::ClipOptions options;
    options.frames = 25;
    options.audio = {vt::AudioTrack{}};
    options.subtitles = {{100, 300, "Hello there"}, {500, 400, "Second line"}};
    vt::make_test_clip(source(), options);
  }
  fs::path source() const { return folder_.path() / "source.mp4"; }
  fs::path output() const { return folder_.path() / "cut.ts"; }

  vt::ScratchFolder folder_;
};

TEST_F(SubtitleStaging, TimedTextStagesIntoMatroskaWithAssSubtitles) {
  // Declared outside the block so that the path is still known once the input, and its copy with
  // it, is gone.
  std::string staged;
  {
    const staging::SubtitleNormalizedInput input(source(), output(), {0, 2}, container_remux, [] { return 42; });
    ASSERT_EQ(input.error, "");
    staged = input.staging_path;
    expect_in_work_directory(staged, "cut.ts.veltrane-subtitles-42.mkv");
    EXPECT_EQ(input.effective_path, staged);
    EXPECT_EQ(input.streams, (Selection{0, 2}));
    // The copy holds all three streams although only 0 and 2 were selected; the selection is
    // applied later, through `streams`.
    const std::vector<vt::StreamProbe> streams = vt::probe_streams(staged);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].codec_name, "h264");
    EXPECT_EQ(streams[1].codec_name, "aac");
    EXPECT_EQ(streams[2].codec_name, "ass");
  }
  EXPECT_FALSE(fs::exists(staged));
  // The listing shows that the work directory has gone too, not just the copy inside it.
  EXPECT_EQ(folder_entries(folder_.path()), std::vector<std::string>{"source.mp4"});
}

TEST_F(SubtitleStaging, FailedRemuxIsRefusedWithItsReportAndLeavesNothing) {
  const std::string report = "{\"schema\":\"container-remux-v1\",\"status\":\"FAILED\",\"reason\":\"write failed\"}";
  // A file beside the output under a staging name is someone else's: untouched.
  const fs::path taken = output().string() + ".veltrane-subtitles-7.mkv";
  // This file has the staging name the count of 7 leads to, but lies beside the output. The real
  // copy goes into the work directory, so the two must not collide.
  vt::write_file_bytes(taken, {'x'});
  std::int64_t count = 7;
  {
    const staging::SubtitleNormalizedInput input(
        source(), output(), {}, [&](const std::string&, const std::string&) { return report; }, [&] { return count; });
    EXPECT_EQ(input.error, "Subtitle staging failed: " + report);
    expect_in_work_directory(input.staging_path, "cut.ts.veltrane-subtitles-7.mkv");
    // The remux here writes nothing, so the file was created by the input itself. It stays until
    // the input is destroyed, even after a failure.
    EXPECT_TRUE(fs::exists(input.staging_path));
  }
  EXPECT_EQ(folder_entries(folder_.path()), (std::vector<std::string>{"cut.ts.veltrane-subtitles-7.mkv", "source.mp4"}));
  EXPECT_EQ(vt::read_file(taken), "x");
}

TEST_F(SubtitleStaging, SourcesWithoutTimedTextOrUnreadablePassThrough) {
  vt::ClipOptions plain;
  plain.frames = 5;
  const fs::path without = folder_.path() / "plain.mp4";
  vt::make_test_clip(without, plain);
  const fs::path fifo = folder_.path() / "pipe.mp4";
  // Opening a pipe for reading waits until a writer appears, and none ever does, so an attempt to
  // probe it the ordinary way would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int remuxes = 0;
  const staging::SubtitleRemux counting = [&](const std::string&, const std::string&) {
    ++remuxes;
    return std::string();
  };
  // A file without timed text, a pipe, a missing path and a directory are handled alike: the path
  // and the selection come back unchanged, with no error and no remux.
  for (const fs::path& path : {without, fifo, folder_.path() / "missing.mp4", folder_.path()}) {
    SCOPED_TRACE(path.string());
    // A selection naming a stream that does not exist is the caller's to report.
    const staging::SubtitleNormalizedInput input(path, output(), {0, 9}, counting);
    EXPECT_EQ(input.error, "");
    EXPECT_EQ(input.effective_path, path.string());
    EXPECT_EQ(input.staging_path, "");
    EXPECT_EQ(input.streams, (Selection{0, 9}));
  }
  EXPECT_EQ(remuxes, 0);
}

TEST_F(SubtitleStaging, SelectionOfAStreamTheStagingLacksIsRefusedBeforeAnyFile) {
  int remuxes = 0;
  {
    // Streams 0 to 2 exist, so 3 has no place in the copy. Unlike a source that passes through,
    // one that needs staging has its selection checked, and this happens before a work directory
    // or a remux is started.
    const staging::SubtitleNormalizedInput input(source(), output(), {0, 3},
                                                 [&](const std::string&, const std::string&) {
                                                   ++remuxes;
                                                   return std::string();
                                                 });
    EXPECT_EQ(input.error, "Invalid selected media stream for subtitle staging");
    EXPECT_EQ(input.staging_path, "");
  }
  EXPECT_EQ(remuxes, 0);
  EXPECT_EQ(folder_entries(folder_.path()), std::vector<std::string>{"source.mp4"});
}

}  // namespace
}  // namespace veltrane::media
