#include "media/export/delivered_audio_span.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/export/delivered_audio_span_report.h"
#include "media/export/delivered_read_back.h"
#include "tests/media/export/timeline_test_support.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_process.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace fs = std::filesystem;
using namespace veltrane;
using namespace veltrane::test;

namespace {

class DeliveredAudioSpan : public TimelineTest {};

// The audit by its own reading of the delivered file, or (`fed`) with the
// stream ends of a whole reading someone else made of it.
media::exporting::DeliveredAudioSpan span_of(const fs::path& source, const fs::path& delivered, bool fed) {
  media::exporting::DeliveredReadBack read_back;
  if (fed) {
    EXPECT_EQ(media::index::read_display_timeline(delivered, read_back.watch()).error, "");
  }
  return media::exporting::audit_delivered_audio_span(source, delivered, read_back.stream_ends(delivered));
}

// A PCM source in MOV (72 pictures, the audio as long) and outputs made from
// it, the video copied and the audio cut at its samples: both whole, the
// audio ending 72 ms early (as nine cuts left it when each lost 8 ms of PCM),
// 72 ms late, and 1 ms early (inside the tolerance). Beside a source without
// audio, an output is not held to anything.
TEST_F(DeliveredAudioSpan, FailsAudioThatEndsAwayFromItsVideo) {
  const fs::path source = folder_ / "source.mov";
  ClipOptions options;
  options.frames = 72;
  options.gop = 25;
  AudioTrack pcm;
  pcm.codec = AudioCodec::pcm;
  pcm.channels = 1;
  options.audio = {pcm};
  make_test_clip(source, options);
  const fs::path silent = folder_ / "silent.mov";
  ClipOptions no_audio = options;
  no_audio.audio.clear();
  make_test_clip(silent, no_audio);
  // Video and audio of the source, the audio read for `audio_seconds` (none: whole).
  const auto copy_with_audio = [&](const fs::path& output, const char* audio_seconds, const char* audio_offset) {
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string()};
    if (audio_offset[0] != '\0') arguments.insert(arguments.end(), {"-itsoffset", audio_offset});
    if (audio_seconds[0] != '\0') arguments.insert(arguments.end(), {"-t", audio_seconds});
    arguments.insert(arguments.end(),
                     {"-i", source.string(), "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "pcm_s16le",
                      output.string()});
    const ProgramRun made = run_program(arguments);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  };
  struct Case {
    const char* name;
    fs::path source;
    const char* audio_seconds;
    const char* audio_offset;
    bool checked;
    bool passed;
  };
  const Case cases[] = {
      {"whole", source, "", "", true, true},
      {"audio 72 ms short", source, "2.808", "", true, false},
      {"audio 1 ms short", source, "2.879", "", true, true},
      {"audio 72 ms late", source, "", "0.072", true, false},
      {"source without audio", silent, "2.808", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path delivered = folder_ / "delivered.mov";
    copy_with_audio(delivered, c.audio_seconds, c.audio_offset);
    for (const bool fed : {false, true}) {
      SCOPED_TRACE(fed ? "stream ends fed" : "read by the audit");
      const media::exporting::DeliveredAudioSpan span = span_of(c.source, delivered, fed);
      EXPECT_EQ(span.error, "");
      EXPECT_EQ(span.checked, c.checked) << to_json(span);
      EXPECT_EQ(span.passed, c.passed) << to_json(span);
      if (c.checked) {
        EXPECT_EQ(span.video_end_us, 2'880'000);
      }
    }
  }
  const media::exporting::DeliveredAudioSpan unreadable =
      media::exporting::audit_delivered_audio_span(source, folder_ / "missing.mov");
  EXPECT_FALSE(unreadable.passed);
  EXPECT_EQ(unreadable.error, "delivered file could not be opened");
}

// AAC (21.3 ms frames) beside 50 pictures in Matroska, delivered as copied
// and with gaps or an overlap planted in its timestamps: a gap of more than
// half a frame, an overlap as large, or small gaps adding up to more is drift
// a player that plays the samples back to back would hear.
TEST_F(DeliveredAudioSpan, FailsAudioThatDriftsFromItsSamples) {
  const fs::path source = folder_ / "source.mkv";
  ClipOptions options;
  options.frames = 50;
  options.audio = {AudioTrack{}};
  make_test_clip(source, options);
  struct Case {
    const char* name;
    std::vector<std::size_t> after;  // the audio packets each moving the rest
    std::int64_t by_ms;
    bool drifted;
  };
  const Case cases[] = {
      {"as copied", {}, 0, false},
      {"one 5 ms gap", {10}, 5, false},
      {"one 15 ms gap", {10}, 15, true},
      {"one 15 ms overlap", {10}, -15, true},
      {"three 5 ms gaps", {10, 20, 30}, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaCopyChanges planted;
    planted.timing = [&c](int stream, std::size_t index, AVPacket& packet) {
      if (stream != 1) return;
      for (const std::size_t after : c.after) {
        if (index < after) continue;
        packet.pts += c.by_ms;  // Matroska's milliseconds
        packet.dts += c.by_ms;
      }
    };
    const fs::path delivered = folder_ / "delivered.mkv";
    copy_media_file(source, delivered, planted);
    for (const bool fed : {false, true}) {
      SCOPED_TRACE(fed ? "stream ends fed" : "read by the audit");
      const media::exporting::DeliveredAudioSpan span = span_of(source, delivered, fed);
      EXPECT_TRUE(span.checked);
      EXPECT_EQ(span.drifted, c.drifted) << to_json(span);
      if (c.drifted) {
        EXPECT_FALSE(span.passed);
      }
    }
  }
}

// A file longer than the last seconds the audit reads of the source (352
// pictures, as long as a whole number of AAC frames): a whole reading someone
// else makes of the delivered file judges an AAC track whole, 200 ms short and
// 200 ms late as the audit's own reading does.
TEST_F(DeliveredAudioSpan, FedReadingJudgesAsTheAuditsOwnReading) {
  const fs::path source = folder_ / "source.mkv";
  ClipOptions options;
  options.frames = 352;
  options.gop = 25;
  options.audio = {AudioTrack{}};
  make_test_clip(source, options);
  struct Case {
    const char* name;
    std::vector<std::string> audio;  // how the source's audio is read for the delivered file
    bool passed;
  };
  const Case cases[] = {
      {"whole", {}, true},
      {"audio 200 ms short", {"-t", "13.88"}, false},
      {"audio 200 ms late", {"-itsoffset", "0.2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path delivered = folder_ / "delivered.mkv";
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string()};
    arguments.insert(arguments.end(), c.audio.begin(), c.audio.end());
    arguments.insert(arguments.end(),
                     {"-i", source.string(), "-map", "0:v", "-map", "1:a", "-c", "copy", delivered.string()});
    const ProgramRun made = run_program(arguments);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const media::exporting::DeliveredAudioSpan own = span_of(source, delivered, false);
    const media::exporting::DeliveredAudioSpan fed = span_of(source, delivered, true);
    EXPECT_TRUE(own.checked) << to_json(own);
    EXPECT_EQ(own.passed, c.passed) << to_json(own);
    EXPECT_EQ(to_json(fed), to_json(own));
  }
}

}  // namespace
