// VideoReDo batch files: the written text, its defaults and the reader.
#include "project/videoredo_batch.h"

#include <gtest/gtest.h>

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

// Holds the two names the writer insists on, plus one cut from second 1 to second 2. The ampersand
// in the output name makes escaping visible, and the backslashes must pass through unchanged.
project::VideoReDoBatchProject sample_batch() {
  project::VideoReDoBatchProject batch;
  batch.output_file = "out\\a&b.ts";
  batch.project.filename = "C:\\media\\clip.ts";
  batch.project.cuts = {{1000000, 2000000}};
  return batch;
}

// A batch file with `body` after the embedded project.
std::string batch_document(const std::string& body) {
  // The result has a source name but no output name, so a test that expects success must supply an
  // OutputFile in the body.
  return "<VideoReDoBatch><Project><VideoReDoProject><Filename>clip.ts</Filename></VideoReDoProject></Project>" +
         body + "</VideoReDoBatch>";
}

// Leaves out the fault argument, which is optional; the test of refused documents calls the parser
// directly to see it.
std::optional<project::VideoReDoBatchProject> parse(const std::string& text, std::string* error = nullptr) {
  return project::parse_videoredo_batch_project(text, error);
}

TEST(VideoReDoBatch, SerializedTextIsTheFileForm) {
  project::VideoReDoBatchProject batch = sample_batch();
  batch.quick_stream_fix = true;
  batch.dimension_filter_width = 1920;
  // A negative size shows that the number is written with its sign and is not dropped or clamped.
  batch.dimension_filter_height = -1;
  // The embedded project is taken from its own serializer, whose text has its own test. It is
  // asked for without the XML declaration, which may stand only at the start of a document, and
  // its lines go in without further indentation. The profile is the default one, since the sample
  // sets none of its fields.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<VideoReDoBatch version=\"6.000000\">\n"
      "\t<Status>New</Status>\n"
      "\t<Type>File</Type>\n"
      "\t<OutputFile>out\\a&amp;b.ts</OutputFile>\n"
      "\t<Options>\n"
      "\t\t<ZavodOvidodFix>True</ZavodOvidodFix>\n"
      "\t\t<DimensionFilter>\n"
      "\t\t\t<Width>1920</Width>\n"
      "\t\t\t<Height>-1</Height>\n"
      "\t\t</DimensionFilter>\n"
      "\t</Options>\n"
      "\t<Project>\n" +
      project::serialize_videoredo_project(batch.project, false) +
      "\t</Project>\n"
      "\t<OutputProfile>\n"
      "\t\t<VRDOutputProfile id=\"8\"><Name>Matroska MKV</Name><OutputMode>Smart</OutputMode>"
      "<RecodeMode>Quality</RecodeMode><FileType>MKV</FileType><FileExt/><OutputLibrary><Program>None</Program>"
      "<CustomPath/></OutputLibrary><DefaultOutputDir/><VideoAttributes><Encoder>Match</Encoder>"
      "<AspectRatio>No Change</AspectRatio><AspectCorrection>None</AspectCorrection><EncodeDimensions>"
      "<Width>0</Width><Height>0</Height></EncodeDimensions><EncodeBitrate>0</EncodeBitrate>"
      "<HeaderBitrate>0</HeaderBitrate><MaxBitrate>0</MaxBitrate><EncodingMode>SP</EncodingMode>"
      "<DeinterlaceMethod>None</DeinterlaceMethod><FrameRate>No Change</FrameRate></VideoAttributes>"
      "<AudioAttributes><Encoder>Auto</Encoder><Bitrate>0</Bitrate><SampleRate>No Change</SampleRate>"
      "<ChannelMode>Auto</ChannelMode><LPCMEndianess>Little</LPCMEndianess></AudioAttributes>"
      "</VRDOutputProfile>\n"
      "\t</OutputProfile>\n"
      "</VideoReDoBatch>\n";
  EXPECT_EQ(project::serialize_videoredo_batch_project(batch), expected);
}

TEST(VideoReDoBatch, WrittenBatchReadsBack) {
  project::VideoReDoBatchProject written = sample_batch();
  // Angle brackets have to be escaped on writing and decoded on reading, or they would look like a
  // tag.
  written.status = "Done <1>";
  // Empty is a value of its own here: it must come back empty and not turn into the default
  // "File".
  written.type = "";
  written.quick_stream_fix = true;
  written.dimension_filter_width = 720;
  written.dimension_filter_height = 576;
  written.output_profile_id = -3;
  written.output_profile_name = "My \"profile\"";
  written.output_mode = "Force Recode";
  written.file_type = "TS";
  written.video_encoder = "H.265";
  written.video_width = 1280;
  written.video_height = 720;
  written.video_encode_bitrate = 4000;
  written.video_max_bitrate = 8000;
  written.deinterlace_method = "Blend";
  written.frame_rate = "25";
  written.audio_encoder = "Dolby Digital";
  written.audio_bitrate = 384;
  written.audio_sample_rate = "48000";
  written.audio_channel_mode = "5.1";

  ScratchFolder folder;
  const fs::path path = folder / "job.xml";
  std::string error;
  ASSERT_TRUE(project::write_videoredo_batch_project(path, written, &error)) << error;
  // The target is the sole entry, so the writer left no helper file beside it.
  EXPECT_EQ(folder.entries(), std::vector<std::string>{"job.xml"});
  const std::optional<project::VideoReDoBatchProject> read = project::read_videoredo_batch_project(path, &error);
  ASSERT_TRUE(read) << error;
  // Comparing the serialized forms covers the written fields in one step, without needing equality
  // on the struct. The checks below name some values directly, because a field missing from the
  // text would look equal on both sides.
  EXPECT_EQ(project::serialize_videoredo_batch_project(*read), project::serialize_videoredo_batch_project(written));
  EXPECT_EQ(read->status, "Done <1>");
  EXPECT_EQ(read->type, "");
  EXPECT_EQ(read->project.cuts, written.project.cuts);
  EXPECT_EQ(read->output_profile_id, -3);
  EXPECT_EQ(read->audio_channel_mode, "5.1");
}

TEST(VideoReDoBatch, MissingProfileKeepsTheDefaults) {
  const std::optional<project::VideoReDoBatchProject> read = parse(batch_document("<OutputFile>o.mkv</OutputFile>"));
  ASSERT_TRUE(read);
  // Starts from a default batch and sets the two names the document gives. Equal texts therefore
  // mean that the reader left the rest, including profile 8 and its name, at the defaults.
  project::VideoReDoBatchProject expected;
  expected.output_file = "o.mkv";
  expected.project.filename = "clip.ts";
  EXPECT_EQ(project::serialize_videoredo_batch_project(*read), project::serialize_videoredo_batch_project(expected));
}

TEST(VideoReDoBatch, ElementsReadAsTheFileGivesThem) {
  struct Case {
    std::string body;
    int profile_id;
    std::string name;
    int filter_width;
    bool quick_stream_fix;
  };
  // An absent Name keeps the default while an empty one clears it. The profile id is read up to
  // the first character that is no digit, so "12abc" gives 12, and "x1" or an empty id leaves 8.
  // The filter width is stricter: "720 " with a trailing space counts as 0. A Width outside
  // DimensionFilter is ignored. The flag accepts "YES" and "1", and an empty element means false.
  const std::vector<Case> cases = {
      {"<VRDOutputProfile id=\"12abc\"><Name/></VRDOutputProfile>", 12, "", 0, false},
      {"<VRDOutputProfile id=\"\"></VRDOutputProfile>", 8, "Matroska MKV", 0, false},
      {"<VRDOutputProfile><Name>N</Name></VRDOutputProfile>", 8, "N", 0, false},
      {"<VRDOutputProfile id=\"x1\"></VRDOutputProfile>", 8, "Matroska MKV", 0, false},
      {"<VRDOutputProfile id=\"-4\"></VRDOutputProfile>", -4, "Matroska MKV", 0, false},
      {"<DimensionFilter><Width>720 </Width></DimensionFilter>", 8, "Matroska MKV", 0, false},
      {"<DimensionFilter><Width>720</Width></DimensionFilter>", 8, "Matroska MKV", 720, false},
      {"<Width>720</Width>", 8, "Matroska MKV", 0, false},
      {"<ZavodOvidodFix>YES</ZavodOvidodFix>", 8, "Matroska MKV", 0, true},
      {"<ZavodOvidodFix>1</ZavodOvidodFix>", 8, "Matroska MKV", 0, true},
      {"<ZavodOvidodFix></ZavodOvidodFix>", 8, "Matroska MKV", 0, false},
  };
  for (const Case& c : cases) {
    // The OutputFile is added because a batch without one is refused before its values could be
    // looked at.
    const std::optional<project::VideoReDoBatchProject> read =
        parse(batch_document(c.body + "<OutputFile>o</OutputFile>"));
    ASSERT_TRUE(read) << c.body;
    EXPECT_EQ(read->output_profile_id, c.profile_id) << c.body;
    EXPECT_EQ(read->output_profile_name, c.name) << c.body;
    EXPECT_EQ(read->dimension_filter_width, c.filter_width) << c.body;
    EXPECT_EQ(read->quick_stream_fix, c.quick_stream_fix) << c.body;
  }
}

TEST(VideoReDoBatch, RefusedDocuments) {
  struct Case {
    std::string text;
    std::string error;
    std::string fault = "";  // what a document that is not whole leaves open
  };
  // Whole text from the real writer, cut at chosen places below to give files that end too early.
  const std::string written = project::serialize_videoredo_batch_project(sample_batch());
  const std::string torn = "not a whole VideoReDo batch project";
  // The rows also fix which complaint wins. The root name is checked first and is case-sensitive,
  // so the upper-case document is refused for its name although it is not closed either. An
  // embedded project without its end tag counts as absent, not as torn. A missing source name is
  // reported in the words of the project reader. In the last row the open cut stands after the
  // embedded project, so the check for open cuts reaches beyond that project.
  const std::vector<Case> cases = {
      {"<VideoReDoBatc", "not a VideoReDo batch project document"},
      {"<VIDEOREDOBATCH><VideoReDoProject><Filename>a</Filename></VideoReDoProject><OutputFile>o</OutputFile>",
       "not a VideoReDo batch project document"},
      {"<VideoReDoBatch><OutputFile>o</OutputFile></VideoReDoBatch>",
       "VideoReDo batch project has no embedded edit project"},
      {"<VideoReDoBatch><VideoReDoProject><Filename>a</Filename><OutputFile>o</OutputFile></VideoReDoBatch>",
       "VideoReDo batch project has no embedded edit project"},
      {"<VideoReDoBatch><VideoReDoProject></VideoReDoProject><OutputFile>o</OutputFile></VideoReDoBatch>",
       "VideoReDo project has no source filename"},
      {batch_document(""), "VideoReDo batch project has no output filename"},
      {batch_document("<OutputFile/>"), "VideoReDo batch project has no output filename"},
      // A torn batch is refused as its project is: by what it leaves open.
      {written.substr(0, written.find("</cut>")), torn, "the cut list is not closed"},
      {written.substr(0, written.size() - 4), torn, "the root element VideoReDoBatch is not closed"},
      {batch_document("<CutList><cut></CutList>"), torn, "a cut has no end"},
  };
  for (const Case& c : cases) {
    // Fresh strings in every round, so that a message from an earlier row cannot pass for this
    // one. The fault must stay empty unless the document is torn.
    std::string error;
    std::string fault;
    EXPECT_FALSE(project::parse_videoredo_batch_project(c.text, &error, &fault)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(fault, c.fault) << c.text;
  }
}

TEST(VideoReDoBatch, WriterRefusesMissingNamesAndTouchesNothing) {
  ScratchFolder folder;
  project::VideoReDoBatchProject no_output = sample_batch();
  no_output.output_file.clear();
  project::VideoReDoBatchProject no_source = sample_batch();
  no_source.project.filename.clear();
  // The three batches lack both names, the output name and the source name in turn, and share one
  // message. The check at the end of the test shows that none of them left a file.
  for (const project::VideoReDoBatchProject& batch : {project::VideoReDoBatchProject(), no_output, no_source}) {
    std::string error;
    EXPECT_FALSE(project::write_videoredo_batch_project(folder / "job.xml", batch, &error));
    EXPECT_EQ(error, "VideoReDo batch project requires source and output filenames");
  }
  std::string error;
  // The writer does not create missing parent folders.
  EXPECT_FALSE(project::write_videoredo_batch_project(folder / "missing" / "job.xml", sample_batch(), &error));
  EXPECT_EQ(error, "could not write VideoReDo batch project");
  // A folder now holds the target's name, so the text can be written but not put in its place.
  // That is a different stage from the failure above and has its own message.
  fs::create_directory(folder / "job.xml");
  EXPECT_FALSE(project::write_videoredo_batch_project(folder / "job.xml", sample_batch(), &error));
  EXPECT_EQ(error, "could not finalize VideoReDo batch project");
  // The folder made above is still the sole entry: neither the refused batches nor the failed
  // finish left anything behind.
  EXPECT_EQ(folder.entries(), std::vector<std::string>{"job.xml"});
  // A path that exists but is a folder gets the reader's open error, not a parse error.
  EXPECT_FALSE(project::read_videoredo_batch_project(folder / "job.xml", &error));
  EXPECT_EQ(error, "could not open VideoReDo batch project");
}

}  // namespace
