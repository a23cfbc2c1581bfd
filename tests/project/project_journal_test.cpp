/*
 * Runs the edit journal's appends, its latest-snapshot lookup, its replay into a project and the
 * line reader against scratch files on disk. The helpers build a snapshot and the line it should
 * become, so a test can hand one to the writer and the other to a reader. The tables of journal
 * text show where the two readers differ: the lookup passes over a line it cannot use and keeps
 * the snapshot before it, while the replay returns false. Later tests fork children that append
 * under a file-size limit, until a SIGKILL, or side by side, and then read what is left in the
 * file.
 */
#include "project/project_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <memory>
#include <set>
#include <sstream>

#include "core/json_text.h"
#include "project/journal_lines.h"
#include "tests/core/forked_child.h"
#include "tests/support/test_files.h"

using namespace veltrane;
using namespace veltrane::core;
using veltrane::test::ForkedChild;
using veltrane::test::read_file;
using veltrane::test::ScratchFolder;
namespace fs = std::filesystem;

namespace {

// Fields other than these two keep their defaults, and snapshot_line() spells those defaults out
// as text. A changed default therefore has to be changed there too.
project::EditSnapshot snapshot_of(std::string uuid, std::uint64_t frame_count = 1000) {
  project::EditSnapshot snapshot;
  snapshot.source_uuid = std::move(uuid);
  snapshot.frame_count = frame_count;
  return snapshot;
}

// Gives the fields values that differ from the defaults, so that a member dropped on the way to
// the file or back shows up. With 1000 frames, chapter 999 is the last one that is valid.
project::EditSnapshot full_snapshot() {
  project::EditSnapshot snapshot = snapshot_of("src-1");
  snapshot.cuts = {{100, 200}, {500, 600}};
  snapshot.streams = {0, 2};
  snapshot.chapters = {0, 999};
  snapshot.scene_mode = true;
  snapshot.audio_offset_ms = -40;
  snapshot.audio_adjustment_enabled = true;
  snapshot.audio_gain_db = -3.5;
  snapshot.audio_output_codec = "aac";
  return snapshot;
}

// The exact bytes an append of full_snapshot() must write, key order and closing line feed
// included. The two have to be changed together.
const std::string full_line =
    "{\"op\":\"edit_snapshot\",\"source_uuid\":\"src-1\",\"frame_count\":1000,\"cuts\":\"100:200,500:600\","
    "\"streams\":\"0,2\",\"chapters\":\"0,999\",\"scene_mode\":true,\"audio_offset_ms\":-40,"
    "\"audio_adjustment_enabled\":true,\"audio_gain_db\":-3.5,\"audio_output_codec\":\"aac\"}\n";

// The uuid is pasted in as it stands, so a caller whose uuid needs escapes must pass it already
// escaped, as WritersComposeOneLineEach does.
std::string snapshot_line(const std::string& uuid, std::uint64_t frame_count = 1000) {
  return "{\"op\":\"edit_snapshot\",\"source_uuid\":\"" + uuid + "\",\"frame_count\":" +
         std::to_string(frame_count) +
         ",\"cuts\":\"\",\"streams\":\"\",\"chapters\":\"\",\"scene_mode\":false,\"audio_offset_ms\":0,"
         "\"audio_adjustment_enabled\":false,\"audio_gain_db\":0,\"audio_output_codec\":\"source\"}\n";
}

// A project that the segment lines of these tests may name.
project::Project project_with_source() {
  // The source has to be there because recover() returns false for a segment whose source_uuid the
  // project does not hold.
  project::Project project;
  project.sources.push_back({});
  project.sources.back().source_uuid = "src-1";
  return project;
}

// Lines of the file, each without its line feed.
std::vector<std::string> lines_of(const std::string& text) {
  // A last piece without a line feed counts as a line, while a closing line feed adds no empty
  // one: "a\nb" and "a\nb\n" both give two lines.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares the whole file after five appends, so an extra blank line, a changed key order or a
// missing escape fails it. A line feed inside a value must be written as an escape, or one record
// would turn into two lines.
TEST(ProjectJournal, WritersComposeOneLineEach) {
  ScratchFolder folder;
  const fs::path journal = folder / "edit.journal";
  ASSERT_TRUE(project::ProjectJournal::append_edit_snapshot(journal, full_snapshot()));
  ASSERT_TRUE(project::ProjectJournal::append_edit_snapshot(journal, snapshot_of("a\nb\"c\\d")));
  ASSERT_TRUE(project::ProjectJournal::append_add_segment(journal, {"src-1", 3, 10, 20}));
  // An empty source, an empty status and an end before the first frame are written without
  // complaint; it is recover() that refuses such evidence, as RecoverReplaysStrictly shows.
  ASSERT_TRUE(project::ProjectJournal::append_export_evidence(journal, {"", "out\n", 9, 2, ""}));
  ASSERT_TRUE(project::ProjectJournal::append_audio_validation(journal, "ok \"loud\"\r\n"));
  EXPECT_EQ(read_file(journal),
            full_line + snapshot_line("a\\nb\\\"c\\\\d") +
                "{\"op\":\"add_segment\",\"source_uuid\":\"src-1\",\"video_stream\":3,\"first_display_frame\":10,"
                "\"end_display_frame_exclusive\":20}\n"
                "{\"op\":\"export_evidence\",\"source_uuid\":\"\",\"output_uuid\":\"out\\n\",\"first_frame\":9,"
                "\"end_frame\":2,\"status\":\"\"}\n"
                "{\"op\":\"audio_validation\",\"status\":\"ok \\\"loud\\\"\\r\\n\"}\n");
  // The escaped uuid reads back as written.
  EXPECT_EQ(project::ProjectJournal::latest_edit_snapshot(journal)->source_uuid, "a\nb\"c\\d");
}

TEST(ProjectJournal, GainForms) {
  // Gains are written with as many digits as it takes to read back the same double, hence the long
  // form of 0.1, and whole numbers carry no decimal point.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"}, {-3.5, "-3.5"}, {24.0, "24"}, {0.1, "0.10000000000000001"}, {-0.0, "-0"}, {-60.0, "-60"}};
  for (const auto& [gain, text] : cases) {
    ScratchFolder folder;
    project::EditSnapshot snapshot = snapshot_of("s");
    snapshot.audio_gain_db = gain;
    ASSERT_TRUE(project::ProjectJournal::append_edit_snapshot(folder / "j", snapshot));
    // The commas on both sides pin the whole number: 24 written as "24.0" would not match
    // ",\"audio_gain_db\":24,".
    EXPECT_NE(read_file(folder / "j").find(",\"audio_gain_db\":" + text + ","), std::string::npos) << text;
    const auto read = project::ProjectJournal::latest_edit_snapshot(folder / "j");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, snapshot) << text;
    // The comparison above takes -0.0 and 0.0 as equal, so the sign of zero needs a check of its
    // own.
    EXPECT_EQ(std::signbit(read->audio_gain_db), std::signbit(gain)) << text;
  }
}

TEST(ProjectJournal, InvalidSnapshotsAreRefusedWithoutTouchingTheJournal) {
  // Starts from a snapshot that is valid for 100 frames and makes one change, so that change is
  // the reason for a refusal.
  const auto with = [](auto change) {
    project::EditSnapshot snapshot = snapshot_of("s", 100);
    change(snapshot);
    return snapshot;
  };
  const project::EditSnapshot refused[] = {
      with([](project::EditSnapshot& s) { s.audio_gain_db = 30; }),
      with([](project::EditSnapshot& s) { s.audio_gain_db = NAN; }),
      with([](project::EditSnapshot& s) { s.audio_output_codec = "mp3"; }),
      with([](project::EditSnapshot& s) { s.frame_count = 0; }),
      with([](project::EditSnapshot& s) { s.source_uuid.clear(); }),
      with([](project::EditSnapshot& s) {
        // A cut's end is exclusive and may equal the frame count, so with 100 frames 100 is the
        // highest end allowed and 101 is the first one refused.
        s.cuts = {{10, 101}};
      }),
      with([](project::EditSnapshot& s) {
        // A cut that starts where it ends holds no frame and is refused.
        s.cuts = {{10, 10}};
      }),
      with([](project::EditSnapshot& s) { s.chapters = {100}; }),
  };
  ScratchFolder folder;
  for (const project::EditSnapshot& snapshot : refused) {
    EXPECT_FALSE(project::ProjectJournal::append_edit_snapshot(folder / "j", snapshot));
  }
  // An empty folder shows that the snapshot is checked before the file is opened for writing; a
  // check made later would leave an empty journal behind.
  EXPECT_TRUE(folder.entries().empty());

  // The bounds themselves are fine, and the switch does not excuse the gain.
  EXPECT_TRUE(project::ProjectJournal::append_edit_snapshot(folder / "j", with([](project::EditSnapshot& s) {
                                                              // A cut over all 100 frames, cuts that overlap it
                                                              // and the same cut given twice are accepted, so code
                                                              // that reads cuts back cannot count on them being
                                                              // sorted or apart.
                                                              s.cuts = {{0, 100}, {50, 60}, {50, 60}};
                                                              s.chapters = {0, 0};
                                                            })));
  EXPECT_FALSE(project::ProjectJournal::append_edit_snapshot(folder / "j", with([](project::EditSnapshot& s) {
                                                               // A gain of -61 is out of range even with the
                                                               // adjustment turned off.
                                                               s.audio_adjustment_enabled = false;
                                                               s.audio_gain_db = -61;
                                                             })));
  // One line is the accepted snapshot; the refused one after it added nothing.
  EXPECT_EQ(lines_of(read_file(folder / "j")).size(), 1u);
}

TEST(ProjectJournal, PathsThatAreNotJournalsAreRefused) {
  ScratchFolder folder;
  const fs::path fifo = folder / "pipe";
  // Nothing holds the other end of this pipe, so a plain blocking open would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder / "folder");
  for (const fs::path& path : {fifo, folder / "folder", folder / "missing" / "j"}) {
    EXPECT_FALSE(project::ProjectJournal::append_audio_validation(path, "x")) << path;
    EXPECT_FALSE(project::ProjectJournal::latest_edit_snapshot(path)) << path;
    project::Project project;
    EXPECT_FALSE(project::ProjectJournal::recover(path, project)) << path;
  }
  // The listing also shows that an append does not create the missing parent folder of a journal.
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"folder", "pipe"}));
}

// Each variant follows a valid snapshot of "first"; it replaces it only when usable.
TEST(ProjectJournal, LatestSnapshotSkipsUnusableLines) {
  // The variants of "second" have 100 frames, unlike the 1000 of "first", so their bounds fall at
  // 100: chapter 99 and cut 90:100 are usable, chapter 100 and cut 90:101 are not.
  const std::string base = snapshot_line("first");
  const auto variant = [&](const std::string& from, const std::string& to) {
    // Replaces the first match, so the pattern "{" hits the opening brace. A pattern that is not
    // found is reported by name before replace() throws for the position npos.
    std::string line = snapshot_line("second", 100);
    const std::size_t at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return line.replace(at, from.size(), to);
  };
  struct Case {
    std::string line;
    bool usable;
  };
  // Text that merely looks like a number is no gain: "inf", "nan", "+1", "0x1" and the overflowing
  // 1e999 are refused, while -2.5E-1 is read. An empty string is usable for audio_offset_ms but
  // not for the gain or a boolean. A missing cuts member makes the whole line unusable, as do a
  // nested object and bytes after the closing brace.
  const Case cases[] = {
      {snapshot_line("second", 100), true},
      {variant("\"frame_count\":100", "\"frame_count\":0"), false},
      {variant("\"source\"", "\"mp3\""), false},
      {variant("\"audio_gain_db\":0", "\"audio_gain_db\":30"), false},
      {variant("\"audio_gain_db\":0", "\"audio_gain_db\":null"), false},
      {variant("\"audio_gain_db\":0", "\"audio_gain_db\":\"inf\""), false},
      {variant("\"audio_gain_db\":0", "\"audio_gain_db\":\"nan\""), false},
      {variant("\"audio_gain_db\":0", "\"audio_gain_db\":\"+1\""), false},
      {variant("\"audio_gain_db\":0", "\"audio_gain_db\":\"0x1\""), false},
      {variant("\"audio_gain_db\":0", "\"audio_gain_db\":1e999"), false},
      {variant("\"audio_gain_db\":0", "\"audio_gain_db\":-2.5E-1"), true},
      {variant("\"audio_gain_db\":0", "\"audio_gain_db\":\"\""), false},
      {variant("\"chapters\":\"\"", "\"chapters\":\"100\""), false},
      {variant("\"chapters\":\"\"", "\"chapters\":\"99\""), true},
      {variant("\"cuts\":\"\"", "\"cuts\":\"5:3\""), false},
      {variant("\"cuts\":\"\"", "\"cuts\":\"5\""), false},
      {variant("\"cuts\":\"\"", "\"cuts\":\"5:\""), false},
      {variant("\"cuts\":\"\"", "\"cuts\":\"1:2:3\""), false},
      {variant("\"cuts\":\"\"", "\"cuts\":\"90:101\""), false},
      {variant("\"cuts\":\"\"", "\"cuts\":\"90:100\""), true},
      {variant("\"streams\":\"\"", "\"streams\":\"0,x\""), false},
      {variant("\"scene_mode\":false", "\"scene_mode\":1"), false},
      {variant("\"audio_offset_ms\":0", "\"audio_offset_ms\":null"), false},
      {variant("\"audio_offset_ms\":0", "\"audio_offset_ms\":\"\""), true},
      {variant("\"audio_adjustment_enabled\":false", "\"audio_adjustment_enabled\":\"\""), false},
      {variant("\"cuts\":\"\",", ""), false},
      {variant("\"source_uuid\":\"second\"", "\"source_uuid\":\"\""), false},
      {variant("\"op\":\"edit_snapshot\"", "\"op\":\"add_segment\""), false},
      {variant("{", "{\"x\":{},"), false},
      {variant("}\n", "}x\n"), false},
      {"\n", false},
      {"not json\n", false},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    // A foreign line after the variant does not change the answer.
    const fs::path journal = folder.write("j", base + c.line + "{\"op\":\"other\"}\n");
    const auto latest = project::ProjectJournal::latest_edit_snapshot(journal);
    // A usable line comes first in the file, so a result is due in each case; an unusable variant
    // must not hide it.
    ASSERT_TRUE(latest) << c.line;
    EXPECT_EQ(latest->source_uuid, c.usable ? "second" : "first") << c.line;
  }
}

TEST(ProjectJournal, SnapshotReaderValues) {
  ScratchFolder folder;
  // Written as another writer might: other key order, numbers as strings, no audio keys.
  const fs::path journal = folder.write(
      "j", "{ \"op\" : \"edit_snapshot\", \"scene_mode\":true,\"frame_count\":\"500\",\"source_uuid\":\"s\","
           "\"cuts\":\",100:200,,300:400,\",\"streams\":\"3,1,1\",\"chapters\":\"\",\"extra\":7 }\r\n");
  // Empty items in the cuts list are passed over, so ",100:200,,300:400," gives two cuts, while
  // the streams keep their order and the repeated 1. The absent audio members take their defaults
  // and the unknown "extra" is ignored.
  project::EditSnapshot expected = snapshot_of("s", 500);
  expected.cuts = {{100, 200}, {300, 400}};
  expected.streams = {3, 1, 1};
  expected.scene_mode = true;
  EXPECT_EQ(project::ProjectJournal::latest_edit_snapshot(journal), expected);
  // An empty journal and a missing one give the same answer, no snapshot, so a caller cannot tell
  // them apart by it.
  EXPECT_FALSE(project::ProjectJournal::latest_edit_snapshot(folder.write("empty", "")));
  EXPECT_FALSE(project::ProjectJournal::latest_edit_snapshot(folder / "missing"));
}

TEST(ProjectJournal, RecoverReplaysStrictly) {
  const std::string segment =
      "{\"op\":\"add_segment\",\"source_uuid\":\"src-1\",\"video_stream\":0,\"first_display_frame\":10,"
      "\"end_display_frame_exclusive\":20}\n";
  const std::string evidence =
      "{\"op\":\"export_evidence\",\"source_uuid\":\"src-1\",\"output_uuid\":\"o\",\"first_frame\":5,"
      "\"end_frame\":5,\"status\":\"PASSED\"}\n";
  const std::string audio = "{\"op\":\"audio_validation\",\"status\":\"ok\"}\n";
  // An append cut off in the middle of a key. Without a line feed recover() forgives it as the
  // tail of an unfinished write; with one it counts as a finished line that does not parse.
  const std::string torn = "{\"op\":\"add_segment\",\"source_uu";
  struct Case {
    std::string text;
    bool recovered;
    std::size_t segments;
  };
  // The segment counts show that a failed replay is not undone: a segment read before the bad line
  // stays in the project, and so does the one that names the unknown source "other". A last piece
  // without a line feed is still replayed if it is a whole object, so one lacking its members
  // fails. Evidence may end on its first frame, as 5 to 5 does, but a segment from 10 to 10 is
  // refused. An operation of unknown name is passed over.
  const Case cases[] = {
      {"", true, 0},
      {segment + evidence + audio + snapshot_line("zzz"), true, 1},
      {segment + torn, true, 1},
      {segment + torn + "\n", false, 1},
      {segment + "\n" + segment, false, 1},
      {segment + "\x01\x02\x03", true, 1},
      {segment + "{\"op\":\"add_segment\"}", false, 1},
      {"{\"op\":\"add_segment\",\"source_uuid\":\"src-1\",\"video_stream\":0,\"first_display_frame\":10,"
       "\"end_display_frame_exclusive\":10}\n",
       false, 0},
      {"{\"op\":\"add_segment\",\"source_uuid\":\"src-1\",\"video_stream\":-1,\"first_display_frame\":1,"
       "\"end_display_frame_exclusive\":2}\n",
       false, 0},
      {"{\"op\":\"add_segment\",\"source_uuid\":\"other\",\"video_stream\":0,\"first_display_frame\":1,"
       "\"end_display_frame_exclusive\":2}\n",
       false, 1},
      {"{\"op\":\"export_evidence\",\"source_uuid\":\"s\",\"output_uuid\":\"o\",\"first_frame\":6,"
       "\"end_frame\":5,\"status\":\"PASSED\"}\n",
       false, 0},
      {"{\"op\":\"export_evidence\",\"source_uuid\":\"s\",\"output_uuid\":\"o\",\"first_frame\":1,"
       "\"end_frame\":5,\"status\":\"\"}\n",
       false, 0},
      {"{\"op\":\"audio_validation\",\"status\":\"\"}\n", false, 0},
      {"{\"op\":\"something_new\"}\n" + segment, true, 1},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    project::Project project = project_with_source();
    EXPECT_EQ(project::ProjectJournal::recover(folder.write("j", c.text), project), c.recovered) << c.text;
    EXPECT_EQ(project.segments.size(), c.segments) << c.text;
  }

  // The values replayed, after what the project held; snapshots change nothing.
  ScratchFolder folder;
  project::Project project = project_with_source();
  // A segment held before the replay, to show that recover() appends to the list instead of
  // replacing it.
  project.segments.push_back({"src-1", 0, 0, 1});
  ASSERT_TRUE(project::ProjectJournal::recover(folder.write("j", segment + snapshot_line("src-1") + evidence + audio +
                                                                     "{\"op\":\"audio_validation\","
                                                                     "\"status\":\"late\"}\r\n"),
                                               project));
  project::Project expected = project_with_source();
  expected.segments = {{"src-1", 0, 0, 1}, {"src-1", 0, 10, 20}};
  expected.exports = {{"src-1", "o", 5, 5, "PASSED"}};
  // Of two validation lines the later one wins, even though it ends in CR LF.
  expected.audio_validation_status = "late";
  // Comparing the written form covers the members a save writes, including those that a snapshot
  // line might have changed by mistake.
  EXPECT_EQ(project.to_json(), expected.to_json());
}

TEST(ProjectJournal, LinesAroundTheLimit) {
  ScratchFolder folder;
  const std::string prefix = snapshot_line("first");
  // A snapshot line of exactly the limit (padded with white space), and one byte more.
  std::string exact = snapshot_line("exact");
  // The spaces go in before the line feed. The text then has exactly journal_line_limit bytes, and
  // the line feed brings the string to one more.
  exact.insert(exact.size() - 1, project::journal_line_limit + 1 - exact.size(), ' ');
  ASSERT_EQ(exact.size(), project::journal_line_limit + 1);
  // The carriage return belongs to the line ending and does not count towards the limit, so this
  // line is still read.
  const fs::path at_limit = folder.write("at", prefix + exact.substr(0, exact.size() - 1) + "\r\n");
  EXPECT_EQ(project::ProjectJournal::latest_edit_snapshot(at_limit)->source_uuid, "exact");
  // A space where the carriage return stood is part of the text, which makes it one byte too long.
  const fs::path over = folder.write("over", prefix + exact.substr(0, exact.size() - 1) + " \n");
  EXPECT_EQ(project::ProjectJournal::latest_edit_snapshot(over)->source_uuid, "first");
  // An empty project is enough here because snapshot lines name no source that has to be present.
  project::Project project;
  EXPECT_TRUE(project::ProjectJournal::recover(at_limit, project));
  EXPECT_FALSE(project::ProjectJournal::recover(over, project));

  // 40 MiB of one line between two snapshots is skipped without being held.
  const fs::path long_line =
      folder.write("long", prefix + std::string(40 << 20, 'x') + "\n" + snapshot_line("second"));
  EXPECT_EQ(project::ProjectJournal::latest_edit_snapshot(long_line)->source_uuid, "second");
  // The same line that the lookup passes over makes the replay fail, because a record might have
  // been lost in it.
  EXPECT_FALSE(project::ProjectJournal::recover(long_line, project));
  // An overlong line further up does not stop an append, since the journal ends with a finished
  // line.
  ASSERT_TRUE(project::ProjectJournal::append_edit_snapshot(long_line, snapshot_of("third")));
  EXPECT_EQ(project::ProjectJournal::latest_edit_snapshot(long_line)->source_uuid, "third");
}

TEST(ProjectJournal, LineReaderPieces) {
  ScratchFolder folder;
  struct Seen {
    std::string text;
    bool over_limit;
    bool ended;
    // The defaulted comparison lets whole vectors of lines be compared at once.
    bool operator==(const Seen&) const = default;
  };
  const auto read = [&](const std::string& content) {
    std::vector<Seen> seen;
    EXPECT_EQ(project::read_journal_lines(
                  folder.write("j", content),
                  [&](const project::JournalLine& line) {
                    // The text is copied so that it can be compared after the pass is over.
                    seen.push_back({std::string(line.text), line.over_limit, line.ended_by_line_feed});
                    return true;
                  }),
              project::JournalRead::end_of_file);
    return seen;
  };
  EXPECT_EQ(read(""), std::vector<Seen>{});
  // One carriage return is dropped, and only in front of a line feed: "b\r\r\n" keeps one of its
  // two, and the unfinished "c\r" keeps its own. A blank line is reported, not skipped, which lets
  // the replay refuse it.
  EXPECT_EQ(read("a\r\n\nb\r\r\nc\r"),
            (std::vector<Seen>{{"a", false, true}, {"", false, true}, {"b\r", false, true}, {"c\r", false, false}}));
  const std::string block_crossing(200000, 'y');
  // A line over the limit still reaches the visitor, but with empty text, so over_limit must be
  // looked at before the text is taken for a blank line.
  EXPECT_EQ(read(block_crossing + "\n" + std::string(project::journal_line_limit + 2, 'z')),
            (std::vector<Seen>{{block_crossing, false, true}, {"", true, false}}));
  // The visitor stops the pass.
  EXPECT_EQ(project::read_journal_lines(folder.write("j", "a\nb\n"), [](const project::JournalLine&) { return false; }),
            project::JournalRead::stopped);
}

// What an append makes of a journal whose last line is unfinished.
TEST(ProjectJournal, AppendMendsOnlyTornTails) {
  const std::string valid = snapshot_line("first");
  const std::string added = "{\"op\":\"audio_validation\",\"status\":\"added\"}\n";
  const std::string whole = "{\"op\":\"audio_validation\",\"status\":\"whole\"}";
  struct Case {
    std::string before;
    bool appended;
    std::string after;
  };
  // What decides is whether the tail can be the start of a record. The pieces beginning with "{"
  // and {"op":"edit can, and are cut off; "hello" and {"x":1 cannot, so the append fails and the
  // bytes stay. A complete object that lacks just its line feed is kept and given one. Zeros are
  // cut off when they follow a record, as after a crash that lengthened the file without filling
  // it.
  const Case cases[] = {
      {"", true, added},
      {valid, true, valid + added},
      {valid + "{\"op\":\"edit_snapshot\",\"sou", true, valid + added},
      {"{\"op\":\"edit", true, added},
      {"{", true, added},
      {valid + whole, true, valid + whole + "\n" + added},
      {valid + whole + "\r", true, valid + whole + "\r\n" + added},
      {valid + std::string(5000, '\0'), true, valid + added},
      {valid + "hello", false, valid + "hello"},
      {valid + "{\"x\":1", false, valid + "{\"x\":1"},
      {"\x89PNG\r\n\x1a\n\x01\x02", false, "\x89PNG\r\n\x1a\n\x01\x02"},
      {std::string(70000, '\x7f'), false, std::string(70000, '\x7f')},
      // Zeros that follow no record, or a first line that is no record, are not a journal's.
      {std::string(70000, '\0'), false, std::string(70000, '\0')},
      {"hello\n" + std::string(5000, '\0'), false, "hello\n" + std::string(5000, '\0')},
      {"hello\n{\"op\":\"edit", false, "hello\n{\"op\":\"edit"},
      // A tail longer than any record is no torn record.
      {valid + "{\"op\":\"x" + std::string(project::journal_line_limit, 'a'), false,
       valid + "{\"op\":\"x" + std::string(project::journal_line_limit, 'a')},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    const fs::path journal = folder.write("j", c.before);
    // The messages quote 80 bytes at most, since some of these journals run to many thousands.
    EXPECT_EQ(project::ProjectJournal::append_audio_validation(journal, "added"), c.appended) << c.before.substr(0, 80);
    // The file is compared after refusals too: a refused append must leave the bytes as they were.
    EXPECT_EQ(read_file(journal), c.after) << c.before.substr(0, 80);
  }
}

TEST(ProjectJournal, AJournalCutAfterEveryByteTakesTheNextAppend) {
  const std::string earlier = snapshot_line("first") + "{\"op\":\"audio_validation\",\"status\":\"first\"}\n";
  const std::string line = full_line.substr(0, full_line.size() - 1);
  // Runs from no byte of the third line up to its full text without the line feed, so the cuts
  // fall inside keys, numbers, strings and the closing brace.
  for (std::size_t cut = 0; cut <= line.size(); ++cut) {
    ScratchFolder folder;
    const fs::path journal = folder.write("j", earlier + line.substr(0, cut));
    ASSERT_TRUE(project::ProjectJournal::append_edit_snapshot(journal, snapshot_of("next"))) << cut;
    ASSERT_TRUE(project::ProjectJournal::append_audio_validation(journal, "next")) << cut;
    // The validation line appended last does not hide the snapshot in front of it.
    EXPECT_EQ(project::ProjectJournal::latest_edit_snapshot(journal), snapshot_of("next")) << cut;
    project::Project project;
    EXPECT_TRUE(project::ProjectJournal::recover(journal, project)) << cut;
    EXPECT_EQ(project.audio_validation_status, "next") << cut;
    // Only the whole line survives.
    EXPECT_EQ(lines_of(read_file(journal)).size(), cut == line.size() ? 5u : 4u) << cut;
  }
}

TEST(ProjectJournal, AFullDiskLeavesTheJournalAsItWas) {
  ScratchFolder folder;
  const fs::path journal = folder / "j";
  ASSERT_TRUE(project::ProjectJournal::append_edit_snapshot(journal, full_snapshot()));
  const std::string before = read_file(journal);

  // The file-size limit stands in for a full disk: the write stops part way.
  ForkedChild child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Leaves room for 20 bytes, far fewer than the line needs, so its write ends early. With
    // SIGXFSZ ignored the next write fails with an error instead of killing the process, and the
    // fork keeps the limit away from the other tests.
    const rlimit limit{before.size() + 20, before.size() + 20};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    // Zero means that the append reported its failure, 1 that it claimed success, and 3 that the
    // limit could not be set.
    return project::ProjectJournal::append_edit_snapshot(journal, full_snapshot()) ? 1 : 0;
  });
  EXPECT_EQ(child.wait(), 0);
  // The 20 bytes that still fitted must be gone again, not just reported as a failure.
  EXPECT_EQ(read_file(journal), before);
}

TEST(ProjectJournal, KilledAppendsLeaveWholeLines) {
  ScratchFolder folder;
  const fs::path journal = folder / "j";
  // A fixed seed repeats the same pauses on each run, though where a kill lands still depends on
  // scheduling.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  std::uint64_t last_seen = 0;
  for (int round = 0; round < 20; ++round) {
    // The child reports through a pipe because what it wrote stays readable after the kill. The
    // parent must close its own write end, or the reads below would wait for ever instead of
    // meeting the end of the data.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    ForkedChild child([&] {
      // Frame counts rise from where the journal stands, one per completed append.
      for (std::uint64_t frames = last_seen + 1;; ++frames) {
        if (!project::ProjectJournal::append_edit_snapshot(journal, snapshot_of("killed", frames))) return 3;
        // The report follows the append, so a count in the pipe stands for a finished line. A
        // write this small to a pipe is not split, so the parent does not meet half a number.
        if (::write(done[1], &frames, sizeof frames) != sizeof frames) return 3;
      }
      return 0;
    });
    ::close(done[1]);
    std::uint64_t frames = 0;
    // Waits for the first finished append, so a round cannot be killed before it has written
    // anything.
    ASSERT_EQ(::read(done[0], &frames, sizeof frames), static_cast<ssize_t>(sizeof frames));
    ::usleep(static_cast<useconds_t>(pause_us(random)));
    ::kill(child.pid(), SIGKILL);
    // Once the child has ended no write end is open, and the loop that empties the pipe stops
    // after the last report.
    child.wait();
    std::uint64_t reported = frames;
    while (::read(done[0], &frames, sizeof frames) == static_cast<ssize_t>(sizeof frames)) reported = frames;
    ::close(done[0]);

    // The last completed append, or the one the kill caught after its write.
    const auto latest = project::ProjectJournal::latest_edit_snapshot(journal);
    ASSERT_TRUE(latest);
    // With 7 as the last report the journal may hold 7, or 8 if the kill fell between the append
    // and its report. Any other count means a finished append was lost.
    ASSERT_TRUE(latest->frame_count == reported || latest->frame_count == reported + 1) << round;
    project::Project project;
    ASSERT_TRUE(project::ProjectJournal::recover(journal, project)) << round;
    // Continues from what the file holds and not from the last report, so the next round does not
    // repeat the number of an unreported append.
    last_seen = latest->frame_count;
  }
  // Mends whatever the last kill left behind, so that the loop below can expect a closing brace on
  // each line.
  ASSERT_TRUE(project::ProjectJournal::append_edit_snapshot(journal, snapshot_of("after")));
  EXPECT_EQ(project::ProjectJournal::latest_edit_snapshot(journal), snapshot_of("after"));
  for (const std::string& line : lines_of(read_file(journal))) {
    ASSERT_EQ(line.back(), '}');
  }
}

TEST(ProjectJournal, ConcurrentWritersLoseNothing) {
  ScratchFolder folder;
  const fs::path journal = folder / "j";
  constexpr int writers = 4;
  constexpr int appends = 150;
  std::vector<std::unique_ptr<ForkedChild>> children;
  for (int w = 0; w < writers; ++w) {
    // The number w is taken by copy, so each child keeps its own while the loop moves on.
    children.push_back(std::make_unique<ForkedChild>([&, w] {
      for (int i = 0; i < appends; ++i) {
        if (!project::ProjectJournal::append_audio_validation(journal, std::to_string(w) + "-" + std::to_string(i)))
          return 1;
      }
      return 0;
    }));
  }
  // The writers must have ended before the file is read, or the count would fall short.
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);

  std::set<std::string> statuses;
  for (const std::string& line : lines_of(read_file(journal))) {
    const auto status = json_field(line, "status");
    ASSERT_TRUE(status) << line;
    statuses.insert(*status);
  }
  // The statuses "0-0" to "3-149" are distinct, so 4 writers with 150 appends leave 600 in the
  // set. A line overwritten by another writer would lower that number.
  EXPECT_EQ(statuses.size(), static_cast<std::size_t>(writers * appends));
  project::Project project;
  // The strict replay fails on two records run together or on a blank line between them.
  EXPECT_TRUE(project::ProjectJournal::recover(journal, project));
}

}  // namespace
