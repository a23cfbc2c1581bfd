// The segment join on a boundary segment followed by a segment copied from the
// source at a key picture: packets and prefixes against the inputs' own
// configuration records, pictures against the source (psnr for the re-encoded
// head, framemd5 for the copied part), timestamps by ffprobe; then the edge
// cases of placement, failures and what a failed join leaves on disk.
#include "media/boundary/segment_join.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "core/json_text.h"
#include "media/boundary/boundary_encode.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "tests/core/forked_child.h"
#include "tests/support/failing_input.h"
#include "tests/media/boundary/join_test_support.h"
#include "tests/media/boundary/psnr_check.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace {

namespace fs = std::filesystem;
using veltrane::media::boundary::join_mkv_video_segments;
using namespace veltrane::test;
using Bytes = std::vector<std::uint8_t>;

// A missing key turns into visible text, so a comparison fails with "<missing>" in its message
// instead of throwing. Numbers come back as text too, which is why some tests compare with "25" or
// "800".
std::string field(const std::string& text, const char* key) {
  return veltrane::core::json_field(text, key).value_or("<missing>");
}

// A missing key reads as 999999, far above the packet counts of these short clips, so an equality
// check on a count fails. Text that does not start with a number makes std::stoull throw.
std::uint64_t unsigned_field(const std::string& text, const char* key) {
  return std::stoull(veltrane::core::json_field(text, key).value_or("999999"));
}

// The parameter sets of the file's avcC record, each behind a length field of
// the record's NAL length size: read straight from the record's layout.
Bytes avcc_prefix(const fs::path& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return {};
  Bytes record;
  if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams > 0) {
    const AVCodecParameters* parameters = format->streams[0]->codecpar;
    // The extradata belongs to the format context, so it is copied out before the context is
    // closed below.
    record.assign(parameters->extradata, parameters->extradata + parameters->extradata_size);
  }
  avformat_close_input(&format);
  // Seven bytes are the least a record can have: five fixed bytes and the two set counts. The
  // first byte is the record version, 1. An empty result tells the caller that there was no usable
  // record.
  if (record.size() < 7 || record[0] != 1) return {};
  const std::size_t length_size = (record[4] & 3) + 1;
  Bytes prefix;
  std::size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    // The first list holds the sequence sets, whose count shares its byte with three reserved bits
    // (0xE1 & 0x1f = 1); the picture set count that follows the first list uses its whole byte.
    const int count = list == 0 ? (record[at++] & 0x1f) : record[at++];
    for (int i = 0; i < count; ++i) {
      const std::size_t size = (std::size_t{record[at]} << 8) | record[at + 1];
      at += 2;
      // Writes the length from its highest byte down. With a length size of 4, a set of 300 bytes
      // gets 0, 0, 1, 0x2C; the record itself always uses two bytes, so the field cannot simply be
      // copied.
      for (std::size_t k = length_size; k-- > 0;) prefix.push_back(static_cast<std::uint8_t>(size >> (8 * k)));
      prefix.insert(prefix.end(), record.begin() + static_cast<long>(at), record.begin() + static_cast<long>(at + size));
      at += size;
    }
  }
  return prefix;
}

// Cuts the range off at the end of the list and returns nothing when first lies beyond it. A list
// with too few pictures therefore gives a shorter slice, and comparing it with a full one fails.
std::vector<std::string> slice(const std::vector<std::string>& values, std::size_t first, std::size_t count) {
  if (first > values.size()) return {};
  const std::size_t end = std::min(values.size(), first + count);
  return {values.begin() + static_cast<long>(first), values.begin() + static_cast<long>(end)};
}

// Gives each test its own folder with fixed names for the source, the two segments and the joined
// file. The paths are only names until a test, or a derived SetUp, creates the files.
class SegmentJoin : public ::testing::Test {
 protected:
  // The caches live apart, so the media folder holds only what a test makes.
  void SetUp() override { ::setenv("LOCALAPPDATA", data_.path().c_str(), 1); }

  // A boundary segment of source frames [first, key) and the source copied from `key`.
  void make_segments(const ClipOptions& options, int first, int key) {
    // The order matters, since both segments are made from the clip written here. Fatal assertions
    // in a helper return only from the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    make_test_clip(source_, options);
    const std::string report = veltrane::media::boundary::encode_mkv_boundary(
        source_.string(), head_.string(), first, key, {}, veltrane::media::boundary::VideoFadeRange{}, false, false);
    // The encoder tells of a failure through an "error" key in its report text, so the text is
    // searched for it.
    ASSERT_EQ(report.find("\"error\""), std::string::npos) << report;
    ASSERT_NO_FATAL_FAILURE(copy_tail(source_, key, tail_, dir_.path()));
  }

  // Members are initialised in the order of their declaration, and the paths below are built from
  // dir_, so it has to stay above them.
  const ScratchFolder dir_;
  const ScratchFolder data_;
  const fs::path source_ = dir_ / "source.mkv";
  const fs::path head_ = dir_ / "head.mkv";
  const fs::path tail_ = dir_ / "tail.mkv";
  const fs::path out_ = dir_ / "joined.mkv";
};

TEST_F(SegmentJoin, BoundaryHeadAndCopiedTailJoinIntoTheSourcePictures) {
  ClipOptions options;
  options.frames = 48;
  options.gop = 12;
  options.b_frames = 2;
  // With a key picture every 12 frames, frame 5 lies inside a group and needs re-encoding, while
  // frame 24 starts one and can be copied. The head stands for frames 5 to 23, which makes 19
  // packets.
  constexpr int first = 5;
  constexpr int key = 24;
  ASSERT_NO_FATAL_FAILURE(make_segments(options, first, key));
  const std::size_t head_count = probe_video_packet_bytes(head_).size();
  const std::size_t tail_count = probe_video_packet_bytes(tail_).size();
  ASSERT_EQ(head_count, std::size_t{key - first});
  const Bytes head_prefix = avcc_prefix(head_);
  const Bytes tail_prefix = avcc_prefix(tail_);
  // An empty prefix would match the start of any packet, so the comparisons further down mean
  // something only when both prefixes hold bytes.
  ASSERT_FALSE(head_prefix.empty());
  ASSERT_FALSE(tail_prefix.empty());
  const std::vector<std::string> source_pictures = decoded_frame_hashes(source_, "0:v");

  // Runs the same segments with the track's codec parameters taken from either side, since that
  // choice decides which packets need parameter sets of their own.
  for (const bool from_first : {false, true}) {
    SCOPED_TRACE(from_first ? "parameters from the head" : "parameters from the copied tail");
    fs::remove(out_);
    const std::string report =
        join_mkv_video_segments(head_.string(), tail_.string(), out_.string(), first, key, from_first, {});
    ASSERT_EQ(field(report, "schema"), "join-report-v1") << report;
    // In the report, "copied_packets" counts the first segment and "replacement_packets" the
    // second, whichever of them was re-encoded.
    EXPECT_EQ(unsigned_field(report, "copied_packets"), head_count);
    EXPECT_EQ(unsigned_field(report, "replacement_packets"), tail_count);
    EXPECT_EQ(unsigned_field(report, "output_packets"), head_count + tail_count);
    // The copied part's sets go in at the seam in both runs. The head's are added only when the
    // track carries the tail's record, so the byte count grows by the head's prefix in that run
    // alone.
    EXPECT_EQ(field(report, "codec_parameters"), from_first ? "first" : "second");
    EXPECT_EQ(unsigned_field(report, "injected_parameter_bytes"),
              tail_prefix.size() + (from_first ? 0 : head_prefix.size()));
    EXPECT_EQ(field(report, "validation"), "pending-output-audit");

    // The first packet of each segment whose record is not the track's carries its own sets.
    const std::vector<Bytes> packets = probe_video_packet_bytes(out_);
    ASSERT_EQ(packets.size(), head_count + tail_count);
    const Bytes& seam = packets[head_count];
    EXPECT_TRUE(std::equal(tail_prefix.begin(), tail_prefix.end(), seam.begin()));
    const Bytes& start = packets[0];
    // Compares two truth values: the head's sets must be there when the track has the tail's
    // record and must be absent when the track has the head's own.
    EXPECT_EQ(std::equal(head_prefix.begin(), head_prefix.end(), start.begin()), !from_first);

    EXPECT_EQ(probe_decoded_frame_count(out_), static_cast<int>(head_count + tail_count));
    // Re-encoding changes the pixels, so the head is held to a PSNR of 30 dB, not to equal hashes.
    // The helper returns 0 when FFmpeg gives no score, which fails this check as well.
    EXPECT_GE(psnr_against_source(out_, source_, first, key), 30.0);
    // Copied pictures have to decode to identical hashes. The list starts after the 19 head
    // pictures, so joined picture 19 is compared with source picture 24.
    EXPECT_EQ(slice(decoded_frame_hashes(out_, "0:v"), head_count, tail_count),
              slice(source_pictures, key, tail_count));
    // One frame (40 ms) between neighbouring pictures, across the seam too.
    const std::vector<std::int64_t> pts = probe_sorted_video_values(out_, "packet=pts");
    ASSERT_EQ(pts.size(), head_count + tail_count);
    // The output's clock starts at zero although its first picture is source frame 5.
    EXPECT_EQ(pts.front(), 0);
    for (std::size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], 40) << "at picture " << i;
  }
}

TEST_F(SegmentJoin, ClosedGopHevcGoesThroughThePreparationAndTheDecodeClock) {
  ClipOptions options;
  options.video = VideoCodec::hevc;
  options.frames = 36;
  options.gop = 12;
  options.b_frames = 2;
  constexpr int first = 3;
  // Frame 12 opens the second group, so the head covers frames 3 to 11. Those nine pictures come
  // before the tail, and joined picture 9 is compared with source picture 12 below.
  constexpr int key = 12;
  ASSERT_NO_FATAL_FAILURE(make_segments(options, first, key));
  const std::size_t tail_count = probe_video_packet_bytes(tail_).size();

  const std::string report = join_mkv_video_segments(head_.string(), tail_.string(), out_.string(), first, key,
                                                     false, {});
  ASSERT_EQ(field(report, "schema"), "join-report-v1") << report;
  const std::uint64_t total = (key - first) + tail_count;
  EXPECT_EQ(unsigned_field(report, "output_packets"), total);
  EXPECT_EQ(probe_decoded_frame_count(out_), static_cast<int>(total));
  EXPECT_EQ(slice(decoded_frame_hashes(out_, "0:v"), key - first, tail_count),
            slice(decoded_frame_hashes(source_, "0:v"), key, tail_count));
  // The head's pictures decode under the tail's record only with their own sets in band.
  EXPECT_GT(unsigned_field(report, "injected_parameter_bytes"), 0u);
  const std::vector<std::int64_t> pts = probe_sorted_video_values(out_, "packet=pts");
  ASSERT_EQ(pts.size(), total);
  for (std::size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], 40) << "at picture " << i;
}

// Prepares two stream copies that meet at frame 25 of a 50-frame clip, so the tests here depend on
// the join and not on the boundary encoder. At 40 ms a frame the seam lies at 1000 ms.
class SegmentJoinEdges : public SegmentJoin {
 protected:
  void SetUp() override {
    // The base step sets the cache folder and has to run before the first clip is made.
    SegmentJoin::SetUp();
    ClipOptions options;
    options.frames = 50;
    options.gop = 25;
    options.b_frames = 2;
    make_test_clip(source_, options);
    ASSERT_NO_FATAL_FAILURE(copy_tail(source_, 25, tail_, dir_.path()));
    // A key picture comes every 25 frames, so stopping after 25 packets copies exactly the first
    // group.
    const ProgramRun run = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", source_.string(), "-map", "0:v",
                                        "-c", "copy", "-frames:v", "25", head_.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  // The first presentation time (ms) of the joined output's second segment.
  std::int64_t second_start_ms() {
    // The values are sorted and the first segment supplies 25 of them, so index 25 is the second
    // segment's earliest picture. An output too short to have one gives -1.
    const std::vector<std::int64_t> pts = probe_sorted_video_values(out_, "packet=pts");
    return pts.size() > 25 ? pts[25] : -1;
  }
};

TEST_F(SegmentJoinEdges, SecondSegmentStartsAtTheSourceDistanceOrAtTheFirstEnd) {
  struct Case {
    bool timing;
    std::uint64_t second_frame;
    std::int64_t start_ms;  // -1: pictures of both segments would share presentation times
  };
  // The first segment's own pictures end at 1000 ms.
  const Case cases[] = {{false, 25, 1000}, {true, 25, 1000}, {true, 30, 1200}, {true, 20, -1}};
  // Without a timing file the second segment follows the first at 1000 ms. With one, its start is
  // the source distance from frame 0: 25 * 40 = 1000, 30 * 40 = 1200, which leaves a gap of 200
  // ms, and 20 * 40 = 800, which falls inside the first segment and is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second_frame);
    fs::remove(out_);
    const std::string report = join_mkv_video_segments(head_.string(), tail_.string(), out_.string(), 0,
                                                       c.second_frame, false, c.timing ? source_.string() : "");
    if (c.start_ms < 0) {
      // The overlap shows up only while the second segment is being written, when the output
      // already exists, so the join has to remove it again. The reported 800 is the refused start
      // from the table.
      EXPECT_EQ(field(report, "phase"), "second-write") << report;
      EXPECT_EQ(field(report, "ffmpeg_error"), "Invalid argument");
      EXPECT_EQ(field(report, "first_end"), "800");
      EXPECT_FALSE(fs::exists(out_));
      continue;
    }
    ASSERT_EQ(field(report, "schema"), "join-report-v1") << report;
    EXPECT_EQ(second_start_ms(), c.start_ms);
  }
}

TEST_F(SegmentJoinEdges, FirstSegmentWithoutVideoPackets) {
  // An H.264 track that holds no pictures, beside a little audio.
  const fs::path empty = dir_ / "empty.mkv";
  const ProgramRun run = run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                      "testsrc2=size=64x64:rate=25:d=0", "-f", "lavfi", "-i", "sine=d=0.2", "-map",
                                      "0:v", "-map", "1:a", "-c:v", "libx264", "-c:a", "pcm_s16le", empty.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const bool timing : {false, true}) {
    SCOPED_TRACE(timing);
    fs::remove(out_);
    const std::string report = join_mkv_video_segments(empty.string(), tail_.string(), out_.string(), 0, 25, false,
                                                       timing ? source_.string() : "");
    ASSERT_EQ(field(report, "schema"), "join-report-v1") << report;
    EXPECT_EQ(field(report, "copied_packets"), "0");
    // A first segment without pictures has no end to follow, so the second starts at 0. With the
    // source's timing it keeps its distance from frame 0, 25 * 40 = 1000 ms.
    EXPECT_EQ(probe_sorted_video_values(out_, "packet=pts").front(), timing ? 1000 : 0);
  }
}

TEST_F(SegmentJoinEdges, CompositionLeadOfTwoFrames) {
  // Decode times two frames (7200 ticks at 90 kHz) ahead of the presentation times.
  ClipOptions options;
  options.frames = 24;
  const fs::path plain = dir_ / "plain.ts";
  const fs::path lead = dir_ / "lead.ts";
  make_test_clip(plain, options);
  // Only the decode times are shifted; the presentation times stay as they were, so the whole lead
  // comes from this filter.
  const ProgramRun run = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", plain.string(), "-c", "copy",
                                      "-bsf:v", "setts=dts=DTS-7200", lead.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A transport stream keeps decode times as written (Matroska would make them up).
  const std::string report = join_mkv_video_segments(plain.string(), lead.string(), out_.string(), 0, 24, false, {});
  ASSERT_EQ(field(report, "schema"), "join-report-v1") << report;
  // At 90 ticks per millisecond, 7200 ticks are 80 ms.
  EXPECT_EQ(field(report, "second_composition_lead"), "80");
  EXPECT_EQ(probe_decoded_frame_count(out_), 48);
}

TEST_F(SegmentJoinEdges, EitherSegmentMayReorderDeeperThanTheTrackRecordSays) {
  // Pictures without B-pictures (reorder delay 0) beside the B-picture segments.
  ClipOptions options;
  options.frames = 24;
  const fs::path plain = dir_ / "plain.mkv";
  make_test_clip(plain, options);
  // The track takes the second segment's parameters in both runs. The first order therefore puts
  // B-pictures under a record with no reorder delay, and the second puts plain pictures under a
  // record that has one.
  const std::pair<fs::path, fs::path> orders[] = {{head_, plain}, {plain, tail_}};
  for (const auto& [first, second] : orders) {
    SCOPED_TRACE(first.filename().string());
    fs::remove(out_);
    const std::string report = join_mkv_video_segments(first.string(), second.string(), out_.string(), 0, 25, false, {});
    ASSERT_EQ(field(report, "schema"), "join-report-v1") << report;
    // Each order joins one segment of 25 pictures and one of 24.
    EXPECT_EQ(probe_decoded_frame_count(out_), 49);
  }
}

TEST_F(SegmentJoinEdges, FailuresLeaveNoOutputAndTheExistingFileIntact) {
  const fs::path text = dir_.write("notes.mkv", "not a video");
  const fs::path audio_only = dir_ / "audio.mkv";
  ClipOptions audio;
  audio.video = VideoCodec::none;
  AudioTrack pcm;
  pcm.codec = AudioCodec::pcm;
  audio.audio = {pcm};
  // Serves twice in the table, as a segment without a video stream and as a timing source without
  // one.
  make_test_clip(audio_only, audio);
  struct Case {
    fs::path first, second, output;
    std::string timing;
    std::uint64_t second_frame;
    const char* error;
  };
  // The head's name in other letter case. The join must refuse it as the same path, even where the
  // file system would treat it as a new file.
  const fs::path upper_head = dir_ / "HEAD.mkv";
  const Case cases[] = {
      {head_, tail_, upper_head, "", 25, "segment and output paths must differ"},
      {head_, tail_, tail_, "", 25, "segment and output paths must differ"},
      {dir_ / "missing.mkv", tail_, out_, "", 25, "segment open failed"},
      {head_, text, out_, "", 25, "segment open failed"},
      {audio_only, tail_, out_, "", 25, "segment video stream not found"},
      {head_, tail_, out_, (dir_ / "missing.mkv").string(), 25, "join source timing open failed"},
      {head_, tail_, out_, audio_only.string(), 25, "join source video timing unavailable"},
      {head_, tail_, out_, source_.string(), 500, "join source frame timing is unavailable or discontinuous"},
      {head_, tail_, out_, source_.string(), 0, "join source frame timing is unavailable or discontinuous"},
  };
  // The output already exists with known content, so a join that opened it before finishing its
  // checks would be noticed.
  write_file_bytes(out_, {'k', 'e', 'e', 'p'});
  const std::string head_bytes = read_file(head_);
  // Taken after all the inputs are written, so a difference later can come only from a join, for
  // example a leftover temporary file.
  const std::vector<std::string> before = dir_.entries();
  // The last two rows give the timing source a frame it cannot place: 500 lies past the clip's 50
  // frames, and 0 does not come after the first segment's own frame 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string report =
        join_mkv_video_segments(c.first.string(), c.second.string(), c.output.string(), 0, c.second_frame, false, c.timing);
    // These failures happen before any packet is written, so the report is compared as a whole: it
    // has the error alone, without the phase and counters that later failures add.
    EXPECT_EQ(report, std::string("{\"error\":\"") + c.error + "\"}");
    EXPECT_EQ(read_file(out_), "keep");
    EXPECT_EQ(read_file(head_), head_bytes);
    EXPECT_EQ(dir_.entries(), before);
  }
}

TEST_F(SegmentJoinEdges, ReadErrorsFailTheJoinInsteadOfEndingASegment) {
  for (const bool in_second : {false, true}) {
    SCOPED_TRACE(in_second ? "second" : "first");
    const fs::path broken = in_second ? tail_ : head_;
    // Reading breaks halfway through the file, so the segment still opens and the error arrives
    // among its packets, as the expected phases show.
    FailingFile failing(broken, static_cast<std::int64_t>(fs::file_size(broken) / 2));
    // Only the chosen segment gets the failing reader; the other opens the ordinary way. The
    // lambda refers to failing and broken by reference and must not outlive this pass of the loop.
    const veltrane::media::boundary::SegmentOpener open = [&](veltrane::media::ffmpeg::FormatInputHandle& input,
                                                              const std::string& path) {
      return path == broken.string() ? failing.open(input) : veltrane::media::ffmpeg::open_local_input(input, path);
    };
    const std::string report = veltrane::media::boundary::join_mkv_video_segments_with(
        head_.string(), tail_.string(), out_.string(), 0, 25, false, {}, open);
    // A read error ends the packet loop just as the end of the file does. Taking one for the other
    // would report a shortened segment as a complete join.
    EXPECT_EQ(field(report, "error"), "segment join failed") << report;
    EXPECT_EQ(field(report, "phase"), in_second ? "second-read" : "first-read");
    EXPECT_EQ(field(report, "ffmpeg_error"), "Input/output error");
    EXPECT_FALSE(fs::exists(out_));
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"head.mkv", "source.mkv", "tail.mkv"}));
  }
}

TEST_F(SegmentJoinEdges, TrailerFailureRemovesTheOutput) {
  const fs::path report_file = dir_ / "report.json";
  // Writes beyond 4 KiB fail as on a full disk; the muxer's buffer holds
  // everything until the trailer.
  ForkedChild child([&] {
    // The default action of SIGXFSZ ends the process; with the signal ignored, a write past the
    // limit returns an error that the muxer can pass on. Signal handling and the size limit apply
    // to the whole process, so they are set in a child and leave the test program alone.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::string report = [&] {
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      return join_mkv_video_segments(head_.string(), tail_.string(), out_.string(), 0, 25, false, {});
    }();
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &none);
    // The child's memory is not shared with the parent, so the report goes back through a file,
    // which the parent reads only after wait() has returned.
    std::ofstream(report_file) << report;
    return 0;
  });
  ASSERT_EQ(child.wait(), 0);
  const std::string report = read_file(report_file);
  EXPECT_EQ(field(report, "phase"), "trailer") << report;
  // All 25 packets of each segment reached the muxer before the failure, so the error comes from
  // finishing the file and not from either packet loop.
  EXPECT_EQ(field(report, "first_packets"), "25");
  EXPECT_EQ(field(report, "second_packets"), "25");
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"head.mkv", "report.json", "source.mkv", "tail.mkv"}));
}

}  // namespace
