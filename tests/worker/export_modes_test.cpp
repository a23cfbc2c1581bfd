#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <tuple>

#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"
#include "tests/worker/worker_test_support.h"
#include "worker/join_modes.h"

namespace fs = std::filesystem;
using namespace veltrane::test;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> export_range(const fs::path& input, const fs::path& output, const std::string& first,
                                      const std::string& end) {
  return {"--export-range", "--input", input.string(), "--output", output.string(),
          "--first-frame",  first,     "--end-frame",  end};
}

// 24 HEVC pictures in Matroska, a key picture every 12, each SPS and PPS
// followed by a copy given nuh_layer_id 1, as a multi-layer stream carries its
// further layer's sets: the copies reach the file's configuration record.
fs::path make_layered_hevc(const fs::path& path) {
  const fs::path plain = path.string() + ".hevc";
  const ProgramRun made = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v",
       "24", "-c:v", "libx265", "-x265-params", "log-level=error:bframes=0:keyint=12:min-keyint=12", "-pix_fmt",
       "yuv420p", plain.string()});
  if (made.exit_code != 0) throw std::runtime_error("ffmpeg could not make " + plain.string() + ": " + made.err);
  const std::vector<std::uint8_t> bytes = read_file_bytes(plain);
  std::vector<std::size_t> starts;  // the first byte of each unit, behind its start code
  for (std::size_t i = 0; i + 3 <= bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) starts.push_back(i + 3);
  }
  std::vector<std::uint8_t> layered;
  for (std::size_t u = 0; u < starts.size(); ++u) {
    std::size_t end = u + 1 < starts.size() ? starts[u + 1] - 3 : bytes.size();
    while (end > starts[u] && bytes[end - 1] == 0) --end;  // the zero of a four-byte start code
    std::vector<std::uint8_t> unit(bytes.begin() + static_cast<std::ptrdiff_t>(starts[u]),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(end));
    layered.insert(layered.end(), {0, 0, 0, 1});
    layered.insert(layered.end(), unit.begin(), unit.end());
    const unsigned type = (unit[0] >> 1) & 0x3F;
    if (type == 33 || type == 34) {
      unit[1] = static_cast<std::uint8_t>((1 << 3) | (unit[1] & 7));
      layered.insert(layered.end(), {0, 0, 0, 1});
      layered.insert(layered.end(), unit.begin(), unit.end());
    }
  }
  write_file_bytes(plain, layered);
  const ProgramRun muxed = run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "hevc", "-r", "25", "-i",
                                        plain.string(), "-c", "copy", path.string()});
  fs::remove(plain);
  if (muxed.exit_code != 0) throw std::runtime_error("ffmpeg could not mux " + path.string() + ": " + muxed.err);
  return path;
}

// Two groups of 25 pictures in dir/source.mkv, the caches under dir/cache.
fs::path make_two_group_source(const ScratchFolder& dir) {
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  const fs::path source = dir / "source.mkv";
  ClipOptions options;
  options.frames = 50;
  options.gop = 25;
  make_test_clip(source, options);
  return source;
}

// --export-range: the completed line with the report embedded, the output's
// digest when it passed, exit 0; every failure exit 5 (2 for malformed frame
// numbers, the end named first, and for a range without frames) with an
// existing destination left as it was.
TEST(ExportModes, ExportRange) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  const fs::path source = dir / "source.mkv";
  ClipOptions options;
  options.frames = 100;
  options.gop = 25;
  options.b_frames = 2;
  options.audio = {AudioTrack{}};
  make_test_clip(source, options);

  const fs::path output = dir / "range.mkv";
  // Cuts on key frames copy packets; cuts beside them re-encode their GOPs.
  for (const auto& [first, end, mode] : {std::tuple{"25", "75", "packet-copy"}, {"30", "80", "smart-render"}}) {
    const ProgramRun passed = run_worker(export_range(source, output, first, end));
    EXPECT_EQ(passed.exit_code, 0) << passed.out << passed.err;
    EXPECT_EQ(passed.out.rfind("{\"schema\":\"worker-export-range-v1\",\"event\":\"completed\",\"report\":{"
                               "\"schema\":\"export-range-report-v2\",\"status\":\"PASSED\"",
                               0),
              0U)
        << passed.out;
    EXPECT_TRUE(contains(passed.out, "\"render_mode\":\"" + std::string(mode) + "\"")) << passed.out;
    EXPECT_TRUE(contains(passed.out, "\"output_sha256\":\"" + sha256sum_of(output) + "\"")) << passed.out;
    EXPECT_EQ(probe_decoded_frame_count(output), 50);
  }

  const fs::path kept = dir.write("kept.mkv", "the user's file");
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string part;  // of the line, or with exit 2 of the message
  };
  const Case cases[] = {
      // Past the last frame: refused with the source's count before anything is rendered.
      {export_range(source, kept, "90", "200"), 5,
       "\"phase\":\"request\",\"reason\":\"the frame range from 90 to 200 ends past the source's 100 frames: the end "
       "frame must be at most 100\""},
      // A range without frames: refused before anything is opened.
      {export_range(source, kept, "50", "50"), 2,
       "the frame range from 50 to 50 is empty: the end frame must lie after the first frame"},

      {export_range(dir / "absent.mkv", kept, "25", "75"), 5, "\"phase\":\"navigation-frame-map\""},
      {export_range(source, kept, "x", "18446744073709551616"), 2,
       "--end-frame \"18446744073709551616\": unsigned integer is out of range"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_worker(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    if (c.exit_code == 5) {
      EXPECT_TRUE(contains(run.out, c.part)) << run.out;
      EXPECT_TRUE(contains(run.out, "\"output_sha256\":null")) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "veltrane-worker: invalid request: " + c.part + "\n");
    }
  }
  EXPECT_EQ(read_file(kept), "the user's file");
}

// A range mode asked for a range without frames (empty or reversed) exits 2
// with the sentence naming it, before any file is opened or created: a
// missing source is not noticed, a destination stays as it was.
TEST(ExportModes, RangesWithoutFramesAreRefusedAtOnce) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  const fs::path kept = dir.write("kept.mkv", "the user's file");
  const fs::path absent = dir / "absent.mkv";
  const std::vector<std::string> before = dir.entries();
  const auto with_range = [&](std::vector<std::string> line, const char* first, const char* end) {
    line.insert(line.begin() + 5, {"--first-frame", first, "--end-frame", end});
    return line;
  };
  const std::vector<std::string> modes[] = {
      {"--export-range", "--input", absent.string(), "--output", kept.string()},
      {"--export-range-selected", "--input", absent.string(), "--output", kept.string(), "--streams", "0"},
      {"--video-transform", "--input", absent.string(), "--output", kept.string(), "--video-codec", "source"},
  };
  const std::tuple<const char*, const char*, std::string> ranges[] = {
      {"25", "25", "the frame range from 25 to 25 is empty: the end frame must lie after the first frame"},
      {"0", "0", "the frame range from 0 to 0 is empty: the end frame must lie after the first frame"},
      {"40", "10", "the frame range from 40 to 10 is reversed: the end frame must lie after the first frame"},
  };
  for (const auto& mode : modes) {
    for (const auto& [first, end, sentence] : ranges) {
      const ProgramRun run = run_worker(with_range(mode, first, end));
      EXPECT_EQ(run.exit_code, 2) << mode[0] << " " << first << " " << end << run.out;
      EXPECT_EQ(run.out, "") << mode[0];
      EXPECT_EQ(run.err, "veltrane-worker: invalid request: " + sentence + "\n") << mode[0];
    }
  }
  EXPECT_EQ(dir.entries(), before);
  EXPECT_EQ(read_file(kept), "the user's file");
}

// What is not a regular file is refused at once: an input the index cannot
// open (a FIFO without writer would block FFmpeg for ever) with the
// navigation failure a missing input gets, and an output before the source is
// read (a missing source then still gives the output's refusal).
TEST(ExportModes, ExportRangeRefusesWhatIsNotAFile) {
  const ScratchFolder dir;
  const fs::path source = make_two_group_source(dir);
  const fs::path fifo = dir / "pipe.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "folder.mkv");
  fs::create_symlink(dir / "folder.mkv", dir / "link-to-folder.mkv");
  const std::string navigation = "\"phase\":\"navigation-frame-map\"";
  const std::string output_refused = "\"phase\":\"prepare\",\"reason\":\"output is not a regular file\"";
  const std::tuple<fs::path, fs::path, std::string> cases[] = {
      {fifo, dir / "out.mkv", navigation},
      {dir / "folder.mkv", dir / "out.mkv", navigation},
      {"/dev/zero", dir / "out.mkv", navigation},
      {source, dir / "folder.mkv", output_refused},
      {source, fifo, output_refused},
      {source, dir / "link-to-folder.mkv", output_refused},
      {source, "/dev/null", output_refused},
      {dir / "absent.mkv", dir / "folder.mkv", output_refused},
  };
  fs::create_directories(dir / "cache");
  const std::vector<std::string> before = dir.entries();
  for (const auto& [input, output, part] : cases) {
    const ProgramRun run = run_worker(export_range(input, output, "25", "50"));
    EXPECT_EQ(run.exit_code, 5) << input << output;
    EXPECT_TRUE(contains(run.out, part)) << run.out;
  }
  EXPECT_EQ(dir.entries(), before);
  EXPECT_TRUE(fs::is_empty(dir / "folder.mkv"));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A long output name leaves the smart render's temporaries room within the
// 255-byte name limit.
TEST(ExportModes, SmartRenderedRangeToALongOutputName) {
  const ScratchFolder dir;
  const fs::path source = make_two_group_source(dir);
  fs::create_directories(dir / "cache");
  const std::string name = std::string(236, 'n') + ".mkv";
  const ProgramRun run = run_worker(export_range(source, dir / name, "5", "30"));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "\"render_mode\":\"smart-render\"")) << run.out;
  EXPECT_EQ(probe_decoded_frame_count(dir / name), 25);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"cache", name, "source.mkv"}));
}

// The range modes: the delivered timecode names the first delivered picture;
// a second video stream beside re-encoded pictures (by the range modes, and by
// the edit and project exports over all their ranges, a copied one first),
// HEVC with a further layer's parameter sets beside re-encoded pictures in MP4
// or MOV, and an output not named .mkv for a mode that writes only Matroska, are
// refused before anything is rendered, with the way out each mode has, leaving
// the destination as it was and no work file beside it.
TEST(ExportModes, RangeTimecodeSecondVideoAndContainer) {
  const ScratchFolder dir;
  // The caches apart, so that the folder lists only what the exports made.
  const ScratchFolder caches;
  ::setenv("LOCALAPPDATA", (caches / "cache").c_str(), 1);
  ClipOptions options;
  options.frames = 100;
  options.gop = 25;
  options.audio = {AudioTrack{}};
  options.timecode = "01:00:00:00";
  const fs::path timecoded = dir / "timecoded.mp4";
  make_test_clip(timecoded, options);
  // Timecodes on the file and on its video, as the ffmpeg tool's -timecode and a stream tag write them.
  options.file_timecode = "01:00:00:00";
  const fs::path file_timecoded = dir / "file_timecoded.mkv";
  make_test_clip(file_timecoded, options);
  options.file_timecode.clear();
  options.timecode.clear();
  make_test_clip(dir / "one.mkv", options);
  const fs::path two_videos = dir / "two_videos.mp4";
  const ProgramRun joined =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", (dir / "one.mkv").string(), "-i", timecoded.string(),
                   "-map", "0:v", "-map", "1:v", "-map", "0:a", "-c", "copy", two_videos.string()});
  ASSERT_EQ(joined.exit_code, 0) << joined.err;
  fs::remove(dir / "one.mkv");
  const fs::path kept_mkv = dir.write("kept.mkv", "the user's file");
  const fs::path kept_mp4 = dir.write("kept.mp4", "the user's file");
  const auto selected = [](const fs::path& input, const fs::path& output, const std::string& streams) {
    std::vector<std::string> line = export_range(input, output, "37", "80");
    line[0] = "--export-range-selected";
    line.insert(line.end(), {"--streams", streams});
    return line;
  };
  // Frames 0 to 25 are one group, copied; from 37 the cut misses a key frame.
  const auto edits = [&](const fs::path& output, std::vector<std::string> pairs) {
    std::vector<std::string> line = {"--export-edits", "--input", two_videos.string(), "--output", output.string(),
                                     "--frame-count", "100", "--cuts", "25:37"};
    line.insert(line.end(), pairs.begin(), pairs.end());
    return line;
  };
  const fs::path project = dir / "edit.vproj";
  const ProgramRun saved = run_worker({"--save-edit-project", "--input", two_videos.string(), "--project",
                                       project.string(), "--frame-count", "100", "--cuts", "25:37", "--journal", "j"});
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  const fs::path layered = make_layered_hevc(dir / "layered.mkv");
  const auto layered_edits = [&](const fs::path& output, const std::string& mode) {
    return std::vector<std::string>{"--export-edits", "--input",   layered.string(), "--output", output.string(),
                                    "--frame-count",  "24",        "--cuts",         "0:3",      "--mode",
                                    mode};
  };
  const std::string layer_refusal =
      "\"reason\":\"video stream 0 is HEVC with parameter sets of layer 1 above its base layer, which no MP4 or MOV "
      "sample description holds beside the re-encoded pictures of frames 3 to ";
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string part;      // of the line
    std::string timecode;  // of the delivered video when it passed
    std::string file_timecode = "";  // of the delivered file when it passed; empty: not checked
  };
  const auto refusal = [](const std::string& frames) {
    return "\"reason\":\"stream 1 is a second video stream, and the frames " + frames +
           " re-encode pictures of video stream 0, which the rendered range carries alone";
  };
  const std::string second = refusal("37 to 80") + ": ";
  const std::string only_matroska = "\"reason\":\"the output is named .mp4, but ";
  const Case cases[] = {
      // Frame 37 at 25 fps is one second and 12 frames after the source's first picture.
      {export_range(timecoded, dir / "range.mkv", "37", "80"), 0, "\"render_mode\":\"smart-render\"",
       "01:00:01:12"},
      {selected(timecoded, dir / "range.mp4", "0,1"), 0, "\"status\":\"PASSED\"", "01:00:01:12"},
      {export_range(file_timecoded, dir / "file_range.mkv", "37", "80"), 0, "\"status\":\"PASSED\"", "01:00:01:12",
       "01:00:01:12"},
      {selected(file_timecoded, dir / "file_range.mp4", "0,1"), 0, "\"status\":\"PASSED\"", "01:00:01:12"},
      {export_range(two_videos, kept_mkv, "37", "80"), 5,
       second + "--export-range-selected with --streams 0,2 leaves it out\"", ""},
      {selected(two_videos, kept_mp4, "0,1,2"), 5, second + "--streams 0,2 leaves it out\"", ""},
      {selected(two_videos, dir / "first_video.mp4", "0,2"), 0, "\"status\":\"PASSED\"", ""},
      {export_range(timecoded, kept_mp4, "37", "80"), 5,
       "\"phase\":\"request\",\"reason\":\"the output is named .mp4, but --export-range writes only Matroska: "
       "name it .mkv, or use --export-range-selected to deliver the range into another container\"", ""},
      // Asked for without the primary video, the way out keeps what was asked for.
      {selected(two_videos, kept_mp4, "1,2"), 5, second + "--streams 2 leaves it out\"", ""},
      {selected(two_videos, kept_mp4, "1"), 5, refusal("37 to 80") + "\"", ""},
      {edits(kept_mkv, {}), 5, refusal("37 to 100") + ": --streams 0,2 leaves it out, and --mode keyframe keeps it\"",
       ""},
      {edits(kept_mkv, {"--streams", "1,2"}), 5,
       refusal("37 to 100") + ": --streams 2 leaves it out, and --mode keyframe keeps it\"", ""},
      // Every picture of the first range is re-encoded; a fade is no keyframe copy.
      {edits(kept_mkv, {"--mode", "full"}), 5,
       refusal("0 to 25") + ": --streams 0,2 leaves it out, and --mode keyframe keeps it\"", ""},
      {edits(kept_mkv, {"--mode", "keyframe", "--video-fade-in", "0.5"}), 5,
       refusal("0 to 25") + ": --streams 0,2 leaves it out\"", ""},
      {edits(dir / "keyframe.mkv", {"--mode", "keyframe"}), 0, "\"status\":\"PASSED\"", ""},
      {{"--export-project", "--project", project.string(), "--output", kept_mkv.string(), "--mode", "smart"}, 5,
       refusal("37 to 100") + ": a project selecting the streams 0,2 leaves it out, and --mode keyframe keeps it\"",
       ""},
      // Further-layer HEVC sets beside re-encoded pictures in MP4 or MOV; the ways out deliver it.
      {layered_edits(kept_mp4, "smart"), 5,
       layer_refusal + "24: --mode keyframe copies its pictures as they are, --mode full re-encodes every one\"", ""},
      {[&] {
         std::vector<std::string> line = export_range(layered, kept_mp4, "3", "20");
         line[0] = "--export-range-selected";
         line.insert(line.end(), {"--streams", "0"});
         return line;
       }(),
       5,
       layer_refusal + "20: --export-edits with --mode keyframe (its pictures as they are) or --mode full (every one "
                       "re-encoded) delivers the range\"",
       ""},
      {layered_edits(dir / "layered_keyframe.mp4", "keyframe"), 0, "\"status\":\"PASSED\"", ""},
      {layered_edits(dir / "layered_full.mov", "full"), 0, "\"status\":\"PASSED\"", ""},
      {layered_edits(dir / "layered_smart.mkv", "smart"), 0, "\"status\":\"PASSED\"", ""},
      {{"--video-transform", "--input", timecoded.string(), "--output", kept_mp4.string(), "--first-frame", "0",
        "--end-frame", "10"},
       5,
       only_matroska + "--video-transform writes only Matroska: name it .mkv, or use --export-edits with --mode full "
                       "to deliver re-encoded frames into another container\"",
       ""},
      {{"--audio-transform", "--input", timecoded.string(), "--output", kept_mp4.string(), "--codec", "aac"}, 5,
       only_matroska + "--audio-transform writes only Matroska: name it .mkv, or use --export-edits with the audio "
                       "options to deliver them into another container\"",
       ""},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_worker(c.arguments);
    SCOPED_TRACE(c.arguments[4]);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, c.part)) << run.out;
    if (c.exit_code != 0) {
      EXPECT_FALSE(contains(run.out, "retained scene")) << run.out;
    }
    if (!c.timecode.empty()) {
      EXPECT_EQ(probe_stream_tag(c.arguments[4], 0, "timecode"), c.timecode);
    }
    if (!c.file_timecode.empty()) {
      EXPECT_EQ(probe_format_tag(c.arguments[4], "timecode"), c.file_timecode);
    }
  }
  std::vector<std::string> codecs;
  for (const StreamProbe& stream : probe_streams(dir / "first_video.mp4")) codecs.push_back(stream.codec_name);
  EXPECT_EQ(codecs, (std::vector<std::string>{"h264", "aac"}));
  codecs.clear();
  for (const StreamProbe& stream : probe_streams(dir / "keyframe.mkv")) codecs.push_back(stream.codec_name);
  EXPECT_EQ(codecs, (std::vector<std::string>{"h264", "h264", "aac"}));
  EXPECT_EQ(read_file(kept_mkv), "the user's file");
  EXPECT_EQ(read_file(kept_mp4), "the user's file");
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"edit.vproj", "file_range.mkv", "file_range.mp4", "file_timecoded.mkv",
                                      "first_video.mp4", "kept.mkv", "kept.mp4", "keyframe.mkv", "layered.mkv",
                                      "layered_full.mov", "layered_keyframe.mp4", "layered_smart.mkv", "range.mkv",
                                      "range.mp4", "timecoded.mp4", "two_videos.mp4"}));
}

// --multiplex: the started line, then the completed line with the report and
// the output's digest; fewer than two inputs end with exit 2 and no output.
TEST(ExportModes, Multiplex) {
  const ScratchFolder dir;
  ClipOptions video;
  video.frames = 20;
  make_test_clip(dir / "V.mkv", video);
  ClipOptions audio;
  audio.video = VideoCodec::none;
  audio.audio = {AudioTrack{}};
  make_test_clip(dir / "A.m4a", audio);
  const std::string inputs = (dir / "V.mkv").string() + "||" + (dir / "A.m4a").string() + "|";
  const fs::path output = dir / "out.mp4";
  const std::string started = "{\"schema\":\"worker-elementary-multiplex-v1\",\"event\":\"started\"}\n";

  const ProgramRun passed = run_worker({"--multiplex", "--inputs", inputs, "--output", output.string()});
  EXPECT_EQ(passed.exit_code, 0) << passed.out << passed.err;
  EXPECT_EQ(passed.out.rfind(started + "{\"schema\":\"worker-elementary-multiplex-v1\",\"event\":\"completed\","
                             "\"status\":\"PASSED\",\"report\":{\"schema\":\"elementary-multiplex-v1\",",
                             0),
            0U)
      << passed.out;
  EXPECT_TRUE(contains(passed.out, "\"timing_violations\":0")) << passed.out;
  EXPECT_TRUE(contains(passed.out, "\"output_sha256\":\"" + sha256sum_of(output) + "\"")) << passed.out;

  const ProgramRun refused =
      run_worker({"--multiplex", "--inputs", inputs, "--output", (dir / "out.h264").string()});
  EXPECT_EQ(refused.exit_code, 5);
  EXPECT_TRUE(contains(refused.out, "\"status\":\"FAILED VALIDATION\",\"reason\":\"unsupported output extension\","
                                    "\"detail\":\"output " + (dir / "out.h264").string() + ": the extension .h264"))
      << refused.out;
  EXPECT_TRUE(contains(refused.out, "\"report\":{\"schema\":\"container-remux-v1\",\"status\":\"FAILED\""))
      << refused.out;
  EXPECT_TRUE(contains(refused.out, "\"output_sha256\":null")) << refused.out;

  for (const std::string& few : {(dir / "V.mkv").string(), (dir / "V.mkv").string() + "||", std::string("|||")}) {
    const ProgramRun run = run_worker({"--multiplex", "--inputs", few, "--output", output.string()});
    EXPECT_EQ(run.exit_code, 2) << few;
    EXPECT_EQ(run.out + run.err, "") << few;
  }
}

// --remux-media: the remux report completed with the output's digest and
// checksum status; a refusal exit 5 with no digest.
TEST(ExportModes, RemuxMedia) {
  const ScratchFolder dir;
  ClipOptions options;
  options.video = VideoCodec::hevc;
  options.frames = 12;
  options.b_frames = 2;
  make_test_clip(dir / "in.mkv", options);
  const fs::path output = dir / "out.mp4";
  const ProgramRun passed = run_worker({"--remux-media", "--input", (dir / "in.mkv").string(), "--output",
                                        output.string()});
  EXPECT_EQ(passed.exit_code, 0) << passed.out << passed.err;
  EXPECT_EQ(passed.out.rfind("{\"schema\":\"container-remux-v1\",\"status\":\"PASSED\",\"container\":\"mp4\",", 0),
            0U)
      << passed.out;
  for (const std::string& part : std::vector<std::string>{"\"stream_match\":true", "\"hvc1_in_band_parameter_sets\":0",
                                 "\"timing_violations\":0", "\"checksum_status\":\"PASSED\"",
                                 "\"output_sha256\":\"" + sha256sum_of(output) + "\""}) {
    EXPECT_TRUE(contains(passed.out, part)) << part << passed.out;
  }
  EXPECT_EQ(decoded_frame_hashes(output, "0:v:0"), decoded_frame_hashes(dir / "in.mkv", "0:v:0"));

  const ProgramRun refused =
      run_worker({"--remux-media", "--input", (dir / "in.mkv").string(), "--output", (dir / "out.h264").string()});
  EXPECT_EQ(refused.exit_code, 5);
  EXPECT_TRUE(contains(refused.out, "\"reason\":\"unsupported output extension\"")) << refused.out;
  EXPECT_TRUE(contains(refused.out, "\"output_sha256\":null")) << refused.out;
}

// The join list: LF or CR LF, blank lines skipped, nothing else trimmed; a
// list that is not a regular file gives no paths (and so an empty join).
TEST(ExportModes, JoinListLines) {
  const ScratchFolder dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {dir.write("lf", "/a/one.mkv\n/a/two.mkv\n"), {"/a/one.mkv", "/a/two.mkv"}},
      {dir.write("crlf", "\r\n/a/one.mkv\r\n\n\r\n/a/two.mkv"), {"/a/one.mkv", "/a/two.mkv"}},
      {dir.write("kept", " /a/one.mkv \r\r\n/a/two.mkv\r"), {" /a/one.mkv \r", "/a/two.mkv\r"}},
      {dir.write("empty", ""), {}},
      {dir / "missing", {}},
      {dir / "fifo", {}},
      {dir / "folder", {}},
      {"/dev/zero", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(veltrane::worker::read_join_list(c.list), c.paths) << c.list;
  }
}

// --join-media: the joiner's report completed with the output's digest,
// progress lines on standard error; other containers through the staging join.
// MP4 inputs with B pictures: the first picture shows at 0 in every output,
// Matroska keeping the first input's own times as the remux does.
TEST(ExportModes, JoinMedia) {
  const ScratchFolder dir;
  ClipOptions options;
  options.frames = 12;
  options.b_frames = 2;
  options.audio = {AudioTrack{}};
  make_test_clip(dir / "a.mp4", options);
  make_test_clip(dir / "b.mp4", options);
  const fs::path list =
      dir.write("list.txt", (dir / "a.mp4").string() + "\r\n\r\n" + (dir / "b.mp4").string());
  const fs::path output = dir / "joined.mkv";

  const ProgramRun passed = run_worker({"--join-media", "--list", list.string(), "--output", output.string()});
  EXPECT_EQ(passed.exit_code, 0) << passed.out << passed.err;
  EXPECT_EQ(passed.out.rfind("{\"schema\":\"media-joiner-v1\",\"status\":\"PASSED\",\"inputs\":2,", 0), 0U)
      << passed.out;
  EXPECT_EQ(std::count(passed.out.begin(), passed.out.end(), '\n'), 1);
  for (const std::string& part : std::vector<std::string>{
           "\"file_validation\":\"PASSED\"", "\"packet_count_mismatches\":0", "\"checksum_status\":\"PASSED\"",
           "\"output_sha256\":\"" + sha256sum_of(output) + "\""}) {
    EXPECT_TRUE(contains(passed.out, part)) << part << passed.out;
  }
  EXPECT_EQ(passed.err,
            "{\"schema\":\"joiner-progress-v1\",\"phase\":\"checking\",\"current\":0,\"total\":2}\n"
            "{\"schema\":\"joiner-progress-v1\",\"phase\":\"checking\",\"current\":1,\"total\":2}\n"
            "{\"schema\":\"joiner-progress-v1\",\"phase\":\"joining\",\"current\":0,\"total\":2}\n"
            "{\"schema\":\"joiner-progress-v1\",\"phase\":\"joining\",\"current\":1,\"total\":2}\n"
            "{\"schema\":\"joiner-progress-v1\",\"phase\":\"checking-output\",\"current\":2,\"total\":2}\n");
  EXPECT_EQ(probe_decoded_frame_count(output), 24);
  EXPECT_NEAR(probe_first_frame_time(output, "v:0"), probe_first_frame_time(dir / "a.mp4", "v:0"), 0.001);
  EXPECT_NEAR(probe_first_frame_time(dir / "a.mp4", "v:0"), 0.0, 0.001);

  const ProgramRun mp4 =
      run_worker({"--join-media", "--list", list.string(), "--output", (dir / "joined.mp4").string()});
  EXPECT_EQ(mp4.exit_code, 0) << mp4.out << mp4.err;
  EXPECT_EQ(mp4.out.rfind(
                "{\"schema\":\"media-joiner-container-v1\",\"status\":\"PASSED\",\"container\":\"mp4\",", 0),
            0U)
      << mp4.out;
  EXPECT_TRUE(contains(mp4.out, "\"output_sha256\":\"" + sha256sum_of(dir / "joined.mp4") + "\"")) << mp4.out;
  EXPECT_NEAR(probe_first_frame_time(dir / "joined.mp4", "v:0"), 0.0, 0.001);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.mp4", "b.mp4", "joined.mkv", "joined.mp4", "list.txt"}));

  // A list that names nothing: the empty join, exit 5, the output as it was.
  const std::string kept = read_file(output);
  const ProgramRun empty =
      run_worker({"--join-media", "--list", (dir / "missing.txt").string(), "--output", output.string()});
  EXPECT_EQ(empty.exit_code, 5);
  EXPECT_EQ(empty.out.rfind(
                "{\"schema\":\"media-joiner-v1\",\"status\":\"FAILED\",\"error\":\"joiner list is empty\",", 0),
            0U)
      << empty.out;
  EXPECT_EQ(empty.err, "");
  EXPECT_EQ(read_file(output), kept);
}

// --edit-metadata: started and completed lines, always audited; a triple of
// another name or with an empty key exit 2 with nothing printed; a count
// that fits no triple form the bootstrap line.
TEST(ExportModes, EditMetadata) {
  const ScratchFolder dir;
  ClipOptions options;
  options.frames = 10;
  options.title = "Old";
  make_test_clip(dir / "in.mkv", options);
  const std::string input = (dir / "in.mkv").string();
  const std::string started = "{\"schema\":\"worker-metadata-edit-v1\",\"event\":\"started\"}\n";
  const std::string standing = "an earlier delivery";
  write_file_bytes(dir / "kept.mp4", std::vector<std::uint8_t>(standing.begin(), standing.end()));
  struct Case {
    const char* output;
    std::vector<std::string> triples;
    int exit_code;
    const char* requested_matched;  // "N,N"
  };
  const Case cases[] = {
      {"title.mkv", {"--metadata", "title", "New"}, 0, "1,1"},
      {"comment.mkv", {"--metadata", "comment", ""}, 0, "1,1"},
      {"upper.mkv", {"--metadata", "comment", "c", "--metadata", "TITLE", "Upper"}, 0, "2,2"},
      {"service.ts", {"--metadata", "service_name", "A"}, 5, "1,0"},
      {"kept.mp4", {"--metadata", "veltrane_unknown_key", "x"}, 5, "1,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> arguments = {"--edit-metadata", "--input", input, "--output", (dir / c.output).string()};
    arguments.insert(arguments.end(), c.triples.begin(), c.triples.end());
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    const std::string status = c.exit_code == 0 ? "PASSED" : "FAILED VALIDATION";
    // A key the container does not keep: the cause beside the status.
    const std::string cause = c.exit_code == 0 ? ""
                                               : ",\"reason\":\"the written metadata differs from what was asked for\","
                                                 "\"detail\":\"the written file differs from the input in the counts "
                                                 "reported\"";
    EXPECT_EQ(run.out.rfind(started + "{\"schema\":\"worker-metadata-edit-v1\",\"event\":\"completed\",\"status\":\"" +
                                status + "\"" + cause + ",\"report\":{\"schema\":\"container-remux-v1\",\"status\":\"" +
                                status + "\"",
                            0),
              0U)
        << run.out;
    const std::string counts = c.requested_matched;
    EXPECT_TRUE(contains(run.out, "\"metadata_requested\":" + counts.substr(0, 1) + ",\"metadata_matched\":" +
                                      counts.substr(2)))
        << run.out;
  }
  EXPECT_EQ(read_file(dir / "kept.mp4"), standing);
  const std::string title = run_ffprobe({"-show_entries", "format_tags=title", "-of", "default=nw=1",
                                         (dir / "title.mkv").string()});
  EXPECT_TRUE(contains(title, "TAG:title=New")) << title;

  const fs::path other = dir / "other.mkv";
  for (const std::vector<std::string>& triple : {std::vector<std::string>{"--metadata", "", "v"},
                                                 std::vector<std::string>{"--meta", "title", "v"}}) {
    std::vector<std::string> arguments = {"--edit-metadata", "--input", input, "--output", other.string()};
    arguments.insert(arguments.end(), triple.begin(), triple.end());
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    // A name the mode does not take is named; an empty key ends silently.
    if (triple[0] == "--meta") {
      EXPECT_EQ(run.err.rfind("veltrane-worker: --meta is no option of --edit-metadata; usage", 0), 0u) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"--metadata", "title"},
                                                std::vector<std::string>{"--metadata", "title", "v", "x"},
                                                std::vector<std::string>{"--metadata", "title", "v", "x", "y"}}) {
    std::vector<std::string> arguments = {"--edit-metadata", "--input", input, "--output", other.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "Veltranium worker bootstrap (M4)\n");
  }
  EXPECT_FALSE(fs::exists(other));
}

// --create-title: the title report alone, exit 0 when it passed; malformed
// numbers reach the outer handler, fade-out first and width last.
TEST(ExportModes, CreateTitle) {
  const ScratchFolder dir;
  ClipOptions options;
  options.width = 320;
  options.height = 240;
  options.frames = 10;
  options.audio = {AudioTrack{}};
  make_test_clip(dir / "reference.mkv", options);
  const fs::path picture = dir.write("card.bgra", std::string(64 * 36 * 4, '\x40'));
  auto create = [&](const std::string& width, const std::string& fade_out, const fs::path& output) {
    return run_worker({"--create-title", "--reference", (dir / "reference.mkv").string(), "--bgra", picture.string(),
                       "--width", width, "--height", "36", "--output", output.string(), "--duration", "2",
                       "--fade-in", "0.5", "--fade-out", fade_out, "--description", "Opening"});
  };
  const ProgramRun passed = create("64", "0.5", dir / "title.mkv");
  EXPECT_EQ(passed.exit_code, 0) << passed.err;
  EXPECT_EQ(passed.out,
            "{\"schema\":\"title-media-v1\",\"status\":\"PASSED\",\"frames\":50,\"packets\":50,\"streams\":2,"
            "\"duration_seconds\":2,\"silent_non_video_gap\":true}\n");

  const fs::path existing = dir.write("existing.mkv", "keep me");
  const ProgramRun mismatch = create("65", "0.5", existing);
  EXPECT_EQ(mismatch.exit_code, 5);
  EXPECT_EQ(mismatch.out,
            "{\"schema\":\"title-media-v1\",\"status\":\"FAILED\",\"error\":\"BGRA title image size mismatch\"}\n");
  EXPECT_EQ(read_file(existing), "keep me");

  const ProgramRun malformed = create("64px", "0.5", existing);
  EXPECT_EQ(malformed.exit_code, 2);
  EXPECT_EQ(malformed.out, "");
  EXPECT_EQ(malformed.err, "veltrane-worker: invalid request: unexpected characters after signed integer\n");
  const ProgramRun both = create("64px", "soon", existing);
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(both.err, "veltrane-worker: invalid request: finite number expected\n");
  EXPECT_EQ(read_file(existing), "keep me");
}

}  // namespace
