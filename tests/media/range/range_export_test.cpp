#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_text.h"
extern "C" {
#include <libavutil/log.h>
}
#include "media/foundation/ffmpeg/local_file.h"
#include "media/range/cut_point_analysis.h"
#include "media/range/range_export.h"
#include "media/workspace/cleanup_registry.h"
#include "platform/files.h"
#include "tests/core/forked_child.h"
#include "tests/media/boundary/psnr_check.h"
#include "tests/support/legacy_sources.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace fs = std::filesystem;
using namespace veltrane;
using test::ScratchFolder;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Names the export leaves beside its output while it works: work files and
// the work directories of smart renders.
std::vector<std::string> work_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (contains(name, ".veltrane-") || name.starts_with("veltrane-export-")) found.push_back(name);
  }
  return found;
}

// The work directories of smart renders beside an output.
std::vector<fs::path> piece_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("veltrane-export-")) found.push_back(entry.path());
  }
  return found;
}

// Everything in the folder, by name.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The progress of a passed export: from the analysis at 0 to the passed audit
// at 1, never going back.
void expect_passed_progress(const std::vector<std::pair<std::string, double>>& seen) {
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (std::pair<std::string, double>{"Analysing cut boundaries", 0.0}));
  EXPECT_EQ(seen.back(), (std::pair<std::string, double>{"Scene audit passed", 1.0}));
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].second, seen[i - 1].second);
}

class RangeExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir / "appdata");
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
  }

  // 100 frames of H.264 with B-frames and AAC, an IDR every 25 frames.
  fs::path clip(const std::string& name) {
    const fs::path path = dir / name;
    test::ClipOptions options;
    options.frames = 100;
    options.gop = 25;
    options.b_frames = 2;
    options.audio = {test::AudioTrack{}};
    test::make_test_clip(path, options);
    return path;
  }

  std::string run(const fs::path& source, const fs::path& output, std::uint64_t first, std::uint64_t end,
                  const media::copy::ExportProgress& progress = {}) {
    return to_json(media::range::export_mkv_range({.source = source.string(),
                                                   .output = output.string(),
                                                   .first_frame = first,
                                                   .end_frame = end,
                                                   .progress = progress}));
  }

  const ScratchFolder dir;
};

// Output packets [at, at + count) are the source's from `from` on, in its
// decode order; the join may put parameter sets in front of the first.
void expect_copied_packets(const std::vector<std::vector<std::uint8_t>>& source,
                           const std::vector<std::vector<std::uint8_t>>& output, std::size_t from, std::size_t at,
                           std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto& own = source[from + i];
    const auto& copied = output[at + i];
    ASSERT_GE(copied.size(), own.size()) << i;
    EXPECT_TRUE(std::equal(own.begin(), own.end(), copied.end() - static_cast<std::ptrdiff_t>(own.size()))) << i;
    if (i > 0) {
      EXPECT_EQ(copied.size(), own.size()) << i;
    }
  }
}

std::string packet_copy_passed(std::uint64_t first, std::uint64_t end) {
  return "{\"schema\":\"export-range-report-v2\",\"status\":\"PASSED\",\"first_frame\":" + std::to_string(first) +
         ",\"end_frame\":" + std::to_string(end) +
         ",\"render_mode\":\"packet-copy\",\"validation\":\"range-packet-audit-passed\"}";
}

// Clean cuts from Matroska and transport stream: the pictures decode exactly
// like the source's, and progress climbs to the passed audit.
TEST_F(RangeExport, CopiesPacketsBetweenCleanCuts) {
  for (const char* name : {"source.mkv", "source.ts"}) {
    const fs::path source = clip(name);
    const fs::path output = dir.write(std::string(name) + ".out.mkv", "earlier export");
    std::vector<std::pair<std::string, double>> seen;
    const std::string report = run(source, output, 25, 75, [&](std::string_view message, double fraction) {
      seen.emplace_back(std::string(message), fraction);
    });
    EXPECT_EQ(report, packet_copy_passed(25, 75)) << name;

    const std::vector<std::string> source_frames = test::decoded_frame_hashes(source, "0:v");
    ASSERT_EQ(source_frames.size(), 100U) << name;
    EXPECT_EQ(test::decoded_frame_hashes(output, "0:v"),
              std::vector<std::string>(source_frames.begin() + 25, source_frames.begin() + 75))
        << name;

    expect_passed_progress(seen);
  }
  EXPECT_TRUE(work_files(dir.path()).empty());
}

// Nothing follows the last picture, so a range to the end copies packets even
// though no random-access picture stands at its end.
TEST_F(RangeExport, EndAtLastFrameIsClean) {
  const fs::path source = clip("source.mkv");
  const fs::path output = dir / "tail.mkv";
  EXPECT_EQ(run(source, output, 75, 100), packet_copy_passed(75, 100));
  EXPECT_EQ(test::probe_decoded_frame_count(output), 25);
}

// Unclean cuts: the pictures up to the next IDR and after the last usable one
// are re-encoded, the GOP between them is copied untouched, and the audited
// result replaces what stood at the output.
TEST_F(RangeExport, SmartRendersBetweenUncleanCuts) {
  const fs::path source = clip("source.mkv");
  const fs::path output = dir.write("cut.mkv", "earlier export");
  std::vector<std::pair<std::string, double>> seen;
  const std::string report = run(source, output, 30, 80, [&](std::string_view message, double fraction) {
    seen.emplace_back(std::string(message), fraction);
  });
  const std::vector<std::pair<std::string, std::string>> expected{
      {"status", "PASSED"},          {"render_mode", "smart-render"},
      {"copied_frames", "25"},       {"encoded_frames", "25"},
      {"copied_first_frame", "50"},  {"copied_end_frame", "75"},
      {"recovery_head_retries", "0"}, {"compact_recovery_head", "false"},
      {"boundary_analysis", "indexed-edges"}, {"validation", "boundary-and-stream-audits-passed"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(core::json_field(report, key), value) << key << ": " << report;
  EXPECT_EQ(test::probe_decoded_frame_count(output), 50);
  // The boundary audit compared the 25 re-encoded pictures alone with the source's.
  const auto boundary = core::json_field(report, "boundary_validation");
  ASSERT_TRUE(boundary) << report;
  EXPECT_EQ(core::json_field(*boundary, "schema"), "boundary-validation-report-v1") << *boundary;
  EXPECT_EQ(core::json_field(*boundary, "compared_pictures"), "25") << *boundary;
  EXPECT_EQ(core::json_field(*boundary, "picture_mismatches"), "0") << *boundary;

  // The copied GOP: the source's packets, and pictures decoding to the source's.
  const auto source_packets = test::probe_video_packet_bytes(source);
  const auto output_packets = test::probe_video_packet_bytes(output);
  ASSERT_EQ(source_packets.size(), 100U);
  ASSERT_EQ(output_packets.size(), 50U);
  expect_copied_packets(source_packets, output_packets, 50, 20, 25);
  const auto source_frames = test::decoded_frame_hashes(source, "0:v");
  const auto output_frames = test::decoded_frame_hashes(output, "0:v");
  ASSERT_EQ(output_frames.size(), 50U);
  EXPECT_EQ(std::vector<std::string>(output_frames.begin() + 20, output_frames.begin() + 45),
            std::vector<std::string>(source_frames.begin() + 50, source_frames.begin() + 75));
  // The re-encoded head and tail stand close to the source's pictures.
  EXPECT_GE(test::psnr_against_source(output, source, 30, 50), 30.0);
  EXPECT_GE(test::psnr_against_source(output, source, 75, 80, 45), 30.0);
  // The audio of the window came along.
  ASSERT_EQ(test::probe_streams(output).size(), 2U);
  EXPECT_EQ(test::probe_streams(output)[1].codec_name, "aac");

  expect_passed_progress(seen);
  EXPECT_TRUE(work_files(dir.path()).empty());
}

// A tail ending off a key picture is copied where the pictures it keeps are
// decoded before every picture it drops (no B picture reaches over the cut),
// and re-encoded from the key picture where one does; the copied pictures
// are the source's packets and decode as the source's.
TEST_F(RangeExport, CopiesATailNoPictureReachesPast) {
  struct Case {
    const char* name;
    int b_frames;
    std::uint64_t end;
    std::uint64_t copied_end;
  };
  // Kept from 30 (head re-encoded up to the IDR at 50); IDRs every 25, B
  // pictures at fixed places: I75 B76 B77 P78 B79 B80 P81 shown, decoded
  // 75 78 76 77 81 79 80.
  const Case cases[] = {
      {"no B pictures", 0, 80, 80},
      {"the B pictures before the last kept P picture", 2, 79, 79},
      {"a kept B picture refers to a dropped P picture", 2, 80, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / ("tail-" + std::to_string(c.b_frames) + ".mkv");
    if (!fs::exists(source)) {
      test::ClipOptions options;
      options.frames = 100;
      options.gop = 25;
      options.b_frames = c.b_frames;
      options.audio = {test::AudioTrack{}};
      test::make_test_clip(source, options);
    }
    const fs::path output = dir / "tail-cut.mkv";
    const std::string report = run(source, output, 30, c.end);
    EXPECT_EQ(core::json_field(report, "status"), "PASSED") << report;
    EXPECT_EQ(core::json_field(report, "copied_first_frame"), "50") << report;
    EXPECT_EQ(core::json_field(report, "copied_end_frame"), std::to_string(c.copied_end)) << report;
    EXPECT_EQ(core::json_field(report, "encoded_frames"), std::to_string(20 + c.end - c.copied_end)) << report;
    EXPECT_EQ(core::json_field(report, "validation"), "boundary-and-stream-audits-passed") << report;

    const auto source_packets = test::probe_video_packet_bytes(source);
    const auto output_packets = test::probe_video_packet_bytes(output);
    ASSERT_EQ(output_packets.size(), c.end - 30);
    // Closed groups: from the IDR at 50 on, the copied pictures' packets come
    // in the source's decode order.
    expect_copied_packets(source_packets, output_packets, 50, 20, c.copied_end - 50);
    const auto source_frames = test::decoded_frame_hashes(source, "0:v");
    const auto output_frames = test::decoded_frame_hashes(output, "0:v");
    ASSERT_EQ(output_frames.size(), c.end - 30);
    EXPECT_EQ(std::vector<std::string>(output_frames.begin() + 20, output_frames.begin() + (c.copied_end - 30)),
              std::vector<std::string>(source_frames.begin() + 50, source_frames.begin() + c.copied_end));
    if (c.copied_end < c.end) {
      EXPECT_GE(test::psnr_against_source(output, source, c.copied_end, c.end, c.copied_end - 30), 30.0);
    }
  }
  EXPECT_TRUE(work_files(dir.path()).empty());
}

// Ranges the smart render cannot make fail before anything reaches the
// output, and an existing destination stays byte for byte.
TEST_F(RangeExport, FailedSmartRendersLeaveTheDestination) {
  const fs::path source = clip("source.mkv");
  const fs::path output = dir.write("keep.mkv", "the user's file");
  // Past the last frame: refused with a sentence before anything is rendered.
  EXPECT_EQ(run(source, output, 90, 200),
            "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"request\",\"reason\":\"the frame "
            "range from 90 to 200 ends past the source's 100 frames: the end frame must be at most 100\"}");
  // The source unreadable once the boundary encode has begun: the encoded piece fails.
  bool encoding = false;
  media::ffmpeg::set_input_read_hook([&](const fs::path& path) { return encoding && path == source; });
  const std::string report = run(source, output, 10, 60, [&](std::string_view message, double) {
    if (message == "Encoding cut boundary") encoding = true;
  });
  media::ffmpeg::set_input_read_hook({});
  EXPECT_EQ(report.rfind("{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"smart-render-"
                         "segment\",\"segment_first\":10,\"segment_end\":25,\"segment_mode\":\"encode\"",
                         0),
            0U)
      << report;
  EXPECT_TRUE(contains(report, "\"detail\":\"{\\\"schema\\\":\\\"boundary-encode-error-v1\\\"")) << report;
  EXPECT_TRUE(contains(report, "\"copy_detail\":")) << report;
  EXPECT_EQ(test::read_file(output), "the user's file");
  EXPECT_TRUE(work_files(dir.path()).empty());
}

// A range without frames is refused by a sentence naming it, before the
// source or the output is opened: a missing source is not even noticed.
TEST_F(RangeExport, RangesWithoutFramesAreRefusedAtOnce) {
  const fs::path output = dir.write("keep.mkv", "the user's file");
  const std::vector<std::string> before = folder_names(dir.path());
  const std::tuple<std::uint64_t, std::uint64_t, std::string> cases[] = {
      {50, 50, "the frame range from 50 to 50 is empty: the end frame must lie after the first frame"},
      {60, 40, "the frame range from 60 to 40 is reversed: the end frame must lie after the first frame"},
      {0, 0, "the frame range from 0 to 0 is empty: the end frame must lie after the first frame"},
  };
  for (const auto& [first, end, sentence] : cases) {
    EXPECT_EQ(run(dir / "absent.mkv", output, first, end),
              "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"request\",\"reason\":\"" +
                  sentence + "\"}");
  }
  EXPECT_EQ(media::range::empty_frame_range_refusal(49, 50), std::nullopt);
  EXPECT_EQ(test::read_file(output), "the user's file");
  EXPECT_EQ(folder_names(dir.path()), before);
}

// Interlaced sources: the re-encoded head and tail keep the source's field
// order, so every picture of the result is coded like the source's and the
// joins and audits pass; interlaced HEVC, which cannot be re-encoded so, is
// refused and the destination stays as it was.
TEST_F(RangeExport, InterlacedSourcesKeepTheirFieldOrder) {
  struct Case {
    const char* name;
    test::VideoCodec codec;
    test::ClipOptions::Fields fields;
    char flag;
    bool renders;
    // libx264's MBAFF spends the clip's low rate less well on this moving
    // gradient than mpeg2video; a picture off by one scores about 22 dB.
    double min_psnr;
  };
  const Case cases[] = {
      {"h264-tff.mkv", test::VideoCodec::h264, test::ClipOptions::Fields::top_first, 'T', true, 25.0},
      {"mpeg2-bff.ts", test::VideoCodec::mpeg2, test::ClipOptions::Fields::bottom_first, 'B', true, 30.0},
      {"hevc-fields.ts", test::VideoCodec::hevc, test::ClipOptions::Fields::top_first, 'T', false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / c.name;
    test::ClipOptions options;
    options.video = c.codec;
    options.width = 128;
    options.height = 96;
    options.frames = 100;
    options.gop = 25;
    options.b_frames = 2;
    options.fields = c.fields;
    test::make_test_clip(source, options);
    const fs::path output = dir.write(std::string(c.name) + ".out.mkv", "the user's file");
    const std::string report = run(source, output, 30, 80);
    if (!c.renders) {
      EXPECT_EQ(core::json_field(report, "status"), "FAILED") << report;
      EXPECT_TRUE(contains(report, "interlaced-source")) << report;
      EXPECT_EQ(test::read_file(output), "the user's file");
      continue;
    }
    EXPECT_EQ(core::json_field(report, "status"), "PASSED") << report;
    EXPECT_EQ(core::json_field(report, "render_mode"), "smart-render") << report;
    EXPECT_EQ(test::probe_picture_fields(output), std::string(50, c.flag));
    const auto source_frames = test::decoded_frame_hashes(source, "0:v");
    const auto output_frames = test::decoded_frame_hashes(output, "0:v");
    ASSERT_EQ(output_frames.size(), 50U);
    EXPECT_EQ(std::vector<std::string>(output_frames.begin() + 20, output_frames.begin() + 45),
              std::vector<std::string>(source_frames.begin() + 50, source_frames.begin() + 75));
    EXPECT_GE(test::psnr_against_source(output, source, 30, 50), c.min_psnr);
    EXPECT_GE(test::psnr_against_source(output, source, 75, 80, 45), c.min_psnr);
  }
  EXPECT_TRUE(work_files(dir.path()).empty());
}

// Up to 512 frames the boundary audit checks the output's stream and decodes
// its pictures around the seams; beyond, the picture windows alone are
// audited. Either way every re-encoded picture is compared with its source
// picture and the copied ones between are proven by their bytes, not decoded.
TEST_F(RangeExport, BoundaryAuditDecodesUpTo512Frames) {
  const fs::path source = dir / "long.mkv";
  test::ClipOptions options;
  // Large enough pictures that the re-encoded head gets the rate to show its own.
  options.width = 160;
  options.height = 120;
  options.frames = 540;
  options.gop = 25;
  test::make_test_clip(source, options);
  const fs::path output = dir / "cut.mkv";
  for (const auto& [end, scope] : {std::pair<std::uint64_t, std::string>{513, "seam-windows"}, {514, "seam-windows"}}) {
    const std::string report = run(source, output, 1, end);
    EXPECT_EQ(core::json_field(report, "status"), "PASSED") << report;
    const auto boundary = core::json_field(report, "boundary_validation");
    ASSERT_TRUE(boundary) << report;
    EXPECT_EQ(core::json_field(*boundary, "decode_scope"), scope) << *boundary;
    // The head of 24 re-encoded pictures at least, each compared.
    const auto compared = core::json_field(*boundary, "compared_pictures");
    ASSERT_TRUE(compared) << *boundary;
    EXPECT_GE(std::stoi(*compared), 24) << *boundary;
    const auto decoded = core::json_field(*boundary, "decoded_frames");
    ASSERT_TRUE(decoded) << *boundary;
    EXPECT_LT(std::stoull(*decoded), end - 1) << *boundary;
    EXPECT_EQ(test::probe_decoded_frame_count(output), static_cast<int>(end - 1));
  }
}

// Kept temporaries show the pieces and joins of one attempt, in order: two
// encodes around a copy, then two joins, each named after the output, in the
// attempt's work directory beside the output, which is the user's now.
TEST_F(RangeExport, KeptTemporariesNameEveryStep) {
  const fs::path source = clip("source.mkv");
  const fs::path output = dir / "cut.mkv";
  ::setenv("VELTRANE_KEEP_TEMPORARY", "", 1);
  const std::string report = run(source, output, 30, 80);
  ::unsetenv("VELTRANE_KEEP_TEMPORARY");
  EXPECT_EQ(core::json_field(report, "status"), "PASSED") << report;
  EXPECT_TRUE(fs::is_empty(dir / "appdata" / "Veltranium" / "ExportWorkspaces" / "v1")) << "no record left";
  const std::vector<fs::path> folders = piece_folders(dir.path());
  ASSERT_EQ(folders.size(), 1U);
  EXPECT_EQ(work_files(dir.path()), std::vector<std::string>{folders.front().filename().string()});

  std::vector<std::pair<std::string, std::string>> kept;  // (sequence, kind)
  for (const std::string& name : work_files(folders.front())) {
    const std::string prefix = "cut.mkv.veltrane-";
    ASSERT_EQ(name.rfind(prefix, 0), 0U) << name;
    ASSERT_TRUE(name.ends_with(".mkv")) << name;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const std::size_t last_dash = middle.rfind('-');
    kept.emplace_back(middle.substr(last_dash + 1), middle.substr(0, middle.find('-')));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{
                      {"0", "encode"}, {"1", "copy"}, {"2", "encode"}, {"3", "join"}, {"4", "join"}}));
  // The last join is the video of the output.
  EXPECT_EQ(test::decoded_frame_hashes(output, "0:v").size(), 50U);
}

// A smart render killed before its mux leaves its pieces in a registered work
// directory, which the next sweep removes: only the source stays.
TEST_F(RangeExport, SweepRemovesTheTemporariesOfAKilledSmartRender) {
  const fs::path source = clip("source.mkv");
  test::ForkedChild render([&] {
    run(source, dir / "cut.mkv", 30, 80, [](std::string_view message, double) {
      if (message == "Muxing retained scene") ::raise(SIGKILL);
    });
    return 0;
  });
  ASSERT_EQ(render.wait(), -1) << "the render ended before its mux";
  const std::vector<fs::path> folders = piece_folders(dir.path());
  ASSERT_EQ(folders.size(), 1U);
  EXPECT_EQ(work_files(folders.front()).size(), 5U) << "three pieces and two joins";

  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(),
            "{\"schema\":\"export-workspace-cleanup-v1\",\"status\":\"PASSED\",\"cleaned\":1,\"live\":0,"
            "\"deferred\":0,\"rejected\":0,\"errors\":[]}");
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"appdata", "source.mkv"}));
}

// Without a usable cleanup registry the pieces lie beside the output and go
// with the run.
TEST_F(RangeExport, SmartRenderWithoutRegistryLeavesNothing) {
  const fs::path source = clip("source.mkv");
  ::setenv("LOCALAPPDATA", (dir / "missing").c_str(), 1);
  const std::string report = run(source, dir / "cut.mkv", 30, 80);
  EXPECT_EQ(core::json_field(report, "status"), "PASSED") << report;
  EXPECT_TRUE(work_files(dir.path()).empty());
}

TEST_F(RangeExport, FailuresBeforeAnyWriteLeaveTheDestination) {
  const fs::path source = clip("source.mkv");
  const fs::path output = dir.write("keep.mkv", "the user's file");
  EXPECT_EQ(run(source, source, 25, 75),
            "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"prepare\","
            "\"reason\":\"source and output paths must differ\",\"detail\":\"output " +
                source.string() + " names the input " + source.string() +
                " (the same file, or a link to it) and is never written over; choose another output name\"}");
  const std::string missing = run(dir / "absent.mkv", output, 25, 75);
  EXPECT_EQ(missing.rfind("{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":"
                          "\"navigation-frame-map\",\"reason\":",
                          0),
            0U)
      << missing;

  // The full-disk hook writes its partial bytes into a work file, never over the output.
  ::setenv("VELTRANE_TEST_FULL_DISK", "1", 1);
  const std::string full = run(source, output, 25, 75);
  EXPECT_EQ(full,
            "{\"schema\":\"export-range-report-v1\",\"status\":\"FAILED\",\"validation\":\"simulated-full-disk\","
            "\"partial_removed\":true}");
  for (const char* ignored : {"true", "11"}) {
    ::setenv("VELTRANE_TEST_FULL_DISK", ignored, 1);
    EXPECT_EQ(run(source, dir / "other.mkv", 25, 75), packet_copy_passed(25, 75)) << ignored;
  }
  ::unsetenv("VELTRANE_TEST_FULL_DISK");
  EXPECT_EQ(test::read_file(output), "the user's file");

  // A copy or smart render whose output cannot be replaced: a folder stands
  // there. Refused before anything is read or written.
  const fs::path folder = dir / "folder.mkv";
  fs::create_directory(folder);
  for (const auto& [first, end] : {std::pair<std::uint64_t, std::uint64_t>{25, 75}, {30, 80}}) {
    EXPECT_EQ(run(source, folder, first, end),
              "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"prepare\","
              "\"reason\":\"output is not a regular file\",\"detail\":\"output " +
                  folder.string() + " is a folder, not a file and is never replaced; choose another output name\"}")
        << first;
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(work_files(dir.path()).empty());
}

// An output its caller reserved as an empty file: the passed export, copied or
// smart rendered, takes the name once the release freed it and never moves
// over a file, so a name planted after the release stays as it stands; a
// refused release fails the export with the reservation untouched.
TEST_F(RangeExport, AReservedOutputIsTakenOnlyOnceReleasedAndFree) {
  const fs::path source = clip("source.mkv");
  enum class Release { frees, planted, refused };
  struct Case {
    const char* name;
    std::uint64_t first, end;
    Release release;
  };
  const Case cases[] = {
      {"packet copy onto the freed name", 25, 75, Release::frees},
      {"smart render onto the freed name", 30, 80, Release::frees},
      {"packet copy, name planted after the release", 25, 75, Release::planted},
      {"smart render, name planted after the release", 30, 80, Release::planted},
      {"release refused", 25, 75, Release::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = dir.write("reserved.mkv", "");
    int releases = 0;
    const platform::ReleaseReservation release = [&] {
      ++releases;
      if (c.release == Release::refused) return false;
      fs::remove(output);
      if (c.release == Release::planted) dir.write("reserved.mkv", "the user's file");
      return true;
    };
    const std::string report = to_json(media::range::export_mkv_range({.source = source.string(),
                                                                       .output = output.string(),
                                                                       .first_frame = c.first,
                                                                       .end_frame = c.end,
                                                                       .release = release}));
    EXPECT_EQ(releases, 1);
    EXPECT_TRUE(work_files(dir.path()).empty());
    if (c.release == Release::frees) {
      EXPECT_EQ(core::json_field(report, "status"), "PASSED") << report;
      EXPECT_EQ(test::probe_decoded_frame_count(output), 50);
    } else {
      EXPECT_EQ(report,
                "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"promote\","
                "\"reason\":\"the finished export could not be moved to the output path\"}");
      EXPECT_EQ(test::read_file(output), c.release == Release::planted ? "the user's file" : "");
    }
    fs::remove(output);
  }
}

// An open-GOP H.264 source: the copied part may start at a recovery point only
// when it decodes behind the encoded head as in the source. Here it does not
// (the head's picture order counts meet the source's), so the chain runs: a
// short-GOP head for the same start, then the start moved past it, where
// nothing is left to copy and the whole range is re-encoded.
TEST_F(RangeExport, RecoveryPointStartsAreProvedOrGivenUp) {
  const fs::path source = dir / "open.mkv";
  test::ClipOptions options;
  options.frames = 100;
  options.gop = 25;
  options.b_frames = 2;
  options.closed_gop = false;
  test::make_test_clip(source, options);
  const fs::path output = dir / "cut.mkv";
  struct Case {
    bool allow_recovery_start;
    std::size_t attempts;
    const char* retries;
  };
  for (const Case& c : {Case{false, 1, "0"}, Case{true, 3, "1"}}) {
    SCOPED_TRACE(c.allow_recovery_start);
    std::size_t attempts = 0;
    const std::string report = to_json(media::range::export_mkv_range(
        {.source = source.string(),
         .output = output.string(),
         .first_frame = 30,
         .end_frame = 80,
         .progress = [&](std::string_view message, double) { attempts += message == "Analysing cut boundaries"; },
         .allow_recovery_start = c.allow_recovery_start}));
    EXPECT_EQ(core::json_field(report, "status"), "PASSED") << report;
    EXPECT_EQ(core::json_field(report, "copied_frames"), "0") << report;
    EXPECT_EQ(core::json_field(report, "recovery_head_retries"), c.retries) << report;
    EXPECT_EQ(core::json_field(report, "compact_recovery_head"), "false") << report;
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(test::probe_decoded_frame_count(output), 50);
  }
  EXPECT_TRUE(work_files(dir.path()).empty());
}

// Sources whose clean cuts the codec decides: VP9, whose key pictures only its
// frame headers prove (libvpx's decoder marks every picture key); a transport
// stream with B pictures cut at its first picture; an MPEG-2 open GOP ending
// before its next I picture. Each export passes its audit, its copied
// pictures decode like the source's and the re-encoded ones stand close.
TEST_F(RangeExport, EveryClassOfCutPlays) {
  struct Case {
    const char* name;
    test::VideoCodec video;
    const char* container;
    bool closed_gop;
    int b_frames;
    int gop;
    std::uint64_t first, end;
    const char* render_mode;
  };
  const Case cases[] = {
      {"vp9 without a key picture inside", test::VideoCodec::vp9, "mkv", true, 0, 25, 26, 28, "smart-render"},
      {"vp9 from a key picture", test::VideoCodec::vp9, "mkv", true, 0, 25, 25, 50, "packet-copy"},
      {"transport stream with B pictures from its first", test::VideoCodec::h264, "ts", true, 2, 25, 0, 25,
       "packet-copy"},
      {"mpeg2 open group ending before its I picture", test::VideoCodec::mpeg2, "mkv", false, 2, 12, 12, 24,
       "smart-render"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClipOptions options;
    options.video = c.video;
    options.frames = 3 * c.gop;
    options.gop = c.gop;
    options.closed_gop = c.closed_gop;
    options.b_frames = c.b_frames;
    const fs::path source = dir / (std::string("class.") + c.container);
    test::make_test_clip(source, options);
    const fs::path output = dir / "class-cut.mkv";
    const std::string report = run(source, output, c.first, c.end);
    EXPECT_EQ(core::json_field(report, "status"), "PASSED") << report;
    EXPECT_EQ(core::json_field(report, "render_mode"), c.render_mode) << report;
    EXPECT_EQ(test::probe_decoded_frame_count(output), static_cast<int>(c.end - c.first));

    std::uint64_t copied_first = c.first;
    std::uint64_t copied_end = c.end;
    if (std::string(c.render_mode) == "smart-render") {
      copied_first = core::parse_unsigned<std::uint64_t>(core::json_field(report, "copied_first_frame").value_or(""))
                         .value_or(0);
      copied_end = core::parse_unsigned<std::uint64_t>(core::json_field(report, "copied_end_frame").value_or(""))
                       .value_or(0);
    }
    const auto source_frames = test::decoded_frame_hashes(source, "0:v");
    const auto output_frames = test::decoded_frame_hashes(output, "0:v");
    ASSERT_EQ(output_frames.size(), c.end - c.first);
    EXPECT_EQ(std::vector<std::string>(output_frames.begin() + static_cast<long>(copied_first - c.first),
                                       output_frames.begin() + static_cast<long>(copied_end - c.first)),
              std::vector<std::string>(source_frames.begin() + static_cast<long>(copied_first),
                                       source_frames.begin() + static_cast<long>(copied_end)));
    EXPECT_GE(test::psnr_against_source(output, source, c.first, c.end), 30.0);
    if (c.video == test::VideoCodec::vp9) {
      EXPECT_EQ(media::range::mkv_random_access_frames(source.string(), 0, 75),
                (std::vector<std::uint64_t>{0, 25, 50}));
    }
  }
  EXPECT_TRUE(work_files(dir.path()).empty());
}

// MPEG-4 Part 2 in AVI with B pictures: AVI keeps decode times only, so the
// reference pictures carry no pts and the last one has none from the decoder
// either. A range between unclean cuts still renders frame-exact.
TEST_F(RangeExport, Mpeg4AviWithoutReferencePtsRendersFrameExact) {
  const fs::path source = dir / "divx.avi";
  test::PackedDivxOptions options;
  options.frames = 100;
  test::make_mpeg4_avi(source, options);
  const fs::path output = dir / "divx-cut.mkv";
  const std::string report = run(source, output, 30, 90);
  ASSERT_EQ(core::json_field(report, "status"), "PASSED") << report;
  EXPECT_EQ(core::json_field(report, "render_mode"), "smart-render") << report;
  const auto copied_first =
      core::parse_unsigned<std::uint64_t>(core::json_field(report, "copied_first_frame").value_or("")).value_or(0);
  const auto copied_end =
      core::parse_unsigned<std::uint64_t>(core::json_field(report, "copied_end_frame").value_or("")).value_or(0);
  ASSERT_LT(copied_first, copied_end);

  const auto source_frames = test::decoded_frame_hashes(source, "0:v");
  const auto output_frames = test::decoded_frame_hashes(output, "0:v");
  ASSERT_EQ(output_frames.size(), 60U);
  EXPECT_EQ(std::vector<std::string>(output_frames.begin() + static_cast<long>(copied_first - 30),
                                     output_frames.begin() + static_cast<long>(copied_end - 30)),
            std::vector<std::string>(source_frames.begin() + static_cast<long>(copied_first),
                                     source_frames.begin() + static_cast<long>(copied_end)));
  EXPECT_GE(test::psnr_against_source(output, source, 30, copied_first), 30.0);
  EXPECT_GE(test::psnr_against_source(output, source, copied_end, 90, copied_end - 30), 30.0);
  const std::vector<std::int64_t> times = test::probe_sorted_video_values(output, "frame=best_effort_timestamp");
  ASSERT_EQ(times.size(), 60U);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 40) << i;
}

// Cut-point analysis of open GOPs: an HEVC CRA picture is random access, and the
// B pictures shown before it make an end there unclean.
TEST_F(RangeExport, CutPointAnalysis) {
  const fs::path source = dir / "open.mkv";
  test::ClipOptions options;
  options.video = test::VideoCodec::hevc;
  options.frames = 36;
  options.gop = 12;
  options.b_frames = 2;
  options.closed_gop = false;
  test::make_test_clip(source, options);

  const media::range::MkvBoundaryAnalysis analysis =
      media::range::analyze_mkv_boundaries(source.string(), 0, 24, {}, false);
  EXPECT_TRUE(analysis.indexed_edges);
  EXPECT_EQ(analysis.random_access_frames, (std::vector<std::uint64_t>{0, 12, 24}));
  const auto limit_of = [&](std::uint64_t frame) {
    for (const auto& [f, g] : analysis.end_limits) {
      if (f == frame) return g;
    }
    return std::uint64_t{999};
  };
  EXPECT_EQ(limit_of(24), 22U);
  EXPECT_FALSE(analysis.end_at_stream_end);
  // The B pictures shown before 24 are decoded after it: the end needs it.
  EXPECT_FALSE(analysis.end_decodes_alone);
  EXPECT_EQ(media::range::mkv_random_access_frames(source.string(), 0, 36), (std::vector<std::uint64_t>{0, 12, 24}));

  // MPEG-2 is analysed by decoding; a closed GOP ends on a P picture.
  const fs::path mpeg = dir / "closed.mkv";
  options.video = test::VideoCodec::mpeg2;
  options.closed_gop = true;
  test::make_test_clip(mpeg, options);
  const media::range::MkvBoundaryAnalysis decoded =
      media::range::analyze_mkv_boundaries(mpeg.string(), 0, 24, {}, false);
  EXPECT_FALSE(decoded.indexed_edges);
  EXPECT_TRUE(decoded.mpeg_video);
  EXPECT_TRUE(decoded.end_follows_anchor);
  EXPECT_EQ(decoded.random_access_frames, (std::vector<std::uint64_t>{0, 12, 24}));
  EXPECT_EQ(decoded.mpeg_end_limits, decoded.end_limits);
  EXPECT_TRUE(media::range::analyze_mkv_boundaries(mpeg.string(), 12, 36, {}, false).end_at_stream_end);
}

// The decoding method begun at the random-access picture before the cut gives
// the whole-file decode's answer: open and closed GOPs, Matroska and transport
// stream, a start on a random-access picture and between two.
TEST_F(RangeExport, CutAnalysisFromRandomAccessPointMatchesWholeDecode) {
  struct Case {
    std::string name;
    test::VideoCodec video;
    bool closed_gop;
    std::uint64_t first;
    std::uint64_t end;
    bool allow_recovery_start;
    std::uint64_t decode_start;  // the random-access picture the decode begins at
  };
  const Case cases[] = {
      {"open.mkv", test::VideoCodec::hevc, false, 14, 24, false, 12},
      {"open.mkv", test::VideoCodec::hevc, false, 25, 36, false, 24},
      {"closed.mkv", test::VideoCodec::mpeg2, true, 24, 36, false, 12},
      {"open-mpeg2.ts", test::VideoCodec::mpeg2, false, 13, 30, false, 12},
      {"closed.ts", test::VideoCodec::h264, true, 26, 36, false, 24},
      {"closed.ts", test::VideoCodec::h264, true, 38, 48, false, 36},
      // Recovery points alone cannot begin a decode: back to the IDR at the start.
      {"recovery.mkv", test::VideoCodec::h264, false, 26, 36, true, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name + " " + std::to_string(row.first) + "-" + std::to_string(row.end));
    const fs::path source = dir / row.name;
    if (!fs::exists(source)) {
      test::ClipOptions options;
      options.video = row.video;
      options.frames = 48;
      options.gop = 12;
      options.b_frames = 2;
      options.closed_gop = row.closed_gop;
      test::make_test_clip(source, options);
    }
    const auto whole =
        media::range::decode_mkv_boundaries(source.string(), row.first, row.end, row.allow_recovery_start, true);
    const auto near =
        media::range::decode_mkv_boundaries(source.string(), row.first, row.end, row.allow_recovery_start, false);
    EXPECT_EQ(whole.decode_start_frame, 0U);
    EXPECT_EQ(near.decode_start_frame, row.decode_start);
    EXPECT_EQ(near.random_access_frames, whole.random_access_frames);
    EXPECT_EQ(near.end_limits, whole.end_limits);
    EXPECT_EQ(near.mpeg_end_limits, whole.mpeg_end_limits);
    EXPECT_EQ(near.mpeg_video, whole.mpeg_video);
    EXPECT_EQ(near.end_follows_anchor, whole.end_follows_anchor);
    EXPECT_EQ(near.start_recovery_only, whole.start_recovery_only);
    EXPECT_EQ(near.end_at_stream_end, whole.end_at_stream_end);
  }
}

// A picture shown rotated cannot keep its rotation in the Matroska file the
// range export writes: it is refused before anything is written, while a
// working copy for another container carries the rotation in its stream tag.
TEST_F(RangeExport, RotatedPicturesAreRefusedOrCarriedToTheNextWriter) {
  const fs::path upright = clip("upright.mp4");
  const fs::path rotated = dir / "rotated.mp4";
  ASSERT_EQ(test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", upright.string(), "-c", "copy",
                               "-metadata:s:v:0", "rotate=90", rotated.string()})
                .exit_code,
            0);
  const fs::path output = dir.write("keep.mkv", "the user's file");
  const std::vector<std::string> before = folder_names(dir.path());
  EXPECT_EQ(run(rotated, output, 37, 91),
            "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"request\",\"reason\":\""
            "video stream 0 is shown rotated by 90 degrees (its display matrix), which a matroska file written here "
            "cannot record; --export-range-selected into an .mp4 or .mov output keeps the rotation\"}");
  EXPECT_EQ(test::read_file(output), "the user's file");
  EXPECT_EQ(folder_names(dir.path()), before);

  const fs::path working = dir / "working.mkv";
  const media::range::RangeExportReport carried = media::range::export_mkv_range(
      {.source = rotated.string(), .output = working.string(), .first_frame = 25, .end_frame = 75, .working_copy = true});
  ASSERT_TRUE(carried.passed()) << to_json(carried);
  EXPECT_TRUE(contains(test::run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream_tags=VELTRANE_DISPLAY_MATRIX", "-of", "csv=p=0", working.string()}),
                       "0 -65536 0 65536 0 0 0 0 1073741824"));
}

}  // namespace
