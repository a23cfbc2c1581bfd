#include "media/export/delivered_picture_audit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "media/export/delivered_picture_audit_report.h"
#include "media/export/delivered_read_back.h"
#include "media/export/source_picture_record.h"
#include "tests/media/export/timeline_test_support.h"
#include "tests/support/placed_contexts.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_process.h"

extern "C" {
#include <libavutil/error.h>
}

namespace fs = std::filesystem;
using namespace veltrane;
using namespace veltrane::test;

namespace {

class DeliveredPictureAudit : public TimelineTest {};

// How the audit meets the delivered file: by its own reading, with the
// packet times of a reading someone else made of it (as an export's range
// audit shows them), with those and every picture that reader then decoded,
// or by its own reading with source pictures an earlier decode recorded:
// some of them, or those the plan tells it will compare.
enum class Fed { nothing, packets, pictures, recorded_source, planned_source };

media::exporting::DeliveredPictureAudit audit(const fs::path& source, const fs::path& delivered,
                                              const std::vector<media::exporting::FrameRange>& kept,
                                              const std::vector<media::exporting::FrameRange>& copied, Fed fed,
                                              const media::exporting::SourcePictureRecord* recorded = nullptr) {
  media::exporting::DeliveredReadBack read_back;
  if (fed == Fed::recorded_source || fed == Fed::planned_source) {
    return media::exporting::audit_delivered_pictures(source, -1, delivered, kept, copied, nullptr, {}, false,
                                                      recorded);
  }
  if (fed != Fed::nothing) {
    const media::ffmpeg::PacketWatch watch = read_back.watch();
    const media::index::DisplayTimeline timeline = media::index::read_display_timeline(delivered, watch);
    EXPECT_EQ(timeline.error, "");
    if (fed == Fed::pictures) {
      media::index::decode_picture_windows(delivered, timeline.stream, timeline.pts, {{0, timeline.pts.size()}},
                                           [&](std::uint64_t picture, const AVFrame& decoded) {
                                             watch.decoded(timeline.pts[picture], decoded);
                                           });
    }
    EXPECT_NE(read_back.packet_times(delivered), nullptr);
  }
  return media::exporting::audit_delivered_pictures(source, -1, delivered, kept, copied,
                                                    read_back.packet_times(delivered));
}

const char* fed_name(Fed fed) {
  switch (fed) {
    case Fed::nothing: return "read by the audit";
    case Fed::packets: return "packet times fed";
    case Fed::pictures: return "pictures fed";
    case Fed::recorded_source: return "source pictures recorded";
    case Fed::planned_source: return "planned source pictures recorded";
  }
  return "";
}

// Source display frames `windows` decoded from the key picture before each,
// recorded as a range audit's decode of the source records them.
void record_source_pictures(const fs::path& source, const std::vector<media::index::PictureWindow>& windows,
                            media::exporting::SourcePictureRecord& record) {
  const media::index::DisplayTimeline timeline = media::index::read_display_timeline(source);
  ASSERT_EQ(timeline.error, "");
  const media::boundary::SourcePictureSeen seen = record.recorder();
  const media::index::PictureWindowDecode decoded = media::index::decode_picture_windows(
      source, timeline.stream, timeline.pts, windows,
      [&](std::uint64_t frame, const AVFrame& picture) { seen(timeline.stream, frame, picture); });
  ASSERT_EQ(decoded.error, "");
  ASSERT_EQ(decoded.missing + decoded.unplaced, 0U);
}

// Twelve source pictures written again losslessly through a filter, as the
// delivered file: the pictures the filter leaves alone are bit-exact copies.
// A copied picture out of place or changed fails with its output index; a
// re-encoded picture that is another source picture fails too.
TEST_F(DeliveredPictureAudit, FailsOnAMisplacedOrChangedPicture) {
  const fs::path source = folder_ / "source.mkv";
  ClipOptions options;
  options.frames = 12;
  options.gop = 12;
  make_test_clip(source, options);
  const std::vector<media::exporting::FrameRange> all = {{0, 12}};
  struct Case {
    const char* name;
    const char* filter;
    std::vector<media::exporting::FrameRange> copied;
    bool passed;
    std::uint64_t pictures;
    std::uint64_t copied_mismatches;
    std::uint64_t misplaced;
    std::uint64_t first_failed;
  };
  const Case cases[] = {
      {"in order", "null", all, true, 12, 0, 0, 0},
      {"two copied pictures swapped", "shuffleframes=0 1 2 4 3 5 6 7 8 9 10 11", all, false, 12, 2, 0, 3},
      {"re-encoded pictures swapped", "shuffleframes=0 1 2 4 3 5 6 7 8 9 10 11", {{0, 2}}, false, 12, 0, 2, 3},
      {"a copied picture changed", "drawbox=x=0:y=0:w=8:h=8:color=red:t=fill:enable='eq(n,5)'", all, false, 12, 1,
       0, 5},
      {"a picture missing", "select='not(eq(n,7))'", all, false, 11, 4, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path delivered = folder_ / "delivered.mkv";
    const ProgramRun made = run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-vf",
                                         c.filter, "-c:v", "ffv1", delivered.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (const Fed fed : {Fed::nothing, Fed::packets, Fed::pictures}) {
      SCOPED_TRACE(fed_name(fed));
      const media::exporting::DeliveredPictureAudit audit = ::audit(source, delivered, all, c.copied, fed);
      EXPECT_EQ(audit.passed, c.passed) << to_json(audit);
      EXPECT_EQ(audit.error, "");
      EXPECT_EQ(audit.expected_pictures, 12U);
      EXPECT_EQ(audit.pictures, c.pictures);
      EXPECT_EQ(audit.copied_mismatches, c.copied_mismatches);
      EXPECT_EQ(audit.misplaced_pictures, c.misplaced);
      EXPECT_EQ(audit.decode_time_regressions, 0U);
      if (c.passed) {
        EXPECT_FALSE(audit.first_failed_picture.has_value());
      } else {
        EXPECT_EQ(audit.first_failed_picture, c.first_failed);
      }
    }
  }
}

// Two kept ranges of a 300-picture source, [0,100) and [180,300), the second
// with five re-encoded pictures at its head (source 180..184, output 100..104):
// the delivered file is written again losslessly (FFV1, a key picture every
// 12), so the audit decodes only the windows around the seams and the end. Faults at a
// seam fail there; a missing picture anywhere fails the count of packets,
// and the whole files are then decoded to place it. With the source
// pictures of the seam's window recorded by an earlier decode, only the other
// source windows are decoded, and every fault still fails.
TEST_F(DeliveredPictureAudit, SeamWindowsCatchFaults) {
  const fs::path source = folder_ / "source.mkv";
  ClipOptions options;
  options.frames = 300;
  options.gop = 25;
  make_test_clip(source, options);
  // The source frames that output pictures [84,121) show.
  media::exporting::SourcePictureRecord recorded;
  record_source_pictures(source, {{84, 100}, {180, 201}}, recorded);

  const std::vector<media::exporting::FrameRange> kept = {{0, 100}, {180, 300}};
  const std::vector<media::exporting::FrameRange> copied = {{0, 100}, {185, 300}};
  // Those the plan tells, its key pictures the source's, with the source's
  // decode contexts as an export reads them beside its ranges.
  media::exporting::SourcePictureRecord planned;
  const std::optional<media::index::PlacedDecodeContexts> contexts =
      media::index::read_source_decode_contexts(source, 0, 300);
  ASSERT_TRUE(contexts.has_value());
  media::exporting::record_planned_source_pictures(source, -1, kept, copied, planned, 1, &*contexts);
  // Output pictures `a` and `b` of the 220 swapped.
  const auto swapped = [](int a, int b) {
    std::string order = "shuffleframes=";
    for (int picture = 0; picture < 220; ++picture) {
      order += std::to_string(picture == a ? b : picture == b ? a : picture) + (picture + 1 < 220 ? " " : "");
    }
    return order;
  };
  struct Case {
    const char* name;
    std::string fault;
    bool windowed;
    std::uint64_t pictures;
    std::uint64_t copied_mismatches;
    std::uint64_t misplaced;
    std::optional<std::uint64_t> first_failed;
    std::uint64_t step_mismatches = 0;
  };
  const Case cases[] = {
      {"in order", "null", true, 220, 0, 0, std::nullopt},
      // Every picture its own, but the last one before the seam shown for
      // half its 40 ms, as a range's nominal duration would place the next.
      {"the picture before the seam cut short", "setpts=PTS-if(gte(N\\,100)\\,0.02/TB\\,0)", true, 220, 0, 0, 99, 1},
      {"copied pictures swapped before the seam", swapped(98, 99), true, 220, 2, 0, 98},
      {"re-encoded pictures swapped", swapped(101, 102), true, 220, 0, 2, 101},
      {"the first copied picture after the head changed",
       "drawbox=x=0:y=0:w=8:h=8:color=red:t=fill:enable='eq(n,105)'", true, 220, 1, 0, 105},
      {"the last picture changed", "drawbox=x=0:y=0:w=8:h=8:color=red:t=fill:enable='eq(n,219)'", true, 220, 1, 0,
       219},
      {"a picture missing between the windows", "select='not(eq(n,150))'", false, 219, 69, 0, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path delivered = folder_ / "delivered.mkv";
    const ProgramRun made = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-vf",
         "select='between(n,0,99)+between(n,180,299)',setpts=N/FRAME_RATE/TB," + c.fault, "-enc_time_base",
         "1/1000", "-c:v", "ffv1", delivered.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (const Fed fed : {Fed::nothing, Fed::packets, Fed::pictures, Fed::recorded_source, Fed::planned_source}) {
      SCOPED_TRACE(fed_name(fed));
      const media::exporting::DeliveredPictureAudit audit =
          ::audit(source, delivered, kept, copied, fed, fed == Fed::planned_source ? &planned : &recorded);
      EXPECT_EQ(audit.passed, !c.first_failed.has_value()) << to_json(audit);
      EXPECT_EQ(audit.error, "");
      EXPECT_EQ(audit.windowed, c.windowed);
      if (c.windowed) {
        // [0,16), [84,121), [204,220): the copied middles are left to the payload audits.
        EXPECT_EQ(audit.decoded_pictures, 16U + 37U + 16U);
        // The source's [0,16), [84,100), [180,201), [284,300), less those recorded.
        // The plan's windows hold the delivered file's, whose pictures are all
        // key pictures, but for the copied run [0,100), which starts at the
        // source's IDR and holds one context: the plan expects the delivery to
        // copy it as it stands, which this one (re-encoded) does not, so the
        // audit decodes its 32 source pictures itself.
        const std::uint64_t recorded_pictures =
            fed == Fed::recorded_source || fed == Fed::planned_source ? 37U : 0U;
        EXPECT_EQ(audit.recorded_source_pictures, recorded_pictures);
        EXPECT_EQ(audit.decoded_source_pictures, 69U - recorded_pictures);
      } else {
        EXPECT_EQ(audit.decoded_pictures, 219U);
        EXPECT_EQ(audit.decoded_source_pictures, 300U);
      }
      EXPECT_EQ(audit.expected_pictures, 220U);
      EXPECT_EQ(audit.pictures, c.pictures);
      EXPECT_EQ(audit.copied_mismatches, c.copied_mismatches);
      EXPECT_EQ(audit.misplaced_pictures, c.misplaced);
      EXPECT_EQ(audit.decode_time_regressions, 0U);
      EXPECT_EQ(audit.picture_step_mismatches, c.step_mismatches);
      EXPECT_EQ(audit.first_failed_picture, c.first_failed);
    }
  }
}

// The same two kept ranges of a source with B pictures (three between
// references, the middle one a reference for the other two): each source
// window is decoded from the key picture before it, and the pictures shown
// before the window that no picture refers to are skipped on the way. The
// window's pictures come out exact, the reference B pictures kept; a changed
// copied picture after such a stretch still fails.
TEST_F(DeliveredPictureAudit, SourceWindowsAfterUnreferencedPicturesStayExact) {
  const fs::path source = folder_ / "source.mkv";
  ClipOptions options;
  options.frames = 300;
  options.gop = 25;
  options.b_frames = 3;
  options.b_pyramid = true;
  make_test_clip(source, options);
  const std::vector<media::exporting::FrameRange> kept = {{0, 100}, {180, 300}};
  struct Case {
    const char* name;
    const char* fault;
    std::uint64_t copied_mismatches;
    std::optional<std::uint64_t> first_failed;
  };
  const Case cases[] = {
      {"in order", "null", 0, std::nullopt},
      {"a copied picture after the seam changed", "drawbox=x=0:y=0:w=8:h=8:color=red:t=fill:enable='eq(n,103)'", 1,
       103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path delivered = folder_ / "delivered.mkv";
    const ProgramRun made = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-vf",
         std::string("select='between(n,0,99)+between(n,180,299)',setpts=N/FRAME_RATE/TB,") + c.fault,
         "-enc_time_base", "1/1000", "-c:v", "ffv1", delivered.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const media::exporting::DeliveredPictureAudit audit = ::audit(source, delivered, kept, kept, Fed::nothing);
    EXPECT_EQ(audit.passed, !c.first_failed.has_value()) << to_json(audit);
    EXPECT_EQ(audit.error, "");
    EXPECT_TRUE(audit.windowed);
    // [0,16), [84,120) (to the second key picture after the seam), [204,220).
    EXPECT_EQ(audit.decoded_pictures, 16U + 36U + 16U);
    EXPECT_EQ(audit.pictures, 220U);
    EXPECT_EQ(audit.copied_mismatches, c.copied_mismatches);
    EXPECT_EQ(audit.first_failed_picture, c.first_failed);
  }
}

// A delivery that placed its pictures by their own times: every copied
// picture must lie at its source picture's time, to one tick of the delivered
// clock. Twelve pictures on 1/90000 written again into a MOV on the same
// clock: as they are they pass; one copied picture moved by a millisecond, or
// every picture after the sixth, fails there whatever the step allowance,
// and passes without the own-times rule.
TEST_F(DeliveredPictureAudit, CopiedPicturesLieAtTheirOwnTimes) {
  const fs::path source = folder_ / "source.mov";
  const ProgramRun made_source =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25",
                   "-frames:v", "12", "-c:v", "ffv1", "-video_track_timescale", "90000", source.string()});
  ASSERT_EQ(made_source.exit_code, 0) << made_source.err;
  const std::vector<media::exporting::FrameRange> all = {{0, 12}};
  struct Case {
    const char* name;
    const char* filter;
    std::uint64_t time_mismatches;
  };
  const Case cases[] = {
      {"at their own times", "null", 0},
      {"one picture a millisecond late", "setpts=PTS+if(eq(N\\,5)\\,0.001/TB\\,0)", 1},
      {"the pictures after the sixth a millisecond early", "setpts=PTS-if(gte(N\\,6)\\,0.001/TB\\,0)", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path delivered = folder_ / "delivered.mov";
    const ProgramRun made = run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-vf",
                                         c.filter, "-fps_mode", "passthrough", "-enc_time_base", "1/90000",
                                         "-c:v", "ffv1",
                                         "-video_track_timescale", "90000", delivered.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (const bool own_times : {false, true}) {
      SCOPED_TRACE(own_times ? "own times" : "steps alone");
      const media::exporting::DeliveredPictureAudit audit =
          media::exporting::audit_delivered_pictures(source, -1, delivered, all, all, nullptr, {}, own_times);
      const std::uint64_t expected = own_times ? c.time_mismatches : 0;
      EXPECT_EQ(audit.picture_time_mismatches, expected) << to_json(audit);
      EXPECT_EQ(audit.picture_step_mismatches, 0U);
      EXPECT_EQ(audit.passed, expected == 0) << to_json(audit);
    }
  }
}

// A reading stands for the file only as it was read, and only when it read
// the file to its end: a file written again after it, another file, or a
// reading cut short leaves the audits to read the file themselves.
TEST_F(DeliveredPictureAudit, ReadingCountsOnlyForTheFileItReadWhole) {
  const fs::path delivered = folder_ / "delivered.mkv";
  ClipOptions options;
  options.frames = 12;
  make_test_clip(delivered, options);
  const fs::path other = folder_ / "other.mkv";
  make_test_clip(other, options);
  media::exporting::DeliveredReadBack read_back;
  EXPECT_EQ(read_back.packet_times(delivered), nullptr);
  ASSERT_EQ(media::index::read_display_timeline(delivered, read_back.watch()).error, "");
  const media::exporting::DeliveredPacketTimes* times = read_back.packet_times(delivered);
  ASSERT_NE(times, nullptr);
  EXPECT_EQ(times->timeline.pts.size(), 12U);
  EXPECT_NE(read_back.stream_ends(delivered), nullptr);
  EXPECT_EQ(read_back.packet_times(other), nullptr);
  // The reading of another file replaces it; one cut short stands for nothing.
  ASSERT_EQ(media::index::read_display_timeline(other, read_back.watch()).error, "");
  EXPECT_EQ(read_back.packet_times(delivered), nullptr);
  EXPECT_NE(read_back.packet_times(other), nullptr);
  const media::ffmpeg::PacketWatch watch = read_back.watch();
  media::index::read_display_timeline(
      other, {watch.packet, [&watch](const AVFormatContext& input, const fs::path& path, int) {
                watch.end(input, path, AVERROR(EIO));
              },
              {}});
  EXPECT_EQ(read_back.packet_times(other), nullptr);
  // A file written again after its reading.
  ASSERT_EQ(media::index::read_display_timeline(delivered, read_back.watch()).error, "");
  std::ofstream(delivered, std::ios::app) << 'x';
  EXPECT_EQ(read_back.packet_times(delivered), nullptr);
  EXPECT_EQ(read_back.stream_ends(delivered), nullptr);
}

// A copied group decoded with another group's parameter sets: an encoded
// head whose H.264 picture parameter set differs from the source's (CAVLC
// against CABAC) joined in front of the source's own packets, the head's
// configuration standing for the file. The copied pictures after the seam
// do not decode to the source's (pictures the window's decoder cannot give
// send the audit to the whole files, which fail them too); with the source's
// parameter sets in the head the same join passes, and its copied run, which
// starts at an IDR and holds the source's sets and units packet by packet, is
// taken for the source's without a decode. A byte flipped in a copied packet
// beside the seam leaves that run to the decode, which fails it. The seam
// lies at picture 25 of 300: its window decodes across it from the head's key
// picture. Where a range file's audit read the joined file with the source's
// sets and passed it, the head is taken as judged there too, and nothing is
// decoded; a head with its own sets differs from that file and is decoded
// as before, and a flipped byte after the head leaves the head judged there.
TEST_F(DeliveredPictureAudit, CopiedGroupUnderAnotherGroupsParameterSetsFails) {
  const std::string x264 = "keyint=25:min-keyint=25:scenecut=0:bframes=0:threads=1";
  const fs::path source = folder_ / "source.mkv";
  const ProgramRun made_source =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25",
                   "-frames:v", "300", "-c:v", "libx264", "-preset", "veryfast", "-x264-params", x264, "-pix_fmt",
                   "yuv420p", source.string()});
  ASSERT_EQ(made_source.exit_code, 0) << made_source.err;
  const fs::path rest = folder_ / "rest.mkv";
  const ProgramRun made_rest =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", "1", "-i", source.string(), "-c", "copy",
                   rest.string()});
  ASSERT_EQ(made_rest.exit_code, 0) << made_rest.err;
  // The join with the source's sets, read as a passed range file's audit reads it.
  media::exporting::SourcePictureRecord audited;
  struct Case {
    const char* name;
    bool other_sets;
    int flipped_packet;  // -1: none
    bool passed;
    std::uint64_t proven;
  };
  const Case cases[] = {
      {"the source's parameter sets", false, -1, true, 275},
      {"the head's own parameter sets", true, -1, false, 0},
      {"a byte flipped in a copied packet beside the seam", false, 40, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path head = folder_ / "head.mkv";
    const ProgramRun made_head = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-frames:v", "25", "-c:v", "libx264",
         "-preset", "veryfast", "-x264-params", x264 + (c.other_sets ? ":cabac=0" : ""), "-pix_fmt", "yuv420p",
         head.string()});
    ASSERT_EQ(made_head.exit_code, 0) << made_head.err;
    const fs::path list = folder_ / "list.txt";
    std::ofstream(list) << "file '" << head.string() << "'\nfile '" << rest.string() << "'\n";
    const fs::path delivered = folder_ / "delivered.mkv";
    // The packets joined as they are, the first file's configuration kept.
    const ProgramRun joined =
        run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-auto_convert", "0",
                     "-i", list.string(), "-c", "copy", delivered.string()});
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
    if (c.flipped_packet >= 0) {
      const auto [position, size] = probe_packet_position(delivered, 0, c.flipped_packet);
      std::fstream file(delivered, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(position + size / 2));
      const char byte = static_cast<char>(file.get() ^ 0x5A);
      file.seekp(static_cast<std::streamoff>(position + size / 2));
      file.put(byte);
    }
    if (!c.other_sets && c.flipped_packet < 0) audited.keep_audited(0, read_placed_contexts(delivered));
    for (const bool with_audited : {false, true}) {
      SCOPED_TRACE(with_audited ? "a range file's audited reading kept" : "no audited reading");
      const media::exporting::DeliveredPictureAudit audit = media::exporting::audit_delivered_pictures(
          source, -1, delivered, {{0, 300}}, {{25, 300}}, nullptr, {}, false, with_audited ? &audited : nullptr);
      EXPECT_EQ(audit.passed, c.passed) << to_json(audit);
      // The head's packets and sets are the audited file's unless they are the head's own.
      const bool head_judged = with_audited && !c.other_sets;
      EXPECT_EQ(audit.context_proven_pictures, c.proven + (head_judged ? 25U : 0U)) << to_json(audit);
      if (c.passed) {
        EXPECT_TRUE(audit.windowed);
        // The head alone, unless a range file's audit judged it.
        EXPECT_EQ(audit.decoded_pictures, head_judged ? 0U : 25U) << to_json(audit);
      } else {
        ASSERT_TRUE(audit.first_failed_picture.has_value()) << to_json(audit);
        EXPECT_GE(*audit.first_failed_picture, 25U);
        EXPECT_LT(*audit.first_failed_picture, 50U);
      }
    }
  }
}

}  // namespace
