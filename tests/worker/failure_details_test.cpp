// Failures that say why: each mode below, given an input it cannot use, keeps
// the words its callers match and says in a "detail" (or its message) which
// file and what is wrong with it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/broadcast_streams.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"
#include "tests/worker/worker_test_support.h"

namespace fs = std::filesystem;
using namespace veltrane::test;

namespace {

// The arguments with every "{name}" replaced by that fixture's path.
std::vector<std::string> with_paths(std::vector<std::string> arguments, const ScratchFolder& dir) {
  for (std::string& argument : arguments) {
    for (std::size_t open = argument.find('{'); open != std::string::npos; open = argument.find('{')) {
      const std::size_t close = argument.find('}', open);
      argument.replace(open, close + 1 - open, (dir / argument.substr(open + 1, close - open - 1)).string());
    }
  }
  return arguments;
}

// The sentence naming a fixture whose video stream holds no coded picture.
std::string pictureless(std::string_view name) {
  std::string sentence = "input {";
  sentence.append(name);
  sentence.append("} has no pictures: its video stream holds no coded picture before the file ends or breaks off");
  return sentence;
}

// A 640x360 clip with AAC of `frames` pictures (a key picture every `gop`) as
// clip.mkv, its first 4096 bytes (the header, no whole picture, as a recording
// just begun holds them) as `cut_name` and an empty zero.mkv; the caches kept
// in the folder. Returns the clip's bytes.
std::string write_clip_and_broken_copies(const ScratchFolder& dir, int frames, int gop, const char* cut_name) {
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  ClipOptions options;
  options.width = 640;
  options.height = 360;
  options.frames = frames;
  options.gop = gop;
  options.audio = {AudioTrack{}};
  make_test_clip(dir / "clip.mkv", options);
  std::string clip = read_file(dir / "clip.mkv");
  dir.write(cut_name, with_unknown_segment_size(clip.substr(0, 4096)));
  dir.write("zero.mkv", "");
  return clip;
}

// Copies broken off as an interrupted copy leaves them, their index whole:
// short.mp4, the clip with its index first (+faststart) cut to 60 %, and
// half.mkv, the clip cut in half; nomoov.mp4, the clip with its index last
// cut where that index begins (a camera that lost power), and attached.mkv,
// the clip with a 300 kB attachment cut inside it.
void write_cut_short_copies(const ScratchFolder& dir, const std::string& clip) {
  const ProgramRun made = run_program({"ffmpeg", "-v", "error", "-y", "-i", (dir / "clip.mkv").string(), "-c", "copy",
                                       "-movflags", "+faststart", (dir / "whole.mp4").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string whole = read_file(dir / "whole.mp4");
  dir.write("short.mp4", whole.substr(0, whole.size() * 6 / 10));
  dir.write("half.mkv", clip.substr(0, clip.size() / 2));
  const ProgramRun tail = run_program({"ffmpeg", "-v", "error", "-y", "-i", (dir / "clip.mkv").string(), "-c", "copy",
                                       (dir / "tail.mp4").string()});
  ASSERT_EQ(tail.exit_code, 0) << tail.err;
  const std::string indexed_last = read_file(dir / "tail.mp4");
  const std::size_t moov = indexed_last.rfind("moov");
  ASSERT_NE(moov, std::string::npos);
  dir.write("nomoov.mp4", indexed_last.substr(0, moov - 4));
  dir.write("blob.bin", std::string(300000, '\x55'));
  const ProgramRun attached =
      run_program({"ffmpeg", "-v", "error", "-y", "-i", (dir / "clip.mkv").string(), "-attach",
                   (dir / "blob.bin").string(), "-metadata:s:t:0", "mimetype=application/octet-stream", "-c", "copy",
                   (dir / "attached-whole.mkv").string()});
  ASSERT_EQ(attached.exit_code, 0) << attached.err;
  const std::string with_attachment = read_file(dir / "attached-whole.mkv");
  const std::size_t attachments = with_attachment.find("\x19\x41\xa4\x69");
  ASSERT_NE(attachments, std::string::npos);
  dir.write("attached.mkv", with_attachment.substr(0, attachments + 150000));
}

// cut.ts: the clip as a transport stream broken off inside an audio PES
// packet, after the first of the transport packets that carry it.
void write_cut_transport_stream(const ScratchFolder& dir) {
  const ProgramRun made =
      run_program({"ffmpeg", "-v", "error", "-y", "-i", (dir / "clip.mkv").string(), "-c", "copy",
                   (dir / "whole.ts").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string ts = read_file(dir / "whole.ts");
  const std::string audio_pes_start("\0\0\1\xC0", 4);
  for (std::size_t at = ts.size() / 2 / 188 * 188; at + 188 <= ts.size(); at += 188) {
    const bool unit_start = (ts[at + 1] & 0x40) != 0;
    const bool adaptation = (ts[at + 3] & 0x20) != 0;
    const std::size_t payload = at + 4 + (adaptation ? 1 + static_cast<unsigned char>(ts[at + 4]) : 0);
    if (unit_start && payload + 4 <= at + 188 && ts.compare(payload, 4, audio_pes_start) == 0) {
      dir.write("cut.ts", ts.substr(0, at + 188));
      return;
    }
  }
  FAIL() << "no audio PES packet starts in the second half of whole.ts";
}

// dropped.ts: whole.ts without one transport packet inside a picture of its
// video (PID 0x100) past its middle, as a lost packet of a broadcast leaves it.
void write_dropped_transport_stream(const ScratchFolder& dir) {
  const std::string ts = read_file(dir / "whole.ts");
  for (std::size_t at = ts.size() / 2 / 188 * 188; at + 188 <= ts.size(); at += 188) {
    const unsigned pid = (static_cast<unsigned char>(ts[at + 1]) & 0x1F) << 8 | static_cast<unsigned char>(ts[at + 2]);
    const bool unit_start = (ts[at + 1] & 0x40) != 0;
    if (pid == 0x100 && !unit_start) {
      dir.write("dropped.ts", ts.substr(0, at) + ts.substr(at + 188));
      return;
    }
  }
  FAIL() << "no video transport packet past the middle of whole.ts";
}

// rate44.mp4: the clip with its audio at 44.1 kHz, and list-of-rates.txt
// joining it with whole.mp4 (48 kHz); a folder, a FIFO and a link to the
// clip at the names a demultiplex of the clip derives beside dd.h264,
// df.h264 and dl.h264, and link.h264, a link to the clip itself.
void write_join_and_name_fixtures(const ScratchFolder& dir) {
  const ProgramRun made = run_program({"ffmpeg", "-v", "error", "-y", "-i", (dir / "clip.mkv").string(), "-c:v",
                                       "copy", "-c:a", "aac", "-ar", "44100", (dir / "rate44.mp4").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  dir.write("list-of-rates.txt", (dir / "rate44.mp4").string() + "\n" + (dir / "whole.mp4").string() + "\n");
  fs::create_directory(dir / "dd-audio1.aac");
  ASSERT_EQ(::mkfifo((dir / "df-audio1.aac").c_str(), 0600), 0);
  fs::create_symlink(dir / "clip.mkv", dir / "dl-audio1.aac");
  fs::create_symlink(dir / "clip.mkv", dir / "link.h264");
}

TEST(FailureDetails, EachFailureSaysWhichFileAndWhy) {
  const ScratchFolder dir;
  const std::string clip = write_clip_and_broken_copies(dir, 50, 25, "head.mkv");
  dir.write("garbage.mkv", std::string(5000, 'x'));
  dir.write("list-of-missing.txt", (dir / "missing.mkv").string() + "\n");
  dir.write("list-of-clip.txt", (dir / "clip.mkv").string() + "\n");
  write_cut_short_copies(dir, clip);
  write_cut_transport_stream(dir);
  write_dropped_transport_stream(dir);
  dir.write("list-of-short.txt", (dir / "clip.mkv").string() + "\n" + (dir / "short.mp4").string() + "\n");
  dir.write("list-of-whole.txt", (dir / "clip.mkv").string() + "\n" + (dir / "whole.mp4").string() + "\n");
  write_join_and_name_fixtures(dir);
  const std::string webm = "output {e.webm}: the extension .webm names no container this writes; it writes matroska "
                           "(.mkv), mp4 (.mp4, .m4v), mov (.mov)";
  const std::string webm_way_out = "; a .mkv output holds the same streams as WebM, name the output .mkv";
  const std::string taken = "output {dd-audio1.aac} already exists and is not replaced: its name is derived from the "
                            "output {dd.h264}, not given; choose another output name";
  const std::string missing = (dir / "missing.mkv").string();
  const std::string no_media = " does not open as media: Invalid data found when processing input";
  std::string binary("ab\0\x01" "cd\x1b[0m\n", 11);
  binary.append(5000, '\x7f');
  dir.write("binary.txt", binary);
  // A saved project whose segment names the audio stream as its video, and
  // one whose source is gone.
  dir.write("gone.mkv", clip);
  for (const char* name : {"stream.json", "gone.json"}) {
    const std::string source = name == std::string("gone.json") ? "gone.mkv" : "clip.mkv";
    ASSERT_EQ(run_worker({"--save-project", "--input", (dir / source).string(), "--project", (dir / name).string(),
                          "--first-frame", "0", "--end-frame", "10", "--journal", (dir / "p.journal").string()})
                  .exit_code,
              0);
  }
  fs::remove(dir / "gone.mkv");
  std::string project = read_file(dir / "stream.json");
  const std::size_t video = project.find("\"video_stream\":0");
  ASSERT_NE(video, std::string::npos);
  project.replace(video, 16, "\"video_stream\":1");
  dir.write("stream.json", project);

  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    std::string words;   // the words callers match, kept
    std::string detail;  // in the result line, or on standard error for the modes without one
  } cases[] = {
      {{"--audio-info", "--input", "{zero.mkv}"}, 5, "\"FAILED\"", "input {zero.mkv}" + no_media},
      {{"--audio-info", "--input", "{garbage.mkv}"}, 5, "\"FAILED\"", "input {garbage.mkv}" + no_media},
      {{"--preview-image", "--input", "{zero.mkv}", "--frame", "0", "--output", "{o.ppm}"}, 5, "\"FAILED\"",
       "input {zero.mkv}" + no_media},
      {{"--preview-image", "--input", "{garbage.mkv}", "--frame", "0", "--output", "{o.ppm}"}, 5, "\"FAILED\"",
       "input {garbage.mkv}" + no_media},
      {{"--thumbnail-strip-pts", "--input", "{clip.mkv}", "--frames", "0:0,3:999999999", "--output-dir", "{strip}"},
       5, "\"FAILED\"", "strip entry 1: frame 3 at pts 999999999 of input {clip.mkv} did not decode to a picture"},
      {{"--remux-media", "--input", "{head.mkv}", "--output", "{r.mp4}"}, 5, "FAILED VALIDATION",
       "the written file's streams differ from the input's"},
      {{"--demultiplex", "--input", "{head.mkv}", "--output", "{d.h264}"}, 5, "FAILED VALIDATION",
       "the outputs did not read back as they were written"},
      {{"--video-transform", "--input", "{head.mkv}", "--output", "{v.mkv}", "--first-frame", "0", "--end-frame",
        "10"},
       5, "\"FAILED\"",
       "0 of the 10 pictures asked for decoded: the input ends or breaks off inside the range; " +
           pictureless("head.mkv")},
      {{"--export-range", "--input", "{head.mkv}", "--output", "{x.mkv}", "--first-frame", "10", "--end-frame", "20"},
       5, "\"reason\":\"boundary encoder open failed\"", pictureless("head.mkv")},
      {{"--export-range-selected", "--input", "{head.mkv}", "--output", "{x.mkv}", "--first-frame", "10",
        "--end-frame", "20", "--streams", "0"},
       5, "\"reason\":\"boundary encoder open failed\"", pictureless("head.mkv")},
      // The lost packet reaches the top of the whole-file export's line, into any container.
      {{"--export", "--input", "{dropped.ts}", "--output", "{d.mkv}"}, 5,
       "\"reason\":\"source breaks off or is damaged\"",
       "input {dropped.ts} breaks off or is damaged: its demuxer marks 1 packet corrupt, which no copy delivers whole"},
      {{"--export", "--input", "{dropped.ts}", "--output", "{d.mp4}"}, 5,
       "\"reason\":\"source breaks off or is damaged\"",
       "input {dropped.ts} breaks off or is damaged: its demuxer marks 1 packet corrupt, which no copy delivers whole"},
      // A picture of the range the lost packet damaged: refused as an edit keeping it is.
      {{"--export-range", "--input", "{dropped.ts}", "--output", "{x.mkv}", "--first-frame", "0", "--end-frame",
        "50"},
       5, "The recording contains a damaged video frame at frame ",
       "input {dropped.ts} holds a damaged video frame at frame "},
      {{"--export-edits", "--input", "{clip.mkv}", "--output", "{g.mkv}", "--frame-count", "50", "--cuts", "0:10",
        "--audio-gain-db", "3"},
       5, "audio gain or format changes require an encoding codec",
       "the audio is copied as it is; name one with --audio-codec (source, aac, ac3, mp2, opus or pcm_s16le)"},
      // A transport stream has no index to tell its cut: its broken last packet does.
      {{"--export", "--input", "{cut.ts}", "--output", "{t.mkv}"}, 5, "input open failed",
       "input {cut.ts} breaks off inside a packet: its data ends after byte "},
      {{"--remux-media", "--input", "{missing.mkv}", "--output", "{r.mp4}"}, 5, "input open failed",
       "input {missing.mkv} does not exist"},
      {{"--remux-media", "--input", "{clip.mkv}", "--output", "{r.mxf}"}, 5, "header write failed",
       "output {r.mxf}: FFmpeg's mxf muxer refuses the streams it was given (video h264, audio aac) at its header, "
       "before anything is written"},
      {{"--remux-media", "--input", "{clip.mkv}", "--output", "{r.mpg}"}, 5, "header write failed",
       "output {r.mpg}: FFmpeg's mpeg-ps muxer refuses the streams it was given (video h264, audio aac)"},
      {{"--join-media", "--list", "{list-of-clip.txt}", "--output", "{j.mxf}"}, 5, "header write failed",
       "output {j.mxf}: the export writes no mxf file"},
      {{"--demultiplex", "--input", "{garbage.mkv}", "--output", "{d.h264}"}, 5, "input open failed",
       "input {garbage.mkv}" + no_media},
      {{"--multiplex", "--inputs", "{clip.mkv}|{missing.mkv}", "--output", "{m.mkv}"}, 5, "input open failed",
       "input 2 {missing.mkv} does not exist"},
      {{"--multiplex", "--inputs", "{head.mkv}|{clip.mkv}", "--output", "{m.mkv}"}, 5, "FAILED VALIDATION",
       "output stream 0 received no packet: input 1 {head.mkv} holds none that reads"},
      {{"--join-media", "--list", "{missing.txt}", "--output", "{j.mkv}"}, 5, "joiner list is empty",
       "join list {missing.txt} does not exist"},
      {{"--join-media", "--list", "{list-of-missing.txt}", "--output", "{j.mkv}"}, 5, "input open failed",
       "input 1 {missing.mkv} does not exist"},
      {{"--join-media", "--list", "{list-of-short.txt}", "--output", "{j.mkv}"}, 5, "input open failed",
       "input 2 {short.mp4} is cut short: its index lists 50 video pictures, its data ends "},
      // The same copy whole, its index first, joins.
      {{"--join-media", "--list", "{list-of-whole.txt}", "--output", "{joined.mkv}"}, 0, "\"status\":\"PASSED\"",
       ""},
      {{"--sync-input", "--input", "{missing.mkv}", "--frame", "0"}, 4, "sync input requires an audio packet",
       "input {missing.mkv} does not exist"},
      {{"--record-export", "--input", "{clip.mkv}", "--output", "{missing.mkv}", "--first-frame", "0", "--end-frame",
        "10", "--journal", "{j.journal}"},
       2, "source is not a regular file", "output {missing.mkv} does not exist"},
      {{"--preview", "--input", "{clip.mkv}", "--frame", "x"}, 2, "unsigned integer expected", "--frame \"x\""},
      {{"--join-media", "--list", "{binary.txt}", "--output", "{j.mkv}"}, 5, "joiner list is not text",
       "join list {binary.txt} is not text: its non-empty line 1 holds control bytes (\\\"ab\\\\x00\\\\x01cd"},
      {{"--validate-project", "--project", "{stream.json}"}, 5, "\"status\":\"FAILED\"",
       "project {stream.json} has a segment whose video stream is no video stream of its source"},
      {{"--export-videoredo-project", "--project", "{gone.json}", "--output", "{v.Vprj}"}, 5,
       "source file is unavailable", "source {gone.mkv} does not exist"},
      // An output whose extension names no container: the containers written, and .mkv for WebM.
      {{"--remux-media", "--input", "{clip.mkv}", "--output", "{e.webm}"}, 5, "unsupported output extension", webm},
      {{"--export", "--input", "{clip.mkv}", "--output", "{e.webm}"}, 5, "unsupported output extension",
       webm_way_out},
      {{"--export-edits", "--input", "{clip.mkv}", "--output", "{e.webm}", "--frame-count", "50", "--cuts", "0:10"},
       5, "unsupported output extension", webm},
      {{"--join-media", "--list", "{list-of-clip.txt}", "--output", "{e.webm}"}, 5,
       "unsupported Joiner output container", webm_way_out},
      // Inputs whose audio differs in its rate alone: which stream, both rates and the conversion.
      {{"--join-media", "--list", "{list-of-rates.txt}", "--output", "{j.mp4}"}, 5,
       "\"reason\":\"stream codecs, artwork or settings differ\"",
       "input 2 {whole.mp4} cannot follow input 1 {rate44.mp4}: joined stream 1 (stream 1 of input 2) differs, "
       "48000 Hz against 44100 Hz; convert one input's audio with --audio-transform"},
      // Something at a name derived from the output: a folder, a FIFO, a link to the input.
      {{"--demultiplex", "--input", "{clip.mkv}", "--output", "{dd.h264}"}, 5, "FAILED", taken},
      {{"--demultiplex", "--input", "{clip.mkv}", "--output", "{df.h264}"}, 5, "FAILED",
       "output {df-audio1.aac} already exists and is not replaced"},
      {{"--demultiplex", "--input", "{clip.mkv}", "--output", "{dl.h264}"}, 5, "input and output paths are identical",
       "output {dl-audio1.aac} names the input {clip.mkv} (the same file, or a link to it)"},
      {{"--export-edits", "--input", "{clip.mkv}", "--output", "{dd.h264}", "--frame-count", "50", "--cuts", "0:10",
        "--mode", "full"},
       5, "\"status\":\"FAILED\",\"reason\":\"output ", taken},
      {{"--export-selected", "--input", "{clip.mkv}", "--output", "{dd.h264}", "--streams", "0,1"}, 5, "FAILED",
       taken},
      {{"--export-range-selected", "--input", "{clip.mkv}", "--output", "{dd.h264}", "--first-frame", "5",
        "--end-frame", "20", "--streams", "0,1"},
       5, "\"status\":\"FAILED VALIDATION\",\"reason\":\"output ", taken},
      {{"--demultiplex", "--input", "{clip.mkv}", "--output", "{link.h264}"}, 5, "input and output paths are identical",
       "output {link.h264} names the input {clip.mkv} (the same file, or a link to it)"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> arguments = with_paths(c.arguments, dir);
    const std::string detail = with_paths({c.detail}, dir).front();
    const ProgramRun run = run_worker(arguments);
    const std::string said = run.out + run.err;
    EXPECT_EQ(run.exit_code, c.exit_code) << arguments[0] << "\n" << run.out << run.err;
    EXPECT_NE(said.find(c.words), std::string::npos) << arguments[0] << "\n" << said;
    EXPECT_NE(said.find(detail), std::string::npos) << arguments[0] << ": " << detail << "\n" << said;
  }
  EXPECT_FALSE(fs::exists(dir / "missing.mkv"));
  for (const char* output :
       {"o.ppm", "r.mp4", "r.mxf", "r.mpg", "d.h264", "v.mkv", "x.mkv", "g.mkv", "t.mkv", "m.mkv", "j.mkv", "j.mxf",
        "j.journal", "v.Vprj", "e.webm", "j.mp4", "dd.h264", "df.h264", "dl.h264", "d.mkv", "d.mp4"}) {
    EXPECT_FALSE(fs::exists(dir / output)) << output;
  }
}

// Every mode that reads a source names it and the cause when the source is
// missing, empty or cut short, beside the words its callers match.
// Every copying mode refuses a transport or program stream broken off inside
// a packet, and a Matroska file whose segment's declared size ends inside a
// cluster, before it writes anything: the whole packets of such a file are
// not all of it, and the broken one matches no packet of the source.
TEST(FailureDetails, EveryCopyingModeRefusesAStreamBrokenOffInsideAPacket) {
  const ScratchFolder dir;
  const std::string clip = write_clip_and_broken_copies(dir, 50, 25, "head.mkv");
  const ProgramRun ts = run_program({"ffmpeg", "-v", "error", "-y", "-i", (dir / "clip.mkv").string(), "-c", "copy",
                                     (dir / "whole.ts").string()});
  ASSERT_EQ(ts.exit_code, 0) << ts.err;
  const ProgramRun mpg =
      run_program({"ffmpeg", "-v", "error", "-y", "-i", (dir / "clip.mkv").string(), "-c:v", "mpeg2video", "-g", "12",
                   "-bf", "2", "-b:v", "500k", "-c:a", "mp2", (dir / "whole.mpg").string()});
  ASSERT_EQ(mpg.exit_code, 0) << mpg.err;
  const std::string whole_ts = read_file(dir / "whole.ts");
  const std::string whole_mpg = read_file(dir / "whole.mpg");
  // Inside a transport packet, on a transport packet's edge inside a picture,
  // inside a pack and on a pack's edge (2048-byte packs) inside a picture.
  dir.write("cut-inside.ts", whole_ts.substr(0, whole_ts.size() / 2 + 60));
  dir.write("cut-edge.ts", whole_ts.substr(0, whole_ts.size() - 188 * 40));
  dir.write("cut-inside.mpg", whole_mpg.substr(0, whole_mpg.size() / 2 + 700));
  dir.write("cut-edge.mpg", whole_mpg.substr(0, whole_mpg.size() / 2 / 2048 * 2048));
  // The last picture's last transport packet left out, every other stream
  // whole: nothing in the bytes marks the cut, the picture does not decode.
  // And the whole stream whose last picture fills its transport packet, no
  // stuffing after it.
  std::string dropped_ts = whole_ts;
  ASSERT_TRUE(change_last_transport_packet(dropped_ts, 256, false));
  dir.write("dropped.ts", dropped_ts);
  std::string filled_ts = whole_ts;
  ASSERT_TRUE(change_last_transport_packet(filled_ts, 256, true));
  dir.write("filled.ts", filled_ts);
  // The segment's declared size 5000 bytes short, its end inside a cluster.
  std::string short_segment = clip;
  const std::size_t size_at = short_segment.find("\x18\x53\x80\x67") + 4;
  ASSERT_EQ(static_cast<unsigned char>(short_segment[size_at]), 0x01u);  // an 8-byte size
  std::uint64_t size = 0;
  for (int i = 1; i < 8; ++i) size = (size << 8) | static_cast<unsigned char>(short_segment[size_at + i]);
  size -= 5000;
  for (int i = 7; i >= 1; --i, size >>= 8) short_segment[size_at + i] = static_cast<char>(size & 0xFF);
  dir.write("short-segment.mkv", short_segment);
  // Cut where its second Cluster begins, its segment's size ending there and
  // no Duration in its Info: only its Cues, written in front, list what is gone.
  const ProgramRun front = run_program({"ffmpeg", "-v", "error", "-y", "-i", (dir / "clip.mkv").string(), "-c",
                                        "copy", "-reserve_index_space", "1000", "-cluster_time_limit", "500",
                                        (dir / "front.mkv").string()});
  ASSERT_EQ(front.exit_code, 0) << front.err;
  const std::string between_clusters = cut_before_cluster(read_file(dir / "front.mkv"), 1);
  ASSERT_FALSE(between_clusters.empty());
  dir.write("between-clusters.mkv", between_clusters);

  const std::string broken_off = " breaks off inside a packet: its data ends after byte ";
  const std::string segment_short = " is cut short: its segment's declared size ends at byte ";
  const std::string cues_past_end = " is cut short: its Cues list a Cluster at ";
  // Every mode reads its source through the one open that refuses: each is
  // run on one cut, two of them on the others.
  const struct {
    const char* file;
    std::string cause;
    bool every_mode;
  } sources[] = {{"cut-inside.ts", broken_off, true},
                 {"cut-edge.ts", broken_off, false},
                 {"dropped.ts", broken_off, false},
                 {"cut-inside.mpg", broken_off, false},
                 {"cut-edge.mpg", broken_off, false},
                 {"short-segment.mkv", segment_short, false},
                 {"between-clusters.mkv", cues_past_end, true}};
  const std::vector<std::vector<std::string>> modes = {
      {"--export", "--input", "{in}", "--output", "{o.mkv}"},
      {"--export-selected", "--input", "{in}", "--output", "{o.mkv}", "--streams", "0,1"},
      {"--export-range-selected", "--input", "{in}", "--output", "{o.mkv}", "--first-frame", "0", "--end-frame",
       "10", "--streams", "0,1"},
      {"--remux-media", "--input", "{in}", "--output", "{o.mp4}"},
      {"--edit-metadata", "--input", "{in}", "--output", "{o.mkv}", "--metadata", "title", "x"},
      {"--demultiplex", "--input", "{in}", "--output", "{o.es}"},
      {"--join-media", "--list", "{list.txt}", "--output", "{o.mkv}"},
      {"--export-edits", "--input", "{in}", "--output", "{o.mkv}", "--frame-count", "50", "--cuts", "0:10"},
      {"--export-range", "--input", "{in}", "--output", "{o.mkv}", "--first-frame", "10", "--end-frame", "20"},
  };
  for (const auto& source : sources) {
    dir.write("list.txt", (dir / source.file).string() + "\n");
    for (std::vector<std::string> arguments : modes) {
      if (!source.every_mode && arguments[0] != "--remux-media" && arguments[0] != "--export-edits") continue;
      for (std::string& argument : arguments) {
        if (argument == "{in}") argument = std::string("{") + source.file + "}";
      }
      arguments = with_paths(arguments, dir);
      const ProgramRun run = run_worker(arguments);
      const std::string said = run.out + run.err;
      SCOPED_TRACE(std::string(source.file) + " " + arguments[0] + "\n" + said);
      EXPECT_EQ(run.exit_code, 5);
      EXPECT_NE(said.find((dir / source.file).string() + source.cause), std::string::npos);
      EXPECT_NE(said.find("; copy the whole file again"), std::string::npos);
      EXPECT_EQ(said.find("\"PASSED\""), std::string::npos);
      for (const char* output : {"o.mkv", "o.mp4", "o.es"}) EXPECT_FALSE(fs::exists(dir / output)) << output;
    }
  }
  // The whole files copy.
  for (const char* whole : {"whole.ts", "whole.mpg", "filled.ts"}) {
    const ProgramRun run = run_worker({"--export", "--input", (dir / whole).string(), "--output",
                                       (dir / (std::string(whole) + ".mkv")).string()});
    EXPECT_EQ(run.exit_code, 0) << whole << "\n" << run.out << run.err;
  }
}

// Every mode that reads a Matroska source reads it by its blocks: Cues whose
// Cluster positions are all 3 bytes off (FFmpeg's seek to the start would
// land inside the first Cluster and read on from the second) are not
// trusted, and a live recording (its segment's size unknown) with another
// file after it is read to where the second segment begins, the line saying
// that segment is left out, as it says for a sized first segment. Each
// output holds the pictures ffprobe counts in the source's first segment.
TEST(FailureDetails, EveryReadingModeReadsAMatroskaSourceByItsBlocks) {
  const ScratchFolder dir;
  const std::string clip = write_clip_and_broken_copies(dir, 50, 25, "head.mkv");
  for (const auto& [name, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"clusters.mkv", {"-cluster_time_limit", "500"}}, {"live.mkv", {"-live", "1", "-cluster_time_limit", "500"}}}) {
    std::vector<std::string> arguments = {"ffmpeg", "-v", "error", "-y", "-i", (dir / "clip.mkv").string(), "-c", "copy"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back((dir / name).string());
    const ProgramRun made = run_program(arguments);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  const std::string clusters = read_file(dir / "clusters.mkv");
  const std::string moved = with_cue_positions_moved(clusters, 3);
  ASSERT_NE(moved, clusters);
  dir.write("moved-cues.mkv", moved);
  const std::string live = read_file(dir / "live.mkv");
  dir.write("live-chained.mkv", live + clip);
  const int pictures = probe_decoded_frame_count(dir / "clip.mkv");
  ASSERT_EQ(pictures, 50);
  ASSERT_EQ(probe_decoded_frame_count(dir / "live.mkv"), pictures);

  const struct {
    const char* file;
    bool chained;
  } sources[] = {{"moved-cues.mkv", false}, {"live-chained.mkv", true}};
  const struct {
    std::vector<std::string> arguments;
    const char* output;
    int removed;  // pictures the request leaves out of the source's
  } modes[] = {
      {{"--export", "--input", "{in}", "--output", "{o.mp4}"}, "o.mp4", 0},
      {{"--export", "--input", "{in}", "--output", "{o.mkv}"}, "o.mkv", 0},
      {{"--export-selected", "--input", "{in}", "--output", "{o.mkv}", "--streams", "0,1"}, "o.mkv", 0},
      {{"--remux-media", "--input", "{in}", "--output", "{o.mp4}"}, "o.mp4", 0},
      {{"--join-media", "--list", "{list.txt}", "--output", "{o.mkv}"}, "o.mkv", 0},
      {{"--export-edits", "--input", "{in}", "--output", "{o.mkv}", "--frame-count", "50", "--cuts", "10:20",
        "--mode", "smart"},
       "o.mkv", 10},
      // The cut moves on to the next key picture at both ends: nothing is removed.
      {{"--export-edits", "--input", "{in}", "--output", "{o.mkv}", "--frame-count", "50", "--cuts", "10:20",
        "--mode", "keyframe"},
       "o.mkv", 0},
      {{"--export-edits", "--input", "{in}", "--output", "{o.mkv}", "--frame-count", "50", "--cuts", "10:20",
        "--mode", "full"},
       "o.mkv", 10},
      {{"--export-range", "--input", "{in}", "--output", "{o.mkv}", "--first-frame", "0", "--end-frame", "50"},
       "o.mkv", 0},
      {{"--export-range", "--input", "{in}", "--output", "{o.mkv}", "--first-frame", "5", "--end-frame", "45"},
       "o.mkv", 10},
      {{"--export-range-selected", "--input", "{in}", "--output", "{o.mkv}", "--first-frame", "0", "--end-frame",
        "50", "--streams", "0,1"},
       "o.mkv", 0},
  };
  for (const auto& source : sources) {
    dir.write("list.txt", (dir / source.file).string() + "\n");
    const std::string left_out = "\"left_out\":\"a second Matroska Segment after byte " +
                                 std::to_string(live.size()) + " of input " + (dir / source.file).string() +
                                 " (chained file) is not read\"";
    for (const auto& mode : modes) {
      std::vector<std::string> arguments = mode.arguments;
      for (std::string& argument : arguments) {
        if (argument == "{in}") argument = std::string("{") + source.file + "}";
      }
      arguments = with_paths(arguments, dir);
      const ProgramRun run = run_worker(arguments);
      SCOPED_TRACE(std::string(source.file) + " " + arguments[0] + " " + mode.output + "\n" + run.out + run.err);
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(probe_decoded_frame_count(dir / mode.output), pictures - mode.removed);
      EXPECT_EQ(run.out.find(left_out) != std::string::npos, source.chained);
      EXPECT_EQ(run.out.find("\"left_out\"") != std::string::npos, source.chained);
      fs::remove(dir / mode.output);
    }
  }
}

TEST(FailureDetails, MissingEmptyOrCutShortSourcesAreNamed) {
  const ScratchFolder dir;
  const std::string clip = write_clip_and_broken_copies(dir, 30, ClipOptions{}.gop, "cut.mkv");
  write_cut_short_copies(dir, clip);
  // The header and the start of the first cluster: streams, but no packet.
  dir.write("bare.mkv", with_unknown_segment_size(clip.substr(0, clip.find("\x1f\x43\xb6\x75") + 8)));
  // Too short to hold any container's first word.
  dir.write("one.mp4", "\x01");
  dir.write("two.ts", "\x47\x40");
  dir.write("three.mkv", "\x1a\x45\xdf");
  const std::string missing = " does not exist";
  const std::string short_mp4 = " is cut short: its index lists 30 video pictures, its data ends ";
  const std::string half_mkv = " is cut short: its header names " + std::to_string(clip.size()) + " bytes";
  const std::string empty = " does not open as media: Invalid data found when processing input (the file is empty)";
  const std::string unopened = " does not open as media: Invalid data found when processing input";
  const std::string no_moov = " is cut short: its data ends after " +
                              std::to_string(read_file(dir / "nomoov.mp4").size()) +
                              " bytes, where its moov box (the index of its samples, written last) should begin";

  const struct {
    const char* file;
    std::vector<std::string> arguments;  // after "--input {file}"
    int exit_code;
    std::string words;
    std::string cause;  // after the file's path
  } cases[] = {
      {"missing.mkv", {"--export-range", "--output", "{o.mkv}", "--first-frame", "3", "--end-frame", "20"}, 5,
       "Could not open the source", missing},
      // Broken off with their index whole: refused before anything is read or written; the
      // frame-map check names the cut alone, with no word of a source gone missing.
      {"short.mp4", {"--remux-media", "--output", "{o.mkv}"}, 5, "input open failed", short_mp4},
      {"short.mp4", {"--remux-media", "--output", "{o.ts}"}, 5, "input open failed", short_mp4},
      {"half.mkv", {"--remux-media", "--output", "{o.mkv}"}, 5, "input open failed", half_mkv},
      {"short.mp4", {"--export-edits", "--output", "{o.mkv}", "--frame-count", "30", "--cuts", "10:20"}, 5,
       "navigation-frame-map", short_mp4},
      {"half.mkv", {"--export-edits", "--output", "{o.mkv}", "--frame-count", "30", "--cuts", "10:20"}, 5,
       "navigation-frame-map", half_mkv},
      {"short.mp4", {"--export-range", "--output", "{o.mkv}", "--first-frame", "3", "--end-frame", "20"}, 5,
       "navigation-frame-map", short_mp4},
      {"half.mkv", {"--export", "--output", "{o.mkv}"}, 5, "input open failed", half_mkv},
      {"zero.mkv", {"--export-range", "--output", "{o.mkv}", "--first-frame", "3", "--end-frame", "20"}, 5,
       "Could not open the source", empty},
      {"missing.mkv", {"--export-edits", "--output", "{o.mkv}", "--frame-count", "30", "--cuts", "0:10"}, 5,
       "Could not open the source", missing},
      {"zero.mkv", {"--video-transform", "--output", "{o.mkv}", "--first-frame", "0", "--end-frame", "10"}, 5,
       "Could not open the source", empty},
      {"missing.mkv", {"--export", "--output", "{o.mkv}"}, 5, "input open failed", missing},
      {"zero.mkv", {"--export", "--output", "{o.mkv}"}, 5, "input open failed", empty},
      {"bare.mkv", {"--export", "--output", "{o.mkv}"}, 5, "input or output open failed",
       " holds no packet that reads"},
      {"cut.mkv", {"--export-range", "--output", "{o.mkv}", "--first-frame", "3", "--end-frame", "20"}, 5,
       "boundary encoder open failed",
       " has no pictures: its video stream holds no coded picture before the file ends or breaks off"},
      {"missing.mkv",
       {"--export-range-selected", "--output", "{o.mkv}", "--first-frame", "3", "--end-frame", "20", "--streams", "0"},
       5, "input open failed", missing},
      {"missing.mkv", {"--raz-dimensions", "--sample-seconds", "1"}, 5, "input failed", missing},
      {"zero.mkv", {"--raz-filter", "--output", "{o.ts}", "--width", "64", "--height", "64"}, 5, "input failed", empty},
      {"cut.mkv", {"--raz-dimensions", "--sample-seconds", "1"}, 5, "no decoded video frames",
       " ends or breaks off before a picture decodes"},
      {"zero.mkv",
       {"--ad-detect", "--start-frame", "0", "--scene-threshold", "0.3", "--black-level", "30", "--ip-only", "false"},
       5, "input failed", empty},
      {"cut.mkv",
       {"--ad-detect", "--start-frame", "0", "--scene-threshold", "0.3", "--black-level", "30", "--ip-only", "false"},
       5, "\"status\":\"FAILED\"", " holds no picture from frame 0 on: it ends or breaks off first"},
      {"missing.mkv",
       {"--ad-calibrate", "--first-frame", "0", "--end-frame", "10", "--region", "0,0,0,0", "--ip-only", "false"}, 5,
       "analysis failed", missing},
      {"cut.mkv",
       {"--ad-calibrate", "--first-frame", "0", "--end-frame", "10", "--region", "0,0,0,0", "--ip-only", "false"}, 5,
       "analysis failed", " holds no picture of the range: it ends or breaks off first"},
      {"zero.mkv", {"--audio-waveform", "--start-us", "0", "--end-us", "1000000", "--buckets", "4"}, 5,
       "audio input failed", empty},
      {"missing.mkv", {"--audio-waveform", "--start-us", "0", "--end-us", "1000000", "--buckets", "4"}, 5,
       "audio input failed", missing},
      {"missing.mkv", {"--source-identity"}, 2, "source is not a regular file", missing},
      {"missing.mkv", {"--source-info"}, 2, "source is not a regular file", missing},
      {"zero.mkv", {"--source-info"}, 5, "input open failed", empty},
      {"cut.mkv", {"--source-info"}, 5, "source frame indexing failed", " holds no video picture that decodes"},
      {"missing.mkv", {"--probe"}, 2, "source is not a regular file", missing},
      {"zero.mkv", {"--probe"}, 5, "FFmpeg could not open input", empty},
      {"zero.mkv", {"--audio-info"}, 5, "\"FAILED\"", empty},
      {"zero.mkv", {"--preview-image", "--frame", "0", "--output", "{o.ppm}"}, 5, "\"FAILED\"", empty},
      {"zero.mkv", {"--sync-input", "--frame", "0"}, 4, "sync input requires an audio packet", empty},
      {"missing.mkv",
       {"--save-project", "--project", "{p.json}", "--first-frame", "0", "--end-frame", "10", "--journal", "{j}"}, 2,
       "source is not a regular file", missing},
      {"one.mp4", {"--export", "--output", "{o.mkv}"}, 5, "input open failed", unopened},
      {"two.ts", {"--export", "--output", "{o.mp4}"}, 5, "input open failed", unopened},
      {"three.mkv", {"--remux-media", "--output", "{o.mp4}"}, 5, "input open failed", unopened},
      {"one.mp4", {"--export-edits", "--output", "{o.mkv}", "--frame-count", "30", "--cuts", "10:20"}, 5,
       "Could not open the source", unopened},
      {"two.ts", {"--export-selected", "--output", "{o.mkv}", "--streams", "0"}, 5, "\"FAILED\"", unopened},
      {"three.mkv", {"--source-info"}, 5, "input open failed", unopened},
      {"one.mp4", {"--probe"}, 5, "FFmpeg could not open input", unopened},
      // Cut where its trailing moov begins: no box runs past the end, the index is missing.
      {"nomoov.mp4", {"--remux-media", "--output", "{o.mkv}"}, 5, "input open failed", no_moov},
      {"nomoov.mp4", {"--export", "--output", "{o.mkv}"}, 5, "input open failed", no_moov},
      {"nomoov.mp4", {"--export-edits", "--output", "{o.mkv}", "--frame-count", "30", "--cuts", "10:20"}, 5,
       "navigation-frame-map", no_moov},
      {"nomoov.mp4",
       {"--save-project", "--project", "{p.json}", "--first-frame", "0", "--end-frame", "10", "--journal", "{j}"}, 5,
       "\"status\":\"FAILED\"", no_moov},
      {"nomoov.mp4", {"--plan", "--first-frame", "0", "--end-frame", "10"}, 5, "worker-plan-error-v1", no_moov},
      // Cut inside an attachment ahead of the clusters: FFmpeg's open fails, the segment size tells.
      {"attached.mkv", {"--remux-media", "--output", "{o.mkv}"}, 5, "input open failed",
       " is cut short: its header names "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {c.arguments.front(), "--input", "{" + std::string(c.file) + "}"};
    arguments.insert(arguments.end(), c.arguments.begin() + 1, c.arguments.end());
    arguments = with_paths(arguments, dir);
    const std::string detail = (dir / c.file).string() + c.cause;
    const ProgramRun run = run_worker(arguments);
    const std::string& said = run.out.empty() ? run.err : run.out;
    SCOPED_TRACE(arguments[0] + " " + c.file);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_NE(said.find(c.words), std::string::npos) << said;
    EXPECT_NE(said.find(detail), std::string::npos) << detail << "\n" << said;
    if (c.words == "navigation-frame-map") {
      EXPECT_EQ(said.find("still accessible"), std::string::npos) << said;
    }
  }
  for (const char* output : {"o.mkv", "o.mp4", "o.ts", "o.ppm", "p.json"}) EXPECT_FALSE(fs::exists(dir / output)) << output;
}

// A software transcode tries the hardware encoders first: where none is
// there, FFmpeg's complaints about it (a missing libcuda.so.1, no device)
// never reach standard error.
TEST(FailureDetails, HardwareProbesAreQuiet) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  ClipOptions options;
  options.frames = 10;
  make_test_clip(dir / "clip.mkv", options);
  const ProgramRun run = run_worker({"--video-transform", "--input", (dir / "clip.mkv").string(), "--output",
                                     (dir / "out.mkv").string(), "--first-frame", "0", "--end-frame", "5"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("libcuda"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Cannot load"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Failed to"), std::string::npos) << run.err;
}

}  // namespace
