#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "core/step_outcome.h"
#include "media/export/edit_export.h"
#include "media/export/edit_export_run.h"
#include "media/export/edit_ranges.h"
#include "media/index/frame_index_cache.h"
#include "tests/core/forked_child.h"
#include "tests/media/boundary/psnr_check.h"
#include "tests/media/export/teletext_check.h"
#include "tests/media/export/timeline_test_support.h"
#include "tests/support/broadcast_streams.h"
#include "tests/support/json_document.h"
#include "tests/support/legacy_sources.h"
#include "tests/support/matroska_clusters.h"
#include "tests/support/sample_entries.h"
#include "tests/support/test_clips.h"

namespace fs = std::filesystem;
using namespace veltrane;
using namespace veltrane::test;
using media::exporting::EditExportMode;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// H.264 with B pictures, 300 pictures at 25 fps, a key picture every 50, and
// the given audio tracks.
ClipOptions edit_source_options(std::vector<AudioTrack> audio = {AudioTrack{}}) {
  ClipOptions options;
  options.frames = 300;
  options.gop = 50;
  options.b_frames = 2;
  options.audio = std::move(audio);
  return options;
}

struct EditCall {
  std::vector<media::exporting::FrameRange> removed = {};
  std::vector<std::uint64_t> selected = {};
  EditExportMode mode = EditExportMode::smart_render;
  std::int64_t audio_offset_ms = 0;
  media::transcode::AudioTransformOptions audio = {};
  media::transcode::VideoTransformOptions video = {};
  std::vector<std::uint64_t> chapters = {};
  std::uint64_t frame_count = 300;
  bool validate = true;
  media::convert::MpegTsMuxOptions ts_options = {};
  std::uint32_t side_by_side = 0;
};

std::string export_edits(const fs::path& source, const fs::path& output, const EditCall& call,
                         const media::exporting::EditExportProgress& progress = {}) {
  return core::to_json(media::exporting::export_mkv_edits({.input = source.string(),
                                                           .output = output.string(),
                                                           .frame_count = call.frame_count,
                                                           .removed = call.removed,
                                                           .selected = call.selected,
                                                           .mode = call.mode,
                                                           .audio_offset_ms = call.audio_offset_ms,
                                                           .audio = call.audio,
                                                           .video = call.video,
                                                           .ts_options = call.ts_options,
                                                           .chapter_frames = call.chapters,
                                                           .progress = progress,
                                                           .validate = call.validate,
                                                           .side_by_side_ranges = call.side_by_side}));
}

// The names an export run made for itself that are still in the folder,
// also inside its work directories, and those directories.
std::vector<std::string> run_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (contains(name, ".veltrane-") || name.starts_with("veltrane-export-")) names.push_back(name);
  }
  return names;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string text_of(const JsonValue& value) { return value.text; }

class EditExport : public TimelineTest {
 protected:
  fs::path make_source(const std::string& name, const ClipOptions& options) {
    const fs::path path = folder_ / name;
    make_test_clip(path, options);
    return path;
  }
};

// One kept range in every mode, the complete source with and without a stream
// selection, an audio-only selection and audio offsets: each passes, says how
// it rendered, holds the kept pictures and leaves no temporary behind.
TEST_F(EditExport, RendersOneKeptRangeInEveryMode) {
  const fs::path source = make_source("source.mkv", edit_source_options());
  const fs::path output = folder_ / "cut.mkv";
  struct Case {
    const char* name;
    EditCall call;
    const char* mode_word;
    std::uint64_t kept_first;  // the exported range, to the source's end
    bool complete_source;
    const char* segment_schema;  // first segment report, or the export report
    int video_frames;            // 0: the output has no video
  };
  const Case cases[] = {
      {"smart at a B picture", {.removed = {{0, 30}}}, "smart_render", 30, false, "export-range-report-v2", 270},
      {"smart on a key picture", {.removed = {{0, 50}}}, "smart_render", 50, false, "export-range-report-v2", 250},
      {"compatible", {.removed = {{0, 30}}, .mode = EditExportMode::smart_compatible}, "smart_compatible", 30, false,
       "export-range-report-v2", 270},
      {"keyframe", {.removed = {{0, 30}}, .mode = EditExportMode::keyframe_copy}, "keyframe_copy", 50, false,
       "keyframe-copy-range-v1", 250},
      {"full", {.removed = {{0, 30}}, .mode = EditExportMode::full_transcode}, "full_transcode", 30, false, "full-transcode-range-v1",
       270},
      {"no cuts", {}, "smart_render", 0, true, "export-report-v1", 300},
      {"no cuts, streams", {.selected = {0, 1}}, "smart_render", 0, true, "selected-stream-export-v1", 300},
      {"audio only", {.removed = {{0, 30}}, .selected = {1}}, "smart_render", 30, false, "export-range-report-v2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = export_edits(source, output, c.call);
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    EXPECT_EQ(text_of(report["mode"]), c.mode_word);
    EXPECT_EQ(report["kept_ranges"][0]["first_frame"].integer(), static_cast<std::int64_t>(c.kept_first));
    EXPECT_EQ(report.has("export_report"), c.complete_source);
    if (c.complete_source) {
      EXPECT_EQ(text_of(report["export_report"]["schema"]), c.segment_schema);
      EXPECT_FALSE(report.has("segment_reports"));
    } else {
      EXPECT_EQ(text_of(report["segment_reports"][0]["schema"]), c.segment_schema);
      EXPECT_EQ(text_of(report["join_report"]["schema"]), "media-joiner-v1");
    }
    const bool compatible = c.call.mode == EditExportMode::smart_compatible;
    EXPECT_EQ(report.has("h264_boundary_policy"), compatible);
    EXPECT_EQ(report.has("playback_warning"), compatible);
    const auto streams = probe_streams(output);
    if (c.video_frames == 0) {
      // The range files carry the video; the selection copy leaves it out.
      ASSERT_EQ(streams.size(), 1U);
      EXPECT_EQ(streams[0].codec_type, "audio");
      EXPECT_EQ(report["segment_reports"].items.size(), 2U);
      EXPECT_EQ(text_of(report["segment_reports"][1]["schema"]), "selected-stream-export-v1");
    } else {
      EXPECT_EQ(probe_decoded_frame_count(output), c.video_frames);
    }
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
  // The encoded head of a smart render looks like its source; the copied
  // pictures from the next key picture on are the source's own.
  ASSERT_TRUE(contains(export_edits(source, output, {.removed = {{0, 30}}}), R"("status":"PASSED")"));
  EXPECT_GE(psnr_against_source(output, source, 30, 50), 30.0);
  const auto copied = decoded_frame_hashes(output, "0:v");
  const auto original = decoded_frame_hashes(source, "0:v");
  ASSERT_EQ(copied.size(), 270U);
  EXPECT_TRUE(std::equal(copied.begin() + 20, copied.end(), original.begin() + 50));
}

// The edit of a source whose packets stand for its pictures (an MP4 sample
// table, Matroska blocks) counts and aligns its frames on the packet timeline:
// no decoded index of the whole source is made, cold or warm. A transport
// stream's packets cannot stand for its pictures: its decoded index is made.
TEST_F(EditExport, MapsPacketTablesWithoutDecodingTheWholeSource) {
  struct Case {
    const char* name;
    const char* file;
    EditExportMode mode;
    bool whole_decode;
  };
  const Case cases[] = {
      {"mp4, keyframe", "table.mp4", EditExportMode::keyframe_copy, false},
      {"mp4, smart", "table.mp4", EditExportMode::smart_render, false},
      {"matroska, keyframe", "blocks.mkv", EditExportMode::keyframe_copy, false},
      {"transport stream, keyframe", "packets.ts", EditExportMode::keyframe_copy, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts cold: an empty index cache folder.
    const fs::path appdata = folder_ / (std::string("appdata-") + std::to_string(&c - cases));
    fs::create_directories(appdata);
    ::setenv("LOCALAPPDATA", appdata.c_str(), 1);
    const fs::path source = folder_ / c.file;
    if (!fs::exists(source)) make_test_clip(source, edit_source_options());
    const fs::path output = folder_ / "cut.mkv";
    // Cuts off the key pictures, so the alignment looks for the next ones.
    const EditCall call{.removed = {{30, 80}, {130, 170}}, .mode = c.mode};
    const std::string text = export_edits(source, output, call);
    ASSERT_TRUE(contains(text, R"("status":"PASSED")")) << text;
    const auto identity = media::index::default_source_fingerprinter()(source);
    EXPECT_EQ(media::index::cached_decoded_frame_count(identity, 0).has_value(), c.whole_decode);
    if (c.mode == EditExportMode::keyframe_copy) {
      // The kept ranges move out to the key pictures (every 50th) around them.
      const JsonValue report = parse_json_or_throw(text);
      const std::int64_t aligned[][2] = {{0, 50}, {100, 150}, {200, 300}};
      ASSERT_EQ(report["kept_ranges"].items.size(), std::size(aligned)) << text;
      for (std::size_t i = 0; i < std::size(aligned); ++i) {
        EXPECT_EQ(report["kept_ranges"][i]["first_frame"].integer(), aligned[i][0]);
        EXPECT_EQ(report["kept_ranges"][i]["end_frame_exclusive"].integer(), aligned[i][1]);
      }
    }
  }
}

// An audio offset shifts the audio of a file that has any and reports it; a
// video-only file passes unshifted without the report.
TEST_F(EditExport, ShiftsAudioOnlyWhenThereIsAudio) {
  const fs::path with_audio = make_source("source.mkv", edit_source_options());
  const fs::path video_only = make_source("video.mkv", edit_source_options({}));
  const fs::path output = folder_ / "cut.mkv";
  for (const std::int64_t offset : {40, -40}) {
    EditCall call{.removed = {{0, 50}}};
    call.audio_offset_ms = offset;
    const JsonValue shifted = parse_json_or_throw(export_edits(with_audio, output, call));
    ASSERT_EQ(text_of(shifted["status"]), "PASSED");
    EXPECT_EQ(shifted["audio_offset_ms"].integer(), offset);
    EXPECT_EQ(text_of(shifted["audio_shift_report"]["status"]), "PASSED");
    const double audio_start = probe_first_frame_time(output, "a:0");
    const double video_start = probe_first_frame_time(output, "v:0");
    EXPECT_NEAR(audio_start - video_start, offset / 1000.0, 0.03) << offset;

    const JsonValue unshifted = parse_json_or_throw(export_edits(video_only, output, call));
    EXPECT_EQ(text_of(unshifted["status"]), "PASSED");
    EXPECT_FALSE(unshifted.has("audio_shift_report"));
  }
  EXPECT_TRUE(run_names(folder_.path()).empty());
}

// Every refusal of the pipeline's own steps, of the rendering and of the
// legacy-timing stage: the reason, the detail, the range arrays; the
// destination keeps its bytes and no temporary of the run is left.
TEST_F(EditExport, RefusesWithTheFailingStepsReason) {
  const fs::path source = make_source("source.mkv", edit_source_options());
  const fs::path hevc = make_source("hevc.mkv", [] {
    ClipOptions options = edit_source_options();
    options.video = VideoCodec::hevc;
    options.frames = 100;
    return options;
  }());
  const fs::path pcm = make_source("pcm.mkv", [] {
    AudioTrack pcm_track;
    pcm_track.codec = AudioCodec::pcm;
    return edit_source_options({pcm_track});
  }());
  const fs::path output = folder_ / "cut.mkv";
  const std::string kept_bytes = "the user's earlier export";
  const fs::path linked = folder_ / "linked.mkv";
  ASSERT_EQ(::link(source.c_str(), linked.c_str()), 0);

  const fs::path audio_only = make_source("audio.mkv", [] {
    ClipOptions options = edit_source_options();
    options.video = VideoCodec::none;
    options.audio_only_ms = 2000;
    return options;
  }());
  media::transcode::VideoTransformOptions smart_profile;
  smart_profile.smart_profile = true;
  smart_profile.codec = media::transcode::VideoOutputCodec::h264;
  media::transcode::AudioTransformOptions too_fast;
  too_fast.codec = media::transcode::AudioOutputCodec::aac;
  too_fast.bitrate = 2000000;
  media::transcode::AudioTransformOptions mp2_surround;
  mp2_surround.codec = media::transcode::AudioOutputCodec::mp2;
  mp2_surround.channels = 6;
  media::transcode::AudioTransformOptions to_pcm;
  to_pcm.codec = media::transcode::AudioOutputCodec::pcm_s16le;
  media::transcode::VideoTransformOptions no_encoder;
  no_encoder.codec = media::transcode::VideoOutputCodec::h264;
  no_encoder.hardware_encoder = media::transcode::VideoHardwareEncoder::nvenc;

  struct Case {
    const char* name;
    fs::path source;
    fs::path output;
    EditCall call;
    const char* reason;
    const char* detail;  // a part of the detail; empty: no detail
    bool empty_ranges;
  };
  const Case cases[] = {
      {"output is the source by a hard link", source, linked, {.removed = {{0, 30}}}, "input and output paths are identical", "",
       true},
      {"frame count 0", source, output, {.frame_count = 0}, "source is empty or all frames are cut", "",
       true},
      {"all cut", source, output, {.removed = {{0, 400}}}, "source is empty or all frames are cut", "", true},
      {"unsupported extension", source, folder_ / "cut.xyz", {.removed = {{0, 30}}}, "unsupported output extension", "", false},
      {"invalid stream", source, output, {.removed = {{0, 30}}, .selected = {7}}, "Invalid selected broadcast stream",
       "", false},
      {"smart profile without video", audio_only, output, {.removed = {{0, 30}}, .video = smart_profile, .frame_count = 50},
       "Cannot resolve intelligent profile video limits", "", true},
      {"audio bit rate beyond the encoder's limits", source, output, {.removed = {{0, 50}}, .audio = too_fast},
       "audio profile transform failed", "audio profile values are outside supported limits", false},
      {"six channels of MP2", source, output, {.removed = {{0, 50}}, .audio = mp2_surround},
       "audio profile transform failed", "MPEG audio (MP2) supports mono or stereo", false},
      {"transcoder without its encoder", source, output, {.removed = {{0, 30}}, .video = no_encoder},
       "kept-range export failed", R"("mux_report":{"error":"encode stage failed"},"boundary_validation":{"status":"FAILED VALIDATION"},"stream_validation":{"status":"FAILED VALIDATION"})", false},
      // Refused before anything is rendered, by the rule the delivery's remux follows.
      {"PCM audio into MP4", pcm, folder_ / "cut.mp4", {.removed = {{0, 50}, {100, 150}}},
       "Stream 1 (audio, pcm_s16le) cannot be carried in the mp4 container; leave it out of the selected streams "
       "(--streams) or choose another container",
       "", false},
      {"AAC converted to PCM into MP4", source, folder_ / "cut.mp4", {.removed = {{0, 50}}, .audio = to_pcm},
       "Stream 1 (audio, aac) converted to pcm_s16le (--audio-codec) cannot be carried in the mp4 container; choose "
       "another --audio-codec or another container (.mkv carries every one)",
       "", false},
      // The index knows 300 frames: a count on either side would cut other frames.
      {"a frame count above the source's", source, output, {.removed = {{0, 50}}, .frame_count = 400},
       "The frame count given (400) differs from the source's 300 frames", "", false},
      {"a frame count below the source's", source, output, {.removed = {{0, 50}}, .frame_count = 250},
       "The frame count given (250) differs from the source's 300 frames", "", false},
      {"full encode fails", hevc, output, {.removed = {{0, 30}}, .mode = EditExportMode::full_transcode, .frame_count = 100},
       "kept-range export failed", "encode stage failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.output != linked) std::ofstream(c.output, std::ios::binary) << kept_bytes;
    if (std::string(c.name) == "full encode fails") ::setenv("VELTRANE_TEST_BOUNDARY_EXCEPTION", "1", 1);
    const std::string text = export_edits(c.source, c.output, c.call);
    ::unsetenv("VELTRANE_TEST_BOUNDARY_EXCEPTION");
    const JsonValue report = parse_json_or_throw(text);
    EXPECT_EQ(text_of(report["status"]), "FAILED") << text;
    EXPECT_EQ(text_of(report["reason"]), c.reason) << text;
    EXPECT_EQ(report.has("detail"), c.detail[0] != '\0') << text;
    if (c.detail[0] != '\0') {
      EXPECT_TRUE(contains(text.substr(text.find("\"detail\":")), c.detail)) << text;
    }
    EXPECT_EQ(report["kept_ranges"].items.empty(), c.empty_ranges) << text;
    if (c.output != linked) {
      EXPECT_EQ(file_bytes(c.output), kept_bytes);
      fs::remove(c.output);
    }
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
  EXPECT_EQ(file_bytes(linked), file_bytes(source));

  // A folder at the destination: refused before the source is read, left as it was.
  const fs::path folder_output = folder_ / "folder.mkv";
  fs::create_directory(folder_output);
  const std::string text = export_edits(source, folder_output, {.removed = {{0, 50}}});
  EXPECT_TRUE(contains(text, R"("reason":"output is not a regular file")")) << text;
  EXPECT_TRUE(fs::is_directory(folder_output));
  EXPECT_TRUE(fs::is_empty(folder_output));
  EXPECT_TRUE(run_names(folder_.path()).empty());
}

// Sources the range copies cannot carry as they are go through a verified
// private copy that exists while the run reads it and is gone when it
// returns; a source that needs none is read as it is.
TEST_F(EditExport, StagesWhatTheCopiesCannotCarry) {
  const fs::path plain = make_source("plain.mkv", edit_source_options());
  ClipOptions latm_options = edit_source_options();
  latm_options.frames = 50;
  latm_options.audio[0].codec = AudioCodec::aac;
  latm_options.aac_latm = true;
  const fs::path latm = make_source("latm.ts", latm_options);
  ClipOptions text_options = edit_source_options();
  text_options.frames = 50;
  text_options.subtitles = {SubtitleCue{100, 500, "Hello"}};
  const fs::path mov_text = make_source("text.mp4", text_options);
  // Cues on until long after the pictures end: the file's rate spread over
  // them says nothing of the pictures' own.
  text_options.subtitles.push_back(SubtitleCue{40000, 2000, "Long after"});
  text_options.subtitles.push_back(SubtitleCue{90000, 2000, "Later still"});
  const fs::path long_text = make_source("long_text.mp4", text_options);
  const fs::path legacy = folder_ / "legacy.ts";
  make_swapped_pair_h264_ts(legacy, 50);
  const fs::path output = folder_ / "cut.mkv";

  struct Case {
    const char* name;
    fs::path source;
    EditCall call;
    const char* staging_label;  // empty: nothing staged
    const char* stream_codec;   // a codec the output must carry
    bool timing_prepared;
  };
  const Case cases[] = {
      {"nothing to stage", plain, {.removed = {{0, 50}}, .selected = {0, 1}}, "", "aac", false},
      {"LATM audio", latm, {.removed = {{0, 25}}, .frame_count = 50}, ".veltrane-latm-", "aac", false},
      {"LATM audio kept whole", latm, {.frame_count = 50}, ".veltrane-latm-", "aac", false},
      {"MOV_TEXT subtitles", mov_text, {.removed = {{0, 25}}, .frame_count = 50}, ".veltrane-subtitles-", "ass",
       false},
      {"MOV_TEXT cues past the pictures, re-encoded at a cut", long_text, {.removed = {{10, 20}}, .frame_count = 50},
       ".veltrane-subtitles-", "ass", false},
      {"H.264 with its last two times swapped", legacy, {.removed = {{0, 10}}, .frame_count = 50},
       ".veltrane-legacy-timing-", "h264", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;  // staging names standing during the run's later steps
    const media::exporting::EditExportProgress progress = [&](const char* text, int, std::uint64_t, std::uint64_t) {
      if (std::string(text) == "Preparing source audio") return;
      for (const std::string& name : run_names(folder_.path())) {
        for (const char* label : {".veltrane-latm-", ".veltrane-subtitles-", ".veltrane-legacy-timing-"}) {
          if (contains(name, label)) seen.push_back(name);
        }
      }
    };
    const std::string text = export_edits(c.source, output, c.call, progress);
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    EXPECT_EQ(report["lossless_timing_preparation"].boolean, c.timing_prepared) << text;
    if (!c.call.selected.empty()) {
      EXPECT_EQ(report["selected_streams"].items.size(), c.call.selected.size()) << text;
    }
    const bool staged = c.staging_label[0] != '\0';
    const bool label_seen = std::any_of(seen.begin(), seen.end(),
                                        [&](const std::string& name) { return contains(name, c.staging_label); });
    EXPECT_EQ(staged ? label_seen : seen.empty(), true) << text;
    bool carried = false;
    for (const StreamProbe& stream : probe_streams(output)) carried = carried || stream.codec_name == c.stream_codec;
    EXPECT_TRUE(carried) << c.stream_codec;
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
}

// The staged inputs' refusals, each with the range and stream arrays of its
// place in the chain; the destination keeps its bytes and nothing of the run
// is left.
TEST_F(EditExport, RefusesWhatTheStagedInputsRefuse) {
  ClipOptions broadcast_options = edit_source_options();
  broadcast_options.frames = 50;
  const fs::path teletext = folder_ / "teletext.ts";
  make_teletext_recording(teletext, broadcast_options);
  const fs::path mkv_output = folder_ / "cut.mkv";
  const fs::path ts_output = folder_ / "cut.ts";
  EditCall frame_rate{.removed = {{0, 25}}, .frame_count = 50};
  frame_rate.video.frame_rate = "25";
  ClipOptions latm_options = broadcast_options;
  latm_options.audio[0].codec = AudioCodec::aac;
  latm_options.aac_latm = true;
  const fs::path latm = make_source("latm.ts", latm_options);
  // Video, Opus, timed text, the chapter text track and a timecode track.
  const fs::path extras = make_source("extras.mp4", mp4_extras_options());

  struct Case {
    const char* name;
    fs::path source;
    fs::path output;
    EditCall call;
    const char* reason;
    bool empty_ranges;
    std::vector<std::uint64_t> streams;  // the report's stream array
  };
  const Case cases[] = {
      {"teletext into Matroska", teletext, mkv_output, {.removed = {{0, 25}}, .frame_count = 50},
       "Selected DVB teletext requires .ts output; deselect teletext for other containers", false, {}},
      {"teletext with a frame-rate change", teletext, ts_output, frame_rate,
       "Teletext editing with frame-rate conversion is unsupported; retain source frame rate or deselect teletext",
       false, {}},
      {"teletext alone", teletext, ts_output, {.removed = {{0, 25}}, .selected = {2}, .frame_count = 50},
       "Teletext-only editing requires a retained video or audio stream", false, {2}},
      // The index has 50 pictures: a count of 60 is refused before any stage.
      {"LATM cut beyond the pictures", latm, mkv_output, {.removed = {{0, 25}}, .frame_count = 60},
       "The frame count given (60) differs from the source's 50 frames", false, {}},
      {"the chapter text track selected", extras, mkv_output, {.removed = {{0, 10}}, .selected = {0, 3}, .frame_count = 25},
       "Invalid selected media stream for subtitle staging", false, {0, 3}},
      // Refused before the broadcast stage: the stream list is the caller's.
      {"a frame count the video lacks", teletext, ts_output, {.removed = {{0, 25}}, .frame_count = 60},
       "The frame count given (60) differs from the source's 50 frames", false, {}},
  };
  const std::string kept_bytes = "the user's earlier export";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(c.output, std::ios::binary) << kept_bytes;
    const std::string text = export_edits(c.source, c.output, c.call);
    const JsonValue report = parse_json_or_throw(text);
    EXPECT_EQ(text_of(report["status"]), "FAILED") << text;
    EXPECT_EQ(text_of(report["reason"]), c.reason) << text;
    EXPECT_FALSE(report.has("detail")) << text;
    EXPECT_EQ(report["removed_ranges"].items.empty(), c.empty_ranges) << text;
    EXPECT_EQ(report["kept_ranges"].items.empty(), c.empty_ranges) << text;
    std::vector<std::uint64_t> streams;
    for (const JsonValue& stream : report["selected_streams"].items) {
      streams.push_back(static_cast<std::uint64_t>(stream.integer()));
    }
    EXPECT_EQ(streams, c.streams);
    EXPECT_EQ(file_bytes(c.output), kept_bytes);
    fs::remove(c.output);
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
}

// An MP4 with timed text, chapters and a timecode track: the timecode
// travels as the video's tag, so the subtitle staging into Matroska has no
// data stream to refuse and the edit is delivered, as one JSON line, leaving
// no work file.
TEST_F(EditExport, StagesTimedTextBesideATimecodeTrack) {
  const fs::path extras = make_source("extras.mp4", mp4_extras_options());
  const std::string text = export_edits(extras, folder_ / "cut.mkv", {.removed = {{0, 10}}, .frame_count = 25});
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const JsonValue report = parse_json_or_throw(text);
  EXPECT_EQ(text_of(report["status"]), "PASSED") << text;
  EXPECT_EQ(probe_decoded_frame_count(folder_ / "cut.mkv"), 15);
  EXPECT_TRUE(run_names(folder_.path()).empty());
}

// A broadcast recording kept whole is remuxed once, teletext included, and
// answers with the short form; a destination the copy cannot replace fails
// it with the remux's report, leaving the destination and nothing else.
TEST_F(EditExport, CopiesABroadcastRecordingKeptWhole) {
  ClipOptions options = edit_source_options();
  options.frames = 50;
  const fs::path teletext = folder_ / "teletext.ts";
  make_teletext_recording(teletext, options);
  const fs::path output = folder_ / "whole.ts";
  std::ofstream(output) << "the user's earlier export";

  const std::string text = export_edits(teletext, output, {.frame_count = 50});
  const JsonValue report = parse_json_or_throw(text);
  ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
  std::vector<std::string> keys;
  for (const auto& member : report.members) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "status", "frame_count", "container_report"}));
  EXPECT_EQ(report["frame_count"].integer(), 50);
  EXPECT_EQ(text_of(report["container_report"]["status"]), "PASSED");
  std::vector<std::string> codecs;
  for (const StreamProbe& stream : probe_streams(output)) codecs.push_back(stream.codec_name);
  EXPECT_EQ(codecs, (std::vector<std::string>{"h264", "aac", "dvb_teletext"}));
  EXPECT_TRUE(run_names(folder_.path()).empty());

  // Unverified, to a new name: the same copy, and again nothing beside it.
  const fs::path fresh = folder_ / "fresh.ts";
  const std::string unverified = export_edits(teletext, fresh, {.frame_count = 50, .validate = false});
  ASSERT_EQ(text_of(parse_json_or_throw(unverified)["status"]), "PASSED") << unverified;
  EXPECT_EQ(file_bytes(fresh), file_bytes(output));
  EXPECT_TRUE(run_names(folder_.path()).empty());

  const fs::path folder_output = folder_ / "folder.ts";
  fs::create_directory(folder_output);
  const std::string failed = export_edits(teletext, folder_output, {.frame_count = 50});
  const JsonValue refusal = parse_json_or_throw(failed);
  EXPECT_EQ(text_of(refusal["reason"]), "output is not a regular file") << failed;
  EXPECT_FALSE(refusal.has("detail")) << failed;
  EXPECT_TRUE(fs::is_empty(folder_output));
  EXPECT_TRUE(run_names(folder_.path()).empty());
}

// A keyframe export asked for a fade renders and reports smart; a missing
// source fails the frame-map check at once, writing nothing.
TEST_F(EditExport, ModeRewritesAndMissingSource) {
  const fs::path source = make_source("source.mkv", edit_source_options({}));
  const fs::path output = folder_ / "cut.mkv";
  EditCall faded{.removed = {{0, 30}}, .mode = EditExportMode::keyframe_copy};
  faded.video.fade_in_seconds = 0.5;
  faded.video.fade_audio = false;
  const JsonValue report = parse_json_or_throw(export_edits(source, output, faded));
  EXPECT_EQ(text_of(report["status"]), "PASSED");
  EXPECT_EQ(text_of(report["mode"]), "smart_render");
  EXPECT_EQ(report["kept_ranges"][0]["first_frame"].integer(), 30);

  fs::remove(output);
  for (const fs::path& missing : {folder_ / "missing.mkv", folder_.path()}) {
    const std::string text = export_edits(missing, output, {.removed = {{0, 30}}});
    EXPECT_TRUE(contains(text, R"("status":"FAILED")")) << text;
    EXPECT_TRUE(contains(text, R"("detail":{"phase":"navigation-frame-map"})")) << text;
    EXPECT_FALSE(fs::exists(output));
  }
}

// A copied range's work file is told once its bytes are final, only when that
// very file goes on, unchanged, to become the output: what a caller hashing it
// ahead relies on.
TEST_F(EditExport, TellsTheFinishedWorkFileOnlyWhenItBecomesTheOutput) {
  const fs::path source = make_source("source.mkv", edit_source_options());
  const fs::path output = folder_ / "cut.mkv";
  struct Case {
    const char* name;
    EditCall call;
    bool told;
  };
  const Case cases[] = {
      {"smart, packet copy", {.removed = {{0, 50}}}, true},
      {"keyframe", {.removed = {{0, 30}}, .mode = EditExportMode::keyframe_copy}, true},
      {"smart render", {.removed = {{0, 30}}}, false},
      {"audio shifted afterwards", {.removed = {{0, 50}}, .audio_offset_ms = 40}, false},
      {"audio-only selection copied afterwards", {.removed = {{0, 50}}, .selected = {1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    struct stat told {};
    const auto finished = [&](const fs::path& work_file) {
      ++calls;
      ASSERT_EQ(::stat(work_file.c_str(), &told), 0);
    };
    const std::string text =
        core::to_json(media::exporting::export_mkv_edits({.input = source.string(),
                                                          .output = output.string(),
                                                          .frame_count = c.call.frame_count,
                                                          .removed = c.call.removed,
                                                          .selected = c.call.selected,
                                                          .mode = c.call.mode,
                                                          .audio_offset_ms = c.call.audio_offset_ms,
                                                          .audio = c.call.audio,
                                                          .video = c.call.video,
                                                          .chapter_frames = c.call.chapters,
                                                          .validate = true,
                                                          .finished = finished}));
    ASSERT_TRUE(contains(text, R"("status":"PASSED")")) << text;
    EXPECT_EQ(calls, c.told ? 1 : 0);
    if (calls != 1) continue;
    struct stat delivered {};
    ASSERT_EQ(::stat(output.c_str(), &delivered), 0);
    EXPECT_EQ(told.st_dev, delivered.st_dev);
    EXPECT_EQ(told.st_ino, delivered.st_ino);
    EXPECT_EQ(told.st_size, delivered.st_size);
  }

  // A teletext delivery is told once the multiplexer passed it, and becomes the output as it stands.
  ClipOptions options = edit_source_options();
  options.frames = 150;
  const fs::path recording = folder_ / "teletext.ts";
  make_teletext_recording(recording, options);
  const fs::path cut = folder_ / "cut.ts";
  std::vector<struct stat> told;
  const std::string text =
      core::to_json(media::exporting::export_mkv_edits({.input = recording.string(),
                                                        .output = cut.string(),
                                                        .frame_count = 150,
                                                        .removed = {{0, 20}, {70, 95}},
                                                        .mode = EditExportMode::smart_render,
                                                        .validate = true,
                                                        .finished = [&](const fs::path& file) {
                                                          struct stat info {};
                                                          ASSERT_EQ(::stat(file.c_str(), &info), 0);
                                                          told.push_back(info);
                                                        }}));
  ASSERT_TRUE(contains(text, R"("status":"PASSED")")) << text;
  ASSERT_EQ(told.size(), 1U);
  struct stat delivered {};
  ASSERT_EQ(::stat(cut.c_str(), &delivered), 0);
  EXPECT_EQ(told[0].st_dev, delivered.st_dev);
  EXPECT_EQ(told[0].st_ino, delivered.st_ino);
  EXPECT_EQ(told[0].st_size, delivered.st_size);
}

// A whole-file copy that fails writing packets with FFmpeg's invalid-argument
// error is tried again as one range; with a stream selection it is not.
TEST_F(EditExport, CompleteSourceCopyRecovers) {
  const fs::path source = make_source("source.mkv", edit_source_options());
  const fs::path output = folder_ / "whole.mkv";
  const std::string first_report = R"({"schema":"export-report-v1","status":"FAILED","phase":"copy"})";
  int calls = 0;
  media::exporting::replace_whole_file_export_for_testing([&](const std::string&, const std::string&) {
    ++calls;
    core::StepOutcome copy = core::failed_step("packet-write", "packet write failed", AVERROR(EINVAL), "{}");
    core::StepOutcome outcome = core::failed_step("copy", "copy failed", AVERROR(EINVAL), first_report);
    outcome.parts.push_back(copy);
    return outcome;
  });
  const std::string text = export_edits(source, output, {});
  media::exporting::replace_whole_file_export_for_testing({});
  EXPECT_EQ(calls, 1);
  const JsonValue report = parse_json_or_throw(text);
  ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
  EXPECT_EQ(text_of(report["export_report"]["schema"]), "export-range-report-v2");
  EXPECT_TRUE(report.has("recovered_copy_failure")) << text;
  EXPECT_EQ(probe_decoded_frame_count(output), 300);
  EXPECT_TRUE(run_names(folder_.path()).empty());
}

// The progress of a complete-source copy, exactly; of one kept range, its
// frame band and the join.
TEST_F(EditExport, ReportsProgressOnTheEditScale) {
  const fs::path source = make_source("source.mkv", edit_source_options());
  const fs::path output = folder_ / "cut.mkv";
  std::vector<std::string> lines;
  const media::exporting::EditExportProgress progress = [&](const char* text, int percent, std::uint64_t scene,
                                                            std::uint64_t scenes) {
    lines.push_back(std::string(text) + " " + std::to_string(percent) + " " + std::to_string(scene) + "/" +
                    std::to_string(scenes));
  };
  ASSERT_TRUE(contains(export_edits(source, output, {}, progress), R"("status":"PASSED")"));
  EXPECT_EQ(lines, (std::vector<std::string>{"Checking source frame mapping 0 0/0", "Preparing source audio 1 0/0",
                                             "Copying and validating complete source 5 1/1"}));
  lines.clear();
  ASSERT_TRUE(contains(export_edits(source, output, {.removed = {{0, 30}}}, progress), R"("status":"PASSED")"));
  ASSERT_GE(lines.size(), 6U);
  EXPECT_EQ(lines[2], "Processing retained scene 2 1/1");
  EXPECT_EQ(lines[lines.size() - 2], "Retained scene verified 90 1/1");
  EXPECT_EQ(lines.back(), "Joining and validating retained scenes 91 1/1");

  // A transcoded range of 270 pictures: the transcode stays below 80 percent
  // of it (2 + 216 x 88 / 270 = 72), the mux is reported there, the validation
  // moves from 85 to 95 percent of it (76 to 85) and never back.
  lines.clear();
  std::vector<int> percents;
  const media::exporting::EditExportProgress numbers = [&](const char* text, int percent, std::uint64_t,
                                                           std::uint64_t) {
    lines.emplace_back(text);
    percents.push_back(percent);
  };
  EditCall full{.removed = {{0, 30}}, .mode = EditExportMode::full_transcode};
  full.video.codec = media::transcode::VideoOutputCodec::hevc;
  full.video.hardware_encoder = media::transcode::VideoHardwareEncoder::software;
  const std::string transcoded = export_edits(source, output, full, numbers);
  ASSERT_TRUE(contains(transcoded, R"("status":"PASSED")")) << transcoded;
  const auto at = [&](const std::string& text) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), text) - lines.begin());
  };
  const std::size_t mux = at("Muxing retained scene");
  const std::size_t validating = at("Validating encoded video");
  const std::size_t copied = at("Validating copied streams");
  ASSERT_LT(mux, validating);
  ASSERT_LT(validating + 1, copied);
  ASSERT_LT(copied, lines.size());
  EXPECT_GT(mux, at("Processing retained scene") + 1);  // the transcoder's own lines came in between
  for (std::size_t i = 0; i < mux; ++i) EXPECT_LE(percents[i], 72) << lines[i];
  EXPECT_EQ(percents[mux], 72);
  EXPECT_EQ(percents[validating], 76);
  for (std::size_t i = validating + 1; i < copied; ++i) {
    EXPECT_GE(percents[i], percents[i - 1]) << lines[i];
    EXPECT_LE(percents[i], 85) << lines[i];
  }
  EXPECT_EQ(percents[copied], 85);
}

// Width and height of the first video stream, by ffprobe.
std::string probe_video_size(const fs::path& path) {
  return run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                      "csv=p=0:s=x", path.string()});
}

// FFmpeg's volumedetect mean volume (dB) of the audio `map` selects, over
// seconds [from, to) of it when `to` is above 0.
double mean_volume(const fs::path& path, const std::string& map, double from = 0.0, double to = 0.0) {
  std::string filter = "volumedetect";
  if (to > 0.0) filter = "atrim=" + std::to_string(from) + ":" + std::to_string(to) + "," + filter;
  const ProgramRun run = run_program(
      {"ffmpeg", "-nostdin", "-v", "info", "-i", path.string(), "-map", map, "-af", filter, "-f", "null", "-"});
  const auto at = run.err.find("mean_volume:");
  if (run.exit_code != 0 || at == std::string::npos) throw std::runtime_error("volumedetect failed: " + run.err);
  return std::stod(run.err.substr(at + 12));
}

// Under a smart profile the limits the source already meets are dropped and
// the mode follows what is left: a 10-bit HEVC source meets a 10-bit limit, a
// Matroska source meets a rate limit its "BPS" tag is within.
TEST_F(EditExport, SmartProfileKeepsWhatTheSourceAlreadyMeets) {
  const fs::path h264 = make_source("h264.mkv", edit_source_options());
  const fs::path hevc10 = make_source("hevc10.mkv", [] {
    ClipOptions options = edit_source_options();
    options.video = VideoCodec::hevc_10bit;
    options.frames = 100;
    return options;
  }());
  const fs::path tagged = folder_ / "tagged.mkv";
  ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-i", h264.string(), "-map", "0", "-c", "copy", "-metadata:s:v:0",
                         "BPS=40000", "-y", tagged.string()})
                .exit_code,
            0);
  const fs::path output = folder_ / "cut.mkv";
  const auto profile = [](media::transcode::VideoOutputCodec codec, std::int32_t width, std::int32_t depth,
                          std::int32_t cap) {
    media::transcode::VideoTransformOptions options;
    options.smart_profile = true;
    options.codec = codec;
    options.width = width;
    options.bit_depth = depth;
    options.max_bitrate_kbps = cap;
    options.hardware_encoder = media::transcode::VideoHardwareEncoder::software;
    return options;
  };
  using media::transcode::VideoOutputCodec;
  struct Case {
    const char* name;
    fs::path source;
    EditCall call;
    const char* mode_word;
    const char* codec;  // of the output's video
  };
  const Case cases[] = {
      {"keyframe, profile met", h264,
       {.removed = {{0, 50}}, .mode = EditExportMode::keyframe_copy, .video = profile(VideoOutputCodec::h264, 64, 8, 0)},
       "smart_render", "h264"},
      {"keyframe, another codec", h264,
       {.removed = {{0, 50}}, .mode = EditExportMode::keyframe_copy, .video = profile(VideoOutputCodec::hevc, 0, 0, 0)},
       "full_transcode", "hevc"},
      {"full, profile met", h264,
       {.removed = {{0, 50}}, .mode = EditExportMode::full_transcode, .video = profile(VideoOutputCodec::h264, 0, 0, 0)},
       "smart_render", "h264"},
      {"compatible stays", h264,
       {.removed = {{0, 50}}, .mode = EditExportMode::smart_compatible, .video = profile(VideoOutputCodec::h264, 0, 0, 0)},
       "smart_compatible", "h264"},
      {"10-bit HEVC meets 10 bits", hevc10,
       {.removed = {{0, 50}}, .video = profile(VideoOutputCodec::hevc, 0, 10, 0), .frame_count = 100}, "smart_render",
       "hevc"},
      {"tagged rate within the cap", tagged,
       {.removed = {{0, 50}}, .video = profile(VideoOutputCodec::h264, 0, 0, 8000)}, "smart_render", "h264"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = export_edits(c.source, output, c.call);
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    EXPECT_EQ(text_of(report["mode"]), c.mode_word);
    EXPECT_EQ(probe_video_frames(output).codec_name, c.codec);
    EXPECT_EQ(probe_decoded_frame_count(output), static_cast<int>(c.call.frame_count - 50));
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
}

// A requested transform goes through the transcoder and its own read-back;
// the range report embeds both, the output has the codec and size asked for.
// A frame-rate text that would add filters is read as its number only.
TEST_F(EditExport, FullTranscodeThroughTheTranscoder) {
  const fs::path source = make_source("source.mkv", edit_source_options());
  const fs::path output = folder_ / "cut.mkv";
  EditCall call{.removed = {{0, 30}}, .mode = EditExportMode::full_transcode};
  call.video.codec = media::transcode::VideoOutputCodec::hevc;
  call.video.width = 32;
  call.video.hardware_encoder = media::transcode::VideoHardwareEncoder::software;
  std::string text = export_edits(source, output, call);
  JsonValue report = parse_json_or_throw(text);
  ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
  EXPECT_EQ(text_of(report["mode"]), "full_transcode");
  const JsonValue& range = report["segment_reports"][0];
  EXPECT_EQ(text_of(range["schema"]), "full-transcode-range-v1");
  EXPECT_EQ(text_of(range["encode_report"]["schema"]), "video-transform-v1");
  EXPECT_EQ(text_of(range["boundary_validation"]["schema"]), "video-transform-validation-v1");
  EXPECT_EQ(text_of(range["stream_validation"]["status"]), "PASSED");
  EXPECT_EQ(probe_video_frames(output).codec_name, "hevc");
  EXPECT_EQ(probe_video_size(output), "32x32\n");
  EXPECT_EQ(probe_decoded_frame_count(output), 270);
  EXPECT_EQ(probe_streams(output).size(), 2U);

  // A rate or Bob changes the count: each kept range delivers its span at
  // the new rate, rounded to the nearest picture (halves up), in every mode
  // (a rate makes any mode a full transcode). The 2 s clip keeps 1.6 s.
  ClipOptions short_options = edit_source_options({});
  short_options.frames = 50;
  short_options.gop = 25;
  const fs::path silent = make_source("silent.mkv", short_options);
  short_options.audio = {AudioTrack{}};
  const fs::path audible = make_source("audible.mkv", short_options);
  const fs::path elsewhere = folder_ / "elsewhere.mkv";
  // A camera's burst: pictures 30 to 32 within half a millisecond after 29.
  const fs::path burst = folder_ / "burst.mp4";
  make_burst_clip(burst);
  struct Case {
    fs::path source;
    std::string rate;
    std::vector<media::exporting::FrameRange> removed;
    EditExportMode mode;
    std::string avg_frame_rate;  // checked when given
    int frames;
    std::string deinterlace = "None";
    // The source pictures the rate left out and showed again, as the range's
    // encode report and a progress line name them; checked when given.
    std::string rate_change = "";
    std::string progress_line = "";
  };
  const Case cases[] = {
      {source, "25,movie=" + elsewhere.string(), {{0, 30}}, EditExportMode::full_transcode, "25/1", 270},
      {source, "25[x];movie=" + elsewhere.string(), {{0, 30}}, EditExportMode::full_transcode, "25/1", 270},
      {silent, "30/1", {{0, 10}}, EditExportMode::full_transcode, "", 48},
      {silent, "50/1", {{0, 10}}, EditExportMode::full_transcode, "", 80},
      {silent, "24000/1001", {{0, 10}}, EditExportMode::full_transcode, "", 38},
      {silent, "15/1", {{0, 10}}, EditExportMode::full_transcode, "", 24},
      {silent, "95/16", {{0, 10}}, EditExportMode::full_transcode, "", 10},  // 9.5 pictures
      {silent, "24000/1001", {{10, 20}}, EditExportMode::full_transcode, "", 39},  // 9.6 + 28.8
      {silent, "30/1", {{0, 10}}, EditExportMode::smart_render, "", 48},
      {silent, "15/1", {{0, 10}}, EditExportMode::smart_compatible, "", 24},
      {silent, "50/1", {{0, 10}}, EditExportMode::keyframe_copy, "", 80},
      {silent, "No Change", {{0, 10}}, EditExportMode::full_transcode, "", 80, "Bob"},
      // With AAC audio the converted pictures' end, not the source's, ends the video.
      {audible, "15/1", {{0, 10}}, EditExportMode::full_transcode, "15/1", 24},
      {audible, "24000/1001", {{0, 10}}, EditExportMode::full_transcode, "24000/1001", 38},
      {audible, "50/1", {{0, 10}}, EditExportMode::full_transcode, "50/1", 80},
      {audible, "30/1", {{10, 20}}, EditExportMode::full_transcode, "30/1", 48},
      // One picture per field is delivered at twice the source's rate.
      {audible, "No Change", {{0, 10}}, EditExportMode::full_transcode, "50/1", 80, "Bob"},
      {silent, "15/1", {{40, 50}}, EditExportMode::full_transcode, "", 24, "None",
       R"({"dropped":[1,3,6,8,11,13,16,18,21,23,26,28,31,33,36,38],"repeated":[]})",
       "Frame-rate change: source pictures dropped 1, 3, 6, 8, 11, 13, 16, 18, 21, 23, 26, 28, 31, 33, 36, 38; "
       "repeated none"},
      // The burst's pictures share the slot of 29: the last of them stands in it and in the empty slot of 30.
      {burst, "30/1", {{55, 60}}, EditExportMode::full_transcode, "", 53, "None",
       R"({"dropped":[29,30,31],"repeated":[32]})", "Frame-rate change: source pictures dropped 29, 30, 31; repeated 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate + " " + c.source.filename().string());
    EditCall framed{.removed = c.removed, .mode = c.mode,
                    .frame_count = c.source == source ? 300u : c.source == burst ? 60u : 50u};
    framed.video.frame_rate = c.rate;
    framed.video.deinterlace = c.deinterlace;
    framed.video.hardware_encoder = media::transcode::VideoHardwareEncoder::software;
    std::vector<std::string> phases;
    text = export_edits(c.source, output, framed,
                        [&phases](const char* phase, int, std::uint64_t, std::uint64_t) { phases.emplace_back(phase); });
    ASSERT_TRUE(contains(text, R"("status":"PASSED")")) << text;
    if (!c.rate_change.empty()) {
      EXPECT_TRUE(contains(text, R"("rate_change":)" + c.rate_change)) << text;
      EXPECT_EQ(std::count(phases.begin(), phases.end(), c.progress_line), 1);
    }
    EXPECT_TRUE(contains(text, R"("mode":"full_transcode")")) << text;
    if (!c.avg_frame_rate.empty()) {
      EXPECT_EQ(run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate", "-of",
                             "csv=p=0", output.string()}),
                c.avg_frame_rate + "\n");
    }
    EXPECT_EQ(probe_decoded_frame_count(output), c.frames);
    EXPECT_FALSE(fs::exists(elsewhere));
  }
  EXPECT_TRUE(run_names(folder_.path()).empty());
}

// Fades of 1 s at both ends of the output, video only: drawn by the boundary
// encoder in smart mode, by the transcoder in full mode. The first picture is
// black, the pictures between the fades are the source's (copied in smart
// mode, close in full mode), and the audio is left alone.
TEST_F(EditExport, FadesBelongToTheOutputTimeline) {
  const fs::path source = make_source("source.mkv", edit_source_options());
  const fs::path output = folder_ / "faded.mkv";
  // The audio of the same cut without a fade.
  const fs::path plain = folder_ / "plain.mkv";
  ASSERT_TRUE(contains(export_edits(source, plain, {.removed = {{0, 30}}}), R"("status":"PASSED")"));
  const auto plain_audio = probe_packet_hashes(plain, 1);
  for (const EditExportMode mode : {EditExportMode::smart_render, EditExportMode::full_transcode}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EditCall call{.removed = {{0, 30}}, .mode = mode};
    call.video.fade_in_seconds = 1.0;
    call.video.fade_out_seconds = 1.0;
    call.video.fade_audio = false;
    call.video.hardware_encoder = media::transcode::VideoHardwareEncoder::software;
    const std::string text = export_edits(source, output, call);
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    EXPECT_FALSE(report.has("audio_profile_report"));
    const std::vector<double> luma = probe_luma_averages(output);
    ASSERT_EQ(luma.size(), 270U);
    EXPECT_LE(luma.front(), 17.0);
    EXPECT_LE(luma.back(), 25.0);
    // Output picture i is source picture i + 30; the fades cover 25 pictures each.
    if (mode == EditExportMode::smart_render) {
      const auto copied = decoded_frame_hashes(output, "0:v");
      const auto original = decoded_frame_hashes(source, "0:v");
      // Between the re-encoded heads and tails: source pictures [100, 250).
      EXPECT_TRUE(std::equal(copied.begin() + 70, copied.begin() + 220, original.begin() + 100));
    } else {
      EXPECT_EQ(text_of(report["segment_reports"][0]["encode_report"]["schema"]), "video-transform-v1");
    }
    EXPECT_GE(psnr_against_source(output, source, 56, 274, 26), 30.0);
    EXPECT_EQ(probe_packet_hashes(output, 1), plain_audio);
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
  // A fade-in longer than the output is cut to it: the output brightens from
  // black over its whole length.
  EditCall long_fade{.removed = {{0, 30}}, .mode = EditExportMode::full_transcode};
  long_fade.video.fade_in_seconds = 100.0;
  long_fade.video.fade_audio = false;
  long_fade.video.hardware_encoder = media::transcode::VideoHardwareEncoder::software;
  const std::string text = export_edits(source, output, long_fade);
  ASSERT_TRUE(contains(text, R"("status":"PASSED")")) << text;
  const std::vector<double> luma = probe_luma_averages(output);
  const std::vector<double> original = probe_luma_averages(source);
  ASSERT_EQ(luma.size(), 270U);
  EXPECT_LE(luma.front(), 17.0);
  EXPECT_LT(luma[135], original[165] - 20.0);
  EXPECT_NEAR(luma.back(), original.back(), 3.0);
}

// The audio profile on a file with three audio tracks and on a video-only
// file: nothing without a request; the gain on the primary track only, the
// other tracks' packets untouched; every track re-encoded with one report
// each when all are asked for, the gain still only on the primary; every
// track faded in its own codec when the video fade takes the audio along.
TEST_F(EditExport, AudioProfileStep) {
  const auto track = [](AudioCodec codec) {
    AudioTrack audio;
    audio.codec = codec;
    return audio;
  };
  const fs::path source =
      make_source("three.mkv", edit_source_options({track(AudioCodec::aac), track(AudioCodec::ac3), track(AudioCodec::mp2)}));
  const fs::path video_only = make_source("video.mkv", edit_source_options({}));
  const fs::path output = folder_ / "out.mkv";
  // Each re-encoded track keeps its own codec.
  media::transcode::AudioTransformOptions gain;
  gain.codec = media::transcode::AudioOutputCodec::source;
  gain.gain_db = 3.0;
  media::transcode::AudioTransformOptions every_track = gain;
  every_track.all_tracks = true;
  media::transcode::VideoTransformOptions fade;
  fade.fade_in_seconds = 1.0;
  fade.hardware_encoder = media::transcode::VideoHardwareEncoder::software;
  struct Case {
    const char* name;
    fs::path source;
    EditCall call;
    const char* profile_schema;  // of "audio_profile_report"; empty: none
    std::size_t tracks;          // reports inside "audio-profile-v1"
    bool all_faded;
  };
  const Case cases[] = {
      {"no request", source, {}, "", 0, false},
      {"gain, primary only", source, {.audio = gain}, "audio-transform-v1", 0, false},
      {"gain, all tracks", source, {.audio = every_track}, "audio-profile-v1", 3, false},
      {"faded with the video", source, {.removed = {{0, 50}}, .video = fade}, "audio-profile-v1", 3, true},
      {"video only", video_only, {.audio = every_track}, "", 0, false},
  };
  const double source_volume = mean_volume(source, "0:a:0");
  const double second_volume = mean_volume(source, "0:a:1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = export_edits(c.source, output, c.call);
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    EXPECT_EQ(report.has("audio_profile_report"), c.profile_schema[0] != '\0') << text;
    EXPECT_TRUE(run_names(folder_.path()).empty());
    if (c.profile_schema[0] == '\0') continue;
    const JsonValue& profile = report["audio_profile_report"];
    EXPECT_EQ(text_of(profile["schema"]), c.profile_schema);
    const auto streams = probe_streams(output);
    ASSERT_EQ(streams.size(), 4U);
    EXPECT_EQ(streams[1].codec_name, "aac");
    EXPECT_EQ(streams[2].codec_name, "ac3");
    EXPECT_EQ(streams[3].codec_name, "mp2");
    if (c.tracks > 0) {
      EXPECT_EQ(text_of(profile["format_scope"]), c.call.audio.all_tracks ? "all-selected-audio" : "primary-audio");
      EXPECT_EQ(text_of(profile["gain_scope"]), "primary-audio");
      EXPECT_EQ(profile["tracks"].items.size(), c.tracks);
    }
    if (c.all_faded) {
      // Each track starts silent and reaches its full level after the fade.
      for (const char* map : {"0:a:0", "0:a:1", "0:a:2"}) {
        EXPECT_LT(mean_volume(output, map, 0.0, 0.2), mean_volume(output, map, 2.0, 3.0) - 10.0) << map;
      }
      continue;
    }
    EXPECT_NEAR(mean_volume(output, "0:a:0") - source_volume, 3.0, 0.5);
    if (c.tracks == 0) {
      for (const int stream : {2, 3}) EXPECT_EQ(probe_packet_hashes(output, stream), probe_packet_hashes(source, stream));
    } else {
      EXPECT_NEAR(mean_volume(output, "0:a:1"), second_volume, 0.5);
    }
  }
}

// The finishing of several kept ranges: join, containers, chapters; a suite
// of its own so that it runs beside the pipeline's.
class EditExportFinishing : public EditExport {};
// Audio across seams and at the ends of the edit, and the source's own clock:
// suites of their own, so that each CTest entry stays short on two cores.
class EditExportAudioSeams : public EditExport {};
class EditExportSourceTiming : public EditExport {};
// The table of where delivered audio ends, run a third in each of three
// suites so that each entry stays short on two cores.
class EditExportAudioEnds : public EditExport {
 protected:
  // Every row whose index leaves `part` when divided by `parts`.
  void ends_the_audio_with_the_pictures_or_the_source(std::size_t part, std::size_t parts);
};
class EditExportAudioEndsB : public EditExportAudioEnds {};
class EditExportAudioEndsC : public EditExportAudioEnds {};

// Consecutive differences of the video's presentation times (ffprobe's decoded
// frames, in display order, in the stream's time base).
std::vector<std::int64_t> frame_steps(const fs::path& path) {
  const auto pts = probe_sorted_video_values(path, "frame=pts");
  std::vector<std::int64_t> steps;
  for (std::size_t i = 1; i < pts.size(); ++i) steps.push_back(pts[i] - pts[i - 1]);
  return steps;
}

// Every picture one frame duration after the one before: no gap or overlap
// where two ranges meet.
bool steady_frames(const fs::path& path) {
  const auto steps = frame_steps(path);
  return !steps.empty() && steps.front() > 0 &&
         std::all_of(steps.begin(), steps.end(), [&](std::int64_t step) { return step == steps.front(); });
}

// Decodes every packet: FFmpeg's error lines, empty for a clean file.
std::string decode_errors(const fs::path& path) {
  const ProgramRun run = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"});
  return run.exit_code == 0 ? run.err : "exit " + std::to_string(run.exit_code) + ": " + run.err;
}

// Kept [30, 80), [130, 180) and [220, 300): every cut off a key picture (the
// source has one every 50).
const std::vector<media::exporting::FrameRange> three_ranges_off_keys = {{0, 30}, {80, 130}, {180, 220}};

// Three kept ranges in every mode, from H.264 and HEVC: joined on one
// timeline without a gap, the copied pictures the source's own, the
// re-encoded ones close to it; the join is read back when verification is on
// and the joined file goes out as it stands.
TEST_F(EditExportFinishing, JoinsThreeKeptRanges) {
  const fs::path h264 = make_source("source.mkv", edit_source_options());
  const fs::path hevc = make_source("hevc.mkv", [] {
    ClipOptions options = edit_source_options();
    options.video = VideoCodec::hevc;
    return options;
  }());
  const fs::path output = folder_ / "cut.mkv";
  struct Case {
    const char* name;
    fs::path source;
    EditCall call;
  };
  const Case cases[] = {
      {"smart", h264, {.removed = three_ranges_off_keys}},
      {"smart, unverified", h264, {.removed = three_ranges_off_keys, .validate = false}},
      {"compatible", h264, {.removed = three_ranges_off_keys, .mode = EditExportMode::smart_compatible}},
      {"full", h264, {.removed = three_ranges_off_keys, .mode = EditExportMode::full_transcode}},
      {"keyframe", h264, {.removed = {{0, 50}, {100, 150}, {200, 250}}, .mode = EditExportMode::keyframe_copy}},
      {"HEVC smart", hevc, {.removed = three_ranges_off_keys}},
  };
  const auto original_h264 = decoded_frame_hashes(h264, "0:v");
  const auto original_hevc = decoded_frame_hashes(hevc, "0:v");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = export_edits(c.source, output, c.call);
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    EXPECT_EQ(report["segment_reports"].items.size(), 3U);
    const JsonValue& join = report["join_report"];
    EXPECT_EQ(text_of(join["status"]), "PASSED");
    EXPECT_EQ(join["inputs"].integer(), 3);
    EXPECT_EQ(text_of(join["file_validation"]), c.call.validate ? "PASSED" : "NOT_REQUESTED");
    EXPECT_FALSE(report.has("container_report"));
    const bool keyframe = c.call.mode == EditExportMode::keyframe_copy;
    // Output picture o of range r is source picture o - out_first[r] + first[r].
    const std::vector<std::uint64_t> first = keyframe ? std::vector<std::uint64_t>{50, 150, 250}
                                                      : std::vector<std::uint64_t>{30, 130, 220};
    const std::vector<std::uint64_t> end = keyframe ? std::vector<std::uint64_t>{100, 200, 300}
                                                    : std::vector<std::uint64_t>{80, 180, 300};
    const auto decoded = decoded_frame_hashes(output, "0:v");
    ASSERT_EQ(decoded.size(), keyframe ? 150U : 180U);
    EXPECT_TRUE(steady_frames(output));
    const auto& original = c.source == hevc ? original_hevc : original_h264;
    std::uint64_t out_first = 0;
    for (std::size_t r = 0; r < 3; ++r) {
      EXPECT_GE(psnr_against_source(output, c.source, first[r], end[r], out_first), 30.0) << r;
      if (keyframe) {
        EXPECT_TRUE(std::equal(decoded.begin() + out_first, decoded.begin() + out_first + 50,
                               original.begin() + first[r]))
            << r;
      } else if (c.call.mode != EditExportMode::full_transcode && end[r] == 300) {
        // The range running to the source's end is copied from the key
        // picture after its cut on.
        EXPECT_TRUE(std::equal(decoded.begin() + out_first + 30, decoded.end(), original.begin() + 250));
      }
      out_first += end[r] - first[r];
    }
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
}

// Three kept ranges rendered one after another and all side by side, in
// every mode: the same packets at the same times, whatever the cores.
TEST_F(EditExportFinishing, RangesSideBySideGiveTheSerialPackets) {
  const fs::path source = make_source("source.mkv", edit_source_options());
  struct Case {
    const char* name;
    EditCall call;
  };
  const Case cases[] = {
      {"smart", {.removed = three_ranges_off_keys}},
      {"full", {.removed = three_ranges_off_keys, .mode = EditExportMode::full_transcode}},
      {"keyframe", {.removed = {{0, 50}, {100, 150}, {200, 250}}, .mode = EditExportMode::keyframe_copy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> packets;
    std::vector<std::vector<double>> times;
    for (const std::uint32_t side_by_side : {1u, 3u}) {
      EditCall call = c.call;
      call.side_by_side = side_by_side;
      const fs::path output = folder_ / ("cut-" + std::to_string(side_by_side) + ".mkv");
      const std::string text = export_edits(source, output, call);
      const JsonValue report = parse_json_or_throw(text);
      ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
      EXPECT_EQ(report["ranges_side_by_side"].integer(), static_cast<std::int64_t>(side_by_side)) << text;
      EXPECT_FALSE(report.has("serial_rendering")) << text;
      packets.push_back(probe_packet_hashes(output, 0));
      const std::vector<std::string> audio = probe_packet_hashes(output, 1);
      packets.back().insert(packets.back().end(), audio.begin(), audio.end());
      times.push_back(probe_packet_times(output, 0));
      const std::vector<double> audio_times = probe_packet_times(output, 1);
      times.back().insert(times.back().end(), audio_times.begin(), audio_times.end());
    }
    EXPECT_FALSE(packets[0].empty());
    EXPECT_EQ(packets[0], packets[1]);
    EXPECT_EQ(times[0], times[1]);
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
}

// The range files that the join rewrites are written without CRC-32
// elements, and still pass their audits; a joined Matroska output has its
// own, while a joined file that the container writer rewrites has none. A
// single range file, which becomes the output by a move, keeps them.
TEST_F(EditExportFinishing, LeavesChecksumsOutOfTheRangeFilesTheJoinRewrites) {
  const fs::path source = make_source("source.mkv", edit_source_options());
  const std::vector<media::exporting::FrameRange> on_keys = {{0, 50}, {100, 150}, {200, 250}};
  struct Case {
    const char* name;
    EditCall call;
    std::size_t ranges;
    const char* extension = ".mkv";
  };
  const Case cases[] = {
      {"smart, copied ranges", {.removed = on_keys}, 3},
      {"smart, rendered cuts", {.removed = three_ranges_off_keys}, 3},
      {"smart, unverified", {.removed = on_keys, .validate = false}, 3},
      {"keyframe", {.removed = on_keys, .mode = EditExportMode::keyframe_copy}, 3},
      {"smart, one copied range", {.removed = {{0, 50}}}, 1},
      {"keyframe, one range", {.removed = {{0, 30}}, .mode = EditExportMode::keyframe_copy}, 1},
      {"smart, into MP4", {.removed = on_keys}, 3, ".mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder_ / (std::string("cut") + c.extension);
    const bool matroska = std::string_view(c.extension) == ".mkv";
    std::vector<test::ClusterChecksums> range_files;
    std::vector<test::ClusterChecksums> joined_files;
    const media::exporting::EditExportProgress progress = [&](const char* text, int, std::uint64_t, std::uint64_t) {
      const bool joining = std::string_view(text) == "Joining and validating retained scenes";
      if (!joining && std::string_view(text) != "Writing final output") return;
      // The run's temporaries lie in its work directory inside the folder.
      for (const auto& entry : fs::recursive_directory_iterator(folder_.path())) {
        const std::string name = entry.path().filename().string();
        if (joining && contains(name, "-range-")) range_files.push_back(test::cluster_checksums(entry.path()));
        if (!joining && contains(name, "-joined.mkv")) joined_files.push_back(test::cluster_checksums(entry.path()));
      }
    };
    const std::string text = export_edits(source, output, c.call, progress);
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    ASSERT_EQ(range_files.size(), c.ranges);
    for (const test::ClusterChecksums& range_file : range_files) {
      EXPECT_GT(range_file.clusters, 0U);
      EXPECT_EQ(range_file.checksummed, c.ranges == 1 ? range_file.clusters : 0U);
    }
    if (matroska) {
      const test::ClusterChecksums delivered = test::cluster_checksums(output);
      EXPECT_GT(delivered.clusters, 0U);
      EXPECT_EQ(delivered.checksummed, delivered.clusters);
    } else {
      ASSERT_EQ(joined_files.size(), 1U);
      EXPECT_GT(joined_files[0].clusters, 0U);
      EXPECT_EQ(joined_files[0].checksummed, 0U);
    }
    if (c.ranges > 1) {
      // The join reads back only a file that goes out as it stands.
      EXPECT_EQ(text_of(report["join_report"]["file_validation"]),
                c.call.validate && matroska ? "PASSED" : "NOT_REQUESTED");
    }
    EXPECT_EQ(decode_errors(output), "");
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
}

// The three-range edit into every container the writers make: every output
// decodes without an error, holds every picture on a steady clock, MP4 and
// MOV hold H.264 and HEVC as avc1/hvc1 with the re-encoded pictures' sets in
// sample descriptions, and the join's progress is followed by the writer's.
TEST_F(EditExportFinishing, DeliversThreeRangesIntoEveryContainer) {
  const fs::path h264 = make_source("source.mkv", edit_source_options());
  const fs::path hevc = make_source("hevc.mkv", [] {
    ClipOptions options = edit_source_options();
    options.video = VideoCodec::hevc;
    return options;
  }());
  media::convert::MpegTsMuxOptions service;
  service.service_name = "Edit Service";
  service.start_pid = 0x200;
  const std::vector<media::exporting::FrameRange> on_keys = {{0, 50}, {100, 150}, {200, 250}};
  struct Case {
    const char* name;
    fs::path source;
    const char* file;
    EditCall call;
    const char* codec_tag;  // of the video; empty: not checked
    bool writer;            // a container writer runs (else the joined file is promoted)
    bool timing = true;  // the pictures' times checked
    bool elementary = false;  // raw streams at the destination and its companion
  };
  const Case cases[] = {
      {"Matroska", h264, "cut.mkv", {.removed = three_ranges_off_keys}, "", false},
      {"Matroska with a marker", h264, "cut.mkv", {.removed = three_ranges_off_keys, .chapters = {150}}, "", true},
      {"MP4, H.264", h264, "cut.mp4", {.removed = three_ranges_off_keys}, "avc1", true},
      {"MOV, H.264", h264, "cut.mov", {.removed = three_ranges_off_keys}, "avc1", true},
      {"MP4, H.264 keyframe", h264, "cut.mp4", {.removed = on_keys, .mode = EditExportMode::keyframe_copy}, "avc1",
       true},
      {"MP4, HEVC", hevc, "cut.mp4", {.removed = three_ranges_off_keys}, "hvc1", true},
      {"MOV, HEVC", hevc, "cut.mov", {.removed = three_ranges_off_keys}, "hvc1", true},
      {"MP4, H.264 copies only", h264, "cut.mp4", {.removed = on_keys}, "avc1", true},
      {"MP4, HEVC copies only", hevc, "cut.mp4", {.removed = on_keys}, "hvc1", true},
      {"H.264 and its audio companion", h264, "cut.h264", {.removed = three_ranges_off_keys}, "", false, false, true},
      {"TS", h264, "cut.ts", {.removed = three_ranges_off_keys, .ts_options = service}, "", true},
      {"M2TS", h264, "cut.m2ts", {.removed = three_ranges_off_keys, .ts_options = service}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder_ / c.file;
    std::vector<std::string> lines;
    const media::exporting::EditExportProgress progress = [&](const char* text, int percent, std::uint64_t,
                                                              std::uint64_t) {
      lines.push_back(std::string(text) + " " + std::to_string(percent));
    };
    const std::string text = export_edits(c.source, output, c.call, progress);
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    EXPECT_EQ(report.has("container_report"), c.writer || c.elementary);
    // The join is read back only where the joined file goes out as it stands;
    // elsewhere the writer after it reads its own output back.
    EXPECT_EQ(text_of(report["join_report"]["file_validation"]),
              c.writer || c.elementary ? "NOT_REQUESTED" : "PASSED");
    if (c.writer) {
      EXPECT_TRUE(report["container_report"]["validation_read_complete"].boolean) << text;
    }
    ASSERT_GE(lines.size(), 2U);
    if (c.writer) {
      EXPECT_EQ(lines[lines.size() - 2], "Joining and validating retained scenes 91");
      EXPECT_EQ(lines.back(), "Writing final output 90");
    } else {
      EXPECT_EQ(lines.back(), "Joining and validating retained scenes 91");
    }
    if (c.elementary) {
      // Written where they belong by the demultiplex: no sibling, no promotion.
      EXPECT_EQ(text_of(report["container_report"]["status"]), "PASSED") << text;
      EXPECT_EQ(decode_errors(output), "");
      EXPECT_EQ(probe_decoded_frame_count(output), 180);
      EXPECT_EQ(probe_streams(folder_ / "cut-audio1.aac").at(0).codec_name, "aac");
    }
    if (c.timing) {
      EXPECT_EQ(decode_errors(output), "");
      EXPECT_EQ(probe_decoded_frame_count(output), c.call.removed == on_keys ? 150 : 180);
      EXPECT_TRUE(steady_frames(output));
    }
    if (c.codec_tag[0] != '\0') {
      EXPECT_EQ(run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_tag_string", "-of",
                             "csv=p=0", output.string()}),
                std::string(c.codec_tag) + "\n");
      const VideoSampleEntries entries = read_video_sample_entries(output);
      ASSERT_TRUE(entries.read);
      for (const std::string& entry : entries.entries) EXPECT_EQ(entry, c.codec_tag);
      EXPECT_EQ(entries.undescribed_sets, 0U);
      EXPECT_EQ(entries.incomplete_arrays, 0U);
      EXPECT_EQ(entries.missing_sets, 0U);
      EXPECT_EQ(entries.framing_errors, 0U);
      EXPECT_EQ(text_of(report["container_report"]["video_sample_entry"]), c.codec_tag);
    }
    if (c.call.ts_options.service_name == "Edit Service") {
      const bool m2ts = std::string(c.file) == "cut.m2ts";
      EXPECT_TRUE(contains(run_ffprobe({"-v", "error", "-show_entries", "program_tags=service_name", "-of",
                                        "default=nw=1:nk=1", output.string()}),
                           "Edit Service"));
      // M2TS numbers its streams the Blu-ray way, from 0x1011.
      EXPECT_TRUE(contains(run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=id", "-of",
                                        "default=nw=1:nk=1", output.string()}),
                           m2ts ? "0x1011" : "0x200"));
      const std::string bytes = file_bytes(output);
      const std::size_t packet = m2ts ? 192 : 188;
      EXPECT_EQ(bytes.size() % packet, 0U);
      EXPECT_EQ(bytes[packet - 188], 0x47);
      EXPECT_EQ(bytes[2 * packet - 188], 0x47);
    }
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
}

// A phone-style recording made by FFmpeg's command line: grainy pictures at a
// low rate (the hardest edges to keep), B pictures, a key picture every 30,
// AAC beside them.
fs::path make_phone_recording(const fs::path& path, bool hevc) {
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc2=size=320x180:rate=30,noise=alls=20:allf=t", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=48000", "-frames:v", "90", "-t", "3"};
  const std::vector<std::string> video =
      hevc ? std::vector<std::string>{"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-x265-params",
                                      "bframes=3:keyint=30:min-keyint=30:scenecut=0:log-level=error", "-b:v", "150k",
                                      "-tag:v", "hvc1", "-video_track_timescale", "600"}
           : std::vector<std::string>{"-c:v", "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p", "-bf", "2",
                                      "-g", "30", "-sc_threshold", "0", "-b:v", "150k"};
  arguments.insert(arguments.end(), video.begin(), video.end());
  arguments.insert(arguments.end(), {"-c:a", "aac", "-shortest", path.string()});
  const ProgramRun run = run_program(arguments);
  if (run.exit_code != 0) throw std::runtime_error("ffmpeg could not make " + path.string() + ": " + run.err);
  return path;
}

// Smart edits of phone recordings (10-bit HEVC "hvc1" in MOV on a 1/600
// clock, H.264 High in MP4) cut off their key pictures into MP4 and MOV: only
// avc1/hvc1 sample entries, the re-encoded pictures' sets in descriptions of
// their own, no parameter set inside a sample that its description lacks
// (none at all for hvc1, whose arrays are complete), every picture delivered
// and each at 40 dB or more against its source picture (copied ones equal),
// 10-bit pictures still 10-bit.
TEST_F(EditExportFinishing, SmartEditsOfPhoneRecordingsPlayAsAvc1AndHvc1) {
  const fs::path hevc = make_phone_recording(folder_ / "phone.mov", true);
  const fs::path h264 = make_phone_recording(folder_ / "phone.mp4", false);
  struct Case {
    const char* name;
    fs::path source;
    const char* file;
    const char* entry;
    const char* pixel_format;
  };
  const Case cases[] = {
      {"10-bit HEVC MOV into MOV", hevc, "cut.mov", "hvc1", "yuv420p10le"},
      {"10-bit HEVC MOV into MP4", hevc, "cut.mp4", "hvc1", "yuv420p10le"},
      {"H.264 High MP4 into MP4", h264, "cut.mp4", "avc1", "yuv420p"},
  };
  const std::vector<media::exporting::FrameRange> removed = {{10, 47}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder_ / c.file;
    const std::string text = export_edits(c.source, output, {.removed = removed, .frame_count = 90});
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    EXPECT_EQ(text_of(report["container_report"]["video_sample_entry"]), c.entry);
    const VideoSampleEntries entries = read_video_sample_entries(output);
    ASSERT_TRUE(entries.read);
    EXPECT_GE(entries.entries.size(), 2U);
    for (const std::string& entry : entries.entries) EXPECT_EQ(entry, c.entry);
    EXPECT_EQ(entries.used.size(), 53U);
    EXPECT_EQ(entries.undescribed_sets, 0U);
    EXPECT_EQ(entries.incomplete_arrays, 0U);
    EXPECT_EQ(entries.missing_sets, 0U);
    EXPECT_EQ(entries.framing_errors, 0U);
    EXPECT_EQ(decode_errors(output), "");
    EXPECT_EQ(run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=pix_fmt", "-of",
                           "csv=p=0", output.string()}),
              std::string(c.pixel_format) + "\n");
    const std::vector<double> psnr = picture_psnr_y(output, c.source, {{0, 10}, {47, 90}});
    ASSERT_EQ(psnr.size(), 53U);
    for (std::size_t i = 0; i < psnr.size(); ++i) EXPECT_GE(psnr[i], 40.0) << "picture " << i;
  }
}

// The end of the last packet of the first stream `selector` chooses, in
// seconds, by ffprobe.
double stream_end_seconds(const fs::path& path, const std::string& selector) {
  double end = 0.0;
  std::istringstream lines(run_ffprobe({"-v", "error", "-select_streams", selector, "-show_entries",
                                        "packet=pts_time,duration_time", "-of", "csv=p=0", path.string()}));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    end = std::max(end, std::stod(line.substr(0, comma)) + std::stod(line.substr(comma + 1)));
  }
  return end;
}

// Keyframe copies of open-GOP sources (HEVC CRA pictures, MPEG-2 in a
// transport stream, MPEG-4 in AVI, each with B pictures shown before their key
// picture and decoded after it): every range starts on its key picture, ends
// before the leading pictures of the key after it, and is delivered; the
// report names those ranges, the output decodes cleanly to their pictures,
// each the source's own.
TEST_F(EditExportSourceTiming, KeyframeCopiesOfOpenGopsLeaveOutTheLeadingPictures) {
  // 100 pictures, a key picture every 21 (0, 21, 42, 63, 84), the two B
  // pictures before each key picture after the first leading ones; the tail
  // cut keeps the last key picture out of the kept ranges.
  ClipOptions open_gop = edit_source_options();
  open_gop.frames = 100;
  open_gop.gop = 21;
  open_gop.closed_gop = false;
  open_gop.video = VideoCodec::hevc;
  const fs::path hevc = make_source("cra.mkv", open_gop);
  open_gop.video = VideoCodec::mpeg2;
  const fs::path mpeg2 = make_source("mpeg2.ts", open_gop);
  const fs::path avi = folder_ / "mpeg4.avi";
  const ProgramRun made =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=64x64:r=25:d=4", "-f", "lavfi",
                   "-i", "sine=sample_rate=44100:d=4", "-c:v", "mpeg4", "-bf", "2", "-g", "21", "-sc_threshold",
                   "1000000000", "-vtag", "DX50", "-q:v", "4", "-c:a", "mp2", "-shortest", avi.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::vector<media::exporting::FrameRange> removed = {{0, 21}, {30, 50}, {70, 100}};
  const std::vector<media::exporting::FrameRange> delivered = {{21, 40}, {63, 82}};
  const struct {
    const char* name;
    fs::path source;
    const char* file;
  } cases[] = {
      {"HEVC CRA into Matroska", hevc, "cra.mkv"},
      {"HEVC CRA into MP4", hevc, "cra.mp4"},
      {"MPEG-2 transport stream", mpeg2, "mpeg2.ts"},
      {"MPEG-4 AVI into Matroska", avi, "mpeg4.mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder_ / "out" / c.file;
    fs::create_directories(output.parent_path());
    const std::string text =
        export_edits(c.source, output, {.removed = removed, .mode = EditExportMode::keyframe_copy, .frame_count = 100});
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    ASSERT_EQ(report["kept_ranges"].items.size(), delivered.size()) << text;
    for (std::size_t r = 0; r < delivered.size(); ++r) {
      EXPECT_EQ(report["kept_ranges"][r]["first_frame"].integer(), static_cast<std::int64_t>(delivered[r].first));
      EXPECT_EQ(report["kept_ranges"][r]["end_frame_exclusive"].integer(),
                static_cast<std::int64_t>(delivered[r].second));
    }
    EXPECT_EQ(decode_errors(output), "");
    const auto source_pictures = decoded_frame_hashes(c.source, "0:v");
    const auto pictures = decoded_frame_hashes(output, "0:v");
    ASSERT_EQ(pictures.size(), 38U);
    EXPECT_TRUE(std::equal(pictures.begin(), pictures.begin() + 19, source_pictures.begin() + 21));
    EXPECT_TRUE(std::equal(pictures.begin() + 19, pictures.end(), source_pictures.begin() + 63));
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
  // H.264's open-GOP key pictures are recovery points, not IDR pictures: a
  // head cut leaves the copy nothing to start from, and the refusal says what
  // re-encodes from the cut instead.
  open_gop.video = VideoCodec::h264;
  const fs::path h264 = make_source("open.mkv", open_gop);
  const fs::path output = folder_ / "out" / "open.mkv";
  const JsonValue refused = parse_json_or_throw(
      export_edits(h264, output, {.removed = {{0, 30}}, .mode = EditExportMode::keyframe_copy, .frame_count = 100}));
  EXPECT_EQ(text_of(refused["status"]), "FAILED");
  EXPECT_EQ(text_of(refused["reason"]), "all source frames are cut");
  EXPECT_NE(text_of(refused["cause"]).find("--mode smart or --mode full re-encodes from the cut"), std::string::npos);
  EXPECT_FALSE(fs::exists(output));
}

// The bytes of the first audio stream's packets, by ffprobe.
std::uint64_t audio_bytes(const fs::path& path) {
  std::uint64_t bytes = 0;
  std::istringstream lines(
      run_ffprobe({"-v", "error", "-select_streams", "a:0", "-show_entries", "packet=size", "-of", "csv=p=0",
                   path.string()}));
  for (std::string line; std::getline(lines, line);) bytes += std::stoull(line);
  return bytes;
}

// PCM in MOV comes in packets of 1024 samples, 21 ms, so the edges of kept
// ranges fall inside them. Nine cuts of three pictures, at 25 fps (edges on
// the sample grid) and at 30000/1001 (edges between samples, PCM pieces of a
// few samples): the kept pictures decode on a steady clock, every kept range
// keeps exactly its own samples, so the output holds the samples of its
// pictures' span, to a sample per range, and its audio ends with its
// pictures, where each cut used to lose 8 ms.
TEST_F(EditExportAudioSeams, PcmKeepsTheSpanOfEveryKeptRange) {
  const std::vector<media::exporting::FrameRange> nine_cuts = {{5, 8},   {15, 18}, {25, 28}, {35, 38}, {45, 48},
                                                               {55, 58}, {65, 68}, {75, 78}, {85, 88}};
  struct Case {
    const char* name;
    AudioCodec codec;
    int bytes_per_sample;
    int rate_num;
    int rate_den;
    int frames;
    const char* file;
  };
  const Case cases[] = {
      {"16-bit, 25 fps, into MOV", AudioCodec::pcm, 2, 25, 1, 100, "cut.mov"},
      {"16-bit, 25 fps, into Matroska", AudioCodec::pcm, 2, 25, 1, 100, "cut.mkv"},
      {"24-bit, 30000/1001 fps, into MOV", AudioCodec::pcm24, 3, 30000, 1001, 120, "cut.mov"},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioTrack pcm;
    pcm.codec = c.codec;
    pcm.channels = 1;
    ClipOptions options = edit_source_options({pcm});
    options.frames = c.frames;
    options.gop = 25;
    options.width = 160;
    options.height = 120;
    options.frame_rate_num = c.rate_num;
    options.frame_rate_den = c.rate_den;
    const fs::path source = make_source("source-" + std::to_string(made++) + ".mov", options);
    const fs::path output = folder_ / c.file;
    const std::string text =
        export_edits(source, output, {.removed = nine_cuts, .frame_count = static_cast<std::uint64_t>(c.frames)});
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    const std::uint64_t kept = static_cast<std::uint64_t>(c.frames) - 27;
    EXPECT_EQ(decode_errors(output), "");
    EXPECT_EQ(probe_decoded_frame_count(output), static_cast<int>(kept));
    // Matroska's millisecond clock cannot keep 30000/1001 steps equal.
    if (c.rate_den == 1) {
      EXPECT_TRUE(steady_frames(output));
    }
    const double span = static_cast<double>(kept) * c.rate_den / c.rate_num;
    const double samples = static_cast<double>(audio_bytes(output)) / c.bytes_per_sample;
    EXPECT_NEAR(samples, span * 48000, 10.0);
    EXPECT_NEAR(stream_end_seconds(output, "a:0"), stream_end_seconds(output, "v:0"), 0.002);
    fs::remove(source);
  }
}

// An audio packet as ffprobe reads it: its time in seconds and the hash of its payload.
struct HeardPacket {
  double time = 0.0;
  std::string hash;
};

std::vector<HeardPacket> heard_packets(const fs::path& path, const char* selector) {
  // Placed by their pts; a stream that has none at all (H.264 in AVI, shown
  // in decode order) by their dts. Read as keyed lines: a transport stream's
  // packets carry side data, which breaks a packet's row in two.
  std::vector<HeardPacket> by_pts;
  std::vector<HeardPacket> by_dts;
  std::istringstream lines(run_ffprobe({"-v", "error", "-select_streams", selector, "-show_data_hash", "md5",
                                        "-show_entries", "packet=pts_time,dts_time,data_hash", "-of",
                                        "default=nw=1", path.string()}));
  const auto time_of = [](const std::string& field, double& time) {
    char* parsed = nullptr;
    time = std::strtod(field.c_str(), &parsed);
    return !field.empty() && parsed == field.c_str() + field.size();
  };
  std::string pts;
  std::string dts;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pts_time=", 0) == 0) pts = line.substr(9);
    if (line.rfind("dts_time=", 0) == 0) dts = line.substr(9);
    if (line.rfind("data_hash=MD5:", 0) != 0) continue;
    const std::string hash = line.substr(10);
    double time = 0.0;
    // Packets without a time are no packets to place.
    if (time_of(pts, time)) by_pts.push_back({time, hash});
    if (time_of(dts, time)) by_dts.push_back({time, hash});
    pts.clear();
    dts.clear();
  }
  std::vector<HeardPacket> packets = by_pts.empty() ? std::move(by_dts) : std::move(by_pts);
  std::stable_sort(packets.begin(), packets.end(),
                   [](const HeardPacket& a, const HeardPacket& b) { return a.time < b.time; });
  return packets;
}

// Nine cuts of three pictures at 25 fps leave ten kept ranges whose edges fall
// inside AAC (21.3 ms) and AC-3 (32 ms) frames. In every container the kept
// audio runs without gaps, its timestamps one frame apart, and each packet,
// found in the source by its payload, plays (counted sample after sample from
// the first) within half a frame of where its source time lands among the
// kept pictures: the offset never grows with the cuts.
TEST_F(EditExportAudioSeams, CodedAudioStaysWithinHalfAFrameOverNineCuts) {
  const std::vector<media::exporting::FrameRange> nine_cuts = {{5, 8},   {15, 18}, {25, 28}, {35, 38}, {45, 48},
                                                               {55, 58}, {65, 68}, {75, 78}, {85, 88}};
  constexpr int kFrames = 100;
  struct Case {
    const char* name;
    AudioCodec codec;
    double frame_seconds;
    const char* file;
  };
  const Case cases[] = {
      {"AAC into Matroska", AudioCodec::aac, 1024.0 / 48000, "cut.mkv"},
      {"AAC into MP4", AudioCodec::aac, 1024.0 / 48000, "cut.mp4"},
      {"AAC into MPEG-TS", AudioCodec::aac, 1024.0 / 48000, "cut.ts"},
      {"AC-3 into Matroska", AudioCodec::ac3, 1536.0 / 48000, "cut.mkv"},
      {"AC-3 into MP4", AudioCodec::ac3, 1536.0 / 48000, "cut.mp4"},
      {"AC-3 into MPEG-TS", AudioCodec::ac3, 1536.0 / 48000, "cut.ts"},
  };
  // The kept ranges in source seconds, and where each starts in the output.
  struct Kept {
    double first, end, output;
  };
  std::vector<Kept> kept;
  double output_start = 0.0;
  std::uint64_t next = 0;
  for (std::size_t i = 0; i <= nine_cuts.size(); ++i) {
    const std::uint64_t end = i < nine_cuts.size() ? nine_cuts[i].first : kFrames;
    kept.push_back({next / 25.0, end / 25.0, output_start});
    output_start += (end - next) / 25.0;
    if (i < nine_cuts.size()) next = nine_cuts[i].second;
  }
  fs::path source;
  AudioCodec made = AudioCodec::pcm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.codec != made) {
      AudioTrack track;
      track.codec = c.codec;
      ClipOptions options = edit_source_options({track});
      options.frames = kFrames;
      options.gop = 25;
      options.width = 160;
      options.height = 120;
      source = make_source(c.codec == AudioCodec::aac ? "aac.mkv" : "ac3.mkv", options);
      made = c.codec;
    }
    const fs::path output = folder_ / c.file;
    fs::remove(output);
    const std::string text = export_edits(source, output, {.removed = nine_cuts, .frame_count = kFrames});
    ASSERT_EQ(text_of(parse_json_or_throw(text)["status"]), "PASSED") << text;

    // MPEG-TS carries AAC behind ADTS headers: the payloads are compared
    // once FFmpeg's copy into Matroska has taken them off again.
    fs::path heard = output;
    if (output.extension() == ".ts") {
      heard = folder_ / "heard.mkv";
      const ProgramRun copied = run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", output.string(), "-map",
                                             "0", "-c", "copy", heard.string()});
      ASSERT_EQ(copied.exit_code, 0) << copied.err;
    }
    const double frame = c.frame_seconds;
    const auto source_audio = heard_packets(source, "a:0");
    const auto audio = heard_packets(heard, "a:0");
    const double source_video = heard_packets(source, "v:0").front().time;
    const double video = heard_packets(heard, "v:0").front().time;
    ASSERT_FALSE(audio.empty());
    std::size_t from = 0;
    std::size_t range = 0;
    double worst = 0.0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      // Laid back to back: the timestamps follow the samples.
      const double played = audio.front().time + static_cast<double>(i) * frame;
      ASSERT_NEAR(audio[i].time, played, 0.0015) << "packet " << i;
      while (from < source_audio.size() && source_audio[from].hash != audio[i].hash) ++from;
      ASSERT_LT(from, source_audio.size()) << "packet " << i << " is no source packet";
      const double heard_at = source_audio[from].time - source_video;
      while (range + 1 < kept.size() && heard_at >= kept[range].end) ++range;
      const double pictured = kept[range].output + (heard_at - kept[range].first);
      worst = std::max(worst, std::abs((played - video) - pictured));
    }
    EXPECT_LE(worst, frame / 2 + 0.002);
    // And the audio ends with the pictures.
    EXPECT_NEAR(audio.front().time + static_cast<double>(audio.size()) * frame - video, output_start, frame / 2 + 0.002);
  }
}

// Where short beeps start in the decoded audio of `path`, on its own clock
// (FFmpeg's decoders drop an Opus pre-skip and an MP4's edit list as players do).
std::vector<double> beep_onsets(const fs::path& path) {
  const ProgramRun run = run_program({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-copyts", "-i", path.string(),
                                      "-map", "0:a:0", "-af", "silencedetect=n=-40dB:d=0.1", "-f", "null", "-"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // A silence that ends only with the stream starts no beep.
  std::vector<double> onsets;
  bool beeping = false;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    if (const std::size_t at = line.find("silence_end: "); at != std::string::npos) {
      onsets.push_back(std::stod(line.substr(at + 13)));
      beeping = true;
    } else if (line.find("silence_start: ") != std::string::npos) {
      beeping = false;
    }
  }
  if (beeping && !onsets.empty()) onsets.pop_back();
  return onsets;
}

// The decoded pictures' times of `path`, in seconds, in display order.
std::vector<double> picture_seconds(const fs::path& path) {
  std::vector<double> times;
  std::istringstream probed(run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "frame=best_effort_timestamp_time", "-of", "csv=p=0", path.string()}));
  for (std::string line; std::getline(probed, line);) {
    if (!line.empty() && line != ",") times.push_back(std::stod(line));
  }
  std::sort(times.begin(), times.end());
  return times;
}

// A beep every twelve pictures in AAC beside 25 pictures a second, three cuts off
// key pictures, every kept range holding a beep; the audio converted after the
// cut. Each beep starts, against the delivered picture it falls on, where it
// starts in the audio copied without conversion (whose frames at the seams
// keep it within half a source frame of its picture): a conversion moves no
// range, Opus's pre-skip included, in Matroska and MP4 alike.
// An edit that keeps the first picture keeps the AAC priming the source hides
// before it (FFmpeg's encoder, perceptual noise substitution off, so that
// every decode is exact): the first packet delivered is the source's first,
// a frame before the first picture. MP4 and MOV hide it under their edit list
// and decode sample for sample as the source does; Matroska and the
// transport streams play it before the first picture, as the whole-file
// export does, and the samples after it are the source's.
TEST_F(EditExportAudioSeams, AnEditFromTheFirstPictureKeepsThePriming) {
  const fs::path source = folder_ / "primed.mp4";
  const ProgramRun made = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=2",
       "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-g", "25", "-bf", "2", "-c:a", "aac",
       "-aac_pns", "0", "-shortest", source.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  constexpr int kFrame = 1024;
  const auto decoded = [](const fs::path& path) {
    const ProgramRun run = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-map", "0:a:0", "-f", "s16le", "-"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::int16_t> samples(run.out.size() / 2);
    std::memcpy(samples.data(), run.out.data(), samples.size() * 2);
    return samples;
  };
  const auto source_audio = heard_packets(source, "a:0");
  const std::vector<std::int16_t> source_samples = decoded(source);
  ASSERT_GT(source_samples.size(), 4u * kFrame);
  const std::vector<std::int16_t> source_head(source_samples.begin(), source_samples.begin() + 4 * kFrame);
  struct Case {
    EditExportMode mode;
    const char* file;
    int played_before;  // samples the output plays before the source's first
  };
  const Case cases[] = {
      {EditExportMode::smart_render, "cut.mov", 0},
      {EditExportMode::keyframe_copy, "cut.mp4", 0},
      {EditExportMode::smart_compatible, "cut.mkv", kFrame},
      {EditExportMode::full_transcode, "cut.mp4", 0},
      {EditExportMode::smart_render, "cut.ts", kFrame},
      {EditExportMode::full_transcode, "cut.m2ts", kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(media::exporting::edit_export_mode_word(c.mode)) + " " + c.file);
    const fs::path output = folder_ / c.file;
    fs::remove(output);
    const std::string text =
        export_edits(source, output, {.removed = {{20, 25}}, .mode = c.mode, .frame_count = 50});
    ASSERT_EQ(text_of(parse_json_or_throw(text)["status"]), "PASSED") << text;
    // A transport stream's AAC behind its ADTS headers: payloads compared
    // once FFmpeg's copy into Matroska has taken them off.
    fs::path heard = output;
    if (output.extension() != ".mp4" && output.extension() != ".mov" && output.extension() != ".mkv") {
      heard = folder_ / "heard.mkv";
      const ProgramRun copied = run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", output.string(), "-map",
                                             "0", "-c", "copy", heard.string()});
      ASSERT_EQ(copied.exit_code, 0) << copied.err;
    }
    const auto audio = heard_packets(heard, "a:0");
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio.front().hash, source_audio.front().hash);
    EXPECT_NEAR(heard_packets(heard, "v:0").front().time - audio.front().time, kFrame / 44100.0, 0.002);
    const std::vector<std::int16_t> samples = decoded(output);
    ASSERT_GT(samples.size(), static_cast<std::size_t>(c.played_before + 4 * kFrame));
    EXPECT_EQ(std::vector<std::int16_t>(samples.begin() + c.played_before,
                                        samples.begin() + c.played_before + 4 * kFrame),
              source_head);
  }
}

TEST_F(EditExportAudioSeams, ConvertedAudioKeepsEveryRangeInSync) {
  const fs::path source = folder_ / "beeps.mp4";
  const ProgramRun made = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=4",
       "-f", "lavfi", "-i", "aevalsrc='0.5*sin(2*PI*1000*t)*between(mod(t,0.48),0.26,0.3)':s=48000:d=4", "-c:v",
       "libx264", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-bf", "2", "-c:a", "aac", "-shortest",
       source.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::vector<media::exporting::FrameRange> cuts = {{15, 27}, {40, 52}, {70, 77}};
  std::vector<std::uint64_t> kept;
  for (std::uint64_t f = 0; f < 100; ++f) {
    if (std::none_of(cuts.begin(), cuts.end(), [f](const auto& cut) { return cut.first <= f && f < cut.second; }))
      kept.push_back(f);
  }
  const std::vector<double> source_pictures = picture_seconds(source);
  ASSERT_EQ(source_pictures.size(), 100U);
  // Each kept beep's delivered onset less the time of the delivered picture
  // that shows its source picture.
  const auto offsets = [&](const fs::path& output) {
    const std::vector<double> pictures = picture_seconds(output);
    EXPECT_EQ(pictures.size(), kept.size());
    std::vector<double> found;
    std::size_t picture = 0;
    for (const double onset : beep_onsets(output)) {
      while (picture + 1 < pictures.size() && pictures[picture + 1] <= onset) ++picture;
      if (picture < pictures.size()) found.push_back(onset - pictures[picture]);
    }
    return found;
  };
  // Beeps at 0.26, 1.22, 2.18, 2.66, 3.14 and 3.62 s are kept, each in the
  // middle of its picture (6, 30, 54, 66, 78 and 90), where no seam's half
  // frame takes it to the next.
  struct Case {
    const char* name;
    media::transcode::AudioOutputCodec codec;
    const char* file;
  };
  using media::transcode::AudioOutputCodec;
  const Case cases[] = {
      {"copied into Matroska", AudioOutputCodec::copy, "cut.mkv"},
      {"Opus into Matroska", AudioOutputCodec::opus, "cut.mkv"},
      {"PCM into Matroska", AudioOutputCodec::pcm_s16le, "cut.mkv"},
      {"MP2 into Matroska", AudioOutputCodec::mp2, "cut.mkv"},
      {"copied into MP4", AudioOutputCodec::copy, "cut.mp4"},
      {"Opus into MP4", AudioOutputCodec::opus, "cut.mp4"},
      {"AC-3 into MP4", AudioOutputCodec::ac3, "cut.mp4"},
  };
  std::vector<double> copied;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder_ / c.file;
    fs::remove(output);
    EditCall call{.removed = cuts, .frame_count = 100};
    call.audio.codec = c.codec;
    const std::string text = export_edits(source, output, call);
    ASSERT_EQ(text_of(parse_json_or_throw(text)["status"]), "PASSED") << text;
    const std::vector<double> found = offsets(output);
    ASSERT_EQ(found.size(), 6U);
    if (c.codec == AudioOutputCodec::copy) {
      copied = found;
      continue;
    }
    ASSERT_EQ(copied.size(), found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_NEAR(found[i], copied[i], 0.0015) << "beep " << i;
    }
  }
}

// The time base of the first stream `selector` chooses and its packets'
// times (sorted) and durations, in that time base, by ffprobe.
struct ProbedClock {
  std::string time_base;
  std::vector<std::int64_t> pts;
  std::vector<std::int64_t> durations;
};

ProbedClock probed_clock(const fs::path& path, const char* selector) {
  ProbedClock clock;
  std::istringstream base(run_ffprobe({"-v", "error", "-select_streams", selector, "-show_entries",
                                       "stream=time_base", "-of", "csv=p=0", path.string()}));
  std::getline(base, clock.time_base);
  std::istringstream lines(run_ffprobe({"-v", "error", "-select_streams", selector, "-show_entries",
                                        "packet=pts,duration", "-of", "csv=p=0", path.string()}));
  for (std::string line; std::getline(lines, line);) {
    long long pts = 0;
    long long duration = 0;
    // A packet without a duration of its own keeps its time (0 for its duration).
    if (std::sscanf(line.c_str(), "%lld,%lld", &pts, &duration) < 1) continue;
    clock.pts.push_back(pts);
    clock.durations.push_back(duration);
  }
  std::sort(clock.pts.begin(), clock.pts.end());
  return clock;
}

// Sources with AAC, five cuts, the last kept range [97, 100) behind a cut off
// a key picture: MP4 and MPEG-TS keep the source's clock, and every picture,
// seams included, lasts what it lasted in the source (Matroska: to its
// millisecond). A 30000/1001 fps MP4 keeps 1001 of 1/30000 a picture (3003 of
// 1/90000); the same pictures in Matroska keep their own milliseconds (33 or
// 34 a picture) there, and go back onto that exact grid from them into MP4,
// MOV and MPEG-TS, as 24000/1001 fps goes onto 1001 of 1/24000 (its grid
// rounded to 90 kHz: 3753 or 3754) and 60000/1001 fps, from milliseconds or
// from 90 kHz (1501 or 1502), onto 1001 of 1/60000; a 30 fps MP4 with a timed-text track
// keeps its 512 of 1/15360. AAC packets of 1024 samples, the last one the
// source's own.
TEST_F(EditExportSourceTiming, KeepsTheSourceClockAcrossSeams) {
  ClipOptions options = edit_source_options();
  options.frames = 100;
  options.gop = 25;
  options.width = 160;
  options.height = 120;
  options.frame_rate_num = 30000;
  options.frame_rate_den = 1001;
  const fs::path ntsc_mp4 = make_source("ntsc.mp4", options);
  const fs::path ntsc_mkv = make_source("ntsc.mkv", options);
  options.frame_rate_num = 24000;
  const fs::path film_mkv = make_source("film.mkv", options);
  options.frame_rate_num = 60000;
  const fs::path fast_mkv = make_source("fast.mkv", options);
  const fs::path fast_ts = make_source("fast.ts", options);
  options.frame_rate_num = 30;
  options.frame_rate_den = 1;
  options.subtitles = {{500, 2000, "one"}, {1500, 1000, "two"}, {2500, 500, "three"}};
  const fs::path texted_mp4 = make_source("texted.mp4", options);
  const std::vector<media::exporting::FrameRange> cuts = {{2, 6}, {25, 29}, {45, 53}, {75, 79}, {94, 97}};
  struct Case {
    const fs::path& source;
    const char* file;
    const char* video_base;
    std::int64_t low_step, high_step;  // every picture's step, seams included
    std::int64_t audio_packet;         // in the audio's time base
    std::int64_t audio_slack;          // the rounding of that time base
  };
  const Case cases[] = {
      {ntsc_mp4, "clock.mp4", "1/30000", 1001, 1001, 1024, 0},
      {ntsc_mp4, "clock.ts", "1/90000", 3003, 3003, 1920, 0},
      {ntsc_mp4, "clock.mkv", "1/1000", 33, 34, 21, 1},
      {ntsc_mkv, "rounded.mp4", "1/30000", 1001, 1001, 1024, 0},
      {ntsc_mkv, "rounded.mov", "1/30000", 1001, 1001, 1024, 0},
      {ntsc_mkv, "rounded.ts", "1/90000", 3003, 3003, 1920, 0},
      {film_mkv, "film.mp4", "1/24000", 1001, 1001, 1024, 0},
      {film_mkv, "film.ts", "1/90000", 3753, 3754, 1920, 0},
      {fast_mkv, "fast-cut.mp4", "1/60000", 1001, 1001, 1024, 0},
      {fast_mkv, "fast-cut.ts", "1/90000", 1501, 1502, 1920, 0},
      {fast_ts, "fast-ts-cut.mp4", "1/60000", 1001, 1001, 1024, 0},
      {texted_mp4, "texted-cut.mp4", "1/15360", 512, 512, 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path output = folder_ / c.file;
    const std::string text = export_edits(c.source, output, {.removed = cuts, .frame_count = 100});
    ASSERT_EQ(text_of(parse_json_or_throw(text)["status"]), "PASSED") << text;
    const ProbedClock video = probed_clock(output, "v:0");
    EXPECT_EQ(video.time_base, c.video_base);
    ASSERT_EQ(video.pts.size(), 77u);
    for (std::size_t i = 1; i < video.pts.size(); ++i) {
      const std::int64_t step = video.pts[i] - video.pts[i - 1];
      EXPECT_TRUE(step >= c.low_step && step <= c.high_step) << "picture " << i << " step " << step;
    }
    const ProbedClock audio = probed_clock(output, "a:0");
    ASSERT_FALSE(audio.durations.empty());
    // The kept end's last packet is the source's last, partial frame: its own
    // length where both clocks count its samples (through the timed-text
    // stage too).
    const ProbedClock source_audio = probed_clock(c.source, "a:0");
    const bool own_last = c.audio_slack == 0 && source_audio.time_base == audio.time_base;
    for (std::size_t i = 0; i < audio.durations.size(); ++i) {
      const bool last = i + 1 == audio.durations.size();
      const std::int64_t expected = own_last && last ? source_audio.durations.back() : c.audio_packet;
      EXPECT_NEAR(audio.durations[i], expected, c.audio_slack) << "packet " << i;
    }
  }
}

// Whether every picture of `output` lies at its source picture's own time
// less the removed time before it, from the first delivered picture, within
// one tick of the output's clock; empty, or the first picture that does not.
// `kept` are the kept display frames in order. Times by ffprobe alone.
std::string misplaced_picture(const fs::path& source, const fs::path& output,
                              const std::vector<media::exporting::FrameRange>& kept) {
  const ProbedClock in = probed_clock(source, "v:0");
  const ProbedClock out = probed_clock(output, "v:0");
  long long in_num = 0, in_den = 0, out_num = 0, out_den = 0;
  if (in.pts.empty() || out.pts.empty() || kept.empty() || kept.back().second > in.pts.size()) return "no pictures";
  if (std::sscanf(in.time_base.c_str(), "%lld/%lld", &in_num, &in_den) != 2 ||
      std::sscanf(out.time_base.c_str(), "%lld/%lld", &out_num, &out_den) != 2) {
    return "no clock";
  }
  std::vector<__int128> expected;  // in source ticks from the first kept picture
  __int128 removed = 0;
  for (std::size_t r = 0; r < kept.size(); ++r) {
    if (r > 0) removed += in.pts[kept[r].first] - in.pts[kept[r - 1].second];
    for (std::uint64_t frame = kept[r].first; frame < kept[r].second; ++frame) {
      expected.push_back(in.pts[frame] - removed - in.pts[kept.front().first]);
    }
  }
  if (expected.size() != out.pts.size()) {
    return std::to_string(out.pts.size()) + " pictures for " + std::to_string(expected.size());
  }
  // Both sides in units of 1/(in_den * out_den).
  for (std::size_t o = 0; o < expected.size(); ++o) {
    const __int128 shown = static_cast<__int128>(out.pts[o] - out.pts.front()) * out_num * in_den;
    const __int128 own = expected[o] * in_num * out_den;
    const __int128 off = shown > own ? shown - own : own - shown;
    if (off > static_cast<__int128>(out_num) * in_den) return "picture " + std::to_string(o) + " of " + out.time_base;
  }
  return {};
}

// Recordings whose rate changes (60, 30 and 15 pictures a second for a second
// each, B pictures) on clocks finer than Matroska's millisecond, cut eight
// times: every delivered picture, copied or re-encoded, in every mode, lies at
// its source picture's own time less the removed time before it, to one tick
// of the delivered clock; MP4 and MOV keep the source's own clock (1/600 too),
// a transport stream its 90 kHz, Matroska rounds to its millisecond. A jitter
// of a tick or two on 90 kHz stays as it is. The last picture before a tail
// cut lasts its own 66.7 ms.
TEST_F(EditExportSourceTiming, VariableRatePicturesKeepTheirOwnTimes) {
  const char* rate = "select='lt(mod(t,3),1)+gte(mod(t,3),1)*lt(mod(t,3),2)*not(mod(n,2))+gte(mod(t,3),2)*not(mod(n,4))'";
  const auto make = [this, rate](const char* name, std::vector<std::string> clock, const char* filter = "") {
    const fs::path path = folder_ / name;
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc2=size=160x120:rate=60:duration=3", "-f", "lavfi", "-i",
                                          "sine=frequency=440:duration=3", "-vf", std::string(rate) + filter,
                                          "-fps_mode", "vfr", "-c:v", "libx264", "-preset", "veryfast", "-bf", "2",
                                          "-g", "24", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    arguments.insert(arguments.end(), clock.begin(), clock.end());
    arguments.push_back(path.string());
    const ProgramRun made = run_program(arguments);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  };
  const fs::path v90k = make("v90k.mp4", {"-video_track_timescale", "90000"});
  const fs::path v600 = make("v600.mov", {"-video_track_timescale", "600"});
  const fs::path v15360 = make("v15360.mp4", {});
  const fs::path vms = make("vms.mkv", {});
  const fs::path jitter = make("jitter.mov", {"-enc_time_base", "1/90000", "-video_track_timescale", "90000"},
                               ",settb=1/90000,setpts='PTS+mod(N,3)'");
  // 105 pictures: 60, then 30, then 15 a second.
  const std::vector<media::exporting::FrameRange> cuts = {{0, 3},   {10, 14},  {30, 38},  {50, 54},
                                                          {62, 70}, {75, 79},  {88, 90},  {100, 105}};
  const std::vector<media::exporting::FrameRange> kept = media::exporting::kept_ranges_for_edits(105, cuts);
  struct Case {
    const fs::path& source;
    const char* file;
    EditExportMode mode;
    const char* video_base;
  };
  const Case cases[] = {
      {v90k, "v90k-smart.mp4", EditExportMode::smart_render, "1/90000"},
      {v90k, "v90k-full.ts", EditExportMode::full_transcode, "1/90000"},
      {v600, "v600-smart.mov", EditExportMode::smart_render, "1/600"},
      {v600, "v600-full.mp4", EditExportMode::full_transcode, "1/600"},
      {v600, "v600-smart.mkv", EditExportMode::smart_render, "1/1000"},
      {v15360, "v15360-smart.ts", EditExportMode::smart_render, "1/90000"},
      {v15360, "v15360-full.mov", EditExportMode::full_transcode, "1/15360"},
      {vms, "vms-smart.mp4", EditExportMode::smart_render, "1/1000"},
      {vms, "vms-full.ts", EditExportMode::full_transcode, "1/90000"},
      {jitter, "jitter-smart.mp4", EditExportMode::smart_render, "1/90000"},
      {jitter, "jitter-full.mkv", EditExportMode::full_transcode, "1/1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path output = folder_ / c.file;
    const std::string text = export_edits(c.source, output, {.removed = cuts, .mode = c.mode, .frame_count = 105});
    ASSERT_EQ(text_of(parse_json_or_throw(text)["status"]), "PASSED") << text;
    EXPECT_EQ(probed_clock(output, "v:0").time_base, c.video_base);
    EXPECT_EQ(misplaced_picture(c.source, output, kept), "");
  }
  // A keyframe copy keeps whole groups: the kept ranges its report names.
  const fs::path copied = folder_ / "v90k-keyframe.mov";
  const std::string text =
      export_edits(v90k, copied, {.removed = {{30, 38}}, .mode = EditExportMode::keyframe_copy, .frame_count = 105});
  ASSERT_EQ(text_of(parse_json_or_throw(text)["status"]), "PASSED") << text;
  std::vector<media::exporting::FrameRange> copied_ranges;
  const JsonValue report = parse_json_or_throw(text);
  for (const JsonValue& range : report["kept_ranges"].items) {
    copied_ranges.emplace_back(range["first_frame"].integer(), range["end_frame_exclusive"].integer());
  }
  EXPECT_EQ(probed_clock(copied, "v:0").time_base, "1/90000");
  EXPECT_EQ(misplaced_picture(v90k, copied, copied_ranges), "");
  // The last kept picture (a 15 fps one) before a tail cut, through the join
  // and as a single range file: Matroska's track ends where that picture's
  // own duration ends, not a nominal picture after it.
  const ProbedClock source = probed_clock(v90k, "v:0");
  const std::vector<media::exporting::FrameRange> tail_cuts[] = {{{10, 14}, {100, 105}}, {{100, 105}}};
  for (const auto& removed : tail_cuts) {
    SCOPED_TRACE(removed.size());
    const fs::path tail = folder_ / ("tail" + std::to_string(removed.size()) + ".mkv");
    const std::string tail_text = export_edits(v90k, tail, {.removed = removed, .frame_count = 105});
    ASSERT_EQ(text_of(parse_json_or_throw(tail_text)["status"]), "PASSED") << tail_text;
    const std::string end = run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "stream=start_time:stream_tags=DURATION", "-of", "csv=p=0", tail.string()});
    double start = 0, seconds = 0;
    int hours = 0, minutes = 0;
    ASSERT_EQ(std::sscanf(end.c_str(), "%lf,%d:%d:%lf", &start, &hours, &minutes, &seconds), 4) << end;
    std::int64_t kept_ticks = source.pts[100] - source.pts[0];
    std::size_t kept_pictures = 100;
    for (const auto& [first, end_frame] : removed) {
      if (end_frame >= 105) continue;
      kept_ticks -= source.pts[end_frame] - source.pts[first];
      kept_pictures -= end_frame - first;
    }
    EXPECT_NEAR(hours * 3600 + minutes * 60 + seconds - start, static_cast<double>(kept_ticks) / 90000, 0.0015)
        << end;
    EXPECT_EQ(probed_clock(tail, "v:0").pts.size(), kept_pictures);
  }
}

// One kept range that ends before the source, in each mode, delivered from
// its range file without a join: its AAC (21.3 ms frames) holds the source's
// packets in a row, byte for byte, and the frame straddling the range's end
// stays only while at most half of it lies past the last picture (at 25 fps
// an end after 26 or 19 pictures lies 16.0 or 13.3 ms into its frame, after
// 13 or 21 pictures 8.0 ms), so the audio ends within half a frame of the
// pictures. Key pictures every 13 let the packet copy end at both.
TEST_F(EditExportAudioSeams, OneKeptRangeEndsItsAudioWithinHalfAFrame) {
  ClipOptions options = edit_source_options();
  options.frames = 50;
  options.gop = 13;
  options.b_frames = 0;
  options.width = 160;
  options.height = 120;
  const fs::path source = make_source("aac.mkv", options);
  constexpr double kFrame = 1024.0 / 48000;
  struct Case {
    const char* name;
    EditExportMode mode;
    std::uint64_t end;
    bool straddler_kept;
  };
  const Case cases[] = {
      {"key pictures, straddler kept", EditExportMode::keyframe_copy, 26, true},
      {"key pictures, straddler left out", EditExportMode::keyframe_copy, 13, false},
      {"smart render, straddler left out", EditExportMode::smart_render, 21, false},
      {"full transcode, straddler kept", EditExportMode::full_transcode, 19, true},
  };
  const auto source_audio = heard_packets(source, "a:0");
  const double source_video = heard_packets(source, "v:0").front().time;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder_ / "cut.mkv";
    fs::remove(output);
    const std::string text =
        export_edits(source, output, {.removed = {{c.end, 50}}, .mode = c.mode, .frame_count = 50});
    ASSERT_EQ(text_of(parse_json_or_throw(text)["status"]), "PASSED") << text;
    EXPECT_TRUE(contains(text, std::string(media::exporting::single_range_join_report))) << text;
    const auto audio = heard_packets(output, "a:0");
    ASSERT_FALSE(audio.empty());
    // The source's packets in a row from where the first one delivered stands.
    std::size_t from = 0;
    while (from < source_audio.size() && source_audio[from].hash != audio.front().hash) ++from;
    ASSERT_LE(from + audio.size(), source_audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
      ASSERT_EQ(audio[i].hash, source_audio[from + i].hash) << "packet " << i;
    }
    const double video_end = static_cast<double>(c.end) / 25.0;
    const double audio_end = source_audio[from + audio.size() - 1].time - source_video + kFrame;
    EXPECT_NEAR(audio_end, video_end, kFrame / 2 + 0.002);
    EXPECT_EQ(audio_end > video_end, c.straddler_kept) << audio_end << " against " << video_end;
  }
}

// Kept ranges of ordinary sources whose audio or pictures end unevenly, each
// delivered and judged by ffprobe: the delivered audio, counted by its
// samples, ends where the pictures end, measured by the source's own
// timestamps of the kept pictures (a variable rate, whose nominal picture
// duration is not the pictures' own), and later by as much as the source's
// audio outlasts its pictures where the edit keeps the source's last picture.
// AAC at 44.1 kHz of two seconds outlasts 50 pictures by 20 ms (more than
// half its 23 ms frame); the variable rate runs 25, 50 and 12.5 pictures a
// second for a second, a second and two seconds. MPEG-4 in AVI with MP2
// (1152-sample frames) ends its audio before its pictures are shown to their
// end, cut beside its key pictures delivers each kept picture once, and
// re-encoded into a transport stream decodes from its first picture. H.264 in
// AVI, whose packets carry decode times only, is cut on its key pictures.
// Audio converted after the cut ends with the pictures, also where its
// source's audio outlasts them: PCM to its sample (within the millisecond
// clock), AAC, MP2, AC-3 and Opus within half a frame of their own codec, and
// earlier only by as much as the copied frames it was decoded from ended
// short of the pictures; one picture per field delivers twice the pictures
// over the same span.
void EditExportAudioEnds::ends_the_audio_with_the_pictures_or_the_source(std::size_t part, std::size_t parts) {
  const auto make = [this](const char* name, std::vector<std::string> video, const char* end = "-shortest",
                           const char* audio = "aac") {
    const fs::path path = folder_ / name;
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i"};
    arguments.insert(arguments.end(), video.begin(), video.end());
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
                                       "-bf", "2", "-c:a", audio, end, path.string()});
    const ProgramRun made = run_program(arguments);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  };
  const fs::path demo = make("demo.mp4", {"testsrc2=size=160x90:rate=25:duration=2", "-f", "lavfi", "-i",
                                          "sine=frequency=440:duration=2"});
  // Audio that outlasts the pictures by several frames.
  const fs::path longer = make("longer.mkv", {"testsrc2=size=160x90:rate=25:duration=2", "-f", "lavfi", "-i",
                                              "sine=frequency=440:duration=2.1"},
                               "-y");
  const fs::path vfr = make("vfr.mkv", {"testsrc2=size=160x90:rate=50:duration=4", "-f", "lavfi", "-i",
                                        "sine=frequency=440:duration=4:sample_rate=48000", "-vf",
                                        "select='lt(t,1)*not(mod(n,2))+gte(t,1)*lt(t,2)+gte(t,2)*not(mod(n,4))'",
                                        "-fps_mode", "vfr"});
  // Opus of 960-sample packets: Matroska starts it earlier by its pre-skip
  // and pads its last packet; an MP4 shortens that packet's duration, or its
  // reader may show none for it.
  const auto make_opus = [&](const char* name) {
    return make(name, {"testsrc2=size=160x90:rate=25:duration=2", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=2:sample_rate=48000"},
                "-y", "libopus");
  };
  const fs::path opus_mkv = make_opus("opus.mkv");
  const fs::path opus_mp4 = make_opus("opus.mp4");
  // Pictures of 40, 20 and 80 ms for two seconds each, as phones write a
  // changing rate: Matroska keeps a 20 ms default duration for every one,
  // MP4 a 20 ms step between decode times.
  const char* phone_rate = "select='lt(t,2)*not(mod(n,2))+gte(t,2)*lt(t,4)+gte(t,4)*not(mod(n,4))'";
  const fs::path phone_mkv = make("phone.mkv", {"testsrc2=size=160x90:rate=50:duration=6", "-f", "lavfi", "-i",
                                                "sine=frequency=440:duration=6:sample_rate=48000", "-vf", phone_rate,
                                                "-fps_mode", "vfr"});
  const fs::path phone_mp4 = make("phone.mp4", {"testsrc2=size=160x90:rate=50:duration=6", "-f", "lavfi", "-i",
                                                "sine=frequency=440:duration=6:sample_rate=48000", "-vf", phone_rate,
                                                "-fps_mode", "vfr"});
  const std::vector<media::exporting::FrameRange> eight_cuts = {{2, 6},     {25, 29},   {45, 53},   {75, 79},
                                                                {95, 103}, {125, 129}, {145, 153}, {169, 172}};
  // MPEG-4 with B pictures in AVI, MP2 beside it: the AVI keeps decode times
  // only, and the pictures are shown a frame after them.
  const auto make_avi = [this](const char* name, const char* seconds, std::vector<std::string> keys) {
    const fs::path path = folder_ / name;
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          std::string("testsrc2=size=160x90:rate=25:duration=") + seconds, "-f",
                                          "lavfi", "-i", std::string("sine=frequency=440:duration=") + seconds,
                                          "-c:v", "mpeg4", "-bf", "2", "-vtag", "DX50", "-q:v", "4"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    arguments.insert(arguments.end(), {"-c:a", "mp2", "-shortest", path.string()});
    const ProgramRun made = run_program(arguments);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  };
  // Key pictures 0, 12, 24, 36 and 48.
  const fs::path avi = make_avi("mpeg4.avi", "2", {});
  // H.264 without B pictures in AVI, MP3 beside it, as cameras and converters
  // write it: decode times only, the first picture lasting two frames, key
  // pictures 0 and 25 flagged in the index.
  const fs::path h264_avi = [this] {
    const fs::path path = folder_ / "h264.avi";
    const ProgramRun made = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=2",
         "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-bf", "0", "-g", "25", "-keyint_min",
         "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "libmp3lame", "-shortest", path.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  }();
  const fs::path avi_keys = make_avi("mpeg4_keys.avi", "4",
                                     {"-g", "1000", "-force_key_frames",
                                      "expr:eq(n,0)+eq(n,27)+eq(n,51)+eq(n,75)+eq(n,99)"});
  // A DVD's program stream: open GOPs of MPEG-2, most reference pictures
  // without a presentation time, AC-3 starting 480 ticks of 90 kHz (5.333 ms)
  // before the pictures, a fraction of a millisecond the work files round.
  const fs::path dvd = [this] {
    const fs::path path = folder_ / "dvd.vob";
    const ProgramRun made = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25:duration=4",
         "-f", "lavfi", "-i", "sine=frequency=440:duration=4:sample_rate=48000", "-c:v", "mpeg2video", "-g", "12",
         "-bf", "2", "-b:v", "500k", "-c:a", "ac3", "-shortest", "-f", "vob", path.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  }();
  // A camera's changing rate on 90 kHz (a picture in 37 dropped, a few ticks
  // of jitter) beside AAC at 48 kHz, and HEVC with B pictures in Matroska:
  // AAC whose priming packet leads the first picture by a frame, kept by an
  // edit that keeps that picture.
  const fs::path vfr90k = [this] {
    const fs::path path = folder_ / "vfr90k.mp4";
    const ProgramRun made = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=160x90:rate=30,trim=end_frame=180", "-f", "lavfi", "-i",
         "sine=duration=6.02:sample_rate=48000", "-filter_complex",
         "[0:v]settb=1/90000,setpts='N*3000+eq(mod(N,4),1)*7-eq(mod(N,4),2)*5+eq(mod(N,4),3)*3',"
         "select='not(eq(mod(n,37),20))'[v]",
         "-map", "[v]", "-map", "1:a", "-fps_mode:v", "passthrough", "-enc_time_base:v", "1/90000", "-c:v", "libx264",
         "-bf", "0", "-g", "30", "-c:a", "aac", "-video_track_timescale", "90000", path.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  }();
  const fs::path hevc = [this] {
    const fs::path path = folder_ / "hevc.mkv";
    const ProgramRun made = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x96:rate=25:duration=6",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6", "-c:v", "libx265", "-x265-params",
         "keyint=25:min-keyint=25:scenecut=0:bframes=2:log-level=error", "-c:a", "aac", "-shortest", path.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  }();
  const std::vector<media::exporting::FrameRange> hevc_cuts = {{2, 6}, {50, 54}, {95, 103}, {144, 147}};
  // A program stream whose AC-3 frame at 5.01 s runs over into the next PES
  // packet: FFmpeg stamps it with that packet's time, the one the frame after
  // it has, though the PES times are one frame apart throughout.
  const fs::path dvd_overrun = [this] {
    const fs::path path = folder_ / "overrun.vob";
    const ProgramRun made = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=5.2",
         "-f", "lavfi", "-i", "anoisesrc=d=5.2:c=pink:a=0.3:seed=1", "-map", "0", "-map", "1", "-c:v", "mpeg2video",
         "-b:v", "300k", "-g", "12", "-bf", "2", "-c:a", "ac3", "-b:a", "192k", "-ac", "2", "-ar", "48000", "-f",
         "vob", path.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    const auto audio = heard_packets(path, "a:0");
    EXPECT_TRUE(std::adjacent_find(audio.begin(), audio.end(), [](const HeardPacket& a, const HeardPacket& b) {
                  return a.time == b.time;
                }) != audio.end())
        << "no two AC-3 frames share a time: the fixture no longer shows the demuxer's stamp";
    return path;
  }();
  struct Case {
    const char* name;
    fs::path source;
    std::uint64_t frames;
    std::vector<media::exporting::FrameRange> removed;
    EditExportMode mode;
    const char* file;
    bool source_end;
    int audio_frame = 1024;  // samples
    // Audio converted after the cut: the codec asked for and the samples of
    // its frames (0: PCM, which ends with its last packet's samples).
    media::transcode::AudioOutputCodec converted = media::transcode::AudioOutputCodec::copy;
    int converted_frame = 0;
    const char* deinterlace = "None";
  };
  using media::transcode::AudioOutputCodec;
  const Case cases[] = {
      {"head cut to the source's end, Matroska", demo, 50, {{0, 15}}, EditExportMode::smart_render, "cut.mkv", true},
      {"head cut to the source's end, MP4", demo, 50, {{0, 15}}, EditExportMode::smart_render, "cut.mp4", true},
      {"head cut to the source's end, key pictures", demo, 50, {{0, 25}}, EditExportMode::keyframe_copy, "cut.mkv",
       true},
      {"a join to the source's end, Matroska", demo, 50, {{10, 20}}, EditExportMode::smart_render, "cut.mkv", true},
      {"audio outlasting by frames, one range to the end", longer, 50, {{0, 15}}, EditExportMode::smart_render,
       "cut.mkv", true},
      {"audio outlasting by frames, a join to the end", longer, 50, {{10, 20}}, EditExportMode::smart_render,
       "cut.mp4", true},
      {"audio outlasting by frames, kept inside", longer, 50, {{10, 20}, {40, 50}}, EditExportMode::smart_render,
       "cut.mkv", false},
      {"variable rate, ending on an 80 ms picture", vfr, 100, {{0, 50}, {76, 100}}, EditExportMode::smart_render,
       "cut.mkv", false},
      {"variable rate, 80 ms pictures", vfr, 100, {{0, 80}, {90, 100}}, EditExportMode::smart_render, "cut.mkv", false},
      {"variable rate, head cut to the source's end", vfr, 100, {{0, 70}}, EditExportMode::smart_render, "cut.mkv",
       true},
      {"Opus, key pictures to the source's end, into MP4", opus_mkv, 50, {{0, 25}}, EditExportMode::keyframe_copy,
       "cut.mp4", true, 960},
      {"Opus from MP4, key pictures to the source's end, into Matroska", opus_mp4, 50, {{0, 25}},
       EditExportMode::keyframe_copy, "cut.mkv", true, 960},
      {"Opus, a join inside the source, into MP4", opus_mkv, 50, {{10, 20}, {40, 50}}, EditExportMode::smart_render,
       "cut.mp4", false, 960},
      {"MPEG-4 AVI, middle cut to the source's end", avi, 50, {{10, 20}}, EditExportMode::smart_render, "cut.mkv",
       true, 1152},
      {"MPEG-4 AVI, five cuts beside key pictures", avi_keys, 100, {{2, 6}, {27, 31}, {46, 54}, {75, 79}, {94, 97}},
       EditExportMode::smart_render, "cut.mkv", true, 1152},
      // Decoded from coded frames, the audio ends where they did, in PCM too.
      {"AAC to PCM, head cut to the source's end", demo, 50, {{0, 15}}, EditExportMode::smart_render, "cut.mkv",
       true, 1024, AudioOutputCodec::pcm_s16le},
      {"AAC to PCM, kept inside, MOV", longer, 50, {{10, 20}, {40, 50}}, EditExportMode::smart_render, "cut.mov",
       false, 1024, AudioOutputCodec::pcm_s16le},
      {"MP2 to PCM, a join to the source's end", avi, 50, {{10, 20}}, EditExportMode::smart_render, "cut.mkv", true,
       1152, AudioOutputCodec::pcm_s16le},
      {"MP2 to AC-3, kept inside, MP4", avi, 50, {{10, 20}, {40, 50}}, EditExportMode::smart_render, "cut.mp4",
       false, 1152, AudioOutputCodec::ac3, 1536},
      // Audio outlasting its pictures by 100 ms, converted: cut with them.
      {"outlasting audio to PCM, a join to the source's end", longer, 50, {{10, 20}}, EditExportMode::smart_render,
       "cut.mkv", true, 1024, AudioOutputCodec::pcm_s16le},
      {"outlasting audio to AAC, one range to the source's end, MP4", longer, 50, {{0, 15}},
       EditExportMode::smart_render, "cut.mp4", true, 1024, AudioOutputCodec::aac, 1024},
      {"outlasting audio to MP2, a join to the source's end", longer, 50, {{10, 20}}, EditExportMode::smart_render,
       "cut.mkv", true, 1024, AudioOutputCodec::mp2, 1152},
      {"outlasting audio to AC-3, key pictures to the source's end, MP4", longer, 50, {{0, 25}},
       EditExportMode::keyframe_copy, "cut.mp4", true, 1024, AudioOutputCodec::ac3, 1536},
      {"outlasting audio to Opus, a join to the source's end", longer, 50, {{10, 20}},
       EditExportMode::smart_render, "cut.mkv", true, 1024, AudioOutputCodec::opus, 960},
      {"AAC to Opus, a join to the source's end, MP4", demo, 50, {{10, 20}}, EditExportMode::smart_render,
       "cut.mp4", true, 1024, AudioOutputCodec::opus, 960},
      {"AAC to Opus, kept inside", longer, 50, {{10, 20}, {40, 50}}, EditExportMode::smart_render, "cut.mkv", false,
       1024, AudioOutputCodec::opus, 960},
      // One picture per field: twice the pictures, the last ending with its source picture.
      {"Bob, head cut to the source's end", demo, 50, {{0, 15}}, EditExportMode::full_transcode, "cut.mkv", true,
       1024, AudioOutputCodec::copy, 0, "Bob"},
      {"Bob, kept inside, MP4", longer, 50, {{10, 20}, {40, 50}}, EditExportMode::full_transcode, "cut.mp4", false,
       1024, AudioOutputCodec::copy, 0, "Bob"},
      {"MPEG-4 AVI, re-encoded into a transport stream", avi, 50, {{10, 20}}, EditExportMode::full_transcode, "cut.ts",
       true, 1152},
      {"H.264 AVI, middle cut into Matroska", h264_avi, 50, {{10, 20}}, EditExportMode::smart_render, "cut.mkv", true,
       1152},
      {"H.264 AVI, middle cut into MP4", h264_avi, 50, {{10, 30}}, EditExportMode::smart_render, "cut.mp4", true, 1152},
      {"H.264 AVI, key pictures into a transport stream", h264_avi, 50, {{0, 25}}, EditExportMode::keyframe_copy,
       "cut.ts", true, 1152},
      {"H.264 AVI, re-encoded into a transport stream", h264_avi, 50, {{10, 20}}, EditExportMode::full_transcode,
       "cut.ts", true, 1152},
      {"changing rate in Matroska, a 40 ms picture at the seam", phone_mkv, 175, {{50, 125}},
       EditExportMode::smart_render, "cut.mkv", true},
      {"the same into MP4", phone_mkv, 175, {{50, 125}}, EditExportMode::smart_render, "cut.mp4", true},
      {"changing rate in Matroska, eight cuts", phone_mkv, 175, eight_cuts, EditExportMode::smart_render, "cut.mkv",
       true},
      {"changing rate in MP4, eight cuts into MP4", phone_mp4, 175, eight_cuts, EditExportMode::smart_render,
       "cut.mp4", true},
      {"changing rate in MP4, key pictures", phone_mp4, 175, {{53, 121}}, EditExportMode::keyframe_copy, "cut.mp4",
       true},
      {"changing rate in MP4, smart", phone_mp4, 175, {{53, 121}}, EditExportMode::smart_render, "cut.mp4", true},
      {"changing rate in MP4, full", phone_mp4, 175, {{53, 121}}, EditExportMode::full_transcode, "cut.mp4", true},
      // Ten pictures removed are twelve and a half AC-3 frames: the audio
      // ends half a frame from where the source's does, and only at its own
      // distance from the pictures within that.
      {"DVD AC-3, a join to the source's end, MP4", dvd, 100, {{10, 20}}, EditExportMode::smart_render, "cut.mp4",
       true, 1536},
      {"DVD AC-3, a join to the source's end, transport stream", dvd, 100, {{10, 20}}, EditExportMode::smart_render,
       "cut.ts", true, 1536},
      {"DVD AC-3, key pictures, MOV", dvd, 100, {{30, 75}}, EditExportMode::keyframe_copy, "cut.mov", true, 1536},
      // A head cut inside an open GOP: the copy starts on the next key picture.
      {"DVD AC-3, head cut, key pictures, MP4", dvd, 100, {{0, 25}}, EditExportMode::keyframe_copy, "cut.mp4", true,
       1536},
      {"DVD AC-3, head cut, smart, transport stream", dvd, 100, {{0, 25}}, EditExportMode::smart_render, "cut.ts",
       true, 1536},
      // The priming packet before the first picture, played there.
      {"90 kHz changing rate, tail cut, smart, transport stream", vfr90k, 175, {{132, 175}},
       EditExportMode::smart_render, "cut.ts", false},
      {"90 kHz changing rate, tail cut, full, transport stream", vfr90k, 175, {{132, 175}},
       EditExportMode::full_transcode, "cut.ts", false},
      {"HEVC in Matroska, four cuts, smart, transport stream", hevc, 150, hevc_cuts, EditExportMode::smart_render,
       "cut.ts", true},
      {"HEVC in Matroska, four cuts, full, M2TS", hevc, 150, hevc_cuts, EditExportMode::full_transcode, "cut.m2ts",
       true},
      // Kept past the frame stamped a frame late: every frame keeps its time.
      {"DVD AC-3 over a PES packet, smart, Matroska", dvd_overrun, 130, {{0, 100}}, EditExportMode::smart_render,
       "cut.mkv", true, 1536},
      {"DVD AC-3 over a PES packet, key pictures, MP4", dvd_overrun, 130, {{0, 100}}, EditExportMode::keyframe_copy,
       "cut.mp4", true, 1536},
      {"DVD AC-3 over a PES packet, full, transport stream", dvd_overrun, 130, {{0, 100}},
       EditExportMode::full_transcode, "cut.ts", true, 1536},
      {"DVD AC-3 over a PES packet, key pictures, program stream", dvd_overrun, 130, {{10, 20}, {100, 105}},
       EditExportMode::keyframe_copy, "cut.mpg", true, 1536},
  };
  // Seconds from the first picture to where the last audio packet's samples end.
  const auto ends = [](const fs::path& path, int samples, double& video_start, double& audio_end) {
    const auto audio = heard_packets(path, "a:0");
    const auto video = heard_packets(path, "v:0");
    ASSERT_FALSE(audio.empty());
    ASSERT_FALSE(video.empty());
    const int rate = std::stoi(run_ffprobe({"-v", "error", "-select_streams", "a:0", "-show_entries",
                                            "stream=sample_rate", "-of", "csv=p=0", path.string()}));
    video_start = video.front().time;
    audio_end = audio.back().time + static_cast<double>(samples) / rate;
  };
  for (std::size_t row = part; row < std::size(cases); row += parts) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    const fs::path output = folder_ / c.file;
    fs::remove(output);
    EditCall call{.removed = c.removed, .mode = c.mode, .frame_count = c.frames};
    call.audio.codec = c.converted;
    call.video.deinterlace = c.deinterlace;
    call.video.hardware_encoder = media::transcode::VideoHardwareEncoder::software;
    const std::string text = export_edits(c.source, output, call);
    ASSERT_EQ(text_of(parse_json_or_throw(text)["status"]), "PASSED") << text;
    const bool converted = c.converted != AudioOutputCodec::copy;
    if (converted) {
      EXPECT_EQ(probe_streams(output).at(1).codec_name, media::transcode::audio_output_codec_name(c.converted));
    }
    // The kept pictures' own durations in the source: to the next picture,
    // the last one as long as the step before it.
    // The decoder's times; generated ones where a picture has none (an AVI's
    // last MPEG-4 reference picture), which H.264 cannot take: they would
    // put each picture at the next one's decode time.
    const auto probe_times = [&](bool generated) {
      std::vector<std::string> lines;
      std::vector<std::string> arguments = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "frame=best_effort_timestamp_time", "-of", "csv=p=0", c.source.string()};
      if (generated) arguments.insert(arguments.begin() + 2, {"-fflags", "+genpts"});
      std::istringstream probed(run_ffprobe(arguments));
      for (std::string line; std::getline(probed, line);) {
        if (!line.empty()) lines.push_back(line);
      }
      return lines;
    };
    std::vector<std::string> times_text = probe_times(false);
    if (std::any_of(times_text.begin(), times_text.end(), [](const std::string& t) { return !contains(t, "."); })) {
      times_text = probe_times(true);
    }
    std::vector<double> times;
    for (const std::string& line : times_text) times.push_back(std::stod(line));
    std::sort(times.begin(), times.end());
    ASSERT_EQ(times.size(), c.frames);
    times.push_back(2 * times.back() - times[times.size() - 2]);
    // The kept pictures by the report's kept ranges, which a keyframe copy
    // moves onto key pictures.
    const JsonValue report = parse_json_or_throw(text);
    double kept_seconds = 0.0;
    std::vector<std::size_t> kept_frames;
    for (const JsonValue& range : report["kept_ranges"].items) {
      const auto first = static_cast<std::size_t>(range["first_frame"].integer());
      const auto end = static_cast<std::size_t>(range["end_frame_exclusive"].integer());
      ASSERT_LE(end, c.frames);
      kept_seconds += times[end] - times[first];
      for (std::size_t f = first; f < end; ++f) kept_frames.push_back(f);
    }
    // One picture per field: two delivered pictures for each kept one.
    const std::size_t per_picture = std::string(c.deinterlace) == "Bob" ? 2 : 1;
    EXPECT_EQ(probe_decoded_frame_count(output), static_cast<int>(per_picture * kept_frames.size()));
    // Each delivered picture, seams included, lasts what its source picture
    // lasts there: to the next source picture.
    const std::vector<double> output_times = picture_seconds(output);
    ASSERT_EQ(output_times.size(), per_picture * kept_frames.size());
    for (std::size_t o = 0; per_picture == 1 && o + 1 < output_times.size(); ++o) {
      const std::size_t f = kept_frames[o];
      EXPECT_NEAR(output_times[o + 1] - output_times[o], times[f + 1] - times[f], 0.0016)
          << "output picture " << o << ", source picture " << f;
    }
    double source_start = 0.0;
    double source_audio_end = 0.0;
    ends(c.source, c.audio_frame, source_start, source_audio_end);
    double overhang = c.source_end ? source_audio_end - times.back() : 0.0;
    double video_start = 0.0;
    double audio_end = 0.0;
    ends(output, converted && c.converted_frame > 0 ? c.converted_frame : c.audio_frame, video_start, audio_end);
    if (converted && c.converted_frame == 0) audio_end = stream_end_seconds(output, "a:0");
    // Copied coded audio keeps its own distance from the first picture to the
    // ticks of the delivered clocks: the DVD's AC-3 starts 5.333 ms before its
    // pictures, which the work files' milliseconds make 5, and an AAC priming
    // packet a frame before them (an MP4's 21.333 ms, a Matroska file's 21)
    // plays there in a transport stream, the sound after it with its picture.
    if ((c.source == dvd || c.source == vfr90k || c.source == hevc) && !converted && kept_frames.front() == 0) {
      const double source_lead =
          heard_packets(c.source, "v:0").front().time - heard_packets(c.source, "a:0").front().time;
      const double lead = heard_packets(output, "v:0").front().time - heard_packets(output, "a:0").front().time;
      EXPECT_NEAR(lead, source_lead, 1.0 / 48000 + 1.0 / 90000);
    }
    // One range delivered from a program stream's overrun frame on: each
    // frame one frame after the one before (Matroska's milliseconds aside).
    if (c.source == dvd_overrun && c.removed.size() == 1) {
      const auto audio = heard_packets(output, "a:0");
      for (std::size_t i = 1; i < audio.size(); ++i) {
        EXPECT_NEAR(audio[i].time - audio[i - 1].time, 1536.0 / 48000, 0.0011) << "AC-3 frame " << i;
      }
    }
    const double past = audio_end - video_start - kept_seconds;
    if (converted) {
      // Cut at the pictures' end, then on the converted codec's frame nearest
      // to it; short of it by as much as the decoded frames were.
      overhang = std::min(overhang, 0.0);
      EXPECT_LE(past, c.converted_frame / 44100.0 / 2 + 0.002)
          << "pictures last " << kept_seconds << " s, the converted audio outlasts them by " << past << " s";
    }
    // A conversion into frames of its own ends on the one nearest to the
    // decoded end.
    const double tolerance = (c.audio_frame + (converted ? c.converted_frame : 0)) / 44100.0 / 2 + 0.002;
    EXPECT_NEAR(past, overhang, tolerance)
        << "pictures last " << kept_seconds << " s, the source's audio outlasts them by " << overhang << " s";
  }
}

TEST_F(EditExportAudioEnds, EndsTheAudioWithThePicturesOrTheSource) {
  ends_the_audio_with_the_pictures_or_the_source(0, 3);
}
TEST_F(EditExportAudioEndsB, EndsTheAudioWithThePicturesOrTheSource) {
  ends_the_audio_with_the_pictures_or_the_source(1, 3);
}
TEST_F(EditExportAudioEndsC, EndsTheAudioWithThePicturesOrTheSource) {
  ends_the_audio_with_the_pictures_or_the_source(2, 3);
}

// A source chapter and a marker follow the edit onto the output timeline in
// Matroska, MP4 and MOV; a title with quotation marks and control characters
// keeps the report one valid line.
TEST_F(EditExportFinishing, PlacesChaptersInEveryContainer) {
  ClipOptions options = edit_source_options();
  // Source seconds 2 to 5 (pictures 50 to 125): reaches the first kept range
  // [30, 80) at picture 50, output time 0.8 s.
  options.chapters = {Chapter{2000, 5000, "Say \"hi\"\tthen go"}};
  const fs::path source = make_source("chaptered.mkv", options);
  for (const char* file : {"cut.mkv", "cut.mp4", "cut.mov"}) {
    SCOPED_TRACE(file);
    const fs::path output = folder_ / file;
    // Picture 160 lies in [130, 180): output picture 50 + 30, at 3.2 s.
    const std::string text = export_edits(source, output, {.removed = three_ranges_off_keys, .chapters = {160}});
    ASSERT_EQ(text.find('\n'), std::string::npos);
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    auto chapters = probe_chapters(output);
    // The chapter text track of MP4 and MOV fills the time before its first
    // chapter.
    if (std::string(file) != "cut.mkv" && !chapters.empty() && std::stod(chapters.front()) == 0.0) {
      chapters.erase(chapters.begin());
    }
    std::string listed;
    for (const auto& chapter : chapters) listed += chapter + "\n";
    ASSERT_EQ(chapters.size(), 2U) << listed;
    EXPECT_NEAR(std::stod(chapters[0]), 0.8, 0.002);
    EXPECT_NEAR(std::stod(chapters[1]), 3.2, 0.002);
    EXPECT_TRUE(contains(chapters[0], "then go")) << chapters[0];
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
}

// A transport stream with teletext cut into a transport stream: the kept
// ranges rendered one by one and joined, the teletext of those ranges alone
// put back beside them, moved with their pictures, and its audit passed.
// Deliveries that fail (the kept range holds no teletext, the destination
// turned into a folder) leave the destination's bytes and nothing of the run.
TEST_F(EditExportFinishing, DeliversTheTeletextOfTheKeptRanges) {
  ClipOptions options = edit_source_options();
  options.frames = 150;
  const fs::path source = folder_ / "teletext.ts";
  make_teletext_recording(source, options);
  // A packet every 2 s from the first packet's time: none in [60, 90).
  const fs::path sparse = folder_ / "sparse.ts";
  add_teletext_streams(folder_ / "plain.ts", sparse, {TeletextTrack{}}, 2000);
  const fs::path output = folder_ / "cut.ts";

  const EditCall cut{.removed = {{0, 20}, {70, 95}}, .frame_count = 150};
  std::vector<std::string> phases;
  const std::string text = export_edits(source, output, cut, [&](const char* phase, int percent, auto, auto) {
    phases.push_back(std::string(phase) + " " + std::to_string(percent));
  });
  const JsonValue report = parse_json_or_throw(text);
  ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
  EXPECT_EQ(report["segment_reports"].items.size(), 2U);
  EXPECT_EQ(text_of(report["container_report"]["schema"]), "broadcast-edit-delivery-v1");
  EXPECT_EQ(text_of(report["container_report"]["status"]), "PASSED");
  EXPECT_EQ(report["container_report"]["teletext_streams"].integer(), 1);
  EXPECT_NE(std::find(phases.begin(), phases.end(), "Writing final output 90"), phases.end());
  const auto streams = probe_streams(output);
  ASSERT_EQ(streams.size(), 3U);
  EXPECT_EQ(streams[0].codec_name, "h264");
  EXPECT_EQ(streams[1].codec_name, "aac");
  EXPECT_EQ(streams[2].codec_name, "dvb_teletext");
  EXPECT_EQ(probe_decoded_frame_count(output), 105);
  expect_kept_teletext(source, output, {{20, 70}, {95, 150}}, 25.0);
  EXPECT_TRUE(run_names(folder_.path()).empty());

  const std::string earlier = file_bytes(output);
  struct Case {
    const char* name;
    fs::path source;
    fs::path output;
    const char* reason;
    const char* error;  // the delivery's, in the detail; empty: none
  };
  const Case cases[] = {
      {"no teletext in the kept range", sparse, output, "container delivery or destination replacement failed",
       "No teletext packets in retained scenes; deselect the empty teletext stream"},
      // Refused before the source is read.
      {"a folder at the destination", source, folder_ / "folder.ts", "output is not a regular file", ""},
  };
  fs::create_directory(folder_ / "folder.ts");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failed = export_edits(c.source, c.output, {.removed = {{0, 60}, {90, 150}}, .frame_count = 150});
    const JsonValue refusal = parse_json_or_throw(failed);
    EXPECT_EQ(text_of(refusal["status"]), "FAILED") << failed;
    EXPECT_EQ(text_of(refusal["reason"]), c.reason);
    if (c.error[0] != '\0') {
      EXPECT_EQ(text_of(refusal["detail"]["error"]), c.error) << failed;
      // The cause beside the step's fixed reason.
      EXPECT_EQ(text_of(refusal["cause"]), c.error) << failed;
    }
    EXPECT_EQ(file_bytes(output), earlier);
    EXPECT_TRUE(fs::is_empty(folder_ / "folder.ts"));
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
}

// The video's values of one ffprobe entry, in the order ffprobe gives them
// (decoded frames: display order; packets: file order), "N/A" left out.
std::vector<std::int64_t> video_values(const fs::path& path, const std::string& entries) {
  const std::string text =
      run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of", "csv=p=0", path.string()});
  std::vector<std::int64_t> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (!line.empty() && line != "N/A") values.push_back(std::stoll(line));
    start = end + 1;
  }
  return values;
}

// Edits whose copied groups follow re-encoded ones, into the containers where
// that went wrong: a reordered HEVC group behind a boundary encode into a
// transport stream and into Matroska, and an H.264 edit with markers into the
// transport streams. The copied pictures are the source's own, in display
// order; no picture is another source picture; each picture's time lies one
// frame after the one before; decode times rise.
TEST_F(EditExportFinishing, CopiedGroupsKeepTheirOrderAndTimes) {
  const fs::path hevc = make_source("hevc10.mkv", [] {
    ClipOptions options = edit_source_options();
    options.video = VideoCodec::hevc_10bit;
    options.width = 160;
    options.height = 96;
    options.frames = 150;
    options.gop = 25;
    options.b_frames = 3;
    options.b_pyramid = true;
    options.closed_gop = false;
    return options;
  }());
  const fs::path h264 = make_source("h264.mkv", [] {
    ClipOptions options = edit_source_options();
    options.b_pyramid = true;
    return options;
  }());
  const std::vector<media::exporting::FrameRange> hevc_cuts = {{0, 7}, {40, 88}, {130, 150}};
  const std::vector<media::exporting::FrameRange> h264_cuts = {{0, 30}, {100, 130}, {200, 230}};
  struct Case {
    const char* name;
    fs::path source;
    const char* file;
    EditCall call;
  };
  const Case cases[] = {
      {"HEVC group after a boundary encode, TS", hevc, "cut.ts", {.removed = hevc_cuts, .frame_count = 150}},
      {"H.264 with markers, TS", h264, "cut.ts", {.removed = h264_cuts, .chapters = {40, 160}}},
      {"H.264 with markers, M2TS", h264, "cut.m2ts", {.removed = h264_cuts, .chapters = {40, 160}}},
      {"HEVC Main 10 group after a boundary encode, Matroska", hevc, "cut.mkv",
       {.removed = hevc_cuts, .frame_count = 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder_ / c.file;
    const std::string text = export_edits(c.source, output, c.call);
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    // Output picture o is the o-th kept source picture; the copied ones are
    // what each range's report names.
    std::vector<std::uint64_t> planned;
    std::vector<bool> copied;
    const auto kept = media::exporting::kept_ranges_for_edits(c.call.frame_count, c.call.removed);
    const JsonValue& segments = report["segment_reports"];
    ASSERT_EQ(segments.items.size(), kept.size());
    for (std::size_t r = 0; r < kept.size(); ++r) {
      const JsonValue& segment = segments.items[r];
      const bool smart = text_of(segment["render_mode"]) == "smart-render";
      const std::uint64_t copied_first =
          smart ? static_cast<std::uint64_t>(segment["copied_first_frame"].integer()) : kept[r].first;
      const std::uint64_t copied_end =
          smart ? static_cast<std::uint64_t>(segment["copied_end_frame"].integer()) : kept[r].second;
      for (std::uint64_t frame = kept[r].first; frame < kept[r].second; ++frame) {
        planned.push_back(frame);
        copied.push_back(frame >= copied_first && frame < copied_end);
      }
    }
    ASSERT_GT(std::count(copied.begin(), copied.end(), true), 0);
    ASSERT_LT(std::count(copied.begin(), copied.end(), true), static_cast<std::ptrdiff_t>(copied.size()));
    const auto original = decoded_frame_hashes(c.source, "0:v");
    const auto decoded = decoded_frame_hashes(output, "0:v");
    ASSERT_EQ(decoded.size(), planned.size());
    for (std::size_t o = 0; o < planned.size(); ++o) {
      const std::string& own = original[planned[o]];
      if (copied[o]) {
        EXPECT_EQ(decoded[o], own) << "picture " << o;
      }
      if (decoded[o] == own) continue;
      for (const std::uint64_t frame : planned) {
        EXPECT_NE(decoded[o], original[frame]) << "picture " << o << " is source picture " << frame;
      }
    }
    const auto times = video_values(output, "frame=best_effort_timestamp");
    ASSERT_EQ(times.size(), planned.size());
    for (std::size_t o = 1; o < times.size(); ++o) {
      EXPECT_EQ(times[o] - times[o - 1], times[1] - times[0]) << "picture " << o;
    }
    EXPECT_GT(times[1] - times[0], 0);
    const auto decode_times = video_values(output, "packet=dts");
    ASSERT_FALSE(decode_times.empty());
    for (std::size_t p = 1; p < decode_times.size(); ++p) {
      EXPECT_GT(decode_times[p], decode_times[p - 1]) << "packet " << p;
    }
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
}

// An elementary delivery killed at random moments, each run onto the same
// destination after the companion of the run before was moved away (it is
// never replaced): the destination always holds one run's whole file, and a
// companion beside it is the one written with it, never a mix or a part.
TEST_F(EditExportFinishing, KilledElementaryDeliveryLeavesAWholePair) {
  const fs::path source = make_source("source.mkv", edit_source_options());
  const fs::path output = folder_ / "cut.h264";
  const fs::path companion = folder_ / "cut-audio1.aac";
  const std::vector<media::exporting::FrameRange> edits[] = {{{0, 50}, {100, 150}}, {{0, 30}, {200, 250}}};
  const auto run = [&](std::size_t i) {
    fs::remove(companion);
    return export_edits(source, output, {.removed = edits[i % 2]});
  };
  using Pair = std::pair<std::string, std::string>;
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string text = run(i);
    ASSERT_TRUE(contains(text, R"("status":"PASSED")")) << text;
    pairs.emplace_back(file_bytes(output), file_bytes(companion));
  }
  ASSERT_NE(pairs[0], pairs[1]);
  ASSERT_TRUE(kill_at_random_moments(
      4, [&](std::size_t i) { run(i); },
      [&](int round) {
        const Pair now{file_bytes(output), file_bytes(companion)};
        const bool whole_pair = now == pairs[0] || now == pairs[1];
        const bool moved_away = !fs::exists(companion) && (now.first == pairs[0].first || now.first == pairs[1].first);
        EXPECT_TRUE(whole_pair || moved_away) << round;
      }));
}

}  // namespace

namespace {

// What ffprobe prints for one entry of the streams `selector` picks, one
// line per stream, blank lines left out.
std::vector<std::string> probed_entries(const fs::path& path, const std::string& selector, const std::string& entry) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : run_ffprobe({"-v", "error", "-select_streams", selector, "-show_entries", entry, "-of", "csv=p=0",
                                   path.string()})) {
    if (c != '\n') {
      line += c;
    } else if (!line.empty()) {
      lines.push_back(std::exchange(line, {}));
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

// Files users bring whose container metadata the delivery must keep or refuse:
// a picture shown rotated (its display matrix), MPEG audio layer II, which
// FFmpeg's MP4 reader names "mp3", and a QuickTime timecode track, delivered
// once and moved to the first kept picture.
TEST_F(EditExportFinishing, KeepsTheContainerMetadataOfTheFilesUsersBring) {
  const fs::path upright = make_source("upright.mp4", edit_source_options());
  const fs::path rotated = folder_ / "rotated.mp4";
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", upright.string(), "-c", "copy",
                         "-metadata:s:v:0", "rotate=90", rotated.string()})
                .exit_code,
            0);
  ASSERT_EQ(probed_entries(rotated, "v:0", "stream_side_data=rotation"), std::vector<std::string>{"90"});
  const fs::path mp2 = make_source("dvb.ts", [] {
    AudioTrack layer2;
    layer2.codec = AudioCodec::mp2;
    ClipOptions options = edit_source_options({layer2});
    options.video = VideoCodec::mpeg2;
    options.frames = 100;
    options.gop = 12;
    return options;
  }());
  const fs::path timecoded = make_source("timecoded.mov", [] {
    ClipOptions options = edit_source_options();
    options.frames = 100;
    options.timecode = "01:00:00:00";
    return options;
  }());
  // Timecodes on the file and on its video, as the ffmpeg tool's -timecode and
  // a stream tag write them.
  const fs::path file_timecoded = make_source("file-timecoded.mkv", [] {
    ClipOptions options = edit_source_options();
    options.frames = 100;
    options.timecode = "10:00:00:00";
    options.file_timecode = "10:00:00:00";
    return options;
  }());
  const std::vector<media::exporting::FrameRange> rotated_cuts = {{50, 100}, {150, 200}};
  const std::vector<media::exporting::FrameRange> head_cut = {{0, 50}};
  struct Case {
    const char* name;
    fs::path source;
    const char* file;
    EditCall call;
    const char* refusal = "";                 // empty: delivered
    std::vector<std::string> rotation = {};   // the output video's, as ffprobe prints it
    std::vector<std::string> audio = {};      // the output's audio codecs; empty: not checked
    std::vector<std::string> timecodes = {};  // MOV and MP4: the timecode tracks' tags and values
    const char* video_timecode = "";          // the output video's tag; empty: not checked
    const char* file_timecode = "";           // the output's own tag; empty: not checked
  };
  const Case cases[] = {
      {"rotated into MP4", rotated, "cut-rotated.mp4", {.removed = rotated_cuts, .frame_count = 300}, "", {"90"}},
      {"rotated into MOV, one kept range", rotated, "cut-rotated.mov", {.removed = {{0, 50}, {150, 300}}}, "", {"90"}},
      {"rotated into Matroska", rotated, "cut-rotated.mkv", {.removed = rotated_cuts},
       "video stream 0 is shown rotated by 90 degrees (its display matrix), which a matroska file written here "
       "cannot record; choose an .mp4 or .mov output to keep the rotation"},
      {"rotated into MPEG-TS", rotated, "cut-rotated.ts", {.removed = rotated_cuts},
       "video stream 0 is shown rotated by 90 degrees"},
      {"MP2 into MP4", mp2, "dvb.mp4", {.removed = {{30, 40}}, .frame_count = 100}, "", {}, {"mp3"}},
      {"timecode into MOV", timecoded, "cut-timecoded.mov", {.removed = head_cut, .frame_count = 100}, "", {}, {},
       {"tmcd,01:00:02:00"}, "01:00:02:00"},
      {"timecode into MP4", timecoded, "cut-timecoded.mp4", {.removed = head_cut, .frame_count = 100}, "", {}, {},
       {"tmcd,01:00:02:00"}, "01:00:02:00"},
      {"timecode into Matroska", timecoded, "cut-timecoded.mkv", {.removed = head_cut, .frame_count = 100}, "", {}, {},
       {}, "01:00:02:00"},
      {"timecode from the first picture", timecoded, "head.mov", {.removed = {{50, 100}}, .frame_count = 100}, "", {}, {},
       {"tmcd,01:00:00:00"}, "01:00:00:00"},
      // Both name the first kept picture, 13 pictures in; MP4 holds them as one track.
      {"file and video timecodes into MP4", file_timecoded, "cut-file-timecoded.mp4",
       {.removed = {{0, 13}, {60, 80}}, .frame_count = 100}, "", {}, {}, {"tmcd,10:00:00:13"}, "10:00:00:13"},
      {"file and video timecodes into Matroska", file_timecoded, "cut-file-timecoded.mkv",
       {.removed = {{0, 13}, {60, 80}}, .frame_count = 100}, "", {}, {}, {}, "10:00:00:13", "10:00:00:13"},
      {"file and video timecodes, keyframe copy", file_timecoded, "keyframe-file-timecoded.mkv",
       {.removed = {{0, 50}}, .mode = EditExportMode::keyframe_copy, .frame_count = 100}, "", {}, {}, {},
       "10:00:02:00", "10:00:02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder_ / c.file;
    const std::string text = export_edits(c.source, output, c.call);
    const JsonValue report = parse_json_or_throw(text);
    if (c.refusal[0] != '\0') {
      EXPECT_EQ(text_of(report["status"]), "FAILED") << text;
      EXPECT_TRUE(contains(text_of(report["reason"]), c.refusal)) << text;
      // Refused before anything was rendered.
      EXPECT_FALSE(report.has("detail")) << text;
      EXPECT_FALSE(fs::exists(output));
      EXPECT_TRUE(run_names(folder_.path()).empty());
      continue;
    }
    ASSERT_EQ(text_of(report["status"]), "PASSED") << text;
    EXPECT_EQ(decode_errors(output), "");
    const std::uint64_t kept = c.call.frame_count - [&] {
      std::uint64_t removed = 0;
      for (const auto& range : c.call.removed) removed += range.second - range.first;
      return removed;
    }();
    EXPECT_EQ(probe_decoded_frame_count(output), static_cast<int>(kept));
    EXPECT_EQ(probed_entries(output, "v:0", "stream_side_data=rotation"), c.rotation);
    if (!c.audio.empty()) {
      EXPECT_EQ(probed_entries(output, "a", "stream=codec_name"), c.audio);
    }
    const std::string name = c.file;
    if (!name.ends_with(".mkv")) {
      EXPECT_EQ(probed_entries(output, "d", "stream=codec_tag_string:stream_tags=timecode"), c.timecodes);
    }
    if (c.video_timecode[0] != '\0') {
      EXPECT_EQ(probed_entries(output, "v:0", "stream_tags=timecode"), std::vector<std::string>{c.video_timecode});
    }
    if (c.file_timecode[0] != '\0') {
      EXPECT_EQ(probe_format_tag(output, "timecode"), c.file_timecode);
    }
    EXPECT_TRUE(run_names(folder_.path()).empty());
  }
}
