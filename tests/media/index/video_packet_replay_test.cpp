#include "media/index/video_packet_replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg/local_file.h"
#include "media/index/source_fingerprint.h"
#include "media/index/video_frame_index.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace veltrane::media {
namespace {

// Builds that read one shared demux give exactly what builds that open the
// source give: samples keep the packets for the next reading, the whole-stream
// build takes them over, and a build after it opens the source again.
TEST(VideoPacketReplay, BuildsReadTheSharedDemuxAsFreshOpensWould) {
  test::ScratchFolder folder;
  const std::filesystem::path clip = folder.path() / "replay.ts";
  test::ClipOptions options;
  options.frames = 60;
  options.b_frames = 2;
  options.audio = {test::AudioTrack{}};  // packets of another stream between the video packets
  test::make_test_clip(clip, options);
  const index::SourceFingerprint identity = index::source_identity_fingerprint(clip);
  const auto fresh = [&](std::uint64_t limit) {
    return index::build_decoded_frame_index(clip, 0, false, limit, {}, identity);
  };

  ffmpeg::FormatInputHandle input;
  ASSERT_EQ(ffmpeg::open_local_input(input, clip), 0);
  ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
  const AVStream* stream = ffmpeg::video_stream_with_ordinal(input.get(), 0);
  ASSERT_NE(stream, nullptr);
  index::VideoPacketReplay replay(std::move(input), stream->index);
  replay.read_ahead(5);  // fewer than the first sample needs: it reads on and keeps

  for (const std::uint64_t limit : {10u, 20u}) {
    SCOPED_TRACE(limit);
    const index::DecodedIndexBuild shared =
        index::build_decoded_frame_index(clip, 0, false, limit, {}, identity, &replay);
    const index::DecodedIndexBuild own = fresh(limit);
    ASSERT_TRUE(shared.index && own.index) << shared.error << own.error;
    EXPECT_EQ(shared.index->frames, own.index->frames);
    EXPECT_EQ(shared.index->header.packet_count, own.index->header.packet_count);
  }
  const std::string whole = fresh(0).text();
  EXPECT_EQ(index::build_decoded_frame_index(clip, 0, false, 0, {}, identity, &replay).text(), whole);
  EXPECT_FALSE(replay.restart(true));
  EXPECT_EQ(index::build_decoded_frame_index(clip, 0, false, 0, {}, identity, &replay).text(), whole);
}

// A software sample that goes on to the end of the stream gives the index a
// whole-stream build gives, also after other samples read the shared demux
// meanwhile, and reports progress from where it goes on.
TEST(VideoPacketReplay, ResumedSampleGivesTheWholeStreamIndex) {
  test::ScratchFolder folder;
  const std::filesystem::path clip = folder.path() / "resume.ts";
  test::ClipOptions options;
  options.frames = 60;
  options.b_frames = 2;
  options.audio = {test::AudioTrack{}};
  test::make_test_clip(clip, options);
  const index::SourceFingerprint identity = index::source_identity_fingerprint(clip);
  const std::string whole = index::build_decoded_frame_index(clip, 0, false, 0, {}, identity).text();
  const index::DecodedIndexBuild fresh_sample = index::build_decoded_frame_index(clip, 0, false, 40, {}, identity);
  ASSERT_TRUE(fresh_sample.index) << fresh_sample.error;

  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared demux" : "own open");
    std::optional<index::VideoPacketReplay> replay;
    if (shared) {
      ffmpeg::FormatInputHandle input;
      ASSERT_EQ(ffmpeg::open_local_input(input, clip), 0);
      ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
      const AVStream* stream = ffmpeg::video_stream_with_ordinal(input.get(), 0);
      ASSERT_NE(stream, nullptr);
      replay.emplace(std::move(input), stream->index);
    }
    index::VideoPacketReplay* const demux = replay ? &*replay : nullptr;
    index::ResumableSoftwareSample sample(clip, 0, 40, identity, demux);
    ASSERT_TRUE(sample.sample().index) << sample.sample().error;
    EXPECT_EQ(sample.sample().index->frames, fresh_sample.index->frames);
    // Another timed sample restarts the shared demux in between.
    EXPECT_TRUE(index::build_decoded_frame_index(clip, 0, false, 50, {}, identity, demux).index);

    std::vector<std::string> reported;
    const auto finished = sample.finish([&](const std::string& text) { reported.push_back(text); });
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->text(), whole);
    ASSERT_FALSE(reported.empty());
    EXPECT_NE(reported.front().find("\"frame_count\":40,"), std::string::npos) << reported.front();
    EXPECT_FALSE(sample.finish({}));  // once only
  }
}

}  // namespace
}  // namespace veltrane::media
