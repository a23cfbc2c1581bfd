/*
 * Checks how saved project files are read: parsing the text, reading a file with its refusals, and
 * drawing from it the edit of a single source. The sample projects are turned into text by
 * to_json() and read back, so writer and reader are held to each other and not to a fixed file.
 * Refusal cases damage such a text in one place and look for a piece of the expected sentence. The
 * later tests go through files on disk, where a refusal must also begin with the file's path.
 */
#include "project/project_reading.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json_text.h"
#include "project/project.h"
#include "tests/support/test_files.h"

using namespace veltrane;
using namespace veltrane::core;

namespace {

namespace fs = std::filesystem;

// A project with every kind of member filled, as a save writes it.
project::Project full_project() {
  // Uses extreme and repeated values where the types allow them, to catch a reader that narrows,
  // rounds or tidies. The refusal tests search the text of this project, so a changed value here
  // may need a changed pattern there.
  project::Project project;
  project::ProjectSource source;
  source.source_uuid = "uuid-a";
  source.canonical_path = "/media/a\\b \"c\".mkv";
  source.audio_stream = 1;
  source.audio_time_base_num = 1;
  // Written as a subtraction because 2147483648 does not fit an int, so the lowest int cannot be
  // spelled as one negated literal.
  source.audio_time_base_den = -2147483647 - 1;
  source.audio_sample_rate = 48000;
  source.audio_channels = 2;
  source.selected_streams = {0, 1, 1};
  project.sources.push_back(source);
  project.segments.push_back({"uuid-a", 0, 0, 30});
  project.segments.push_back({"uuid-a", 0, 100, 130});
  project.exports.push_back({"uuid-a", "uuid-o", 0, 30, "PASSED"});
  // The second marker is the largest unsigned 64-bit value, which a reader that went through a
  // double could not give back exactly.
  project.chapter_markers = {0, 18446744073709551615ull};
  project.scene_mode = true;
  project.audio_offset_ms = -9223372036854775807 - 1;
  project.journal_path = "edit.journal";
  project.audio_validation_status = "\"audio_gain_db\":30,";  // a value cannot imitate a member
  project.audio_adjustment_enabled = true;
  project.audio_gain_db = 0.1;
  project.audio_output_codec = "pcm";
  project.selection_start = 5;
  // No end is set to go with selection_start, so selection_end is written as null, which a refusal
  // case below relies on.
  project.output_profile_id = "p";
  return project;
}

TEST(ProjectReading, ReadsBackWhatTheWriterWrote) {
  project::Project not_finite;
  not_finite.audio_gain_db = std::nan("");  // written as null, read back as not finite
  for (const project::Project& project : {project::Project(), full_project(), not_finite}) {
    const std::string text = project.to_json();
    std::string fault;
    // The added line feed shows that white space after the object is allowed.
    const std::optional<project::Project> read = project::parse_project_text(text + "\n", &fault);
    ASSERT_TRUE(read) << fault << "\n" << text;
    // The texts are compared, not the projects, because a gain that is not a number is unequal
    // even to itself.
    EXPECT_EQ(read->to_json(), text);
    EXPECT_TRUE(fault.empty());
  }
}

// No audio stream is written as null; a file saved with the all-ones index
// for it reads as no audio stream too.
TEST(ProjectReading, NoAudioStreamIsNull) {
  project::Project silent = full_project();
  silent.sources.front().audio_stream = project::no_audio_stream;
  const std::string text = silent.to_json();
  const std::string written = "\"audio_stream\":null,";
  ASSERT_NE(text.find(written), std::string::npos) << text;
  std::string earlier = text;
  // 18446744073709551615 is the all-ones 64-bit index. The text is altered by hand because the
  // writer now produces null for it.
  earlier.replace(earlier.find(written), written.size(), "\"audio_stream\":18446744073709551615,");
  for (const std::string& saved : {text, earlier}) {
    const std::optional<project::Project> read = project::parse_project_text(saved);
    ASSERT_TRUE(read) << saved;
    EXPECT_EQ(read->sources.front().audio_stream, project::no_audio_stream);
    // Either form is written back as null, so saving a project again replaces the old number.
    EXPECT_EQ(read->to_json(), text);
  }
}

// Every text that is not one whole "project-v1" object is refused, and the
// fault says what is wrong.
TEST(ProjectReading, RefusesTextsThatAreNoWholeProject) {
  const std::string whole = full_project().to_json();
  // If a pattern no longer occurs in the text, replace() throws for the position npos, so a stale
  // case stops the test instead of passing unchanged text along.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = whole;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The second member is a piece of the fault, not the full sentence. A repeated or unknown member
  // is refused as firmly as a missing one, and 2147483648 is one more than an int can hold. A gain
  // in quotes is refused here, although the journal's frame count may be quoted.
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"", "it is empty"},
      {whole.substr(0, 1), "cut short"},
      {whole.substr(0, 200), "cut short"},
      {whole.substr(0, whole.find("\"segments\"") + 30), "cut short"},
      {whole.substr(0, whole.size() - 1), "cut short"},
      {whole + "\n{}", "other bytes follow its object"},
      {"[" + whole + "]", "it is not one JSON object"},
      {replaced("\"scene_mode\":true,", ""), "member \"scene_mode\" is missing"},
      {replaced("\"scene_mode\":true,", "\"scene_mode\":true,\"scene_mode\":true,"),
       "member \"scene_mode\" appears twice"},
      {replaced("\"scene_mode\":true,", "\"scene_mode\":true,\"extra\":1,"), "member \"extra\" is not one"},
      {replaced("project-v1", "project-v2"), "its schema is \"project-v2\""},
      {replaced("\"scene_mode\":true", "\"scene_mode\":1"), "the value of member \"scene_mode\" does not read"},
      {replaced("\"audio_channels\":2", "\"audio_channels\":2147483648"),
       "the value of a source's member \"audio_channels\" does not read"},
      {replaced("\"first_display_frame\":100,", ""), "a segment's member \"first_display_frame\" is missing"},
      {replaced("\"status\":\"PASSED\"", "\"status\":7"), "an export's member \"status\" does not read"},
      {replaced("\"audio_gain_db\":0.10000000000000001", "\"audio_gain_db\":\"0.1\""),
       "member \"audio_gain_db\" does not read"},
      {replaced("\"selection_end\":null", "\"selection_end\":-1"), "member \"selection_end\" does not read"},
  };
  for (const auto& c : cases) {
    std::string fault;
    EXPECT_FALSE(project::parse_project_text(c.text, &fault)) << c.text;
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault << "\n" << c.text;
  }
}

TEST(ProjectReading, SavedAudioAdjustmentWithinTheLimits) {
  project::Project project = full_project();
  project.audio_gain_db = -6.5;
  const std::optional<project::SavedAudioAdjustment> saved = project::saved_audio_adjustment(project);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->enabled);
  EXPECT_EQ(saved->gain_db, -6.5);
  EXPECT_EQ(saved->output_codec, "pcm");
  // The limits hold whether the adjustment is on or not.
  project.audio_adjustment_enabled = false;
  // One gain above the range, one below it and one that is not a number. The last needs its own
  // case because comparing it with either bound gives false.
  for (const double gain : {30.0, -60.5, std::nan("")}) {
    project.audio_gain_db = gain;
    EXPECT_FALSE(project::saved_audio_adjustment(project)) << gain;
  }
  project.audio_gain_db = 0;
  // The gain is back in range, so the refusal has to come from the codec name.
  project.audio_output_codec = "copy";
  EXPECT_FALSE(project::saved_audio_adjustment(project));
}

// A file that is not there, not a regular file, too large or not a whole
// project is refused by a sentence that names it and says why.
TEST(ProjectReading, SavedProjectRefusals) {
  const veltrane::test::ScratchFolder folder;
  const std::string whole = full_project().to_json() + "\n";
  // A pipe without a writer would hang a plain blocking open, so the kind of file has to be found
  // out without waiting.
  const fs::path fifo = folder / "pipe.vproj";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = folder / "large.vproj";
  { std::ofstream(large) << "{"; }
  // One byte over the limit. The message quoted below spells the limit out in bytes, so a new
  // limit needs a new text there.
  fs::resize_file(large, project::project_file_limit + 1);  // sparse
  const struct {
    fs::path path;
    std::string cause;
  } cases[] = {
      {folder / "missing.vproj", "does not exist"},
      {folder.path(), "is a folder"},
      {fifo, "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {large, "more than the 268435456 a project may hold"},
      {folder.write("torn.vproj", whole.substr(0, 400)), "cut short"},
      {folder.write("empty.vproj", ""), "it is empty"},
  };
  for (const auto& c : cases) {
    const project::SavedProject saved = project::read_saved_project(c.path);
    EXPECT_FALSE(saved.read()) << c.path;
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(saved.refusal.rfind("project file " + c.path.string() + " ", 0), 0u) << saved.refusal;
    EXPECT_NE(saved.refusal.find(c.cause), std::string::npos) << saved.refusal;
  }
  const project::SavedProject saved = project::read_saved_project(folder.write("edit.vproj", whole));
  ASSERT_TRUE(saved.read()) << saved.refusal;
  // The text is kept byte for byte, the closing line feed included, while the parsed project no
  // longer has it.
  EXPECT_EQ(saved.text, whole);
  EXPECT_EQ(saved.project->to_json() + "\n", whole);
}

// A project of one source whose path needs \u escapes (a control byte, a
// line separator): every value an export takes, read back from the file.
project::Project one_source_project() {
  project::Project project;
  project::ProjectSource source;
  source.source_uuid = "uuid-a";
  // The literal is split because a hex escape takes in all hex digits that follow: without the
  // breaks the letters b and c would become part of the escapes. The three bytes E2 80 A8 are
  // U+2028 in UTF-8.
  source.canonical_path = "/media/a\x01" "b\xE2\x80\xA8" "c \"d\".mkv";
  source.selected_streams = {0, 2};
  project.sources.push_back(source);
  // The segments are neither in source order nor apart, since 150 to 300 comes before 50 to 160.
  // The edit has to return them as they stand, because their order is the order of the output.
  project.segments.push_back({"uuid-a", 0, 150, 300});
  project.segments.push_back({"uuid-a", 0, 50, 160});
  project.chapter_markers = {7, 90};
  project.scene_mode = true;
  project.audio_offset_ms = -40;
  project.audio_adjustment_enabled = true;
  project.audio_gain_db = -3.0;
  project.audio_output_codec = "aac";
  return project;
}

TEST(ProjectReading, SavedEditOfOneSource) {
  const veltrane::test::ScratchFolder folder;
  const project::Project project = one_source_project();
  const fs::path path = folder.write("edit.vproj", project.to_json());
  const project::SavedEdit edit = project::read_saved_edit(path);
  EXPECT_TRUE(project::single_source_edit(edit));
  // An empty fault is the counterpart of single_source_edit() being true.
  EXPECT_EQ(project::single_source_fault(edit, path), "");
  EXPECT_EQ(edit.source_path, project.sources.front().canonical_path);
  EXPECT_EQ(edit.segments, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{150, 300}, {50, 160}}));
  EXPECT_EQ(edit.selected_streams, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(edit.chapter_markers, (std::vector<std::uint64_t>{7, 90}));
  EXPECT_TRUE(edit.scene_mode);
  EXPECT_EQ(edit.audio_offset_ms, -40);
  ASSERT_TRUE(edit.audio_adjustment);
  EXPECT_EQ(edit.audio_adjustment->output_codec, "aac");
  EXPECT_EQ(edit.audio_adjustment->gain_db, -3.0);
}

// What an export refuses: a file that is no whole project, no source file, no
// segment, a second source; the sentence names the file.
TEST(ProjectReading, SavedEditsThatAreNoSingleSourceEdit) {
  const veltrane::test::ScratchFolder folder;
  // Changes one thing in a project that is otherwise accepted, so the refusal can be traced to
  // that change.
  const auto with = [](auto change) {
    project::Project project = one_source_project();
    change(project);
    return project.to_json();
  };
  // Has its own id but the same path, so the edit is refused for the second source entry even
  // though both name one file.
  project::ProjectSource second = one_source_project().sources.front();
  second.source_uuid = "uuid-b";
  // The NUL is appended as a character, since a string literal would end before it and leave the
  // path unchanged. Apart from the empty and torn files, these texts are well formed, so their
  // refusal rests on what the project says.
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"torn file", one_source_project().to_json().substr(0, 120)},
      {"no path", with([](project::Project& p) { p.sources.front().canonical_path.clear(); })},
      {"no segment", with([](project::Project& p) { p.segments.clear(); })},
      {"path holding a NUL byte", with([](project::Project& p) { p.sources.front().canonical_path += '\0'; })},
      {"second source", with([&](project::Project& p) { p.sources.push_back(second); })},
      {"segment of another source", with([](project::Project& p) { p.segments.back().source_uuid = "uuid-b"; })},
      {"source without an id", with([](project::Project& p) { p.sources.front().source_uuid.clear(); })},
  };
  for (const auto& c : cases) {
    const fs::path path = folder.write("edit.vproj", c.text);
    const project::SavedEdit edit = project::read_saved_edit(path);
    EXPECT_FALSE(project::single_source_edit(edit)) << c.label;
    EXPECT_EQ(project::single_source_fault(edit, path).rfind("project file " + path.string() + " ", 0), 0u) << c.label;
  }
  // Reading a missing file still returns an edit; the reason comes out when single_source_fault()
  // is asked for it.
  const project::SavedEdit missing = project::read_saved_edit(folder / "missing.vproj");
  EXPECT_FALSE(project::single_source_edit(missing));
  EXPECT_NE(project::single_source_fault(missing, folder / "missing.vproj").find("does not exist"), std::string::npos);
}

}  // namespace
