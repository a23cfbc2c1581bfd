/*
 * Checks how ReorderedVideoDecodeClock gives queued packets decode timestamps that rise strictly
 * and stay at or below each packet's pts. Tests push packets in decode order and release them with
 * write_front or drain, while a Recorder acts as the writer and keeps the pts and dts it receives.
 * The seventeenth push writes by itself, so the other tests queue fewer packets. Refusals and
 * writer failures are told apart by the returned status and by what stays queued.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/reordered_video_decode_clock.h"

namespace veltrane::media {
namespace {

// FFmpeg defines this as the lowest int64 value, so kNone + 1 is the smallest timestamp a packet
// can carry.
constexpr std::int64_t kNone = AV_NOPTS_VALUE;

struct Written {
  std::int64_t pts;
  std::int64_t dts;
};

struct Recorder {
  std::vector<Written> written;
  int status = 0;  // returned by the writer
  // The packet is recorded before status is returned, so a call that reports failure still adds an
  // entry.
  int operator()(AVPacket* packet) {
    written.push_back({packet->pts, packet->dts});
    return status;
  }
};

// The four-byte payload makes packet->data non-null, which lets tests see whether push took the
// contents.
ffmpeg::PacketHandle make_packet(std::int64_t pts, std::int64_t dts = kNone, std::int64_t duration = 1) {
  ffmpeg::PacketHandle packet(av_packet_alloc());
  av_new_packet(packet.get(), 4);
  // These fields are set after av_new_packet because that call resets them to defaults.
  packet->pts = pts;
  packet->dts = dts;
  packet->duration = duration;
  return packet;
}

// Stops at the first negative status and passes it on; a positive result does not end the loop.
int drain(ffmpeg::ReorderedVideoDecodeClock& clock, Recorder& recorder) {
  while (!clock.empty()) {
    if (const int status = clock.write_front(std::ref(recorder)); status < 0) return status;
  }
  return 0;
}

void expect_valid_timeline(const std::vector<Written>& written) {
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_LE(written[i].dts, written[i].pts) << "packet " << i;
    if (i > 0) {
      EXPECT_GT(written[i].dts, written[i - 1].dts) << "packet " << i;
    }
  }
}

TEST(ReorderedVideoDecodeClock, DerivesDecodeTimestampsFromQueuedPresentation) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> pts;
    std::vector<std::int64_t> durations;  // packet durations
    std::int64_t fallback;
    std::vector<std::int64_t> expected_dts;
  };
  // The expected dts can be worked out backwards: each is the smaller of the packet's own pts and
  // the next dts minus one duration. For the pyramid, pts 3 gives 3, pts 1 gives 1, pts 2 gives
  // min(2, 1 - 1) = 0, pts 4 gives min(4, 0 - 1) = -1 and pts 0 gives -2.
  const Case cases[] = {
      {"b-frames", {0, 3, 1, 2}, {1, 1, 1, 1}, 1, {-1, 0, 1, 2}},
      {"zero durations use fallback", {0, 6, 2, 4}, {0, 0, 0, 0}, 2, {-2, 0, 2, 4}},
      {"fallback below one counts as one", {0, 3, 1, 2}, {0, 0, 0, 0}, 0, {-1, 0, 1, 2}},
      {"in order", {10, 11, 12}, {1, 1, 1}, 1, {10, 11, 12}},
      {"ticks of 3003", {0, 9009, 3003, 6006}, {3003, 3003, 3003, 3003}, 3003, {-3003, 0, 3003, 6006}},
      {"pyramid", {0, 4, 2, 1, 3}, {1, 1, 1, 1, 1}, 1, {-2, -1, 0, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ffmpeg::ReorderedVideoDecodeClock clock;
    Recorder recorder;
    for (std::size_t i = 0; i < c.pts.size(); ++i) {
      auto packet = make_packet(c.pts[i], kNone, c.durations[i]);
      ASSERT_EQ(clock.push(packet.get(), c.fallback, std::ref(recorder)), 0);
      EXPECT_EQ(packet->data, nullptr);  // contents taken over
    }
    // Nothing may leave during the pushes, since an early dts would be chosen without the later
    // pts values that limit it.
    EXPECT_TRUE(recorder.written.empty());
    ASSERT_EQ(drain(clock, recorder), 0);
    ASSERT_EQ(recorder.written.size(), c.expected_dts.size());
    for (std::size_t i = 0; i < c.expected_dts.size(); ++i) {
      EXPECT_EQ(recorder.written[i].pts, c.pts[i]);
      EXPECT_EQ(recorder.written[i].dts, c.expected_dts[i]) << "packet " << i;
    }
    expect_valid_timeline(recorder.written);
  }
}

TEST(ReorderedVideoDecodeClock, KeepsDecodeTimestampsThatAlreadySatisfyTheRules) {
  ffmpeg::ReorderedVideoDecodeClock clock;
  Recorder recorder;
  // Deriving from pts alone would give 1, 2, 3, 4, so an unchanged 0, 1, 2, 3 shows that the
  // packets' own values were used.
  const std::int64_t pts[] = {2, 5, 3, 4};
  const std::int64_t dts[] = {0, 1, 2, 3};
  for (int i = 0; i < 4; ++i) {
    auto packet = make_packet(pts[i], dts[i]);
    ASSERT_EQ(clock.push(packet.get(), 1, std::ref(recorder)), 0);
  }
  ASSERT_EQ(drain(clock, recorder), 0);
  ASSERT_EQ(recorder.written.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(recorder.written[i].dts, dts[i]);
}

TEST(ReorderedVideoDecodeClock, ReplacesDecodeTimestampsThatBreakTheRules) {
  ffmpeg::ReorderedVideoDecodeClock clock;
  Recorder recorder;
  // Decode timestamps above pts, repeated and going backwards.
  const std::int64_t pts[] = {0, 3, 1, 2, 4};
  const std::int64_t dts[] = {5, 5, 0, 0, 1};
  for (int i = 0; i < 5; ++i) {
    auto packet = make_packet(pts[i], dts[i]);
    ASSERT_EQ(clock.push(packet.get(), 1, std::ref(recorder)), 0);
  }
  ASSERT_EQ(drain(clock, recorder), 0);
  ASSERT_EQ(recorder.written.size(), 5u);
  expect_valid_timeline(recorder.written);
}

TEST(ReorderedVideoDecodeClock, HoldsSixteenPacketsAndWritesTheSeventeenthPush) {
  ffmpeg::ReorderedVideoDecodeClock clock;
  Recorder recorder;
  for (int i = 0; i < 16; ++i) {
    auto packet = make_packet(i);
    ASSERT_EQ(clock.push(packet.get(), 1, std::ref(recorder)), 0);
  }
  EXPECT_TRUE(recorder.written.empty());
  EXPECT_EQ(clock.size(), 16u);
  // Getting 7 back shows that the push called the writer and returned its status unchanged; the
  // new packet is queued all the same.
  recorder.status = 7;
  auto packet = make_packet(16);
  EXPECT_EQ(clock.push(packet.get(), 1, std::ref(recorder)), 7);
  ASSERT_EQ(recorder.written.size(), 1u);
  EXPECT_EQ(recorder.written[0].pts, 0);
  EXPECT_EQ(clock.size(), 16u);
}

TEST(ReorderedVideoDecodeClock, RefusesPacketWithoutPresentationTimestamp) {
  ffmpeg::ReorderedVideoDecodeClock clock;
  Recorder recorder;
  auto packet = make_packet(kNone, 0);
  EXPECT_EQ(clock.push(packet.get(), 1, std::ref(recorder)), AVERROR_INVALIDDATA);
  EXPECT_NE(packet->data, nullptr);  // left as it was
  EXPECT_TRUE(clock.empty());
}

TEST(ReorderedVideoDecodeClock, FailedWriterDropsFrontAndKeepsLastDecodeTimestamp) {
  ffmpeg::ReorderedVideoDecodeClock clock;
  Recorder recorder;
  for (std::int64_t pts : {0, 1, 2}) {
    auto packet = make_packet(pts, pts);
    ASSERT_EQ(clock.push(packet.get(), 1, std::ref(recorder)), 0);
  }
  ASSERT_EQ(clock.write_front(std::ref(recorder)), 0);  // dts 0
  recorder.status = AVERROR(EIO);
  EXPECT_EQ(clock.write_front(std::ref(recorder)), AVERROR(EIO));  // dts 1, not recorded as written
  // Three were pushed and two have left: the failed write consumed its packet too.
  EXPECT_EQ(clock.size(), 1u);
  recorder.status = 0;
  ASSERT_EQ(clock.write_front(std::ref(recorder)), 0);
  ASSERT_EQ(recorder.written.size(), 3u);
  EXPECT_EQ(recorder.written[2].dts, 2);
}

TEST(ReorderedVideoDecodeClock, ImpossibleTimelineIsRefusedWithoutWriting) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::vector<std::int64_t> pts;
    std::vector<std::int64_t> durations;
  };
  // In the first case the front packet would need a dts one below kNone + 1, which is kNone itself
  // and means no timestamp. In the second, the sum of the two durations does not fit in int64.
  const Case cases[] = {
      {"pts at the bottom of the range", {kNone + 1, kNone + 1}, {1, 1}},
      {"durations overflow", {0, 1}, {kMax, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ffmpeg::ReorderedVideoDecodeClock clock;
    Recorder recorder;
    for (std::size_t i = 0; i < c.pts.size(); ++i) {
      auto packet = make_packet(c.pts[i], kNone, c.durations[i]);
      ASSERT_EQ(clock.push(packet.get(), 1, std::ref(recorder)), 0);
    }
    EXPECT_EQ(clock.write_front(std::ref(recorder)), AVERROR_INVALIDDATA);
    // Unlike a writer failure, a refused timeline leaves the queue as it was.
    EXPECT_EQ(clock.size(), c.pts.size());
    EXPECT_TRUE(recorder.written.empty());
  }
  // A packet whose pts falls below the last decode timestamp written.
  ffmpeg::ReorderedVideoDecodeClock clock;
  Recorder recorder;
  for (std::int64_t pts : {10, 5}) {
    auto packet = make_packet(pts, pts);
    ASSERT_EQ(clock.push(packet.get(), 1, std::ref(recorder)), 0);
  }
  ASSERT_EQ(clock.write_front(std::ref(recorder)), 0);
  // The packet's own dts of 10 cannot stand, because pts 5 follows: min(10, 5 - 1) = 4.
  EXPECT_EQ(recorder.written[0].dts, 4);
  auto late = make_packet(3);
  ASSERT_EQ(clock.push(late.get(), 1, std::ref(recorder)), 0);
  ASSERT_EQ(clock.write_front(std::ref(recorder)), 0);  // pts 5 gets last + 1 = 5
  // Pts 3 would need a dts above 5 and at most 3.
  EXPECT_EQ(clock.write_front(std::ref(recorder)), AVERROR_INVALIDDATA);
}

TEST(ReorderedVideoDecodeClock, FlushingAnEmptyClockWritesNothing) {
  ffmpeg::ReorderedVideoDecodeClock clock;
  Recorder recorder;
  // Any call to the writer would return -1, so the 0 below shows that none was made.
  recorder.status = -1;
  EXPECT_EQ(clock.write_front(std::ref(recorder)), 0);
  EXPECT_TRUE(recorder.written.empty());
}

}  // namespace
}  // namespace veltrane::media
