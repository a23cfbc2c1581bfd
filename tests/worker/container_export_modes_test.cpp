// The worker modes that deliver elementary streams and whole files into any
// container.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "media/foundation/bitstream/mp4_boxes.h"
#include "tests/media/boundary/psnr_check.h"
#include "tests/support/json_document.h"
#include "tests/support/sample_entries.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_process.h"
#include "tests/support/test_files.h"
#include "tests/worker/worker_test_support.h"

namespace fs = std::filesystem;
using namespace veltrane::test;

namespace {

AudioTrack track(AudioCodec codec) {
  AudioTrack audio;
  audio.codec = codec;
  return audio;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --demultiplex: started and completed lines, the three files of an H.264,
// AC-3 and AAC clip, the requested output's digest; a refusal exit 5, also of
// a second run onto the same output.
TEST(ContainerExportModes, Demultiplex) {
  const ScratchFolder dir;
  ClipOptions options;
  options.audio = {track(AudioCodec::ac3), track(AudioCodec::aac)};
  make_test_clip(dir / "clip.mkv", options);
  const fs::path output = dir / "film.h264";
  const std::string schema = "{\"schema\":\"worker-elementary-demultiplex-v1\",\"event\":";

  const ProgramRun passed =
      run_worker({"--demultiplex", "--input", (dir / "clip.mkv").string(), "--output", output.string()});
  EXPECT_EQ(passed.exit_code, 0) << passed.out << passed.err;
  EXPECT_EQ(passed.out.rfind(schema + "\"started\"}\n" + schema +
                                 "\"completed\",\"status\":\"PASSED\",\"report\":{\"schema\":\"elementary-"
                                 "demultiplex-v1\",\"status\":\"PASSED\",\"packet_copy\":true,\"outputs\":3,",
                             0),
            0U)
      << passed.out;
  EXPECT_TRUE(contains(passed.out, "\"output_sha256\":\"" + sha256sum_of(output) + "\"")) << passed.out;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"clip.mkv", "film-audio1.ac3", "film-audio2.aac", "film.h264"}));

  // A second run onto the same output meets the first run's companion files,
  // which it was never given: refused before anything is written.
  const std::string first_audio = read_file(dir / "film-audio1.ac3");
  const std::string first_video = read_file(output);
  const ProgramRun again =
      run_worker({"--demultiplex", "--input", (dir / "clip.mkv").string(), "--output", output.string()});
  EXPECT_EQ(again.exit_code, 5);
  const std::string sibling = (dir / "film-audio1.ac3").string();
  EXPECT_TRUE(contains(again.out, "\"reason\":\"output " + sibling +
                                      " already exists and is not replaced: its name is derived from the output " +
                                      output.string() + ", not given; choose another output name, or move " +
                                      sibling +
                                      " away (a second run onto the same output name finds its first run's files "
                                      "there the same way)\"}"))
      << again.out;
  EXPECT_EQ(read_file(dir / "film-audio1.ac3"), first_audio);
  EXPECT_EQ(read_file(output), first_video);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"clip.mkv", "film-audio1.ac3", "film-audio2.aac", "film.h264"}));

  const ProgramRun refused = run_worker(
      {"--demultiplex", "--input", (dir / "clip.mkv").string(), "--output", (dir / "clip.mkv").string()});
  EXPECT_EQ(refused.exit_code, 5);
  // The cause and the way out stand beside the status, and in the report.
  const std::string identical = "\"reason\":\"input and output paths are identical\",\"detail\":\"output " +
                                (dir / "clip.mkv").string() + " names the input " + (dir / "clip.mkv").string();
  EXPECT_TRUE(contains(refused.out, "\"status\":\"FAILED VALIDATION\"," + identical)) << refused.out;
  EXPECT_TRUE(contains(refused.out, "\"report\":{\"schema\":\"container-remux-v1\",\"status\":\"FAILED\"," + identical))
      << refused.out;
  EXPECT_TRUE(contains(refused.out, "\"output_sha256\":null")) << refused.out;
}

std::vector<std::string> codecs_of(const fs::path& file) {
  std::vector<std::string> codecs;
  for (const StreamProbe& stream : probe_streams(file)) codecs.push_back(stream.codec_name);
  return codecs;
}

// --export: the started line in phase "prepare", then the export's report
// (the two-step form for every container but Matroska, whose copy reports
// itself) in a completed line with the phase the export ended in.
TEST(ContainerExportModes, Export) {
  const ScratchFolder dir;
  ClipOptions options;
  options.audio = {track(AudioCodec::ac3), track(AudioCodec::aac)};
  const fs::path clip = dir / "clip.mkv";
  make_test_clip(clip, options);
  // Two files joined end to end (a chained file): its first segment is read, and the line says so.
  const fs::path chained = dir / "chained.mkv";
  const std::vector<std::uint8_t> once = read_file_bytes(clip);
  std::vector<std::uint8_t> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  write_file_bytes(chained, twice);
  const std::string started = "{\"schema\":\"worker-export-v1\",\"event\":\"started\",\"phase\":\"prepare\"}\n";
  const std::string completed = "{\"schema\":\"worker-export-v1\",\"event\":\"completed\",\"phase\":";
  struct Case {
    const char* output;
    const char* line;  // how the completed line goes on
    int exit_code;
    bool from_chained = false;
  };
  const Case cases[] = {
      {"out.mp4", "\"validated\",\"status\":\"PASSED\",\"report\":{\"schema\":\"container-export-v1\"", 0},
      {"out.ts", "\"validated\",\"status\":\"PASSED\",\"report\":{\"schema\":\"container-export-v1\"", 0},
      {"out.m2ts", "\"validated\",\"status\":\"PASSED\",\"report\":{\"schema\":\"container-export-v1\"", 0},
      {"out.h264", "\"validated\",\"status\":\"PASSED\",\"report\":{\"schema\":\"container-export-v1\"", 0},
      {"out.mkv", "\"validated\",\"status\":\"PASSED\",\"report\":{\"schema\":\"export-report-v1\"", 0},
      {"out.mkv",
       "\"prepare\",\"status\":\"FAILED\",\"reason\":\"Choose a new output filename; the existing destination "
       "cannot be replaced.\",\"report\":{\"schema\":\"export-report-v1\"",
       5},
      {"out.xyz", "\"export\",\"status\":\"FAILED\",\"reason\":\"unsupported output extension\",\"detail\":", 5},
      {"chained.mp4", "\"validated\",\"status\":\"PASSED\",\"report\":{\"schema\":\"container-export-v1\"", 0, true},
  };
  const std::string left_out = "\"left_out\":\"a second Matroska Segment after byte " +
                               std::to_string(fs::file_size(clip)) + " of input " + chained.string() +
                               " (chained file) is not read\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path output = dir / c.output;
    const fs::path input = c.from_chained ? chained : clip;
    const ProgramRun run = run_worker({"--export", "--input", input.string(), "--output", output.string()});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_EQ(run.out.rfind(started + completed + c.line, 0), 0U) << run.out;
    EXPECT_EQ(contains(run.out, left_out), c.from_chained) << run.out;
    EXPECT_EQ(contains(run.out, "\"left_out\""), c.from_chained) << run.out;
    if (c.exit_code == 0) {
      EXPECT_TRUE(contains(run.out, "\"output_sha256\":\"" + sha256sum_of(output) + "\"")) << run.out;
    } else {
      EXPECT_TRUE(contains(run.out, "\"output_sha256\":null")) << run.out;
    }
  }
  EXPECT_EQ(codecs_of(dir / "out.mp4"), (std::vector<std::string>{"h264", "ac3", "aac"}));
  EXPECT_EQ(probe_decoded_frame_count(dir / "chained.mp4"), probe_decoded_frame_count(clip));
  for (const std::string& name : dir.entries()) EXPECT_EQ(name.find(".veltrane-"), std::string::npos) << name;
}

// A Matroska source whose tracks carry a writer's statistics (their picture
// and byte counts, bit rate and the tags naming them): no route delivers them
// for its own pictures, copied or cut, joined or remuxed.
TEST(ContainerExportModes, TheSourcesStatisticsStayBehind) {
  const ScratchFolder dir;
  ClipOptions options;
  options.frames = 30;
  options.audio = {track(AudioCodec::aac)};
  make_test_clip(dir / "clip.mkv", options);
  const fs::path tagged = dir / "tagged.mkv";
  const ProgramRun made = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (dir / "clip.mkv").string(), "-map", "0", "-c", "copy",
       "-metadata:s:v", "NUMBER_OF_FRAMES=300", "-metadata:s:v", "BPS=123456", "-metadata:s:v",
       "NUMBER_OF_BYTES-eng=99999", "-metadata:s:a", "_STATISTICS_WRITING_APP=writer", "-metadata:s:a",
       "_STATISTICS_TAGS=BPS DURATION NUMBER_OF_FRAMES NUMBER_OF_BYTES", tagged.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(probe_stream_tag(tagged, 0, "NUMBER_OF_FRAMES"), "300");
  ASSERT_EQ(probe_stream_tag(tagged, 0, "NUMBER_OF_BYTES-eng"), "99999");
  const fs::path list = dir / "list.txt";
  dir.write("list.txt", tagged.string() + "\n" + tagged.string() + "\n");
  const struct {
    const char* output;
    std::vector<std::string> arguments;  // after the mode, "--input" and the source
  } cases[] = {
      {"export.mkv", {"--export"}},
      {"export.mov", {"--export"}},
      {"selected.mkv", {"--export-selected", "--streams", "0,1"}},
      {"range.mkv", {"--export-range-selected", "--first-frame", "5", "--end-frame", "20", "--streams", "0,1"}},
      {"remux.mkv", {"--remux-media"}},
      {"edit.mkv", {"--export-edits", "--frame-count", "30", "--cuts", "10:17"}},
      {"join.mkv", {"--join-media"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path output = dir / c.output;
    std::vector<std::string> arguments = {c.arguments.front()};
    if (c.arguments.front() == "--join-media") {
      arguments.insert(arguments.end(), {"--list", list.string()});
    } else {
      arguments.insert(arguments.end(), {"--input", tagged.string()});
    }
    arguments.insert(arguments.end(), {"--output", output.string()});
    arguments.insert(arguments.end(), c.arguments.begin() + 1, c.arguments.end());
    const ProgramRun run = run_worker(arguments);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    for (const int stream : {0, 1}) {
      for (const char* key : {"NUMBER_OF_FRAMES", "BPS", "NUMBER_OF_BYTES-eng", "_STATISTICS_WRITING_APP",
                              "_STATISTICS_TAGS"}) {
        EXPECT_EQ(probe_stream_tag(output, stream, key), "") << "stream " << stream << " " << key;
      }
    }
  }
}

// --export-selected and --export-range-selected deliver exactly the requested
// streams; a malformed list exits 2 before anything is printed; a stream the
// source lacks fails the range stage before the frame numbers are read, and
// leaves a file at the output as it was.
TEST(ContainerExportModes, SelectedStreams) {
  const ScratchFolder dir;
  ClipOptions options;
  options.frames = 50;
  options.audio = {track(AudioCodec::aac), track(AudioCodec::ac3)};
  const fs::path clip = dir / "clip.mkv";
  make_test_clip(clip, options);
  const fs::path audio_first = dir / "audio_first.mkv";
  const ProgramRun reordered = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", clip.string(), "-map", "0:1",
                                            "-map", "0:2", "-map", "0:0", "-c", "copy", audio_first.string()});
  ASSERT_EQ(reordered.exit_code, 0) << reordered.err;
  // HEVC tagged "hvc1", as phones write it: a range starting between key
  // pictures re-encodes its head under other parameter sets than the copied
  // pictures', which MP4 then keeps in the samples.
  ClipOptions hevc_options;
  hevc_options.video = VideoCodec::hevc;
  hevc_options.frames = 50;
  hevc_options.audio = {track(AudioCodec::aac)};
  make_test_clip(dir / "hevc.mkv", hevc_options);
  const fs::path hvc1 = dir / "hvc1.mp4";
  const ProgramRun tagged = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", (dir / "hevc.mkv").string(), "-c",
                                         "copy", "-tag:v", "hvc1", hvc1.string()});
  ASSERT_EQ(tagged.exit_code, 0) << tagged.err;

  const ProgramRun selected = run_worker(
      {"--export-selected", "--input", clip.string(), "--output", (dir / "sel.mp4").string(), "--streams", "0,2"});
  EXPECT_EQ(selected.exit_code, 0) << selected.out << selected.err;
  EXPECT_EQ(selected.out.rfind("{\"schema\":\"worker-selected-stream-export-v1\",\"event\":\"started\"}\n"
                               "{\"schema\":\"worker-selected-stream-export-v1\",\"event\":\"completed\","
                               "\"status\":\"PASSED\",\"report\":{\"schema\":\"container-export-v1\"",
                               0),
            0U)
      << selected.out;
  EXPECT_EQ(codecs_of(dir / "sel.mp4"), (std::vector<std::string>{"h264", "ac3"}));

  const auto range_selected = [&](const fs::path& input, const fs::path& output, const std::string& streams,
                                  const std::string& first = "10") {
    return run_worker({"--export-range-selected", "--input", input.string(), "--output", output.string(),
                       "--first-frame", first, "--end-frame", "35", "--streams", streams});
  };
  struct Case {
    fs::path input;
    const char* output;
    const char* streams;
    std::vector<std::string> codecs;
  };
  const Case cases[] = {
      {clip, "ac3.mkv", "2", {"ac3"}},
      {clip, "video_ac3.mp4", "0,2", {"h264", "ac3"}},
      {audio_first, "ac3_again.ts", "1", {"ac3"}},
      {hvc1, "hevc_range.mp4", "0,1", {"hevc", "aac"}},
      {hvc1, "hevc_range.mov", "0,1", {"hevc", "aac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const ProgramRun run = range_selected(c.input, dir / c.output, c.streams);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("{\"schema\":\"worker-range-selected-export-v1\",\"event\":\"completed\","
                            "\"status\":\"PASSED\",\"range_report\":{",
                            0),
              0U)
        << run.out;
    EXPECT_EQ(codecs_of(dir / c.output), c.codecs);
    if (c.input != hvc1) continue;
    // The range's re-encoded head under sets of its own, in a description of
    // its own: hvc1 throughout, no set inside a sample, every picture kept.
    const JsonValue line = parse_json_or_throw(
        run.out.substr(run.out.rfind("{\"schema\":\"worker-range-selected-export-v1\",\"event\":\"completed\"")));
    EXPECT_EQ(line["selection_report"]["remux_report"]["video_sample_entry"].text, "hvc1");
    EXPECT_EQ(run_ffprobe({"-select_streams", "v", "-show_entries", "stream=codec_tag_string", "-of", "csv=p=0",
                           (dir / c.output).string()}),
              "hvc1\n");
    const VideoSampleEntries entries = read_video_sample_entries(dir / c.output);
    ASSERT_TRUE(entries.read);
    EXPECT_EQ(entries.entries, (std::vector<std::string>{"hvc1", "hvc1"}));
    EXPECT_EQ(entries.samples_with_sets, 0U);
    EXPECT_EQ(entries.incomplete_arrays, 0U);
    EXPECT_EQ(entries.framing_errors, 0U);
    EXPECT_EQ(decoded_frame_hashes(dir / c.output, "0:v:0").size(), 25u);
    const std::vector<double> psnr = picture_psnr_y(dir / c.output, hvc1, {{10, 35}});
    ASSERT_EQ(psnr.size(), 25U);
    for (std::size_t i = 0; i < psnr.size(); ++i) EXPECT_GE(psnr[i], 40.0) << "picture " << i;
  }

  const std::string before = "what stood here";
  const fs::path kept = dir.write("kept.mp4", before);
  const ProgramRun missing = range_selected(clip, kept, "7", "not a number");
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_EQ(missing.out.rfind("{\"schema\":\"worker-range-selected-export-v1\",\"event\":\"completed\","
                              "\"status\":\"FAILED VALIDATION\",\"reason\":\"Invalid selected range streams\","
                              "\"range_report\":{\"status\":\"FAILED\","
                              "\"error\":\"Invalid selected range streams\"},\"selection_report\":{\"schema\":"
                              "\"selected-stream-export-v1\",\"status\":\"FAILED\",\"reason\":\"range stage "
                              "failed\"},\"output_sha256\":null,",
                              0),
            0U)
      << missing.out;
  EXPECT_EQ(read_file(kept), before);
  const ProgramRun malformed_frames = range_selected(clip, kept, "0", "ten");
  EXPECT_EQ(malformed_frames.exit_code, 2);
  EXPECT_EQ(malformed_frames.out, "");
  EXPECT_EQ(read_file(kept), before);

  for (const char* mode : {"--export-selected", "--export-range-selected"}) {
    std::vector<std::string> arguments{mode, "--input", clip.string(), "--output", kept.string()};
    if (std::string(mode) == "--export-range-selected") {
      arguments.insert(arguments.end(), {"--first-frame", "0", "--end-frame", "10"});
    }
    arguments.insert(arguments.end(), {"--streams", "1,x"});
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 2) << mode;
    EXPECT_EQ(run.out + run.err, "") << mode;
  }
  for (const std::string& name : dir.entries()) EXPECT_EQ(name.find(".veltrane-"), std::string::npos) << name;
}

// The payload offsets of the boxes of an MP4 or MOV file's video track (0:
// absent), as FFmpeg writes them (version 0).
struct VideoTrackBoxes {
  std::size_t mvhd = 0, tkhd = 0, elst = 0, mdhd = 0, stts = 0, ctts = 0;
};

std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t o) {
  return std::uint32_t{d[o]} << 24 | std::uint32_t{d[o + 1]} << 16 | std::uint32_t{d[o + 2]} << 8 | d[o + 3];
}

void put32(std::vector<std::uint8_t>& d, std::size_t o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[o + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

VideoTrackBoxes video_track_boxes(const std::vector<std::uint8_t>& file) {
  namespace mp4 = veltrane::media::bitstream::mp4;
  using mp4::fourcc;
  const auto at = [&file](mp4::Bytes payload) { return static_cast<std::size_t>(payload.data() - file.data()); };
  VideoTrackBoxes found;
  for (const mp4::Box& top : mp4::split_boxes(mp4::Bytes(file))) {
    if (top.type != fourcc("moov")) continue;
    const std::vector<mp4::Box> moov = mp4::split_boxes(top.payload);
    found.mvhd = at(mp4::required_box(moov, fourcc("mvhd")));
    for (const mp4::Box& trak : moov) {
      if (trak.type != fourcc("trak")) continue;
      const std::vector<mp4::Box> track = mp4::split_boxes(trak.payload);
      const std::vector<mp4::Box> mdia = mp4::split_boxes(mp4::required_box(track, fourcc("mdia")));
      if (be32(file, at(mp4::required_box(mdia, fourcc("hdlr"))) + 8) != fourcc("vide")) continue;
      found.tkhd = at(mp4::required_box(track, fourcc("tkhd")));
      if (const mp4::Box* edts = mp4::optional_box(track, fourcc("edts"))) {
        found.elst = at(mp4::required_box(mp4::split_boxes(edts->payload), fourcc("elst")));
      }
      found.mdhd = at(mp4::required_box(mdia, fourcc("mdhd")));
      const std::vector<mp4::Box> minf = mp4::split_boxes(mp4::required_box(mdia, fourcc("minf")));
      const std::vector<mp4::Box> stbl = mp4::split_boxes(mp4::required_box(minf, fourcc("stbl")));
      found.stts = at(mp4::required_box(stbl, fourcc("stts")));
      if (const mp4::Box* ctts = mp4::optional_box(stbl, fourcc("ctts"))) found.ctts = at(ctts->payload);
      return found;
    }
  }
  return found;
}

// Gives the last video sample of `path` the step before it, as cameras write
// it (FFmpeg's muxer writes one tick there), lengthening the track and the
// movie to match; false when the file does not end that way.
bool give_last_sample_its_step(const fs::path& path) {
  std::vector<std::uint8_t> file = read_file_bytes(path);
  const VideoTrackBoxes boxes = video_track_boxes(file);
  const std::uint32_t entries = be32(file, boxes.stts + 4);
  if (entries < 2 || be32(file, boxes.stts + 8 + 8 * (entries - 1)) != 1) return false;
  const std::size_t last = boxes.stts + 12 + 8 * (entries - 1);
  const std::uint32_t step = be32(file, last - 8);
  const std::uint32_t grow = step - be32(file, last);
  if (step <= be32(file, last)) return false;
  put32(file, last, step);
  put32(file, boxes.mdhd + 16, be32(file, boxes.mdhd + 16) + grow);
  const std::uint32_t movie_grow = static_cast<std::uint32_t>(
      (std::uint64_t{grow} * be32(file, boxes.mvhd + 12) + be32(file, boxes.mdhd + 12) / 2) / be32(file, boxes.mdhd + 12));
  if (boxes.elst != 0) put32(file, boxes.elst + 8, be32(file, boxes.elst + 8) + movie_grow);
  put32(file, boxes.tkhd + 20, be32(file, boxes.tkhd + 20) + movie_grow);
  put32(file, boxes.mvhd + 16, std::max(be32(file, boxes.mvhd + 16), be32(file, boxes.tkhd + 20)));
  write_file_bytes(path, file);
  return true;
}

// How long an MP4 or MOV file shows its last picture, in ms: from its start
// (its sample tables after the edit list) to the end of the track's edit.
double mp4_last_picture_ms(const fs::path& path) {
  const std::vector<std::uint8_t> file = read_file_bytes(path);
  const VideoTrackBoxes boxes = video_track_boxes(file);
  const double media_scale = be32(file, boxes.mdhd + 12);
  const double movie_scale = be32(file, boxes.mvhd + 12);
  std::vector<std::int64_t> shown;
  std::int64_t dts = 0;
  for (std::uint32_t e = 0; e < be32(file, boxes.stts + 4); ++e) {
    for (std::uint32_t i = 0; i < be32(file, boxes.stts + 8 + 8 * e); ++i) {
      shown.push_back(dts);
      dts += be32(file, boxes.stts + 12 + 8 * e);
    }
  }
  if (boxes.ctts != 0) {
    std::size_t sample = 0;
    for (std::uint32_t e = 0; e < be32(file, boxes.ctts + 4); ++e) {
      const auto offset = static_cast<std::int32_t>(be32(file, boxes.ctts + 12 + 8 * e));
      for (std::uint32_t i = 0; i < be32(file, boxes.ctts + 8 + 8 * e) && sample < shown.size(); ++i) {
        shown[sample++] += offset;
      }
    }
  }
  double empty = 0, media_time = 0, segment = static_cast<double>(dts) / media_scale;
  for (std::uint32_t e = 0; boxes.elst != 0 && e < be32(file, boxes.elst + 4); ++e) {
    const std::size_t entry = boxes.elst + 8 + 12 * e;
    if (be32(file, entry + 4) == 0xFFFFFFFFu) {
      empty += be32(file, entry) / movie_scale;
    } else {
      media_time = static_cast<std::int32_t>(be32(file, entry + 4)) / media_scale;
      segment = be32(file, entry) / movie_scale;
    }
  }
  const double last = *std::max_element(shown.begin(), shown.end()) / media_scale - media_time;
  return (segment - last) * 1000;
}

// How long a Matroska file shows its last picture, in ms: from its time to
// the video track's recorded duration.
double matroska_last_picture_ms(const fs::path& path) {
  const std::string times = run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                                         "-of", "csv=p=0", path.string()});
  std::istringstream lines(times);
  double last = 0;
  for (double t = 0; lines >> t;) last = std::max(last, t);
  const std::string tag = run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream_tags=DURATION", "-of", "csv=p=0", path.string()});
  int hours = 0, minutes = 0;
  double seconds = 0;
  if (std::sscanf(tag.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) != 3) return -1;
  return (hours * 3600 + minutes * 60 + seconds - last) * 1000;
}

// The worker's MODE (its word, then the options after --input and --output)
// on `source` into `output`.
ProgramRun run_mode_on(const std::vector<std::string>& mode, const fs::path& source, const fs::path& output) {
  std::vector<std::string> arguments{mode.front(), "--input", source.string(), "--output", output.string()};
  arguments.insert(arguments.end(), mode.begin() + 1, mode.end());
  return run_worker(arguments);
}

// A folder standing at the output: every export refuses it before the source
// is staged, the cause and the way out beside the status, and leaves nothing.
TEST(ContainerExportModes, AFolderAtTheOutputIsRefusedFirst) {
  const ScratchFolder dir;
  ClipOptions options;
  options.frames = 30;
  options.audio = {track(AudioCodec::aac)};
  const fs::path clip = dir / "clip.mkv";
  make_test_clip(clip, options);
  const std::vector<std::string> modes[] = {
      {"--export"},
      {"--export-selected", "--streams", "0,1"},
      {"--export-range-selected", "--first-frame", "5", "--end-frame", "20", "--streams", "0,1"},
      {"--export-range", "--first-frame", "5", "--end-frame", "20"},
  };
  for (const char* name : {"taken.mp4", "taken.mkv"}) {
    const fs::path folder = dir / name;
    fs::create_directory(folder);
    for (const std::vector<std::string>& mode : modes) {
      if (mode.front() == "--export-range" && folder.extension() != ".mkv") continue;
      SCOPED_TRACE(mode.front() + " " + name);
      const ProgramRun run = run_mode_on(mode, clip, folder);
      EXPECT_EQ(run.exit_code, 5) << run.out << run.err;
      // Beside the status, ahead of the nested reports.
      const std::string cause = "\"reason\":\"output is not a regular file\",\"detail\":\"output " + folder.string() +
                                " is a folder, not a file and is never replaced; choose another output name\"";
      EXPECT_LT(run.out.find(cause), run.out.find("report\":")) << run.out;
      EXPECT_TRUE(fs::is_empty(folder));
    }
  }
  for (const std::string& name : dir.entries()) EXPECT_EQ(name.find(".veltrane-"), std::string::npos) << name;
}

// A camera-like recording (60, then 30 pictures a second, B pictures, a 1/600
// clock) whose last sample lasts its own 20 ticks (33.3 ms), which FFmpeg's
// reader gives as one tick: every whole-file route ends that picture after its
// own duration, in MP4 and MOV by the edit list (rounded to its millisecond),
// and shows its first picture at the source's time.
TEST(ContainerExportModes, LastPictureLastsItsOwnDuration) {
  const ScratchFolder dir;
  const fs::path source = dir / "camera.mov";
  const ProgramRun made = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=60:d=2", "-f", "lavfi", "-i",
       "sine=sample_rate=48000:d=2", "-vf", "select='if(lt(t\\,1)\\,1\\,not(mod(n\\,2)))'", "-fps_mode", "vfr",
       "-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac",
       "-video_track_timescale", "600", source.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_TRUE(give_last_sample_its_step(source));
  struct Case {
    std::vector<std::string> mode;
    const char* output;
  };
  const Case cases[] = {
      {{"--export"}, "export.mp4"},
      {{"--remux-media"}, "remux.mp4"},
      {{"--remux-media"}, "remux.mkv"},
      {{"--export-selected", "--streams", "0,1"}, "selected.mov"},
      {{"--export-range-selected", "--first-frame", "0", "--end-frame", "90", "--streams", "0,1"}, "range.mp4"},
      {{"--export"}, "export.mkv"},
      {{"--export-selected", "--streams", "0,1"}, "selected.mkv"},
      {{"--export-range-selected", "--first-frame", "0", "--end-frame", "90", "--streams", "0,1"}, "range.mkv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path output = dir / c.output;
    const ProgramRun run = run_mode_on(c.mode, source, output);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const bool matroska = output.extension() == ".mkv";
    EXPECT_NEAR(matroska ? matroska_last_picture_ms(output) : mp4_last_picture_ms(output), 1000.0 / 30, 1.0);
    // A whole file's first picture shows at the source's own time, the B
    // pictures' earlier decode times moving nothing.
    if (c.mode[0] != "--export-range-selected") {
      EXPECT_NEAR(probe_first_frame_time(output, "v:0"), probe_first_frame_time(source, "v:0"), 0.001);
    }
  }
  // A range whose last picture lasts longer than the rate's step (picture 39
  // of 25 a second shown 60 ms, to picture 40): the track ends at picture 40.
  const fs::path longer = dir / "longer.mp4";
  const ProgramRun made_longer = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f",
       "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=48000", "-vf",
       "settb=1/1000,setpts='N*40+gte(N\\,40)*20'", "-fps_mode", "passthrough", "-enc_time_base:v", "1/1000", "-c:v",
       "libx264", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-bf", "2", "-c:a", "aac",
       "-video_track_timescale", "1000", longer.string()});
  ASSERT_EQ(made_longer.exit_code, 0) << made_longer.err;
  const fs::path range = dir / "longer-range.mkv";
  const ProgramRun run = run_mode_on(
      {"--export-range-selected", "--first-frame", "0", "--end-frame", "40", "--streams", "0,1"}, longer, range);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NEAR(matroska_last_picture_ms(range), 60.0, 1.0);
}

// Three pairs of pictures half a millisecond apart on a 1/90000 clock:
// whatever goes through a millisecond clock (a Matroska output or work file)
// is refused before anything is written, naming the source's pictures, the
// sentence under "detail"; the remux into MP4 keeps every picture's own time.
TEST(ContainerExportModes, PicturesAMillisecondCannotKeepApart) {
  const ScratchFolder dir;
  const fs::path source = dir / "burst.mp4";
  make_burst_clip(source);
  struct Case {
    std::vector<std::string> mode;
    const char* output;
  };
  const Case refusals[] = {
      {{"--export"}, "export.mkv"},
      {{"--export"}, "export.mp4"},
      {{"--remux-media"}, "remux.mkv"},
      {{"--export-edits", "--frame-count", "60", "--cuts", "5:10"}, "edits.mp4"},
      {{"--export-range", "--first-frame", "20", "--end-frame", "40"}, "range.mkv"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.output);
    const fs::path output = dir / c.output;
    const ProgramRun run = run_mode_on(c.mode, source, output);
    EXPECT_EQ(run.exit_code, 5) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\"reason\":\"delivered pictures cannot keep their own times\"")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"detail\":\"video stream 0 shows pictures 29 and 30 45 ticks of its 1/90000 clock"))
        << run.out;
    EXPECT_FALSE(fs::exists(output));
  }
  // A join of two such files goes through a Matroska file (the output, or
  // the stage of another container): refused the same way, naming the input.
  const fs::path list = dir.write("burst.list", source.string() + "\n" + source.string() + "\n");
  for (const char* name : {"join.mkv", "join.mp4"}) {
    SCOPED_TRACE(name);
    const fs::path output = dir / name;
    const ProgramRun run = run_worker({"--join-media", "--list", list.string(), "--output", output.string()});
    EXPECT_EQ(run.exit_code, 5) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, ":\"delivered pictures cannot keep their own times\"")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"detail\":\"input 1 " + source.string() +
                                      ": video stream 0 shows pictures 29 and 30 45 ticks of its 1/90000 clock"))
        << run.out;
    EXPECT_FALSE(fs::exists(output));
  }
  fs::remove(list);
  const fs::path remuxed = dir / "remux.mp4";
  const ProgramRun run = run_worker({"--remux-media", "--input", source.string(), "--output", remuxed.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::istringstream times(run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts", "-of",
                                        "csv=p=0", remuxed.string()}));
  std::set<std::int64_t> distinct;
  for (std::int64_t t = 0; times >> t;) distinct.insert(t);
  EXPECT_EQ(distinct.size(), 60U);
  for (const std::string& name : dir.entries()) EXPECT_EQ(name.find(".veltrane-"), std::string::npos) << name;
}

}  // namespace
