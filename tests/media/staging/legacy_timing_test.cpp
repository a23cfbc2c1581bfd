/*
 * Checks the code that repairs two timestamp defects in old video files, a last timestamp that is
 * absent and a last pair that is reversed, and the staging of a repaired copy. The tests climb in
 * layers: pure arithmetic on timestamp vectors, then the decoding scan with its packet and picture
 * callbacks, then the staged input that uses a whole source file. Clips are generated in scratch
 * folders, and results are compared with what ffprobe and ffmpeg report, so both programs must be
 * runnable. Helpers turn thrown errors into strings, which lets a table of cases compare messages.
 * A staged copy exists only while its input object lives, so checks on it run in a callback inside
 * that lifetime.
 */
#include "media/staging/legacy_timing_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_pts_index.h"
#include "media/staging/legacy_picture_scan.h"
#include "media/staging/legacy_records.h"
#include "media/staging/legacy_timeline.h"
#include "tests/support/legacy_sources.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
namespace vt = veltrane::test;
using Timeline = std::vector<std::int64_t>;

// Has the same value as FFmpeg's AV_NOPTS_VALUE, the smallest 64-bit integer, so one marker serves
// for vectors built by hand and for timestamps that come from packets.
constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Put before the errors of the staging itself. A wrong frame count from the caller is reported
// without it, as the refusal table near the end spells out.
constexpr const char* kPrefix = "Legacy video timing preparation failed: ";

// Blank lines are dropped, so the size of the result is the number of records and no empty string
// reaches the number parsing below.
std::vector<std::string> csv_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Best-effort timestamps of the decoded pictures of the first video stream, in output order.
Timeline probe_frame_times(const fs::path& path) {
  Timeline out;
  for (const std::string& line : csv_lines(vt::run_ffprobe(
           {"-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp", "-of", "csv=p=0", path.string()}))) {
    // ffprobe prints N/A for an absent timestamp, and std::stoll would throw on that text, so it
    // is mapped to the marker first.
    out.push_back(line == "N/A" ? kMissing : std::stoll(line));
  }
  return out;
}

struct ProbedPacket {
  std::int64_t pts = 0;
  std::int64_t dts = 0;
};

// Splits lines such as "80,40" into pts 80 and dts 40. Both must be numbers: N/A makes std::stoll
// throw, which fails the calling test, so use this for files whose packets carry both values.
std::vector<ProbedPacket> probe_video_packets(const fs::path& path) {
  std::vector<ProbedPacket> out;
  for (const std::string& line : csv_lines(vt::run_ffprobe(
           {"-select_streams", "v:0", "-show_entries", "packet=pts,dts", "-of", "csv=p=0", path.string()}))) {
    const auto comma = line.find(',');
    out.push_back({std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1))});
  }
  return out;
}

// ffprobe's payload digests of a stream's packets, without the empty fields some containers add.
std::vector<std::string> payload_hashes(const fs::path& path, int stream) {
  std::vector<std::string> out = vt::probe_packet_hashes(path, stream);
  // Cuts leading commas, so ",,abc" becomes "abc". Without this, equal payloads from two
  // containers would compare as different text. A string of commas alone becomes empty, because
  // the search then returns npos and erase takes everything.
  for (std::string& hash : out) hash.erase(0, hash.find_first_not_of(','));
  return out;
}

// Goes through the same index load and conversion that production callers use, for stream 0. The
// fingerprint ties the index to this source file. Values are in the time base of the source, not
// in seconds.
Timeline index_timeline(const fs::path& path) {
  const auto build = index::load_or_build_decoded_frame_index(path, 0, index::source_identity_fingerprint(path));
  return staging::decoded_pts(build);
}

// ---- Timeline ----

TEST(LegacyTimeline, RepairsOnlyAMissingLastOrAReversedLastPair) {
  // With fill set, exactly the last entry may be absent and the known steps must equal the
  // duration: 0, 100, 200 gives 300. Without it, the last two entries are exchanged if that puts
  // them one and two durations after the entry before them: 100, 300, 200 becomes 100, 200, 300.
  // The -7 case shows that the steps before that point are not measured, though they must still
  // rise. Both modes need four entries.
  struct Case {
    const char* name;
    Timeline pts;
    std::int64_t duration;
    bool fill;
    std::optional<Timeline> repaired;
  };
  // The 64-bit cases would overflow in a plain sum: kMax - 50 plus 100 lies 50 above kMax, and so
  // does kMax - 150 plus two durations of 100. Twice 2^62 is 2^63, one more than kMax.
  const Case cases[] = {
      {"fill", {0, 100, 200, kMissing}, 100, true, Timeline{0, 100, 200, 300}},
      {"fill, a wrong step", {0, 100, 250, kMissing}, 100, true, std::nullopt},
      {"fill, a missing middle", {0, kMissing, 200, kMissing}, 100, true, std::nullopt},
      {"fill, nothing missing", {0, 100, 200, 300}, 100, true, std::nullopt},
      {"fill, three entries", {0, 100, kMissing}, 100, true, std::nullopt},
      {"fill at the top of 64 bits", {kMax - 250, kMax - 150, kMax - 50, kMissing}, 100, true, std::nullopt},
      {"swap", {0, 100, 300, 200}, 100, false, Timeline{0, 100, 200, 300}},
      {"swap, only the pair counts", {-7, 100, 300, 200}, 100, false, Timeline{-7, 100, 200, 300}},
      {"swap, already in order", {0, 100, 200, 300}, 100, false, std::nullopt},
      {"swap, an earlier reversal", {100, 0, 300, 200}, 100, false, std::nullopt},
      {"swap, a missing entry", {0, kMissing, 300, 200}, 100, false, std::nullopt},
      {"swap, three entries", {0, 200, 100}, 100, false, std::nullopt},
      {"swap at the top of 64 bits", {0, kMax - 150, kMax, kMax - 100}, 100, false, std::nullopt},
      {"zero duration", {0, 100, 300, 200}, 0, false, std::nullopt},
      {"negative duration", {0, 100, 300, 200}, -100, false, std::nullopt},
      {"duration 2^62", {0, 1, 2, kMissing}, std::int64_t{1} << 62, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline pts = c.pts;
    EXPECT_EQ(staging::reconcile_legacy_timestamps(pts, kMissing, c.duration, c.fill), c.repaired.has_value());
    // A refusal must leave the vector as it was, so the expected value falls back to the case's
    // input. This catches a repair that writes first and then gives up.
    EXPECT_EQ(pts, c.repaired.value_or(c.pts));
  }
}

TEST(LegacyTimeline, ArithmeticOnFileNumbersRefusesWhatLeaves64Bits) {
  EXPECT_EQ(staging::timestamp_step(-3003, 3003), 6006);
  // Zero minus the smallest value is 2^63, and kMax minus -1 is the same number; neither fits, so
  // both calls must return nullopt instead of wrapping round.
  EXPECT_EQ(staging::timestamp_step(std::numeric_limits<std::int64_t>::min(), 0), std::nullopt);
  EXPECT_EQ(staging::timestamp_step(-1, kMax), std::nullopt);

  // The start is the smaller of the first timestamp and every pts - i * duration.
  EXPECT_EQ(staging::packed_decode_timestamps(Timeline{40, 120, 80, 200, 160}, 40, 40),
            (Timeline{0, 40, 80, 120, 160}));
  // Here pts - i * duration is 0 for both entries, so the given first timestamp, -40, is the
  // smaller one and becomes the start. In the case above, the third entry gives 80 - 2 * 40 = 0,
  // which wins over the given 40.
  EXPECT_EQ(staging::packed_decode_timestamps(Timeline{0, 40}, -40, 40), (Timeline{-40, 0}));
  // Values that leave 64 bits: the start below the smallest, a start far below zero.
  EXPECT_EQ(staging::packed_decode_timestamps(Timeline{0, std::numeric_limits<std::int64_t>::min()}, 0, 10),
            std::nullopt);
  // The fourth zero asks for a start three largest durations below zero, which does not fit. The
  // next case shows that two durations above zero still do.
  EXPECT_EQ(staging::packed_decode_timestamps(Timeline(4, 0), 0, staging::kLargestFrameDuration), std::nullopt);
  EXPECT_EQ(staging::packed_decode_timestamps(Timeline{0, kMax, kMax}, 0, staging::kLargestFrameDuration),
            (Timeline{0, staging::kLargestFrameDuration, 2 * staging::kLargestFrameDuration}));
  // With a duration of zero the results could not rise from packet to packet, so it is refused.
  EXPECT_EQ(staging::packed_decode_timestamps(Timeline{0, 1}, 0, 0), std::nullopt);
}

// The expected values come out of a walk from the last packet to the first, taking the smallest of
// the dts read, the pts, and the following dts minus one. For dts 0, 40, 120, 80 and pts 0, 40,
// 80, 120 that gives 80, then min(120, 80, 79) = 79, then 40, then 0. Lowering from the end keeps
// the order strictly rising without lifting a dts above its pts.
TEST(LegacyTimeline, DecodeTimestampsReadStayWhereTheyRiseAndDoNotPassThePts) {
  struct Case {
    const char* name;
    Timeline dts;
    Timeline pts;
    std::optional<Timeline> bounded;
  };
  // In the "no room below" case the last packet keeps kMissing + 1, so the one before it would
  // need kMissing itself. That value means "absent" and cannot serve as a timestamp, hence the
  // refusal.
  const Case cases[] = {
      {"read dts kept", {0, 40, 80, 120}, {80, 160, 120, 200}, Timeline{0, 40, 80, 120}},
      // A PTS-only PES header: dts = pts as read, then the last pair's pts exchanged back.
      {"swapped pair, no B pictures", {0, 40, 120, 80}, {0, 40, 80, 120}, Timeline{0, 40, 79, 80}},
      {"B pictures, dts = pts", {0, 120, 40, 80}, {0, 120, 40, 80}, Timeline{0, 39, 40, 80}},
      {"missing dts left missing", {0, kMissing, 40}, {0, 80, 40}, Timeline{0, kMissing, 40}},
      {"no room below", {kMissing + 1, kMissing + 1}, {kMissing + 1, kMissing + 1}, std::nullopt},
      {"counts differ", {0}, {0, 40}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staging::bounded_decode_timestamps(c.dts, c.pts, kMissing), c.bounded);
  }
}

TEST(LegacyTimeline, DecodedPtsAreTheIndexTimestampsInDisplayOrder) {
  vt::ScratchFolder folder;
  vt::ClipOptions clip;
  clip.frames = 30;
  clip.b_frames = 2;
  // The two containers use different time bases, so agreement with ffprobe's sorted packet pts in
  // both shows that the values are passed on in the file's own units.
  for (const char* name : {"clip.mkv", "clip.ts"}) {
    SCOPED_TRACE(name);
    const fs::path path = folder / name;
    vt::make_test_clip(path, clip);
    const Timeline pts = index_timeline(path);
    EXPECT_EQ(pts, vt::probe_sorted_video_values(path, "packet=pts"));
    EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end()));
  }
  index::DecodedIndexBuild failed;
  failed.error = "{\"error\":\"decoder open failed\"}";
  EXPECT_THROW(
      {
        try {
          staging::decoded_pts(failed);
        } catch (const std::runtime_error& e) {
          // EXPECT_THROW checks only the type, so the text is checked here and the exception is
          // thrown again for the outer macro. The message is a fixed one and not the JSON held in
          // the failed build.
          EXPECT_STREQ(e.what(), "complete decoded index unavailable");
          throw;
        }
      },
      std::runtime_error);
}

// The text must begin with DivX right after the user data start code and end in 'p' ahead of
// further data. A text that fails does not end the search, as a later one may qualify. In the last
// case 264 bytes stand between the start code and the 'p', beyond the reach of the check.
TEST(LegacyTimeline, PackedMarkIsDivxUserDataEndingInP) {
  const auto bytes = [](std::string text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  // The explicit length is needed because the literal starts with zero bytes; without it the
  // string would end at the first one and be empty.
  const std::string start("\0\0\1\xB2", 4);
  const std::string next("\0\0\1\x20", 4);
  struct Case {
    const char* name;
    std::string extradata;
    bool packed;
  };
  const Case cases[] = {
      {"packed", start + "DivX503b1393p" + next, true},
      {"after other start codes", "\0\0\1\xB0\1" + start + "DivX503b1393p" + next, true},
      {"a later text qualifies", start + "DivX501b1" + next + start + "DivX503b1393p" + next, true},
      {"not packed", start + "DivX503b1393" + next, false},
      {"'p' in the middle", start + "DivXpb1393" + next, false},
      {"'p' as the last byte", "\0\0" + start + "DivX503b1393p", false},
      {"not DivX", start + "XviD0050p" + next, false},
      {"eight bytes", start + "DivX", false},
      {"'p' beyond 255 bytes", start + "DivX" + std::string(260, 'a') + "p" + next, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staging::has_packed_divx_user_data(bytes(c.extradata)), c.packed);
  }
}

// ---- Picture scan ----

// The digests of the pictures a scan handed over and the error that ended it.
struct ScanResult {
  std::vector<staging::Sha256> pictures;
  std::string error;
};

ScanResult scan_pictures(const fs::path& path, int stream, bool unpack) {
  ScanResult result;
  // The picture callback appends through a reference to result, so digests collected before scan
  // throws survive the catch. Tests depend on this to see how far a scan got. Exceptions of other
  // types pass through and fail the test.
  try {
    staging::scan(
        path.string(), stream, unpack, [](const AVPacket&) {},
        [&](const AVFrame&, std::uint64_t, const staging::Sha256& pixels) { result.pictures.push_back(pixels); });
  } catch (const std::runtime_error& e) {
    result.error = e.what();
  }
  return result;
}

std::string scan_error(const fs::path& path, int stream, bool unpack) {
  return scan_pictures(path, stream, unpack).error;
}

TEST(LegacyPictureScan, PicturesInDisplayOrderNameThePacketsThatCarriedThem) {
  vt::ScratchFolder folder;
  const fs::path path = folder / "b.mkv";
  vt::ClipOptions clip;
  clip.frames = 30;
  clip.b_frames = 2;
  vt::make_test_clip(path, clip);
  Timeline packet_pts;
  std::vector<std::uint64_t> ordinals;
  Timeline picture_pts;
  staging::scan(
      path.string(), 0, false, [&](const AVPacket& packet) { packet_pts.push_back(packet.pts); },
      [&](const AVFrame& picture, std::uint64_t ordinal, const staging::Sha256& pixels) {
        ordinals.push_back(ordinal);
        picture_pts.push_back(picture.best_effort_timestamp);
        // Hashed beside the decode, yet the digest of this very picture.
        EXPECT_EQ(pixels, staging::picture_digest(picture));
      });
  ASSERT_EQ(ordinals.size(), 30u);
  // Ordinals count packets in decode order while pictures arrive in display order. With B pictures
  // a later-shown picture is decoded first: packets I0 P3 B1 B2 are shown with ordinals 0, 2, 3,
  // 1.
  EXPECT_FALSE(std::is_sorted(ordinals.begin(), ordinals.end()));
  EXPECT_TRUE(std::is_sorted(picture_pts.begin(), picture_pts.end()));
  for (std::size_t k = 0; k < ordinals.size(); ++k) {
    // Guards the lookup on the next line. Ordinals start at zero and index the packets in the
    // order in which the packet callback received them, so a bad one must stop the test before it
    // reads past the vector.
    ASSERT_LT(ordinals[k], packet_pts.size());
    EXPECT_EQ(packet_pts[ordinals[k]], picture_pts[k]) << k;
  }
  EXPECT_EQ(scan_error(folder / "missing.mkv", 0, false), "cannot read staged video");
}

TEST(LegacyPictureScan, UnpackerPacketsAreWhatThePacketCallbackSees) {
  vt::ScratchFolder folder;
  const fs::path packed = folder / "packed.avi";
  vt::PackedDivxOptions options;
  options.frames = 25;
  vt::make_packed_divx(packed, options);
  // FFmpeg's own run of the filter, end of stream included, is the reference.
  const fs::path unpacked = folder / "unpacked.avi";
  const vt::ProgramRun run = vt::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", packed.string(), "-map",
                                              "0:v", "-c", "copy", "-bsf:v", "mpeg4_unpack_bframes", unpacked.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const bool unpack : {false, true}) {
    SCOPED_TRACE(unpack ? "unpacked" : "as stored");
    // The bytes are copied inside the callback because the packet belongs to the scan; the vector
    // can then be compared after the scan has ended.
    std::vector<std::vector<std::uint8_t>> seen;
    std::size_t pictures = 0;
    staging::scan(
        packed.string(), 0, unpack, [&](const AVPacket& p) { seen.emplace_back(p.data, p.data + p.size); },
        [&](const AVFrame&, std::uint64_t, const staging::Sha256&) { pictures += 1; });
    // Without unpacking, the callback must see the stored chunks; with it, the packets that the
    // filter produced. The picture count stays at 25 in both runs, since only the grouping of
    // pictures into packets differs.
    EXPECT_EQ(seen, vt::probe_video_packet_bytes(unpack ? unpacked : packed));
    EXPECT_EQ(pictures, 25u);
  }
}

TEST(LegacyPictureScan, ADamagedPictureStopsTheScan) {
  vt::ScratchFolder folder;
  const fs::path clean = folder / "clean.avi";
  vt::PackedDivxOptions options;
  // With the audio left out, video is the only stream, so the packet index used below counts video
  // chunks alone and the stream number can be ignored.
  options.audio = false;
  options.frames = 24;
  options.width = 320;
  options.height = 240;
  vt::make_mpeg4_avi(clean, options);
  const fs::path damaged = folder / "damaged.avi";
  vt::MediaCopyChanges changes;
  changes.packet = [](int, std::size_t index, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    // The size test keeps the loop within the packet. Bytes 20 to 59 are changed and the length
    // stays the same, so the container remains readable and the damage shows up only when the
    // picture is decoded. XOR with a non-zero value guarantees that each of these bytes really
    // changes.
    if ((index == 5 || index == 9) && out.size() > 60) {
      for (std::size_t i = 20; i < 60; ++i) out[i] ^= 0x5A;
    }
    return out;
  };
  vt::copy_media_file(clean, damaged, changes);
  const ScanResult whole = scan_pictures(clean, 0, false);
  EXPECT_EQ(whole.error, "");
  ASSERT_EQ(whole.pictures.size(), 24u);
  const ScanResult stopped = scan_pictures(damaged, 0, false);
  EXPECT_EQ(stopped.error, "corrupt decoded picture");
  // Every picture shown before the damage (I0 B1 P2 B3 P4; chunk 5 is P6) is
  // handed over before the error, though still being hashed when it came.
  ASSERT_GE(stopped.pictures.size(), 5u);
  // The pictures handed over must be an exact prefix of those from the undamaged file, so neither
  // a damaged picture nor a gap may slip in before the error.
  EXPECT_TRUE(std::equal(stopped.pictures.begin(), stopped.pictures.end(), whole.pictures.begin()));
}

TEST(LegacyPictureScan, ACallbackFailureEndsTheScanWithItsOwnError) {
  vt::ScratchFolder folder;
  const fs::path path = folder / "b.mkv";
  vt::ClipOptions clip;
  clip.frames = 60;
  clip.b_frames = 2;
  vt::make_test_clip(path, clip);
  struct Case {
    const char* name;
    std::size_t packet_fails;   // the packet callback throws at this packet
    std::size_t picture_fails;  // the picture callback throws at this picture
  };
  // The clip has 60 frames, so a limit of 1000 is never reached and switches that callback's
  // failure off. The checks below also use it to tell the two cases apart.
  const Case cases[] = {{"picture callback", 1000, 7}, {"packet callback", 20, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t packets = 0;
    std::size_t pictures = 0;
    std::string error;
    try {
      staging::scan(
          path.string(), 0, false,
          [&](const AVPacket&) {
            // The counter is raised before the throw, so the refused call is included: failing at
            // index 20 leaves packets at 21. A larger number would mean that the scan went on
            // calling after the refusal.
            if (packets++ == c.packet_fails) throw std::runtime_error("packet refused");
          },
          [&](const AVFrame&, std::uint64_t, const staging::Sha256&) {
            if (pictures++ == c.picture_fails) throw std::runtime_error("picture refused");
          });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (c.picture_fails < 1000) {
      EXPECT_EQ(error, "picture refused");
      EXPECT_EQ(pictures, c.picture_fails + 1);  // nothing handed over after the refusal
    } else {
      EXPECT_EQ(error, "packet refused");
      EXPECT_EQ(packets, c.packet_fails + 1);
      // The pictures decoded before the refused packet were all handed over.
      EXPECT_GT(pictures, 0u);
      // Packets 0 to 19 were accepted before number 20 was refused, and each carries one picture,
      // so at most 20 can have been shown. Decoder delay may make it fewer.
      EXPECT_LE(pictures, c.packet_fails);
    }
  }
}

TEST(LegacyPictureScan, DigestIgnoresLinePadding) {
  // A small picture, and one whose planes and rows span several of the pieces the hash takes at a time.
  struct Size {
    int width;
    int height;
  };
  for (const Size size : {Size{34, 18}, Size{1100, 20}}) {
    SCOPED_TRACE(size.width);
    // 4:2:0 chroma is half the luma size, rounded up as FFmpeg does: 34 x 18 gives planes of 17 x
    // 9.
    const int chroma_width = (size.width + 1) / 2;
    const int chroma_height = (size.height + 1) / 2;
    ffmpeg::FrameHandle narrow(av_frame_alloc());
    ffmpeg::FrameHandle wide(av_frame_alloc());
    for (AVFrame* frame : {narrow.get(), wide.get()}) {
      frame->format = AV_PIX_FMT_YUV420P;
      frame->width = size.width;
      frame->height = size.height;
    }
    ASSERT_GE(av_frame_get_buffer(narrow.get(), 1), 0);
    ASSERT_GE(av_frame_get_buffer(wide.get(), 64), 0);
    // The test proves nothing unless the strides differ. Neither 34 nor 1100 is a multiple of 64,
    // so aligning to 64 forces padding into the wide frame.
    ASSERT_NE(narrow->linesize[0], wide->linesize[0]);
    for (AVFrame* frame : {narrow.get(), wide.get()}) {
      for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? size.height : chroma_height;
        const int columns = plane == 0 ? size.width : chroma_width;
        for (int y = 0; y < rows; ++y) {
          std::uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
          // Runs over the whole stride and not just the visible columns, because the padding has
          // to be filled as well. Visible values wrap at 256 and depend on plane, column and row,
          // so swapped planes or shifted rows would alter the digest.
          for (int x = 0; x < frame->linesize[plane]; ++x) {
            // Padding differs between the frames; visible samples do not.
            row[x] = static_cast<std::uint8_t>(x < columns ? plane * 50 + x + y : (frame == wide.get() ? 0xEE : 0x11));
          }
        }
      }
    }
    EXPECT_EQ(staging::picture_digest(*narrow), staging::picture_digest(*wide));
    // The digest is the one of the picture packed row after row.
    std::vector<std::uint8_t> packed(
        static_cast<std::size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, size.width, size.height, 1)));
    // An alignment of 1 packs the rows without gaps. For 34 x 18 that is 612 luma bytes plus two
    // chroma planes of 153, 918 in all, and the return value confirms that the buffer was filled
    // completely.
    ASSERT_EQ(av_image_copy_to_buffer(packed.data(), static_cast<int>(packed.size()), wide->data, wide->linesize,
                                      AV_PIX_FMT_YUV420P, size.width, size.height, 1),
              static_cast<int>(packed.size()));
    EXPECT_EQ(staging::picture_digest(*wide), staging::digest(packed.data(), packed.size()));
    EXPECT_EQ(staging::picture_digest(*narrow), staging::digest(packed.data(), packed.size()));
    // The last visible chroma sample.
    wide->data[2][wide->linesize[2] * (chroma_height - 1) + chroma_width - 1] ^= 1;
    // Flipping a single bit at the far corner of the last plane shows that the digest reaches the
    // final row and column. For 34 x 18 that sample is row 8, column 16.
    EXPECT_NE(staging::picture_digest(*narrow), staging::picture_digest(*wide));
  }
}

// ---- The staged input ----

TEST(LegacyTimingStaging, ReadBackComparisonNamesWhatChanged) {
  const staging::Sha256 a{1};
  const staging::Sha256 b{2};
  struct Case {
    const char* name;
    std::size_t stream;
    staging::Sha256 payload;
    std::int64_t pts;
    const char* error;
  };
  // The ledger holds three streams and one recorded packet, payload a at 40 on stream 1. Stream 2
  // exists but has nothing recorded, and stream 7 is out of range; both must give the same error,
  // so a stream number read from a file cannot index past the ledger.
  const Case cases[] = {
      {"same", 1, a, 40, ""},
      {"shifted", 1, a, 41, "staging shifted an audio or subtitle packet"},
      {"changed", 1, b, 40, "staging changed an audio or subtitle packet"},
      {"added to another stream", 2, a, 40, "staging added an audio or subtitle packet"},
      {"unknown stream", 7, a, 40, "staging added an audio or subtitle packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    staging::StreamPacketLedger ledger(3);
    ledger.record(1, {a, 40});
    std::string error;
    try {
      ledger.check(c.stream, c.payload, c.pts);
      ledger.finish();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
  // A packet written without a pts is compared by its payload alone; one never read back is lost.
  staging::StreamPacketLedger ledger(2);
  ledger.record(1, {a, AV_NOPTS_VALUE});
  ledger.record(1, {b, 80});
  // The pts of 12345 is accepted since none was recorded for this payload. Packet b is
  // deliberately left unchecked, which is what makes finish throw on the next line.
  EXPECT_NO_THROW(ledger.check(1, a, 12345));
  EXPECT_THROW(ledger.finish(), std::runtime_error);
}


// Holds copies of the input's public results, so a test can still examine them after the input and
// its temporary copy are gone.
struct Staged {
  std::string effective;
  std::string staging;
  std::string error;
  bool changed = false;
  std::vector<std::string> phases;
};

// Runs the staged input and keeps what it ended with; `during` runs at every phase.
Staged stage(const fs::path& source, const fs::path& output, std::uint64_t frames,
             const std::function<void(const std::string&)>& during = {},
             const std::function<void(const staging::LegacyTimingInput&)>& inspect = {}) {
  Staged out;
  // The phase callback runs during construction, so out has to be declared before input. The test
  // of `during` is needed because calling an empty std::function throws.
  staging::LegacyTimingInput input(source.string(), output.string(), frames, [&](const char* phase) {
    out.phases.emplace_back(phase);
    if (during) during(phase);
  });
  out.effective = input.effective_path;
  out.staging = input.staging_path;
  out.error = input.error;
  out.changed = input.changed();
  // Must run before the return: the input is destroyed there and its work directory goes with it.
  // Anything that opens the copy belongs in this callback.
  if (inspect) inspect(input);
  return out;
}

TEST(LegacyTimingStaging, EverySourceWithoutAnExplainedDefectPassesThrough) {
  vt::ScratchFolder folder;
  vt::ClipOptions h264;
  h264.frames = 24;
  h264.b_frames = 1;
  vt::ClipOptions covered = h264;
  covered.cover_art = true;
  vt::make_test_clip(folder / "covered.mp4", covered);
  vt::ClipOptions hevc = h264;
  hevc.video = vt::VideoCodec::hevc;
  vt::make_test_clip(folder / "hevc.mkv", hevc);
  vt::make_test_clip(folder / "sound.ts", h264);
  const vt::ProgramRun two = vt::run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-f", "lavfi", "-i",
       "testsrc2=size=64x48:rate=25", "-map", "0:v", "-map", "1:v", "-frames:v", "24", "-c:v", "libx264",
       (folder / "two.mkv").string()});
  ASSERT_EQ(two.exit_code, 0) << two.err;
  vt::PackedDivxOptions divx;
  vt::make_mpeg4_avi(folder / "unpacked.avi", divx);
  divx.user_data = "DivX503b1393";
  vt::make_packed_divx(folder / "not-marked.avi", divx);
  // A packed AVI's last picture has no timestamp; with a skipped tick besides,
  // the timeline is not the one defect the repair explains.
  divx.user_data = "DivX503b1393p";
  divx.gap_before_chunk = 10;
  vt::make_packed_divx(folder / "gap.avi", divx);
  fs::create_directory(folder / "folder.mkv");
  // Opening a FIFO for reading blocks until a writer appears, and none does here. The case would
  // hang if the staging opened the path in the ordinary way before looking at its type.
  ASSERT_EQ(::mkfifo((folder / "fifo.ts").c_str(), 0600), 0);

  // A packed file is decoded before its timeline is known; everything else passes at once.
  const std::vector<std::string> none;
  const std::vector<std::string> decoded = {"Verifying legacy video timing"};
  struct Case {
    const char* name;
    // A reference, so the two phase lists above must outlive the table.
    const std::vector<std::string>& phases;
  };
  const Case cases[] = {
      {"missing.ts", none},  {"folder.mkv", none},   {"fifo.ts", none},        {"two.mkv", none},
      {"hevc.mkv", none},    {"unpacked.avi", none}, {"not-marked.avi", none}, {"sound.ts", none},
      {"covered.mp4", none}, {"gap.avi", decoded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = folder / c.name;
    const Staged staged = stage(source, folder / "out.mkv", 24);
    EXPECT_EQ(staged.error, "");
    EXPECT_EQ(staged.effective, source.string());
    EXPECT_EQ(staged.staging, "");
    EXPECT_FALSE(staged.changed);
    EXPECT_EQ(staged.phases, c.phases);
  }
  // Checked once after all cases, since passing a source through must not create the output path
  // either.
  EXPECT_FALSE(fs::exists(folder / "out.mkv"));
}

TEST(LegacyTimingStaging, SwappedH264PairIsStagedInOrderWithIdenticalPictures) {
  vt::ScratchFolder folder;
  const fs::path source = folder / "swapped.ts";
  const fs::path plain = folder / "plain.ts";
  vt::make_swapped_pair_h264_ts(source, 30, 64, 48, true, plain);
  // The index sees the reversal, so nothing before the staged input repairs it.
  const Timeline stored = index_timeline(source);
  ASSERT_EQ(stored.size(), 30u);
  ASSERT_FALSE(std::is_sorted(stored.begin(), stored.end()));
  ASSERT_FALSE(index::indexed_frame_pts_range(source, 0, 30, 0).has_value());

  std::vector<std::string> entries;
  const Staged staged = stage(source, folder / "out.mkv", 30, {}, [&](const staging::LegacyTimingInput& input) {
    // A failed ASSERT leaves only this lambda, not the test, so the checks after the stage call
    // still run. The entry count of three then fails too, because entries stays empty.
    ASSERT_TRUE(input.changed()) << input.error;
    const fs::path copy = input.effective_path;
    // In the run's registered work directory beside the output.
    EXPECT_EQ(copy.parent_path().parent_path(), folder.path());
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // name is left open.
    EXPECT_EQ(copy.parent_path().filename().string().rfind("veltrane-export-", 0), 0u);
    EXPECT_EQ(copy.filename().string().rfind("out.mkv.veltrane-legacy-timing-", 0), 0u);
    EXPECT_EQ(copy.extension(), ".mkv");
    const Timeline times = probe_frame_times(copy);
    ASSERT_EQ(times.size(), 30u);
    // Matroska timestamps count milliseconds by default, so a step of 40 is one picture at 25 per
    // second. An even step across the whole copy shows that the reversed pair is back in order.
    for (std::size_t k = 1; k < times.size(); ++k) EXPECT_EQ(times[k] - times[k - 1], 40) << k;
    EXPECT_EQ(vt::decoded_frame_hashes(copy, "0:v"), vt::decoded_frame_hashes(plain, "0:v"));
    EXPECT_EQ(payload_hashes(copy, 1), payload_hashes(source, 1));
    entries = folder.entries();
  });
  EXPECT_EQ(staged.error, "");
  EXPECT_EQ(staged.phases, (std::vector<std::string>{"Verifying legacy video timing", "Preparing verified video timestamps",
                                                     "Checking every prepared picture and audio packet"}));
  // The two sources and the work directory, listed while the input was alive. The listing on the
  // next line is taken after its end and must show the sources alone.
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"plain.ts", "swapped.ts"}));
}

// Sources whose read dts would lie above the repaired pts of their packet (the
// muxer refuses such a packet): each copy keeps its pictures and shows them a
// frame apart.
TEST(LegacyTimingStaging, SwappedH264PairIsStagedWhereTheReadDtsPassTheRepairedPts) {
  struct Case {
    const char* name;
    int gop;
    int b_frames;
    bool in_pes_headers;
  };
  // With only a PTS in the headers the dts is read as equal to the pts, so after the exchange one
  // packet has a dts above its pts. This is the situation of the "swapped pair, no B pictures"
  // case of bounded_decode_timestamps, where 120 over 80 is lowered to 79.
  const Case cases[] = {
      {"PES headers with a PTS only", 12, 0, true},
      {"GOP 25", 25, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the final listing contains the files of that case only.
    vt::ScratchFolder folder;
    const fs::path source = folder / "swapped.ts";
    const fs::path plain = folder / "plain.ts";
    vt::SwappedPairOptions options;
    options.frames = 30;
    options.gop = c.gop;
    options.b_frames = c.b_frames;
    options.in_pes_headers = c.in_pes_headers;
    vt::make_swapped_pair_h264_ts(source, options, plain);
    const Staged staged = stage(source, folder / "out.mkv", 30, {}, [&](const staging::LegacyTimingInput& input) {
      ASSERT_TRUE(input.changed()) << input.error;
      const fs::path copy = input.effective_path;
      const Timeline times = probe_frame_times(copy);
      ASSERT_EQ(times.size(), 30u);
      for (std::size_t k = 1; k < times.size(); ++k) EXPECT_EQ(times[k] - times[k - 1], 40) << k;
      EXPECT_EQ(vt::decoded_frame_hashes(copy, "0:v"), vt::decoded_frame_hashes(plain, "0:v"));
      EXPECT_EQ(payload_hashes(copy, 1), payload_hashes(source, 1));
    });
    EXPECT_EQ(staged.error, "");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"plain.ts", "swapped.ts"}));
  }
}

TEST(LegacyTimingStaging, PackedDivxIsStagedOnePicturePerPacket) {
  vt::ScratchFolder folder;
  const fs::path source = folder / "packed.avi";
  vt::PackedDivxOptions options;
  options.frames = 25;
  vt::make_packed_divx(source, options);
  // Built from the same options but with one picture in each chunk, which makes it the model for
  // both the packet bytes and the decoded pictures of the unpacked copy.
  const fs::path reference = folder / "reference.avi";
  vt::make_mpeg4_avi(reference, options);
  const Staged staged = stage(source, folder / "out.mkv", 25, {}, [&](const staging::LegacyTimingInput& input) {
    ASSERT_TRUE(input.changed()) << input.error;
    const fs::path copy = input.effective_path;
    const std::vector<ProbedPacket> packets = probe_video_packets(copy);
    ASSERT_EQ(packets.size(), 25u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_LE(packets[i].dts, packets[i].pts) << i;
      if (i > 0) {
        // An even dts step over 25 packets puts the last one 960 after the first. Together with
        // dts <= pts this is what packed_decode_timestamps is meant to deliver.
        EXPECT_EQ(packets[i].dts - packets[i - 1].dts, 40) << i;
      }
    }
    EXPECT_EQ(vt::probe_video_packet_bytes(copy), vt::probe_video_packet_bytes(reference));
    EXPECT_EQ(vt::decoded_frame_hashes(copy, "0:v"), vt::decoded_frame_hashes(reference, "0:v"));
    EXPECT_EQ(payload_hashes(copy, 1), payload_hashes(source, 1));
    const std::vector<double> copied = vt::probe_packet_times(copy, 1);
    const std::vector<double> original = vt::probe_packet_times(source, 1);
    ASSERT_EQ(copied.size(), original.size());
    // Half a millisecond is the largest error that rounding to Matroska's millisecond ticks can
    // cause, so a wider difference means that the audio was moved.
    for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_NEAR(copied[i], original[i], 0.0005) << i;
  });
  EXPECT_EQ(staged.error, "");
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"packed.avi", "reference.avi"}));
}

TEST(LegacyTimingStaging, RefusalsNameTheirCauseAndLeaveNoFile) {
  vt::ScratchFolder folder;
  // In Matroska every packed picture has its own timestamp, so a skipped frame
  // leaves a sound timeline with one uneven step.
  vt::PackedDivxOptions gap;
  gap.frames = 25;
  gap.gap_before_chunk = 10;
  vt::make_packed_divx(folder / "gap.mkv", gap);
  vt::PackedDivxOptions packed;
  packed.frames = 25;
  vt::make_packed_divx(folder / "packed.avi", packed);
  vt::make_swapped_pair_h264_ts(folder / "swapped.ts", 24);
  // Matroska stores transport-stream AAC without its ADTS headers: the read-back sees other payloads.
  vt::ClipOptions adts;
  adts.frames = 24;
  adts.b_frames = 1;
  adts.audio = {vt::AudioTrack{}};
  vt::make_test_clip(folder / "adts-plain.ts", adts);
  // The exchange gives the clip the defect that makes staging start at all; a plain clip would
  // pass through before its audio was compared. The plain file is then removed so that the folder
  // listing below stays exact.
  vt::swap_largest_pts_pair(folder / "adts-plain.ts", folder / "adts.ts");
  fs::remove(folder / "adts-plain.ts");
  // Files a staged input did not make are never touched.
  const fs::path planted = folder / "out.mkv.veltrane-legacy-timing-1.mkv";
  vt::write_file_bytes(planted, {1, 2, 3});
  vt::write_file_bytes(folder / "out.mkv", {4, 5, 6});

  // Rewrites the source's last-write time with nanoseconds the second before.
  const auto touch = [](const fs::path& path) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    timespec times[2] = {info.st_atim, info.st_mtim};
    // The modulo keeps the value in the range utimensat accepts: 999999999 becomes 0. Size,
    // content and whole seconds stay the same, so only a comparison at nanosecond precision can
    // notice the change.
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    const char* source;
    std::uint64_t frames;
    // The phase at whose start the source is touched, or null for a case that leaves it alone.
    const char* touch_at;
    std::string error;
  };
  // A frame count that is not the source's is the caller's mistake, named
  // without the staging's prefix.
  const Case cases[] = {
      {"uneven packed cadence", "gap.mkv", 25, nullptr, kPrefix + std::string("packed Xvid cadence is not verified")},
      {"packed frame count", "packed.avi", 24, nullptr, "The frame count given (24) differs from the source's 25 frames"},
      {"H.264 frame count", "swapped.ts", 25, nullptr, "The frame count given (25) differs from the source's 24 frames"},
      {"ADTS audio", "adts.ts", 24, nullptr, kPrefix + std::string("staging changed an audio or subtitle packet")},
      {"packed source touched", "packed.avi", 25, "Checking every prepared picture and audio packet",
       kPrefix + std::string("original changed during preparation")},
      {"H.264 source touched", "swapped.ts", 24, "Preparing verified video timestamps",
       kPrefix + std::string("original changed during preparation")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = folder / c.source;
    const Staged staged = stage(source, folder / "out.mkv", c.frames, [&](const std::string& phase) {
      // The phase callback is called from within the staging, so the touch falls between two of
      // its steps. One case touches at the last phase, which requires the original to be compared
      // again after that phase has begun.
      if (c.touch_at != nullptr && phase == c.touch_at) touch(source);
    });
    EXPECT_EQ(staged.error, c.error);
    EXPECT_EQ(staged.effective, source.string());
    EXPECT_EQ(staged.staging, "");
    EXPECT_FALSE(staged.changed);
    // The same list holds after each case, so a refusal may neither leave its work directory
    // behind nor remove a file. The two byte comparisons after the loop add that the existing
    // output and the planted file were not rewritten.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"adts.ts", "gap.mkv", "out.mkv", "out.mkv.veltrane-legacy-timing-1.mkv",
                                                          "packed.avi", "swapped.ts"}));
  }
  EXPECT_EQ(vt::read_file_bytes(planted), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(vt::read_file_bytes(folder / "out.mkv"), (std::vector<std::uint8_t>{4, 5, 6}));
}

}  // namespace
}  // namespace veltrane::media
