// VideoReDo project files: the written text, the tolerant reader and the
// crash-safe writer.
#include "project/videoredo_project.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

using namespace veltrane;
using namespace veltrane::project;
using veltrane::test::read_file;
using veltrane::test::ScratchFolder;
namespace fs = std::filesystem;

namespace {

// Values are chosen away from the defaults so that a dropped field shows. Times are in
// microseconds, while the file counts ticks of 100 nanoseconds, ten to a microsecond. The second
// cut is empty on purpose, and a video pid of 0 is a real value that must be written.
project::VideoReDoProject sample_project() {
  project::VideoReDoProject project;
  project.filename = "/media/a&b <1>.ts";
  project.description = "it's \"quoted\"";
  project.duration = 12345678;
  project.sync_adjustment = -40;
  project.audio_volume_adjust = 0.5;
  project.cut_mode = false;
  project.stream_type = 1;
  project.video_pid = 0;
  project.audio_pid = 481;
  project.cuts = {{0, 2000000}, {5000000, 5000000}, {7000000, 9000000}};
  project.scene_markers = {1000000, 3000000};
  project.chapter_markers = {40000};
  return project;
}

std::optional<project::VideoReDoProject> parse(const std::string& text, std::string* error = nullptr) {
  return project::parse_videoredo_project(text, error);
}

// A minimal document with `body` after the file name.
std::string document(const std::string& body) {
  // The name is there because a project without one is refused before a test could look at the
  // body.
  return "<VideoReDoProject Version=\"5\"><Filename>clip.ts</Filename>" + body + "</VideoReDoProject>";
}

TEST(VideoReDoProject, SerializedTextIsTheFileForm) {
  // A duration of 12345678 microseconds becomes 123456780 ticks, written as both Duration and
  // ProjectTime. The empty cut is skipped but keeps its number, so the sequence goes from 1 to 3.
  // The sync adjustment of -40 is written without conversion, unlike the times.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<VideoReDoProject Version=\"5\">\n"
      "\t<VideoReDoVersion BuildNumber=\"0\">Veltranium 1.0.34</VideoReDoVersion>\n"
      "\t<Filename>/media/a&amp;b &lt;1&gt;.ts</Filename>\n"
      "\t<Description>it&apos;s &quot;quoted&quot;</Description>\n"
      "\t<StreamType>1</StreamType>\n"
      "\t<Duration>123456780</Duration>\n"
      "\t<SyncAdjustment>-40</SyncAdjustment>\n"
      "\t<AudioVolumeAdjust>0.500000</AudioVolumeAdjust>\n"
      "\t<CutMode>0</CutMode>\n"
      "\t<VideoStreamPID>0</VideoStreamPID>\n"
      "\t<AudioStreamPID>481</AudioStreamPID>\n"
      "\t<ProjectTime>123456780</ProjectTime>\n"
      "\t<CutList>\n"
      "\t\t<cut Sequence=\"1\" CutStart=\"00:00:00;00\" CutEnd=\"00:00:02;00\" Elapsed=\"00:00:00;00\">\n"
      "\t\t\t<CutTimeStart>0</CutTimeStart>\n"
      "\t\t\t<CutTimeEnd>20000000</CutTimeEnd>\n"
      "\t\t\t<CutByteStart>0</CutByteStart>\n"
      "\t\t\t<CutByteEnd>0</CutByteEnd>\n"
      "\t\t</cut>\n"
      "\t\t<cut Sequence=\"3\" CutStart=\"00:00:07;00\" CutEnd=\"00:00:09;00\" Elapsed=\"00:00:00;00\">\n"
      "\t\t\t<CutTimeStart>70000000</CutTimeStart>\n"
      "\t\t\t<CutTimeEnd>90000000</CutTimeEnd>\n"
      "\t\t\t<CutByteStart>0</CutByteStart>\n"
      "\t\t\t<CutByteEnd>0</CutByteEnd>\n"
      "\t\t</cut>\n"
      "\t</CutList>\n"
      "\t<SceneList>\n"
      "\t\t<SceneMarker Sequence=\"1\" Timecode=\"00:00:01;00\">10000000</SceneMarker>\n"
      "\t\t<SceneMarker Sequence=\"2\" Timecode=\"00:00:03;00\">30000000</SceneMarker>\n"
      "\t</SceneList>\n"
      "\t<ChapterList>\n"
      "\t\t<ChapterMarker Sequence=\"1\" Timecode=\"00:00:00;01\">400000</ChapterMarker>\n"
      "\t</ChapterList>\n"
      "</VideoReDoProject>\n";
  EXPECT_EQ(project::serialize_videoredo_project(sample_project(), true), expected);
  // The flag controls the XML declaration and nothing else: without it the text must equal the
  // same document from its root element on.
  EXPECT_EQ(project::serialize_videoredo_project(sample_project(), false),
            expected.substr(expected.find("<VideoReDoProject")));
}

TEST(VideoReDoProject, DefaultPidsAreLeftOutAndAnEmptyFilenameWritesNothing) {
  project::VideoReDoProject project;
  project.filename = "a.ts";
  const std::string text = project::serialize_videoredo_project(project, false);
  // The searched text is part of both the video and the audio element name, so one search rules
  // out the two of them.
  EXPECT_EQ(text.find("StreamPID"), std::string::npos);
  // Spans the line break, so it also proves that nothing is written between the volume and the cut
  // mode.
  EXPECT_NE(text.find("<AudioVolumeAdjust>1.000000</AudioVolumeAdjust>\n\t<CutMode>1</CutMode>"), std::string::npos);
  // A project without a source name has no valid file form; an empty text stands for that.
  EXPECT_EQ(project::serialize_videoredo_project(project::VideoReDoProject(), true), "");
}

TEST(VideoReDoProject, WrittenProjectReadsBack) {
  const project::VideoReDoProject written = sample_project();
  const std::optional<project::VideoReDoProject> read = parse(project::serialize_videoredo_project(written, true));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, 5);
  EXPECT_EQ(read->filename, written.filename);
  EXPECT_EQ(read->description, written.description);
  EXPECT_EQ(read->duration, written.duration);
  EXPECT_EQ(read->sync_adjustment, written.sync_adjustment);
  // Exact comparison works because 0.5 survives the six decimals of the file; a volume with finer
  // digits would come back rounded.
  EXPECT_EQ(read->audio_volume_adjust, written.audio_volume_adjust);
  EXPECT_EQ(read->cut_mode, written.cut_mode);
  EXPECT_EQ(read->stream_type, written.stream_type);
  EXPECT_EQ(read->video_pid, written.video_pid);
  EXPECT_EQ(read->audio_pid, written.audio_pid);
  // Spelled out instead of compared with the written list, because the empty cut from second 5 to
  // second 5 does not reach the file.
  EXPECT_EQ(read->cuts, (std::vector<project::VideoReDoTimeRange>{{0, 2000000}, {7000000, 9000000}}));
  EXPECT_EQ(read->scene_markers, written.scene_markers);
  EXPECT_EQ(read->chapter_markers, written.chapter_markers);
}

TEST(VideoReDoProject, RefusedDocuments) {
  struct Case {
    std::string text;
    std::string error;
    std::string fault = "";  // what a document that is not whole leaves open
  };
  // Cutting real writer output at different places imitates a file whose end was lost.
  const std::string written = project::serialize_videoredo_project(sample_project(), true);
  const std::string torn = "not a whole VideoReDo project";
  const std::string open_list = "the cut list is not closed";
  // The root name comes first, then whether the document is whole, then the file name: a lone
  // opening root tag is torn, while an empty but closed root lacks its name. Of several open
  // elements the cut list is named before the cut or the root inside and around it. A closed cut
  // nested in an open one does not close the outer one, and a cut outside a list needs its end as
  // well. A Filename tag with an attribute is not recognized.
  const std::vector<Case> cases = {
      {"", "not a VideoReDo project document"},
      {"<VideoReDoProjec", "not a VideoReDo project document"},
      {"<videoredoproject><Filename>a</Filename></videoredoproject>", "not a VideoReDo project document"},
      {"<VideoReDoProject></VideoReDoProject>", "VideoReDo project has no source filename"},
      {document("").replace(document("").find("clip.ts"), 7, ""), "VideoReDo project has no source filename"},
      {"<VideoReDoProject><Filename x=\"1\">a</Filename></VideoReDoProject>", "VideoReDo project has no source filename"},
      // Files cut short, or with an element left open, would lose their cuts.
      {"<VideoReDoProject Version=\"5\"><Filename>S</Filename><CutMode>1</CutMode><CutList><cut>", torn, open_list},
      {written.substr(0, written.find("</CutList>") + 3), torn, open_list},
      {written.substr(0, written.find("<CutTimeEnd>")), torn, open_list},
      {written.substr(0, written.size() - 3), torn, "the root element VideoReDoProject is not closed"},
      {"<VideoReDoProject>", torn, "the root element VideoReDoProject is not closed"},
      {document("<CutList><cut><CutTimeStart>5</CutTimeStart></CutList>"), torn, "a cut has no end"},
      {document("<CutList><cut><CutTimeStart>5</CutTimeStart><cut></cut></CutList>"), torn, "a cut has no end"},
      {document("<cut><CutTimeStart>200</CutTimeStart>"), torn, "a cut has no end"},
  };
  for (const Case& c : cases) {
    // A starting text no parser message equals, so a refusal that forgot to set the error would be
    // noticed.
    std::string error = "untouched";
    std::string fault;
    EXPECT_FALSE(project::parse_videoredo_project(c.text, &error, &fault)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(fault, c.fault) << c.text;
  }
  std::string error = "untouched";
  EXPECT_TRUE(parse(document(""), &error));
  // Success leaves the caller's text alone, so the return value and not the error string tells
  // whether parsing worked.
  EXPECT_EQ(error, "untouched");
}

TEST(VideoReDoProject, MalformedValuesKeepTheirDefaults) {
  struct Case {
    std::string body;
    std::uint64_t duration;
    double volume;
    std::int32_t audio_pid;
  };
  // A bad value does not refuse the document, it leaves that field at its default. Ticks are
  // divided by ten and truncated, so 15 gives 1. A leading space spoils a duration but not a
  // volume, while a trailing one spoils the volume too, and 1e999 is too large for a double.
  // AudioStreamPID_0 serves when AudioStreamPID is absent; with both present the plain name wins,
  // although it comes second here.
  const std::vector<Case> cases = {
      {"<Duration>-10</Duration>", 0, 1.0, -1},
      {"<Duration>15</Duration>", 1, 1.0, -1},
      {"<Duration> 10</Duration>", 0, 1.0, -1},
      {"<AudioVolumeAdjust>0,5</AudioVolumeAdjust>", 0, 1.0, -1},
      {"<AudioVolumeAdjust>0.5 </AudioVolumeAdjust>", 0, 1.0, -1},
      {"<AudioVolumeAdjust> 0.25</AudioVolumeAdjust>", 0, 0.25, -1},
      {"<AudioVolumeAdjust>1e999</AudioVolumeAdjust>", 0, 1.0, -1},
      {"<AudioVolumeAdjust></AudioVolumeAdjust>", 0, 1.0, -1},
      {"<AudioStreamPID_0>7</AudioStreamPID_0>", 0, 1.0, 7},
      {"<AudioStreamPID_0>7</AudioStreamPID_0><AudioStreamPID>9</AudioStreamPID>", 0, 1.0, 9},
      {"<AudioStreamPID>4294967297</AudioStreamPID>", 0, 1.0, 1},
  };
  for (const Case& c : cases) {
    const std::optional<project::VideoReDoProject> project = parse(document(c.body));
    ASSERT_TRUE(project) << c.body;
    EXPECT_EQ(project->duration, c.duration) << c.body;
    EXPECT_EQ(project->audio_volume_adjust, c.volume) << c.body;
    EXPECT_EQ(project->audio_pid, c.audio_pid) << c.body;
  }
}

TEST(VideoReDoProject, CutsAreReadSkippedAndSorted) {
  // Cuts are found without a CutList around them. Dropped are the one with a negative start, the
  // one from 30 to 30, the one without an end and the empty element, which does not count as left
  // open. The end may come before the start inside a cut, and the Sequence attribute has no
  // influence on the order.
  const std::string cuts =
      "<cut Sequence=\"9\"><CutTimeStart>70000000</CutTimeStart><CutTimeEnd>90000005</CutTimeEnd></cut>"
      "<cut><CutTimeStart>-1</CutTimeStart><CutTimeEnd>10</CutTimeEnd></cut>"
      "<cut><CutTimeStart>5</CutTimeStart><CutTimeEnd>9</CutTimeEnd></cut>"
      "<cut><CutTimeStart>30</CutTimeStart><CutTimeEnd>30</CutTimeEnd></cut>"
      "<cut><CutTimeStart>40</CutTimeStart></cut>"
      "<cut><CutTimeEnd>1000</CutTimeEnd><CutTimeStart>100</CutTimeStart></cut>"
      "<cut><CutTimeStart>100</CutTimeStart><CutTimeEnd>500</CutTimeEnd></cut>"
      "<cut/>";
  const std::optional<project::VideoReDoProject> project = parse(document(cuts));
  ASSERT_TRUE(project);
  // Ticks truncate: 5 to 9 ticks is a cut of {0, 0} in microseconds.
  EXPECT_EQ(project->cuts, (std::vector<project::VideoReDoTimeRange>{{0, 0}, {10, 50}, {10, 100}, {7000000, 9000000}}));
}

TEST(VideoReDoProject, MarkersInBothFormsMerge) {
  // A marker holds its ticks directly or in a nested time element, even after a line break.
  // Negative values, a leading space and a number beyond 64 bits are skipped one by one without
  // losing the rest of the list.
  const std::string markers =
      "<SceneList><SceneMarker Sequence=\"1\">30000000</SceneMarker>"
      "<SceneMarker><SceneTime>30000000</SceneTime></SceneMarker>"
      "<SceneMarker>\n<SceneMarkerTime>10000009</SceneMarkerTime></SceneMarker>"
      "<SceneMarkerX>50</SceneMarkerX><SceneTimeStart>20</SceneTimeStart>"
      "<SceneMarker>-5</SceneMarker><SceneMarker> 7</SceneMarker><SceneTime>-1</SceneTime></SceneList>"
      "<ChapterList><ChapterMarker>400000</ChapterMarker><ChapterMarker>400000</ChapterMarker>"
      "<ChapterTime>1</ChapterTime><ChapterMarkerTime>99999999999999999999</ChapterMarkerTime></ChapterList>";
  const std::optional<project::VideoReDoProject> project = parse(document(markers));
  ASSERT_TRUE(project);
  // The two markers at 30000000 ticks merge into one, 10000009 truncates to 1000000, and the 2
  // comes from SceneTimeStart. SceneMarkerX is not a marker, or its 50 would appear as 5.
  EXPECT_EQ(project->scene_markers, (std::vector<std::uint64_t>{2, 1000000, 3000000}));
  // One tick truncates to 0, which is a valid position and is kept; the repeated 400000 appears
  // once.
  EXPECT_EQ(project->chapter_markers, (std::vector<std::uint64_t>{0, 40000}));
}

TEST(VideoReDoProject, AnEncodedAmpersandIsTheFileName) {
  const std::optional<project::VideoReDoProject> project =
      parse("<VideoReDoProject><Filename>&amp;</Filename></VideoReDoProject>");
  ASSERT_TRUE(project);
  // The entity is decoded to a single character, and that is enough to count as a source name.
  EXPECT_EQ(project->filename, "&");
}

TEST(VideoReDoProject, WriterReplacesTheTargetAndLeavesNothingBeside) {
  ScratchFolder folder;
  const fs::path target = folder / "edit.Vprj";
  folder.write("edit.Vprj", "old");
  // A neighbour with a likely backup name: the writer must not remove it in passing.
  folder.write("edit.Vprj.bak", "someone else's");
  std::string error = "untouched";
  ASSERT_TRUE(project::write_videoredo_project(target, sample_project(), &error));
  EXPECT_EQ(error, "untouched");
  // The old content is gone completely, and the file on disk carries the XML declaration.
  EXPECT_EQ(read_file(target), project::serialize_videoredo_project(sample_project(), true));
  // Exactly the two files from before, so no helper file stayed behind.
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"edit.Vprj", "edit.Vprj.bak"}));

  const std::optional<project::VideoReDoProject> read = project::read_videoredo_project(target, &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->filename, sample_project().filename);
}

TEST(VideoReDoProject, WriterFailuresLeaveTheTargetAlone) {
  ScratchFolder folder;
  std::string error;
  // Refused for its empty source name before a file appears; the last check of the test would show
  // one.
  EXPECT_FALSE(project::write_videoredo_project(folder / "a.Vprj", project::VideoReDoProject(), &error));
  EXPECT_EQ(error, "VideoReDo project source filename is empty");

  // The parent folder is missing and is not created, so the writer fails at its first step on
  // disk.
  EXPECT_FALSE(project::write_videoredo_project(folder / "missing" / "a.Vprj", sample_project(), &error));
  EXPECT_EQ(error, "could not create VideoReDo project");

  // A folder cannot be replaced by a file, so this gets past creating the text and fails when it
  // is put in place.
  fs::create_directory(folder / "taken.Vprj");
  EXPECT_FALSE(project::write_videoredo_project(folder / "taken.Vprj", sample_project(), &error));
  EXPECT_EQ(error, "could not finalize VideoReDo project");
  EXPECT_TRUE(fs::is_directory(folder / "taken.Vprj"));
  // Covers the three attempts together: the folder is still there, and no target or half-written
  // file has joined it.
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"taken.Vprj"}));
}

TEST(VideoReDoProject, ReaderTakesOnlyBoundedRegularFiles) {
  ScratchFolder folder;
  const fs::path fifo = folder / "pipe.Vprj";
  // Opening a pipe for reading normally waits for a writer, and none exists here, so a reader that
  // opened it plainly would hang the test. Mode 0600 lets the owner open it, so the refusal does
  // not come from missing permission.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The device would deliver zeros without end, so reading until the end of the file is no option
  // there. The folder and the missing path complete the set, and the four share one message, so a
  // caller cannot tell from it which case it was.
  for (const fs::path& path : {fifo, fs::path("/dev/zero"), folder.path(), folder / "missing.Vprj"}) {
    std::string error;
    EXPECT_FALSE(project::read_videoredo_project(path, &error)) << path;
    EXPECT_EQ(error, "could not open VideoReDo project") << path;
  }
}

}  // namespace
