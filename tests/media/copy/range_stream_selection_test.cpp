/*
 * Checks how requested input stream indexes become the set of streams a range export writes. The
 * table test feeds bare in-memory contexts to the selection and compares its four results; the
 * second test asks the same question of a real clip through its path. In both, a request gets the
 * primary video added when it was left out, and the answer is given in output positions, not input
 * indexes.
 */
#include "media/copy/range_stream_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "tests/support/test_clips.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using Indexes = std::vector<std::uint64_t>;

struct ContextFree {
  // Enough here because the contexts are only allocated, never opened on an input; the streams are
  // freed along with the context.
  void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};

// An input context holding streams of the given types; `cover` marks attached pictures.
std::unique_ptr<AVFormatContext, ContextFree> source_of(const std::vector<AVMediaType>& types,
                                                        const std::vector<bool>& cover = {}) {
  std::unique_ptr<AVFormatContext, ContextFree> context(avformat_alloc_context());
  for (std::size_t i = 0; i < types.size(); ++i) {
    AVStream* stream = avformat_new_stream(context.get(), nullptr);
    stream->codecpar->codec_type = types[i];
    // A cover list shorter than types is fine: streams past its end are not marked.
    if (i < cover.size() && cover[i]) stream->disposition |= AV_DISPOSITION_ATTACHED_PIC;
  }
  return context;
}

constexpr AVMediaType V = AVMEDIA_TYPE_VIDEO, A = AVMEDIA_TYPE_AUDIO, S = AVMEDIA_TYPE_SUBTITLE,
                      D = AVMEDIA_TYPE_DATA;

TEST(RangeStreamSelection, OutputPositionsFollowTheRule) {
  struct Case {
    const char* what;
    std::vector<AVMediaType> types;
    std::vector<bool> cover;
    Indexes request;
    // One entry per input stream: its position in the output, or -1 when it is not written.
    std::vector<std::int32_t> output_index;
    // Output positions of the requested streams, ascending and without duplicates. A video that
    // was added unasked is not listed.
    Indexes streams;
    bool valid;
    bool primary_video_added;
  };
  // For {V, A, A} with request {2, 1, 2} the video is added at 0 and the audio lands at 1 and 2,
  // so streams is {1, 2}. An invalid request still fills the other fields: {1, 5} on two streams
  // keeps index 1, maps it to position 1 and only clears valid.
  const std::vector<Case> cases = {
      {"empty request", {V, A, A, D, S}, {}, {}, {0, 1, 2, -1, 3}, {}, true, false},
      {"duplicates, video added", {V, A, A}, {}, {2, 1, 2}, {0, 1, 2}, {1, 2}, true, true},
      {"video requested", {V, A, A}, {}, {0, 2}, {0, -1, 1}, {0, 1}, true, false},
      // Streams are output positions: the audio is the second stream written.
      {"positions, not input indexes", {V, S, A}, {}, {2}, {0, -1, 1}, {1}, true, true},
      {"cover art is no primary video", {V, A}, {true, false}, {1}, {-1, 0}, {0}, true, false},
      {"data stream requested", {V, A, D}, {}, {2}, {0, -1, -1}, {}, false, true},
      {"index past the streams", {V, A}, {}, {1, 5}, {0, 1}, {1}, false, true},
      {"no streams, empty request", {}, {}, {}, {}, {}, true, false},
      {"no streams, a request", {}, {}, {0}, {}, {}, false, false},
  };
  for (const Case& c : cases) {
    const auto source = source_of(c.types, c.cover);
    const copy::RangeStreamSelection selection(source.get(), c.request);
    EXPECT_EQ(selection.output_index, c.output_index) << c.what;
    EXPECT_EQ(selection.streams, c.streams) << c.what;
    EXPECT_EQ(selection.valid, c.valid) << c.what;
    EXPECT_EQ(selection.primary_video_added, c.primary_video_added) << c.what;
  }
}

TEST(RangeStreamSelection, DeliveryStreamsOfFilesOnDisk) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("range-selection-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  veltrane::test::ClipOptions options;
  options.frames = 5;
  options.audio.resize(2);
  options.audio[0].codec = veltrane::test::AudioCodec::pcm;
  options.audio[1].codec = veltrane::test::AudioCodec::pcm;
  options.subtitles = {{0, 100, "one"}};
  const fs::path mkv = folder / "clip.mkv";
  veltrane::test::make_test_clip(mkv, options);  // video, audio, audio, subtitle

  // An empty list is a valid answer, distinct from the nullopt expected below for a bad index or a
  // file that cannot be opened.
  EXPECT_EQ(copy::range_delivery_streams(mkv, {}), Indexes{});
  EXPECT_EQ(copy::range_delivery_streams(mkv, {2, 1, 2}), (Indexes{1, 2}));
  EXPECT_EQ(copy::range_delivery_streams(mkv, {3}), (Indexes{1}));  // subtitle written second, after the video
  // The clip has streams 0 to 3, so 4 is the first invalid index.
  EXPECT_EQ(copy::range_delivery_streams(mkv, {4}), std::nullopt);
  EXPECT_EQ(copy::range_delivery_streams(folder / "missing.mkv", {}), std::nullopt);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace veltrane::media
