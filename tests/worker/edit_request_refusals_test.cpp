// Edit requests that cannot give what they ask for are refused before anything
// is rendered, with a sentence naming the value or stream: a cut that removes
// no frame, a frame count other than the source's, a stream the output's
// container cannot carry. The destination keeps its bytes and nothing is left
// beside it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "project/project.h"
#include "tests/support/json_document.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;
using namespace veltrane::test;

namespace {

// Runs the worker on requests it must refuse and checks the exit code, the exact words and the
// files around it. Each of the two tests builds its clips, projects and standing destination files
// in a scratch folder, lists that folder, then walks a table of command lines against the listing.
// The order matters: a file made after the listing would look like something the worker left
// behind. Standard output is split into lines and the last one is parsed as JSON to find the
// sentence, whose place differs from mode to mode. The first test ends with a request that
// succeeds, so its refusals cannot come from a worker that refuses everything.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline yields no extra empty line, so two printed lines count as two, which the limit
  // on output lines in the first test relies on.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The report's reason: of the completed line of an edit or project export, or
// of a project save's line; the range stage's error of a range export with
// its streams; else the line's detail or error.
std::string reason_of(const std::string& out) {
  const std::vector<std::string> lines = lines_of(out);
  // A worker that printed nothing gives an empty reason, which fails the comparison normally;
  // back() on an empty vector would be undefined.
  if (lines.empty()) return {};
  // Only the last line counts, as a started line may come before the result. Text that is not JSON
  // throws and so fails the test.
  const JsonValue line = parse_json_or_throw(lines.back());
  // The nested report is asked first: a line can hold both a report and a reason of its own, and
  // then the report's reason is the one compared.
  if (line.has("report")) return line["report"]["reason"].text;
  if (line.has("reason")) return line["reason"].text;
  if (line.has("range_report")) {
    const JsonValue& range = line["range_report"];
    return range.has("error") ? range["error"].text : range["reason"].text;
  }
  // The detail wins over the error because it is the fuller sentence where a line has both.
  return line.has("detail") ? line["detail"].text : line["error"].text;
}

// A project of one source cutting `segments`.
void write_project(const fs::path& project, const fs::path& source,
                   const std::vector<std::pair<std::uint64_t, std::uint64_t>>& segments) {
  // The project is built in memory and written directly, since the worker's own save modes refuse
  // the ranges these tests need to have on disk.
  veltrane::project::Project saved;
  // The segments below name their source by this same identifier, so the two must stay equal.
  saved.sources.emplace_back().source_uuid = "a";
  saved.sources.back().canonical_path = source.string();
  // The end is exclusive: the pair 10 and 20 stands for frames 10 to 19.
  for (const auto& [first, end] : segments) saved.segments.push_back({"a", 0, first, end});
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // worker opens it.
  std::ofstream(project) << saved.to_json();
}

TEST(EditRequestRefusals, RefusedBeforeAnythingIsRendered) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  // 100 pictures of H.264 with AAC and a SubRip track (stream 2).
  const fs::path source = dir / "source.mkv";
  // 100 frames is the count that the expected sentences name and that the valid requests pass as
  // --frame-count; changing it means changing them too.
  ClipOptions options;
  options.frames = 100;
  options.gop = 25;
  options.b_frames = 2;
  // One audio track after the video and the subtitles behind it give the stream numbers 0, 1 and 2
  // that the sentences and the --streams values use.
  options.audio = {AudioTrack{}};
  options.subtitles = {{400, 800, "first"}, {2400, 800, "second"}};
  make_test_clip(source, options);
  // The same with the subtitle marked as DVD subtitles (pictures).
  const fs::path bitmap = dir / "bitmap.mkv";
  MediaCopyChanges as_pictures;
  // Only the codec id is changed here, which is enough because the refusal goes by the stream's
  // codec and comes before any subtitle would have to be decoded.
  as_pictures.stream = [](AVStream& stream) {
    if (stream.codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) stream.codecpar->codec_id = AV_CODEC_ID_DVD_SUBTITLE;
  };
  copy_media_file(source, bitmap, as_pictures);
  // One destination for each container under test. The extension alone tells the worker which
  // container is wanted, so ts and m2ts are separate cases although both are transport streams.
  const fs::path mkv = dir / "earlier.mkv";
  const fs::path ts = dir / "earlier.ts";
  const fs::path m2ts = dir / "earlier.m2ts";
  const fs::path mpg = dir / "earlier.mpg";
  const fs::path mxf = dir / "earlier.mxf";
  const fs::path vob = dir / "earlier.vob";
  const fs::path wtv = dir / "earlier.wtv";
  const fs::path project = dir / "edit.vproj";
  const fs::path saved = dir / "saved.vproj";
  const std::string earlier = "the user's earlier file";
  // The destinations exist beforehand with known bytes, so opening one for writing too early would
  // show as a truncated or changed file. The same list is read back after each case; a new
  // destination belongs in both places.
  for (const fs::path& kept : {mkv, ts, m2ts, mpg, mxf, vob, wtv, saved}) {
    std::ofstream(kept, std::ios::binary) << earlier;
  }
  // The source's header and the start of its first cluster, as a recording
  // just begun holds them: streams, no picture.
  const fs::path header = dir / "header.mkv";
  {
    const std::string bytes = read_file(source);
    // Keeps everything up to the first cluster's marker, the four marker bytes and four more: a
    // marker at offset 600 gives 608 bytes. The segment size is made unknown because the original
    // one would promise far more bytes than are left.
    std::ofstream(header, std::ios::binary)
        << with_unknown_segment_size(bytes.substr(0, bytes.find("\x1f\x43\xb6\x75") + 8));
  }
  // The sentence contains the input's path, so it is put together at run time from the scratch
  // folder's name.
  const std::string no_pictures =
      "input " + header.string() +
      " has no pictures: its video stream holds no coded picture before the file ends or breaks off";
  // A project whose last segment was cut from 110 frames.
  {
    veltrane::project::Project cut_from_more;
    cut_from_more.sources.emplace_back().source_uuid = "a";
    cut_from_more.sources.back().canonical_path = source.string();
    // The segment begins inside the 100 frames and ends 10 past them, so only its end can be at
    // fault. The same project is also exported to MXF, where the container's refusal is expected:
    // the output is judged before the segments.
    cut_from_more.segments.push_back({"a", 0, 50, 110});
    std::ofstream(project) << cut_from_more.to_json();
  }

  // H.264 with B pictures in AVI, MP3 beside it: 50 pictures with decode times only.
  const fs::path reordered = dir / "reordered.avi";
  // Two seconds at 25 pictures a second give the 50 that the edit cases pass as --frame-count. The
  // fixed group length with scene cuts turned off puts key pictures at 0 and 25.
  const ProgramRun made = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=2", "-f",
       "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-bf", "2", "-g", "25", "-keyint_min", "25",
       "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "libmp3lame", "-shortest", reordered.string()});
  // Ends the test at once, as the cases on this file would otherwise fail for want of their input.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // One sentence serves every mode that reads this file, whether it cuts, copies whole or takes
  // the video alone.
  const std::string uncuttable =
      "input " + reordered.string() +
      " cannot be cut or copied into another container: its H.264 video stream 0 has B pictures, shown in another "
      "order than they are decoded, and AVI keeps only their decode times, so which picture is shown when cannot be "
      "told from its packets: re-encode the video first (--video-transform over every frame, then --multiplex it "
      "with the audio --demultiplex writes out) and use that file";
  // An empty input path stands for the ordinary source, so that only the cases on another file
  // have to name one.
  const auto edits = [&](const fs::path& output, const char* count, const char* cuts,
                         const fs::path& input = fs::path()) {
    return std::vector<std::string>{"--export-edits", "--input",      (input.empty() ? source : input).string(),
                                    "--output",       output.string(), "--frame-count", count, "--cuts", cuts};
  };
  // Saves always read the ordinary source and aim at the standing project file, whose bytes are
  // compared afterwards.
  const auto save = [&](const char* count, const char* cuts) {
    return std::vector<std::string>{"--save-edit-project", "--input", source.string(), "--project", saved.string(),
                                    "--frame-count",       count,     "--cuts",        cuts,        "--journal", "j"};
  };
  // Works on its own copy of the arguments and returns it. The two WTV cases built with it differ
  // only in the list: with 1 the chosen audio is refused, with 2 the answer names the video, which
  // goes along without being listed.
  const auto with_streams = [](std::vector<std::string> arguments, const char* streams) {
    arguments.insert(arguments.end(), {"--streams", streams});
    return arguments;
  };
  // Only the whole-file export's expected sentence ends with this list; the edits into a program
  // stream and WTV end at the advice to choose another container.
  const std::string h264_carriers =
      " (the containers that carry it: matroska (.mkv), mp4 (.mp4, .m4v), mov (.mov), mpegts (.ts, .mts, .m2ts), "
      "topfield-rec (.rec))";
  // The form is either empty or a name in brackets with its own leading space, giving "mpegts
  // container" or "mpegts (m2ts) container". Stream 2 is fixed because the subtitle has that
  // number in both clips.
  const auto uncarried = [](const char* codec, const char* form) {
    return std::string("Stream 2 (subtitle, ") + codec + ") cannot be carried in the mpegts" + form +
           " container; leave it out of the selected streams (--streams) or choose another container";
  };
  // The same words are expected from the whole export, the edit and the project export, so the
  // list of writable containers has to change in this one place only.
  const std::string no_mxf =
      "output " + mxf.string() +
      ": the export writes no mxf file, as FFmpeg's mxf muxer takes neither the millisecond video clock of the "
      "export's Matroska stage nor a file without a video stream first; it writes matroska (.mkv), mp4 (.mp4, "
      ".m4v), mov (.mov), mpeg-ps (.mpg, .mpeg, .vob), mpegts (.ts, .mts, .m2ts), wtv (.wtv), dvr-ms (.dvr-ms, "
      ".dvrms), topfield-rec (.rec), elementary (.m2v, .mpv, .h264, .264, .avc, .hevc, .h265, .265, .obu, .ivf, "
      ".aac, .ac3, .eac3, .mp2, .mp3, .opus, .flac, .wav, .dts, .thd, .s337m, .dolbye)";
  // Exit code 2 stands for a request that is wrong by itself, such as a reversed cut; 5 for one
  // that is refused once its source, project or output has been looked at.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string sentence;  // on standard error for exit 2, else the line's reason
  };
  // Each case has one thing wrong. In "10:20,50:40" the first cut is sound, so the sentence must
  // pick out the second. The cut 10:20 fits 90, 100 and 110 frames alike, which leaves the frame
  // count as the only cause in those cases. Exit 2 sentences carry the program's prefix and the
  // newline because standard error is compared whole.
  const Case cases[] = {
      {"reversed cut", edits(mkv, "100", "10:20,50:40"), 2,
       "veltrane-worker: invalid request: the cut from 50 to 40 is reversed: the end frame must lie after the first "
       "frame\n"},
      {"empty cut", edits(mkv, "100", "40:40"), 2,
       "veltrane-worker: invalid request: the cut from 40 to 40 is empty: the end frame must lie after the first "
       "frame\n"},
      {"reversed cut saved", save("100", "50:40"), 2,
       "veltrane-worker: invalid request: the cut from 50 to 40 is reversed: the end frame must lie after the first "
       "frame\n"},
      {"frame count below", edits(mkv, "90", "10:20"), 5, "The frame count given (90) differs from the source's 100 frames"},
      {"frame count above", edits(mkv, "110", "10:20"), 5,
       "The frame count given (110) differs from the source's 100 frames"},
      {"frame count below saved", save("90", "10:20"), 5, "The frame count given (90) differs from the source's 100 frames"},
      {"frame count above saved", save("110", "10:20"), 5,
       "The frame count given (110) differs from the source's 100 frames"},
      {"project cut from more frames",
       {"--export-project", "--project", project.string(), "--output", mkv.string(), "--mode", "smart"}, 5,
       "The project's segment from 50 to 110 ends after the source's 100 frames: the end frame must be at most 100"},
      {"text subtitle into a transport stream", edits(ts, "100", "10:20"), 5, uncarried("subrip", "")},
      {"DVD subtitle into a transport stream", edits(ts, "100", "10:20", bitmap), 5, uncarried("dvd_subtitle", "")},
      {"DVD subtitle into a Blu-ray transport stream", edits(m2ts, "100", "10:20", bitmap), 5,
       uncarried("dvd_subtitle", " (m2ts)")},
      {"DVD subtitle into a transport stream, range with its streams",
       {"--export-range-selected", "--input", bitmap.string(), "--output", ts.string(), "--first-frame", "10",
        "--end-frame", "20", "--streams", "0,1,2"},
       5, uncarried("dvd_subtitle", "")},
      {"edit of a source without pictures", edits(mkv, "10", "2:5", header), 5, no_pictures},
      // The whole file's export is left with the others by --export-selected.
      {"H.264 into a program stream", {"--export", "--input", source.string(), "--output", vob.string()}, 5,
       "Stream 0 (video, h264) cannot be carried in the mpeg-ps container; export the other streams without it "
       "(--export-selected) or choose another container" + h264_carriers},
      {"AAC into a program stream, its streams chosen",
       {"--export-selected", "--input", source.string(), "--output", mpg.string(), "--streams", "1"}, 5,
       "Stream 1 (audio, aac) cannot be carried in the mpeg-ps container; leave it out of the selected streams "
       "(--streams) or choose another container (the containers that carry it: matroska (.mkv), mp4 (.mp4, .m4v), "
       "mov (.mov), mpegts (.ts, .mts, .m2ts), topfield-rec (.rec))"},
      // An edit delivers its first video whatever --streams lists: only another container helps.
      {"H.264 edited into a program stream", with_streams(edits(mpg, "100", "10:20"), "0"), 5,
       "Stream 0 (video, h264), which is delivered whatever --streams lists, cannot be carried in the mpeg-ps "
       "container; choose another container"},
      {"AAC edited into WTV", with_streams(edits(wtv, "100", "10:20"), "1"), 5,
       "Stream 1 (audio, aac) cannot be carried in the wtv container; leave it out of the selected streams "
       "(--streams) or choose another container"},
      {"H.264 edited into WTV, the subtitle chosen", with_streams(edits(wtv, "100", "10:20"), "2"), 5,
       "Stream 0 (video, h264), which is delivered whatever --streams lists, cannot be carried in the wtv "
       "container; choose another container"},
      {"MXF", {"--export", "--input", source.string(), "--output", mxf.string()}, 5, no_mxf},
      {"edit into MXF", edits(mxf, "100", "10:20"), 5, no_mxf},
      {"project into MXF",
       {"--export-project", "--project", project.string(), "--output", mxf.string(), "--mode", "smart"}, 5, no_mxf},
      {"reordered AVI, range", {"--export-range", "--input", reordered.string(), "--output", mkv.string(),
        "--first-frame", "10", "--end-frame", "30"}, 5, uncuttable},
      {"reordered AVI, range with its streams",
       {"--export-range-selected", "--input", reordered.string(), "--output", ts.string(), "--first-frame", "10",
        "--end-frame", "30", "--streams", "0,1"},
       5, uncuttable},
      {"reordered AVI, edit", edits(mkv, "50", "10:20", reordered), 5, uncuttable},
      {"reordered AVI, edit on key pictures",
       [&] {
         std::vector<std::string> keyframe = edits(mkv, "50", "10:20", reordered);
         keyframe.insert(keyframe.end(), {"--mode", "keyframe"});
         return keyframe;
       }(),
       5, uncuttable},
      {"reordered AVI, whole file", {"--export", "--input", reordered.string(), "--output", ts.string()}, 5,
       uncuttable},
      {"reordered AVI, its video alone",
       {"--export-selected", "--input", reordered.string(), "--output", mkv.string(), "--streams", "0"}, 5,
       uncuttable},
      {"reordered AVI, remux", {"--remux-media", "--input", reordered.string(), "--output", ts.string()}, 5,
       uncuttable},
  };
  // Made before the listing, as the worker's caches are pointed here and a folder it created
  // itself would count as a leftover.
  fs::create_directories(dir / "cache");
  // Taken once for all cases, so a file left by one case also fails those after it; the first
  // failing name is the one to look at.
  const std::vector<std::string> entries = dir.entries();
  for (const Case& c : cases) {
    // Adds the case's name to any failure below, which would otherwise show only the line in the
    // loop.
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_worker(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    // A malformed request must print nothing on standard output, so a caller reading JSON lines
    // gets none; the message goes to standard error alone.
    if (c.exit_code == 2) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.sentence);
    } else {
      EXPECT_EQ(reason_of(run.out), c.sentence) << run.out;
      // No step ran: an export prints its started line and its result alone.
      EXPECT_LE(lines_of(run.out).size(), 2U) << run.out;
    }
    // All destinations are read after each case, not just the one asked for, so a write to the
    // wrong file is caught as well.
    for (const fs::path& kept : {mkv, ts, m2ts, mpg, mxf, vob, wtv, saved}) EXPECT_EQ(read_file(kept), earlier) << kept;
    EXPECT_EQ(dir.entries(), entries);
  }

  // Leaving the subtitle out, the same edit is delivered.
  const fs::path cut = dir / "cut.ts";
  // The same cut and container as the refused text subtitle case, but to a new file, so that the
  // listing checks above are not disturbed.
  std::vector<std::string> selected = edits(cut, "100", "10:20");
  selected.insert(selected.end(), {"--streams", "0,1"});
  const ProgramRun run = run_worker(selected);
  // Stops here on failure, because the lines below need a result line and a delivered file.
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(parse_json_or_throw(lines_of(run.out).back())["status"].text, "PASSED");
  const std::vector<StreamProbe> streams = probe_streams(cut);
  // The count has to be certain before the two elements are indexed.
  ASSERT_EQ(streams.size(), 2U);
  EXPECT_EQ(streams[0].codec_name, "h264");
  EXPECT_EQ(streams[1].codec_name, "aac");
  // The cut 10:20 removes ten frames, 10 to 19, from 100, which leaves 90.
  EXPECT_EQ(probe_decoded_frame_count(cut), 90);
}

// Requests and projects naming frames or bytes their source does not hold
// (an empty or a cut-short source, a range or segment past the end or
// reversed) are refused by every reader and writer with a sentence naming the
// value and the source's count; nothing is written or left behind.
TEST(EditRequestRefusals, RequestsOutsideTheirSourceAreRefused) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  const fs::path clip = dir / "clip.mkv";  // 100 frames
  // Video alone suffices here, since these cases turn on frames and bytes and not on what a
  // container carries.
  ClipOptions options;
  options.frames = 100;
  make_test_clip(clip, options);
  const fs::path empty = dir / "empty.mkv";
  const fs::path cut_short = dir / "short.mkv";  // its first 4,096 bytes, a recording just begun
  // Opening the file for writing creates it, and as nothing is put in it stays at the 0 bytes that
  // the byte copy's sentence names.
  std::ofstream(empty, std::ios::binary).flush();
  // The 4096 bytes kept are also the limit in the byte copy case, which asks for 5000. How many
  // frames they hold depends on the encoder, so the sentences about this file stop before the
  // count.
  std::ofstream(cut_short, std::ios::binary) << with_unknown_segment_size(read_file(clip).substr(0, 4096));
  // Its index (at the end) cut inside: FFmpeg would still open it.
  const fs::path index_cut = dir / "index-cut.mp4";
  {
    const fs::path whole = dir / "whole.mp4";
    ClipOptions mp4;
    mp4.frames = 100;
    make_test_clip(whole, mp4);
    const std::string bytes = read_file(whole);
    // The missing 300 bytes come off the end, where the index stands, so the picture data ahead of
    // it is untouched: a file of 20,300 bytes would keep its first 20,000.
    std::ofstream(index_cut, std::ios::binary) << bytes.substr(0, bytes.size() - 300);
    fs::remove(whole);
  }
  const fs::path past = dir / "past.vproj";
  const fs::path reversed = dir / "reversed.vproj";
  const fs::path on_empty = dir / "on-empty.vproj";
  const fs::path on_short = dir / "on-short.vproj";
  // The first segment is valid here and in the reversed project, so a check that looked at the
  // first segment alone would let both through.
  write_project(past, clip, {{10, 20}, {30, 500}});
  write_project(reversed, clip, {{10, 20}, {100, 30}});
  write_project(on_empty, empty, {{0, 10}});
  // The range 0 to 100 would be right for the whole clip; it is only the shortened file that holds
  // fewer frames.
  write_project(on_short, cut_short, {{0, 100}});
  // Every destination and the journal hold the user's earlier bytes.
  const std::string earlier = "the user's earlier file";
  const fs::path kept = dir / "kept.out";
  const fs::path journal = dir / "edit.journal";
  // The journal is prefilled like the destination, so a line appended by a refused request would
  // show as changed bytes.
  for (const fs::path& file : {kept, journal}) std::ofstream(file, std::ios::binary) << earlier;

  // The modes take their options in this order.
  const auto range = [&](const char* mode, const fs::path& input, const char* first, const char* end) {
    // Builds the line for three modes. The mode is turned into a string for each test because
    // comparing the bare pointers would compare addresses, not text.
    std::vector<std::string> arguments = {mode, "--input", input.string()};
    if (std::string(mode) == "--save-project") arguments.insert(arguments.end(), {"--project", kept.string()});
    if (std::string(mode) == "--record-export") arguments.insert(arguments.end(), {"--output", kept.string()});
    arguments.insert(arguments.end(), {"--first-frame", first, "--end-frame", end});
    // A plan gets neither a destination nor a journal, while the save and the recorded export get
    // both.
    if (std::string(mode) != "--plan") arguments.insert(arguments.end(), {"--journal", journal.string()});
    return arguments;
  };
  const auto edit = [&](const fs::path& input) {
    // The cut itself is sound and the count is that of the whole clip, so the outcome depends on
    // the input: the empty file is refused for its range 0 to 100, the shortened one for its
    // differing count.
    return std::vector<std::string>{"--save-edit-project", "--input", input.string(), "--project", kept.string(),
                                    "--frame-count", "100", "--cuts", "10:20", "--journal", journal.string()};
  };
  const auto check = [&](const fs::path& project) {
    return std::vector<std::string>{"--validate-project", "--project", project.string()};
  };
  const auto videoredo = [&](const fs::path& project) {
    return std::vector<std::string>{"--export-videoredo-project", "--project", project.string(), "--output",
                                    kept.string()};
  };
  const auto exported = [&](const fs::path& project) {
    // This destination is not made beforehand, unlike the others; the unchanged folder listing is
    // what shows that nothing was delivered to it.
    return std::vector<std::string>{"--export-project", "--project", project.string(), "--output",
                                    (dir / "kept.mkv").string(), "--mode", "smart"};
  };
  const auto bytes = [&](const fs::path& input, const char* start, const char* count) {
    // The start and count stay text, as on a command line; their sum is what must fit: 0 and 5000
    // reach past 4096.
    return std::vector<std::string>{"--trimmed-file-copy", "--input", input.string(), "--output", kept.string(),
                                    "--start-byte", start, "--byte-count", count};
  };
  // These endings are shared by sentences that begin with either the frame range or the project's
  // segment, so all the modes are held to the same wording.
  const std::string uncounted = " lies outside the source: the source holds no video frames that can be counted";
  // With 100 frames, numbered 0 to 99, an exclusive end of 100 is still allowed.
  const std::string past_end = " ends after the source's 100 frames: the end frame must be at most 100";
  const std::string backwards = " is reversed: the end frame must lie after the first frame";
  const std::string past_short = " ends after the source's ";  // as many frames as the bytes kept hold
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string sentence;  // the reason begins with it
  };
  // Each reader and writer meets the faults that apply to it. The range from 100 to 30 has an end
  // within the clip, so it must be called reversed and not past the end.
  const Case cases[] = {
      {"save of an empty source", range("--save-project", empty, "0", "10"), "The frame range from 0 to 10" + uncounted},
      {"save of a cut-short source", range("--save-project", cut_short, "0", "100"),
       "The frame range from 0 to 100" + past_short},
      {"save of a source cut inside its index", range("--save-project", index_cut, "0", "10"),
       "input " + index_cut.string() + " is cut short: "},
      {"save past the end", range("--save-project", clip, "30", "500"), "The frame range from 30 to 500" + past_end},
      {"save reversed", range("--save-project", clip, "100", "30"), "The frame range from 100 to 30" + backwards},
      {"edit save of an empty source", edit(empty), "The frame range from 0 to 100" + uncounted},
      {"edit save of a cut-short source", edit(cut_short), "The frame count given (100) differs from the source's "},
      {"plan of an empty source", range("--plan", empty, "0", "10"), "The frame range from 0 to 10" + uncounted},
      {"plan of a source cut inside its index", range("--plan", index_cut, "0", "10"),
       "input " + index_cut.string() + " is cut short: "},
      {"plan past the end", range("--plan", clip, "30", "500"), "The frame range from 30 to 500" + past_end},
      {"evidence of an empty source", range("--record-export", empty, "0", "10"),
       "The frame range from 0 to 10" + uncounted},
      {"evidence past the end", range("--record-export", clip, "30", "500"),
       "The frame range from 30 to 500" + past_end},
      {"validation past the end", check(past), "The project's segment from 30 to 500" + past_end},
      {"validation reversed", check(reversed), "The project's segment from 100 to 30" + backwards},
      {"validation of an empty source", check(on_empty), "The project's segment from 0 to 10" + uncounted},
      {"VideoReDo past the end", videoredo(past), "The project's segment from 30 to 500" + past_end},
      {"VideoReDo reversed", videoredo(reversed), "The project's segment from 100 to 30" + backwards},
      {"VideoReDo of an empty source", videoredo(on_empty), "The project's segment from 0 to 10" + uncounted},
      {"VideoReDo of a cut-short source", videoredo(on_short), "The project's segment from 0 to 100" + past_short},
      {"export reversed", exported(reversed), "The project's segment from 100 to 30" + backwards},
      {"export of an empty source", exported(on_empty), "The project's segment from 0 to 10" + uncounted},
      {"export of a cut-short source", exported(on_short), "The project's segment from 0 to 100" + past_short},
      {"bytes of an empty source", bytes(empty, "0", "10"),
       "requested byte range is empty or outside the source: the byte count 10 from byte 0 reaches past the "
       "source's 0 bytes"},
      {"bytes past the end", bytes(cut_short, "0", "5000"),
       "requested byte range is empty or outside the source: the byte count 5000 from byte 0 reaches past the "
       "source's 4096 bytes"},
  };
  fs::create_directories(dir / "cache");
  const std::vector<std::string> entries = dir.entries();
  // The source is remembered as well, because a refused request must leave its input unchanged
  // too.
  const std::string clip_bytes = read_file(clip);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_worker(c.arguments);
    // All of these exit with 5, the reversed ranges included, whereas a reversed cut in the first
    // test exits with 2.
    EXPECT_EQ(run.exit_code, 5) << run.out << run.err;
    // Only the beginning is compared, as some sentences go on with a count or cause that is not
    // fixed here. A reason shorter than expected still fails, since substr then returns just what
    // there is.
    EXPECT_EQ(reason_of(run.out).substr(0, c.sentence.size()), c.sentence) << run.out;
    for (const fs::path& file : {kept, journal}) EXPECT_EQ(read_file(file), earlier) << file;
    EXPECT_EQ(read_file(clip), clip_bytes);
    EXPECT_EQ(dir.entries(), entries);
  }
}

}  // namespace
