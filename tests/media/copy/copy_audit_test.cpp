/*
 * Checks the helpers behind the copy audits and failure reports: metadata comparison, HEVC
 * presentation times, payload matching and the JSON error text. The first three tests run tables
 * of named cases, and the name is printed when a case fails. No media file is read or written; the
 * inputs are dictionaries, plain integers, a muxer context without a file and a packet on the
 * stack.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "media/copy/audit_passes.h"
#include "media/copy/copy_audit.h"
#include "media/copy/copy_failure.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

using namespace veltrane;

namespace {

constexpr std::int64_t kNone = AV_NOPTS_VALUE;
// Passed as the shift when the times must agree as they stand; a shift of 0 is not what the cases
// use for that.
constexpr std::int64_t kNoShift = std::numeric_limits<std::int64_t>::max();

// Owns its entries and frees them, so the cases are built in place and visited by reference: a
// copy would hold the same pointer and free it again. An empty list leaves the pointer null, which
// is FFmpeg's empty dictionary.
struct Dictionary {
  AVDictionary* entries = nullptr;
  Dictionary(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    for (const auto& [key, value] : pairs) av_dict_set(&entries, key, value, 0);
  }
  ~Dictionary() { av_dict_free(&entries); }
};

// The check runs one way: expected entries must be found in the actual ones, and extras there do
// no harm. Keys match without regard to case, values exactly, so "title" finds "TITLE" but "A"
// does not equal "a".
TEST(MetadataSubset, ToleratesOnlyWhatTheCopyChanges) {
  struct Case {
    const char* name;
    Dictionary expected;
    Dictionary actual;
    // True for a stream's metadata, false for the container's. It excuses a lost "und" language
    // and a creation time kept under another key, but not a missing title.
    bool relaxed;
    bool subset;
  };
  const Case cases[] = {
      {"extra output entries", {{"title", "A"}}, {{"TITLE", "A"}, {"handler", "x"}}, false, true},
      {"duration and encoder", {{"DURATION", "1"}, {"encoder", "x"}}, {}, false, true},
      {"different value", {{"title", "A"}}, {{"title", "a"}}, false, false},
      {"missing entry", {{"title", "A"}}, {}, true, false},
      {"und language, stream", {{"language", "und"}}, {}, true, true},
      {"und language, container", {{"language", "und"}}, {}, false, false},
      {"other language", {{"language", "eng"}}, {}, true, false},
      {"creation time kept aside", {{"creation_time", "T"}}, {{"VELTRANE_SOURCE_CREATION_TIME", "T"}}, true, true},
      {"creation time, container", {{"creation_time", "T"}}, {{"VELTRANE_SOURCE_CREATION_TIME", "T"}}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media::copy::metadata_subset(c.expected.entries, c.actual.entries, c.relaxed), c.subset) << c.name;
  }
}

TEST(HevcCopyPtsMismatches, AllowsOneTickAfterTheShift) {
  AVFormatContext* output = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&output, nullptr, "matroska", nullptr), 0);
  // The order fixes the indexes: HEVC becomes stream 0, which takes each case's lists, and H.264
  // stream 1.
  for (const AVCodecID codec : {AV_CODEC_ID_HEVC, AV_CODEC_ID_H264}) {
    AVStream* stream = avformat_new_stream(output, nullptr);
    stream->codecpar->codec_id = codec;
    stream->time_base = AVRational{1, 1000};
  }
  struct Case {
    const char* name;
    std::vector<std::int64_t> expected;
    std::vector<std::int64_t> actual;
    // In microseconds, while the lists are in stream ticks. In the 1/1000 base, 1000000 is 1000
    // ticks, so 1000 and 1080 become 0 and 80. Where the subtraction would leave the 64-bit range,
    // the entry counts as a mismatch instead of wrapping.
    std::int64_t shift_us;
    std::uint64_t mismatches;
  };
  const Case cases[] = {
      {"exact", {0, 80, 40}, {0, 80, 40}, kNoShift, 0},
      {"shifted", {1000, 1080}, {0, 80}, 1000000, 0},
      {"one tick either way", {0, 40, 80}, {1, 39, 80}, kNoShift, 0},
      {"two ticks", {0, 40, 80}, {0, 42, 80}, kNoShift, 1},
      {"unset", {0, kNone}, {0, 40}, kNoShift, 1},
      {"lengths differ", {0, 40, 80}, {0, 40}, kNoShift, 1},
      {"shift overflows", {std::numeric_limits<std::int64_t>::min() + 1}, {0}, 1000000, 1},
  };
  for (const Case& c : cases) {
    // The second stream is H.264: its lists are never compared.
    const std::vector<std::vector<std::int64_t>> expected = {c.expected, {1, 2, 3}};
    const std::vector<std::vector<std::int64_t>> actual = {c.actual, {7}};
    EXPECT_EQ(media::copy::hevc_copy_pts_mismatches(expected, actual, output, c.shift_us), c.mismatches) << c.name;
  }
  // A stream with no expected list at all adds nothing, even though the output has a time for it.
  EXPECT_EQ(media::copy::hevc_copy_pts_mismatches({}, {{0}}, output, kNoShift), 0u);
  avformat_free_context(output);
}

TEST(PayloadMatcher, CountsAsAComparisonOfWholeListsWhateverTheArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> source;  // per stream, payload stand-ins
    std::vector<std::vector<int>> output;
    // Differing positions count one each, but a stream whose lists differ in length counts once,
    // placed at the shorter length. In the last case {1, 2, 3} against {9, 9} gives one mismatch
    // at index 2, and 5 against 6 in the other stream gives the second.
    std::uint64_t mismatches;
    // The lowest stream with a mismatch, not the first one noticed; both this and the index are 0
    // when everything matches.
    std::uint64_t first_stream;
    std::uint64_t first_index;
  };
  const Case cases[] = {
      {"equal", {{1, 2, 3}, {4, 5}}, {{1, 2, 3}, {4, 5}}, 0, 0, 0},
      {"one differs", {{1, 2, 3}, {4, 5}}, {{1, 2, 3}, {4, 9}}, 1, 1, 1},
      {"two differ", {{1, 2, 3}, {4, 5}}, {{1, 7, 8}, {4, 5}}, 2, 0, 1},
      {"last one missing", {{1, 2, 3}, {4, 5}}, {{1, 2, 3}, {4}}, 1, 1, 1},
      {"missing and differing", {{1, 2, 3}, {4, 5}}, {{9, 9}, {4, 6}}, 2, 0, 2},
  };
  media::copy::PayloadDigester digester;
  auto digest = [&](int value) { return digester.digest(reinterpret_cast<const std::uint8_t*>(&value), sizeof value); };
  for (const Case& c : cases) {
    for (const bool source_first : {true, false}) {
      // A matcher gathers state as payloads arrive, so each arrival order needs a new one.
      media::copy::PayloadMatcher matcher(2);
      // Either every source payload arrives first, or the files deliver their
      // packets in turns with the streams in opposite orders.
      if (source_first) {
        for (std::size_t s = 0; s < 2; ++s) {
          for (int value : c.source[s]) matcher.add(s, digest(value), true);
        }
        for (std::size_t s = 0; s < 2; ++s) {
          for (int value : c.output[s]) matcher.add(s, digest(value), false);
        }
      } else {
        for (std::size_t i = 0; i < 3; ++i) {
          for (std::size_t s = 0; s < 2; ++s) {
            if (i < c.source[s].size()) matcher.add(s, digest(c.source[s][i]), true);
            // In each round stream 0 gets its source payload first and stream 1 its output payload
            // first, so both sides have to wait for their partner.
            if (i < c.output[1 - s].size()) matcher.add(1 - s, digest(c.output[1 - s][i]), false);
          }
        }
      }
      const media::copy::PayloadComparison result = matcher.result();
      EXPECT_EQ(result.mismatches, c.mismatches) << c.name << source_first;
      EXPECT_EQ(result.first_stream, c.first_stream) << c.name << source_first;
      EXPECT_EQ(result.first_index, c.first_index) << c.name << source_first;
    }
  }
}

TEST(CopyFailure, NamesThePacketOnlyWhenGiven) {
  AVPacket packet{};
  packet.stream_index = 1;
  packet.pts = 90000;
  // An unset time must appear as null in the JSON, not as the large negative number behind the
  // constant.
  packet.dts = AV_NOPTS_VALUE;
  // The last argument is -1 here, so the reported stream index 1 comes from the packet.
  EXPECT_EQ(media::copy::copy_failure("packet-write", "packet copy failed", AVERROR_INVALIDDATA, &packet,
                                      AVRational{1, 90000}, 7, -1),
            "{\"error\":\"packet copy failed\",\"phase\":\"packet-write\",\"ffmpeg_error_code\":-1094995529,"
            "\"ffmpeg_error\":\"Invalid data found when processing input\",\"stream_index\":1,\"packet_index\":7,"
            "\"pts\":90000,\"dts\":null,\"time_base\":\"1/90000\"}");
  EXPECT_EQ(
      media::copy::copy_failure("output-open", "output open failed", AVERROR(ENOENT), nullptr, AVRational{0, 1}, 0, -1),
      "{\"error\":\"output open failed\",\"phase\":\"output-open\",\"ffmpeg_error_code\":-2,"
      "\"ffmpeg_error\":\"No such file or directory\"}");
  // Without a packet, a last argument of 0 or more still names the stream, and the packet fields
  // stay out.
  EXPECT_NE(
      media::copy::copy_failure("stream-copy", "m", -12, nullptr, AVRational{0, 1}, 0, 2).find(",\"stream_index\":2}"),
      std::string::npos);
}

}  // namespace
