/*
 * Checks two decisions around an edit export: whether a damaged source frame stops it, and whether
 * a failed packet copy counts as recoverable. The damage tests pass frames, ranges and selected
 * streams straight in and read back an optional report, whose text is JSON. The cache test expects
 * the same kind of report from a navigation cache on disk, so it must first create the source,
 * take its fingerprint and write the cache under that identity. The copy test needs no files: it
 * builds step outcomes in memory and varies their phase, status, code and parts.
 */
#include "media/export/edit_export_checks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "media/index/index_cache_envelope.h"
#include "media/index/source_fingerprint.h"
#include "tests/support/json_document.h"
#include "tests/support/test_files.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using test::parse_json_or_throw;

TEST(EditDamageFailure, NamesTheFirstListedDamagedFrameInsideAnExportedRange) {
  // Both frames lie in kept ranges, 120 in [100,200) and 500 in [400,600). The expected 500
  // therefore shows that the list's order decides, not the lowest frame number.
  const index::CachedVideoDamage damage{0, {500, 120}};
  const std::vector<exporting::FrameRange> removed{{0, 100}, {200, 400}, {600, 1000}};
  const std::vector<exporting::FrameRange> kept{{100, 200}, {400, 600}};
  const auto report = exporting::edit_damage_failure("rec.vob", damage, removed, kept, {});
  ASSERT_TRUE(report.has_value());
  const auto json = parse_json_or_throw(report->report);
  EXPECT_EQ(json["status"].text, "FAILED");
  EXPECT_EQ(report->reason, json["reason"].text);
  // The names cross here: the report's detail is the JSON's "cause", while the JSON's own "detail"
  // is an object holding the phase and the frame.
  EXPECT_EQ(report->detail, json["cause"].text);
  EXPECT_EQ(json["cause"].text,
            "input rec.vob holds a damaged video frame at frame 500, which the edit keeps; cut it out, or repair the "
            "recording first (--raz-recover, for H.264 and HEVC transport streams)");
  EXPECT_EQ(json["reason"].text,
            "The recording contains a damaged video frame at frame 500. Cut out the damaged section, or repair the "
            "recording before exporting: ZavodOvidod Fix with damaged-recording recovery in the editor, the "
            "worker's --raz-recover --input SOURCE --output REPAIRED.ts (H.264 and HEVC transport streams only).");
  EXPECT_EQ(json["detail"]["phase"].text, "cached-source-preflight");
  EXPECT_EQ(json["detail"]["corrupt_frame"].integer(), 500);
  EXPECT_EQ(json["removed_ranges"].items.size(), 3u);
  EXPECT_EQ(json["kept_ranges"].items.size(), 2u);
}

TEST(EditDamageFailure, FindsOnlyFramesOfTheExportedVideoInsideTheRanges) {
  const struct {
    const char* name;
    // The stream index comes first, then its damaged frames: {3, {150}} is frame 150 of stream 3.
    index::CachedVideoDamage damage;
    // Ranges exclude their end, so frame 200 is outside [100,200) and frame 100 inside. They may
    // be unsorted and overlap: in the last row 7 misses [0,5) and [3,6), and 450 is found in
    // [400,600) although that range is listed first.
    std::vector<exporting::FrameRange> exported;
    // An empty selection does not rule the damaged stream out; a filled one must contain its
    // index.
    std::vector<std::uint64_t> selected;
    std::optional<std::uint64_t> frame;
  } cases[] = {
      {"at a range's end", {0, {200}}, {{100, 200}}, {}, std::nullopt},
      {"at a range's first frame", {0, {100}}, {{100, 200}}, {}, 100},
      {"in a cut", {0, {250, 350}}, {{100, 200}, {400, 600}}, {}, std::nullopt},
      {"no damage", {0, {}}, {{0, 1000}}, {}, std::nullopt},
      {"video not selected", {0, {150}}, {{100, 200}}, {1, 2}, std::nullopt},
      {"video selected", {3, {150}}, {{100, 200}}, {1, 3}, 150},
      {"unsorted overlapping ranges", {0, {7, 450}}, {{400, 600}, {0, 5}, {3, 6}, {500, 550}}, {}, 450},
  };
  for (const auto& c : cases) {
    const auto report = exporting::edit_damage_failure("rec.vob", c.damage, {}, c.exported, c.selected);
    // Stops the test on a mismatch, so that the frame read below is known to hold a value whenever
    // there is a report.
    ASSERT_EQ(report.has_value(), c.frame.has_value()) << c.name;
    if (report) {
      EXPECT_EQ(parse_json_or_throw(report->report)["detail"]["corrupt_frame"].integer(), static_cast<std::int64_t>(*c.frame))
          << c.name;
    }
  }
}

TEST(CachedEditDamageFailure, ReadsOnlyAUsableCacheOfTheSource) {
  test::ScratchFolder dir;
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  const fs::path source = dir.write("source.ts", "source bytes");
  // Of the cached damaged frames 3 and 7, only 7 lies in [5,10), so 7 is the one reported.
  const std::vector<exporting::FrameRange> kept{{5, 10}};
  EXPECT_FALSE(exporting::cached_edit_damage_failure(source.string(), 10, {}, kept, {})) << "no cache";
  EXPECT_FALSE(exporting::cached_edit_damage_failure((dir / "missing.ts").string(), 10, {}, kept, {}));

  const std::string uuid = index::source_identity_fingerprint(source).source_uuid;
  // The lookup is given only the source's path, so this folder and file name must match what it
  // derives itself.
  const fs::path cache = dir / "Veltranium" / "indexes" / (uuid + "-video-0-navigation-auto-v1.json");
  fs::create_directories(cache.parent_path());
  // The frame count, the ten times and the ten picture types agree; change them together.
  const std::string navigation =
      R"({"schema":"worker-navigation-v1","source_uuid":")" + uuid +
      R"(","time_base_num":1,"time_base_den":1000,"frame_count":10,"keyframes":[0],)"
      R"("frame_pts":[0,1,2,3,4,5,6,7,8,9],"frame_types":"IPPPPPPPPP","corrupt_frames":[3,7],)"
      R"("video_stream":0,"navigation_revision":6})";
  // Without a written cache the refusals further down would pass for the wrong reason.
  ASSERT_TRUE(index::write_index_cache_envelope_atomic(source, cache, "video-navigation-cache-v1", navigation));
  const auto report = exporting::cached_edit_damage_failure(source.string(), 10, {{0, 5}}, kept, {});
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(parse_json_or_throw(report->report)["detail"]["corrupt_frame"].integer(), 7);
  // The cache is the one that just gave a report, so only the count, 11 against 10, can withhold
  // it.
  EXPECT_FALSE(exporting::cached_edit_damage_failure(source.string(), 11, {}, kept, {})) << "another frame count";

  // Comes last because it destroys the cache. The count is 10 again, leaving the broken JSON as
  // the only difference.
  test::write_file_bytes(cache, {'{', 'x'});
  EXPECT_FALSE(exporting::cached_edit_damage_failure(source.string(), 10, {}, kept, {})) << "unreadable cache";
  ::unsetenv("LOCALAPPDATA");
}

TEST(RecoverableCopyTimestampFailure, AcceptsOnlyAPacketWriteInvalidArgument) {
  const int invalid = AVERROR(EINVAL);
  // An export that failed in its copy phase, with the copy's own failure inside.
  const auto copy_failed = [](core::StepOutcome copy) {
    // Reads the reason and code before the next line moves the copy away.
    core::StepOutcome failed = core::failed_step("copy", copy.reason, copy.ffmpeg_error, "{}");
    failed.parts.push_back(std::move(copy));
    return failed;
  };
  const auto write_failure = [](std::string_view phase, int code) {
    return core::failed_step(phase, "packet copy failed", code, "{}");
  };
  // Either part alone would be accepted; their number is what refuses this outcome.
  core::StepOutcome two_parts = copy_failed(write_failure("packet-write", invalid));
  two_parts.parts.push_back(write_failure("packet-write", invalid));
  core::StepOutcome source_phase = copy_failed(write_failure("packet-write", invalid));
  source_phase.phase = "source";
  core::StepOutcome refused = copy_failed(write_failure("packet-write", invalid));
  refused.status = core::StepStatus::failed_validation;
  // Here the outer outcome stays a plain failure and only the part's status differs, the reverse
  // of the case above.
  core::StepOutcome refused_part = write_failure("packet-write", invalid);
  refused_part.status = core::StepStatus::failed_validation;
  core::StepOutcome finished = core::finished_step(false, "{}");
  // The part would qualify inside a failed copy, so the refusal rests on the outer outcome.
  finished.parts = {write_failure("packet-write", invalid)};

  const struct {
    const char* name;
    core::StepOutcome outcome;
    bool recoverable;
  } cases[] = {
      {"packet write, invalid argument", copy_failed(write_failure("packet-write", invalid)), true},
      {"header write", copy_failed(write_failure("header-write", invalid)), false},
      {"output close", copy_failed(write_failure("output-close", invalid)), false},
      {"input/output error", copy_failed(write_failure("packet-write", AVERROR(EIO))), false},
      {"invalid data", copy_failed(write_failure("packet-write", AVERROR_INVALIDDATA)), false},
      {"no code", copy_failed(write_failure("packet-write", 0)), false},
      {"no copy failure inside", core::failed_step("copy", "packet copy failed", invalid, "{}"), false},
      {"two parts", two_parts, false},
      {"not the copy phase", source_phase, false},
      {"refused by the audit", refused, false},
      {"the part refused, not failed", copy_failed(refused_part), false},
      {"finished", finished, false},
      {"passed", core::finished_step(true, "{}"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exporting::recoverable_copy_timestamp_failure(c.outcome), c.recoverable) << c.name;
}

}  // namespace
}  // namespace veltrane::media
