// Option words and predicates, the bit-rate and smart-profile rules, the
// output rate, size and aspect, and the filter descriptions they make; the
// audio transform's refusals, encoder choices, gain and fades.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
}

#include "media/export/edit_export_progress.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/transcode/audio_encoder_choice.h"
#include "media/transcode/audio_gain.h"
#include "media/transcode/encoder_choice.h"
#include "media/transcode/output_format.h"
#include "media/transcode/rate_rules.h"
#include "media/transcode/transcode_filter_graph.h"
#include "media/transcode/transform_options.h"

namespace veltrane::media {
namespace {

using Edit = std::function<void(transcode::VideoTransformOptions&)>;

// The edit export hands its own transcode callbacks over unchanged.
static_assert(std::is_same_v<decltype(transcode::VideoTransformOptions::progress), exporting::TranscodeProgress>);

// Writes the two parts as stored, without reducing them, so comparing texts checks the exact
// numerator and denominator: 50/2 and 25/1 would differ here. An absent value reads "none", which
// no rational can produce. The frame-rate and sample-aspect tests both compare through it.
std::string text_of(std::optional<AVRational> rate) {
  return rate ? std::to_string(rate->num) + "/" + std::to_string(rate->den) : "none";
}

// Each table pairs words with the parsed value. The last rows show that matching is exact: another
// case, a leading or trailing space, or an empty word falls back to a default instead of raising
// an error.
TEST(TransformWords, MapExactWordsAndEverythingElseToZero) {
  // Several words may share one codec: mpeg2, mpeg2video and mpeg1video all select mpeg2. The
  // fallback is source, which is also what the word "source" gives, so a mistyped video codec
  // cannot be told from a request to keep the source's codec.
  const struct {
    const char* word;
    transcode::VideoOutputCodec codec;
  } video[] = {
      {"mpeg2", transcode::VideoOutputCodec::mpeg2},      {"mpeg2video", transcode::VideoOutputCodec::mpeg2},
      {"mpeg1video", transcode::VideoOutputCodec::mpeg2}, {"h264", transcode::VideoOutputCodec::h264},
      {"hevc", transcode::VideoOutputCodec::hevc},        {"av1", transcode::VideoOutputCodec::av1},
      {"vp9", transcode::VideoOutputCodec::vp9},          {"ffv1", transcode::VideoOutputCodec::ffv1},
      {"prores", transcode::VideoOutputCodec::prores},    {"prores_ks", transcode::VideoOutputCodec::prores},
      {"MPEG2", transcode::VideoOutputCodec::source},     {"H264", transcode::VideoOutputCodec::source},
      {" hevc", transcode::VideoOutputCodec::source},     {"h264 ", transcode::VideoOutputCodec::source},
      {"", transcode::VideoOutputCodec::source},          {"source", transcode::VideoOutputCodec::source},
  };
  for (const auto& c : video)
    EXPECT_EQ(transcode::video_output_codec_from_name(c.word), c.codec) << '"' << c.word << '"';

  // The name column holds the name of the parsed value, not of the word typed. Parsing and naming
  // therefore form a round trip for the known words, while "NVENC" and the empty word come back as
  // "auto".
  const struct {
    const char* word;
    transcode::VideoHardwareEncoder backend;
    const char* name;
  } backends[] = {
      {"software", transcode::VideoHardwareEncoder::software, "software"},
      {"qsv", transcode::VideoHardwareEncoder::qsv, "qsv"},
      {"nvenc", transcode::VideoHardwareEncoder::nvenc, "nvenc"},
      {"amf", transcode::VideoHardwareEncoder::amf, "amf"},
      {"vulkan", transcode::VideoHardwareEncoder::vulkan, "vulkan"},
      {"auto", transcode::VideoHardwareEncoder::automatic, "auto"},
      {"NVENC", transcode::VideoHardwareEncoder::automatic, "auto"},
      {"", transcode::VideoHardwareEncoder::automatic, "auto"},
  };
  for (const auto& c : backends) {
    EXPECT_EQ(transcode::video_hardware_encoder_from_name(c.word), c.backend) << '"' << c.word << '"';
    EXPECT_STREQ(transcode::hardware_backend_name(transcode::video_hardware_encoder_from_name(c.word)), c.name)
        << c.word;
  }
  // The value is cast from a number, since no word in the table leads to it. The name function
  // must still return text here rather than null, because callers print or compare the result
  // directly.
  EXPECT_STREQ(transcode::hardware_backend_name(static_cast<transcode::VideoHardwareEncoder>(6)), "unknown");

  // Here the fallback is copy, not source as for video. The two differ for audio: source encodes
  // again with the codec of the input, while copy takes the audio as it is. The pcm, lpcm and
  // pcm_s16le words all give the one name pcm_s16le.
  const struct {
    const char* word;
    transcode::AudioOutputCodec codec;
    const char* name;
  } audio[] = {
      {"source", transcode::AudioOutputCodec::source, "source"},
      {"aac", transcode::AudioOutputCodec::aac, "aac"},
      {"ac3", transcode::AudioOutputCodec::ac3, "ac3"},
      {"mp2", transcode::AudioOutputCodec::mp2, "mp2"},
      {"opus", transcode::AudioOutputCodec::opus, "opus"},
      {"pcm", transcode::AudioOutputCodec::pcm_s16le, "pcm_s16le"},
      {"lpcm", transcode::AudioOutputCodec::pcm_s16le, "pcm_s16le"},
      {"pcm_s16le", transcode::AudioOutputCodec::pcm_s16le, "pcm_s16le"},
      {"copy", transcode::AudioOutputCodec::copy, "copy"},
      {"AAC", transcode::AudioOutputCodec::copy, "copy"},
  };
  for (const auto& c : audio) {
    EXPECT_EQ(transcode::audio_output_codec_from_name(c.word), c.codec) << '"' << c.word << '"';
    EXPECT_STREQ(transcode::audio_output_codec_name(transcode::audio_output_codec_from_name(c.word)), c.name) << c.word;
  }
  // A number outside the named codecs reads as "copy", the same answer an unknown word gets,
  // whereas the hardware backend names have a separate "unknown".
  EXPECT_STREQ(transcode::audio_output_codec_name(static_cast<transcode::AudioOutputCodec>(7)), "copy");
}

// Two questions are asked of the same options. A full transcode is wanted when codec, size, depth,
// rate or a picture setting is requested; a transform is wanted for those and also for fades. A
// fade alone is thus a transform without being a full transcode, and in the table full never
// appears without transform.
TEST(TransformPredicates, TellFullTranscodesFromFadesAndSettingsThatAskForNothing) {
  const struct {
    const char* name;
    Edit edit;
    bool full;
    bool transform;
  } cases[] = {
      {"defaults", [](transcode::VideoTransformOptions&) {}, false, false},
      {"backend only",
       [](transcode::VideoTransformOptions& o) { o.hardware_encoder = transcode::VideoHardwareEncoder::software; },
       false, false},
      {"smart profile only", [](transcode::VideoTransformOptions& o) { o.smart_profile = true; }, false, false},
      {"timeline and no fade audio",
       [](transcode::VideoTransformOptions& o) {
         // The offset and duration only say where a range lies on a longer timeline, and
         // fade_audio only qualifies a fade. With no fade length set, none of them changes a
         // picture, so neither predicate may answer true.
         o.timeline_offset_seconds = 3;
         o.timeline_duration_seconds = 9;
         o.fade_audio = false;
       },
       false, false},
      {"fade-out", [](transcode::VideoTransformOptions& o) { o.fade_out_seconds = 2; }, false, true},
      {"fade-in", [](transcode::VideoTransformOptions& o) { o.fade_in_seconds = 0.5; }, false, true},
      {"codec", [](transcode::VideoTransformOptions& o) { o.codec = transcode::VideoOutputCodec::h264; }, true, true},
      {"width", [](transcode::VideoTransformOptions& o) { o.width = 1; }, true, true},
      {"height", [](transcode::VideoTransformOptions& o) { o.height = 720; }, true, true},
      {"depth", [](transcode::VideoTransformOptions& o) { o.bit_depth = 10; }, true, true},
      {"bit rate", [](transcode::VideoTransformOptions& o) { o.bitrate_kbps = 1; }, true, true},
      {"cap", [](transcode::VideoTransformOptions& o) { o.max_bitrate_kbps = 1; }, true, true},
      {"negative size", [](transcode::VideoTransformOptions& o) { o.width = -4; }, false, false},
      {"empty texts",
       [](transcode::VideoTransformOptions& o) {
         // Cleared texts count as no request, just like the starting values. The row for the
         // lower-case "none" shows the other side: a text that is neither empty nor the exact
         // starting word counts as a request, even though no deinterlacer goes by that name.
         o.aspect.clear();
         o.deinterlace.clear();
         o.frame_rate.clear();
       },
       false, false},
      {"aspect", [](transcode::VideoTransformOptions& o) { o.aspect = "16:9"; }, true, true},
      {"lower-case none", [](transcode::VideoTransformOptions& o) { o.deinterlace = "none"; }, true, true},
      {"frame rate", [](transcode::VideoTransformOptions& o) { o.frame_rate = "25"; }, true, true},
  };
  // Options are built afresh for each row, so a case departs from the defaults only by what its
  // edit sets and nothing leaks from the row before.
  for (const auto& c : cases) {
    transcode::VideoTransformOptions options;
    c.edit(options);
    EXPECT_EQ(transcode::video_full_transcode_requested(options), c.full) << c.name;
    EXPECT_EQ(transcode::video_transform_requested(options), c.transform) << c.name;
  }

  // Bit rate, stream index and all_tracks refine an encode but do not ask for one, so they leave
  // the answer false. Choosing the codec source does ask for one, as the starting codec is a
  // different value.
  const struct {
    const char* name;
    std::function<void(transcode::AudioTransformOptions&)> edit;
    bool requested;
  } audio[] = {
      {"starting values", [](transcode::AudioTransformOptions&) {}, false},
      {"bit rate only", [](transcode::AudioTransformOptions& o) { o.bitrate = 192000; }, false},
      {"stream and all tracks",
       [](transcode::AudioTransformOptions& o) {
         // Choosing which tracks are taken changes no sample, so this remains a plain copy.
         o.stream_index = 2;
         o.all_tracks = true;
       },
       false},
      {"gain below the threshold", [](transcode::AudioTransformOptions& o) { o.gain_db = 0.0000005; }, false},
      {"negative gain", [](transcode::AudioTransformOptions& o) { o.gain_db = -0.5; }, true},
      {"codec", [](transcode::AudioTransformOptions& o) { o.codec = transcode::AudioOutputCodec::source; }, true},
      {"sample rate", [](transcode::AudioTransformOptions& o) { o.sample_rate = 44100; }, true},
      {"channels", [](transcode::AudioTransformOptions& o) { o.channels = 1; }, true},
      {"fade-in", [](transcode::AudioTransformOptions& o) { o.fade_in_seconds = 1; }, true},
      {"fade-out", [](transcode::AudioTransformOptions& o) { o.fade_out_seconds = 1; }, true},
  };
  for (const auto& c : audio) {
    transcode::AudioTransformOptions options;
    c.edit(options);
    EXPECT_EQ(transcode::audio_transform_requested(options), c.requested) << c.name;
  }
}

// A 1920x1080 source at 25 fps, with only codec, bit rate and depth varying between cases. The bit
// rate is in bits per second, while the options hold kilobits: 8000000 here is compared with 8000
// there. A bit rate of 0 stands for a source whose rate is not known.
transcode::VideoRateSource hd_source(transcode::VideoOutputCodec codec, std::int64_t bitrate, int depth) {
  transcode::VideoRateSource source;
  source.codec = codec;
  source.bitrate = bitrate;
  source.width = 1920;
  source.height = 1080;
  source.fps = 25;
  source.bit_depth = depth;
  return source;
}

// An explicit rate wins; otherwise the estimate scales a usable source rate, or falls back to a
// rate per pixel. For 1920x1080 at 25 fps there are 51840000 pixels a second: 7258 kbps for h264
// is 0.14 bits each (7257.6 rounded), and 4717 for hevc is 0.091 (4717.44 rounded).
TEST(VideoBitRate, EstimatesFromPixelsOrTheSourceAndKeepsExplicitRates) {
  // The clamps show at the extremes. 64x64 at 1 fps is 4096 pixels a second, which needs under 1
  // kbps and is raised to 250. 7680x4320 at 120 fps is 3981312000 pixels a second, which even at
  // 0.14 bits would need 557384 kbps and is held to 200000.
  const struct {
    const char* name;
    transcode::VideoRateSource source;
    Edit edit;
    // Size, rate and depth of the output, passed apart from those of the source. The source-aware
    // estimate needs both: 1920x540 at 50 fps has as many pixels a second as the 1920x1080 source
    // at 25, so 8000 kbps stays 8000.
    int width, height;
    double fps;
    int depth;
    std::int32_t kbps;
  } cases[] = {
      {"h264 pixel rate",
       {},
       [](transcode::VideoTransformOptions& o) { o.codec = transcode::VideoOutputCodec::h264; },
       1920,
       1080,
       25,
       8,
       7258},
      {"hevc pixel rate",
       {},
       [](transcode::VideoTransformOptions& o) { o.codec = transcode::VideoOutputCodec::hevc; },
       1920,
       1080,
       25,
       8,
       4717},
      {"source codec when none is asked", hd_source(transcode::VideoOutputCodec::hevc, 0, 8),
       [](transcode::VideoTransformOptions&) {}, 1920, 1080, 25, 8, 4717},
      {"lower clamp", {}, [](transcode::VideoTransformOptions&) {}, 64, 64, 1, 8, 250},
      {"upper clamp",
       {},
       [](transcode::VideoTransformOptions& o) { o.codec = transcode::VideoOutputCodec::mpeg2; },
       7680,
       4320,
       120,
       12,
       200000},
      {"rate not finite counts as 25",
       {},
       [](transcode::VideoTransformOptions& o) { o.codec = transcode::VideoOutputCodec::h264; },
       1920,
       1080,
       std::numeric_limits<double>::quiet_NaN(),
       8,
       7258},
      {"cap", {}, [](transcode::VideoTransformOptions& o) { o.max_bitrate_kbps = 3000; }, 1920, 1080, 25, 8, 3000},
      {"explicit, unclamped",
       {},
       [](transcode::VideoTransformOptions& o) { o.bitrate_kbps = 500000; },
       1920,
       1080,
       25,
       8,
       500000},
      {"explicit past the 32-bit bit/s range",
       {},
       [](transcode::VideoTransformOptions& o) {
         // 3000000 kbps is 3000000000 bit/s, more than a signed 32-bit integer holds, so the
         // result must stay in kilobits or use a wider type. The cap of 1000 set beside it leaves
         // the explicit rate alone; it limits estimates, as the row named "cap" shows.
         o.bitrate_kbps = 3000000;
         o.max_bitrate_kbps = 1000;
       },
       1920,
       1080,
       25,
       8,
       3000000},
      {"source-aware", hd_source(transcode::VideoOutputCodec::hevc, 10000000, 10),
       [](transcode::VideoTransformOptions& o) { o.codec = transcode::VideoOutputCodec::h264; }, 1920, 1080, 25, 8,
       12308},
      {"source-aware, half the area and twice the rate", hd_source(transcode::VideoOutputCodec::h264, 8000000, 8),
       [](transcode::VideoTransformOptions&) {}, 1920, 540, 50, 8, 8000},
      {"ffv1 source rate is not a basis", hd_source(transcode::VideoOutputCodec::ffv1, 900000000, 8),
       [](transcode::VideoTransformOptions& o) { o.codec = transcode::VideoOutputCodec::h264; }, 1920, 1080, 25, 8,
       7258},
  };
  // The source-aware row can be followed by hand: 10000 kbps of 10-bit hevc, times 0.14/0.091 for
  // the move to h264, times 8/10 for the depth, gives 12307.7 and so 12308. The ffv1 row gets the
  // plain pixel rate of 7258, because the rate of a lossless source says little about a lossy
  // output.
  for (const auto& c : cases) {
    transcode::VideoTransformOptions options;
    c.edit(options);
    EXPECT_EQ(transcode::resolved_video_bitrate_kbps(c.source, options, c.width, c.height, c.fps, c.depth), c.kbps)
        << c.name;
  }
}

// With the smart profile on, requests act as upper limits. What the source already meets is reset
// to source or 0, meaning no request, so that a source within all limits is not encoded again for
// nothing.
TEST(SmartProfile, DropsWhatTheSourceAlreadyMeetsAndNeverEnlarges) {
  const struct {
    const char* name;
    transcode::VideoRateSource source;
    Edit edit;
    transcode::VideoOutputCodec codec;
    int width, height, depth, kbps, max_kbps;
  } cases[] = {
      {"box narrower than the source", hd_source(transcode::VideoOutputCodec::h264, 0, 8),
       [](transcode::VideoTransformOptions& o) {
         // The size is a box to fit into, not a shape to stretch to. The width needs a factor of
         // 1280/1920 and the height needs none; the smaller factor applies to both sides and gives
         // 1280x720.
         o.width = 1280;
         o.height = 1080;
       },
       transcode::VideoOutputCodec::source, 1280, 720, 0, 0, 0},
      {"no enlargement", hd_source(transcode::VideoOutputCodec::h264, 0, 8),
       [](transcode::VideoTransformOptions& o) {
         // Both sides of the box exceed the source, so the size request is dropped entirely and
         // both become 0, rather than being replaced by 1920x1080, which would still count as a
         // request.
         o.width = 3840;
         o.height = 2160;
       },
       transcode::VideoOutputCodec::source, 0, 0, 0, 0, 0},
      {"odd source, width only",
       [] {
         // An odd source shows how the free side is rounded: 1079 x 960 / 1919 is 539.78, and the
         // result is the even number below it, 538, not the nearest even number, 540.
         transcode::VideoRateSource s = hd_source(transcode::VideoOutputCodec::h264, 0, 8);
         s.width = 1919;
         s.height = 1079;
         return s;
       }(),
       [](transcode::VideoTransformOptions& o) { o.width = 960; }, transcode::VideoOutputCodec::source, 960, 538, 0, 0,
       0},
      {"no source size keeps the request",
       {},
       [](transcode::VideoTransformOptions& o) {
         // Without a source size there is nothing to fit against, so the request passes through as
         // it stands. Even the odd 641 and 3 are kept; making sides even is left to
         // output_picture_size.
         o.width = 641;
         o.height = 3;
       },
       transcode::VideoOutputCodec::source,
       641,
       3,
       0,
       0,
       0},
      {"same codec and depth dropped, another kept", hd_source(transcode::VideoOutputCodec::hevc, 0, 10),
       [](transcode::VideoTransformOptions& o) {
         // Codec and depth are dropped here because each equals that of the source. The next row
         // asks for others and keeps both, although 8 bits is less than the source's 10: depth is
         // compared for equality, not as a limit.
         o.codec = transcode::VideoOutputCodec::hevc;
         o.bit_depth = 10;
       },
       transcode::VideoOutputCodec::source, 0, 0, 0, 0, 0},
      {"other codec and depth kept", hd_source(transcode::VideoOutputCodec::hevc, 0, 10),
       [](transcode::VideoTransformOptions& o) {
         o.codec = transcode::VideoOutputCodec::h264;
         o.bit_depth = 8;
       },
       transcode::VideoOutputCodec::h264, 0, 0, 8, 0, 0},
      {"source under the bit rate", hd_source(transcode::VideoOutputCodec::h264, 8000000, 8),
       [](transcode::VideoTransformOptions& o) { o.bitrate_kbps = 10000; }, transcode::VideoOutputCodec::source, 0, 0,
       0, 0, 0},
      {"source over the bit rate", hd_source(transcode::VideoOutputCodec::h264, 8000000, 8),
       [](transcode::VideoTransformOptions& o) {
         // The two limits are judged separately. The source runs at 8000 kbps, so the target of
         // 5000 is exceeded and kept, while the cap of 8000 is met exactly and dropped: equality
         // counts as met.
         o.bitrate_kbps = 5000;
         o.max_bitrate_kbps = 8000;
       },
       transcode::VideoOutputCodec::source, 0, 0, 0, 5000, 0},
      {"limits past the 32-bit bit/s range", hd_source(transcode::VideoOutputCodec::h264, 2147484000, 8),
       [](transcode::VideoTransformOptions& o) {
         // 2147484 kbps times 1000 is 2147484000, just past the signed 32-bit maximum of
         // 2147483647 and exactly the rate of the source. The comparison has to be made in 64
         // bits; a product wrapped to a negative number would make the source look too fast and
         // keep both limits.
         o.bitrate_kbps = 2147484;
         o.max_bitrate_kbps = 2147483647;
       },
       transcode::VideoOutputCodec::source, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    transcode::VideoTransformOptions options;
    options.smart_profile = true;
    c.edit(options);
    // Set after the edit so that every row carries it. The aspect is no limit the source could
    // meet, so it must come through unchanged.
    options.aspect = "4:3";
    const transcode::VideoTransformOptions result = transcode::resolve_smart_profile_limits(c.source, options);
    // The flag is cleared in the result, and options without the flag are returned unnarrowed, as
    // the check after the loop shows. Resolving a second time therefore does no further narrowing.
    EXPECT_FALSE(result.smart_profile) << c.name;
    EXPECT_EQ(result.codec, c.codec) << c.name;
    EXPECT_EQ(result.width, c.width) << c.name;
    EXPECT_EQ(result.height, c.height) << c.name;
    EXPECT_EQ(result.bit_depth, c.depth) << c.name;
    EXPECT_EQ(result.bitrate_kbps, c.kbps) << c.name;
    EXPECT_EQ(result.max_bitrate_kbps, c.max_kbps) << c.name;
    EXPECT_EQ(result.aspect, "4:3") << c.name;
  }

  // The same kind of request that is dropped above, the source's own codec and a width beyond it,
  // must survive when the flag is off.
  transcode::VideoTransformOptions plain;
  plain.codec = transcode::VideoOutputCodec::h264;
  plain.width = 3840;
  const transcode::VideoTransformOptions unchanged =
      transcode::resolve_smart_profile_limits(hd_source(transcode::VideoOutputCodec::h264, 0, 8), plain);
  EXPECT_EQ(unchanged.codec, transcode::VideoOutputCodec::h264);
  EXPECT_EQ(unchanged.width, 3840) << "without smart profile nothing is narrowed";
}

// Parsing takes the number at the front and drops whatever follows, so "25fps" is 25/1 and filter
// syntax after a number never reaches the filter description. The number must start at the first
// character: " 25" is refused. Zero, negative, infinite and overflowing values, a zero denominator
// and the very large 2000000 give no rate.
TEST(OutputFrameRate, TakesOnlyTheNumberOfARequest) {
  // The usual decimal spellings become the exact broadcast fractions: 23.976 is 24000/1001, not
  // 23976/1000. Other values are reduced, so 50/2 gives 25/1 and 12.5 gives 25/2.
  const struct {
    const char* text;
    const char* rate;
  } requests[] = {
      {"23.976", "24000/1001"},
      {"29.97", "30000/1001"},
      {"59.94", "60000/1001"},
      {"30000/1001", "30000/1001"},
      {"50/2", "25/1"},
      {"25", "25/1"},
      {"12.5", "25/2"},
      {"25fps", "25/1"},
      {"25,drawtext=textfile=/etc/passwd", "25/1"},
      {"25[x];movie=/etc/passwd[y]", "25/1"},
      {"30000/1001,drawtext=text=x", "30000/1001"},
      {"0", "none"},
      {"-5", "none"},
      {"abc", "none"},
      {"", "none"},
      {" 25", "none"},
      {"inf", "none"},
      {"1e400", "none"},
      {"25/0", "none"},
      {"2000000/1", "none"},
  };
  for (const auto& c : requests)
    EXPECT_EQ(text_of(transcode::requested_frame_rate(c.text)), c.rate) << '"' << c.text << '"';

  // The output rate comes from the request if one can be read, else from the stream, else from 25
  // when the stream states 0. "Bob" makes a picture from each field, so it doubles the stream's
  // rate, 30000/1001 to 60000/1001, but a requested rate of 30 stays 30. The word is
  // case-sensitive: "bob" doubles nothing.
  const struct {
    AVRational stream;
    const char* frame_rate;
    const char* deinterlace;
    const char* rate;
  } outputs[] = {
      {{25, 1}, "No Change", "None", "25/1"},
      {{0, 1}, "No Change", "None", "25/1"},
      {{25, 1}, "", "None", "25/1"},
      {{25, 1}, "abc", "None", "25/1"},
      {{25, 1}, "No Change", "Bob", "50/1"},
      {{30000, 1001}, "No Change", "Bob", "60000/1001"},
      {{25, 1}, "30", "Bob", "30/1"},
      {{25, 1}, "No Change", "bob", "25/1"},
      {{25, 1}, "29.97", "Motion Adaptive", "30000/1001"},
  };
  for (const auto& c : outputs) {
    // An unreadable request such as "abc" silently falls back to the stream's rate at this stage.
    // The refusal comes from transcode_filter_description, which reads the request again.
    transcode::VideoTransformOptions options;
    options.frame_rate = c.frame_rate;
    options.deinterlace = c.deinterlace;
    EXPECT_EQ(text_of(transcode::output_frame_rate(c.stream, options)), c.rate) << c.frame_rate << " " << c.deinterlace;
  }
}

// Encoder and scaler must agree on one size, and 4:2:0 pictures need even sides. A missing side is
// derived from the decoded shape, then both are brought down to even: a height of 500 gives a
// width of 888.9 and so 888. No side goes below 2.
TEST(OutputPictureSize, GivesEncoderAndScalerOneEvenSize) {
  // The huge rows guard the arithmetic. 2147483646 x 1080 exceeds 32 bits before the division by
  // 1920 brings it back to 1207959550. With the huge height the derived width would be about 3.8
  // billion, so it is held at 2147483646, the largest even int.
  const struct {
    const char* name;
    transcode::PictureSize decoded;
    int width, height;
    transcode::PictureSize output;
    bool scales;
  } cases[] = {
      {"no request", {1920, 1080}, 0, 0, {1920, 1080}, false},
      {"width only", {1920, 1080}, 1280, 0, {1280, 720}, true},
      {"height only", {1920, 1080}, 0, 720, {1280, 720}, true},
      {"odd width only", {1920, 1080}, 1281, 0, {1280, 720}, true},
      {"both odd", {1920, 1080}, 1281, 721, {1280, 720}, true},
      {"derived side rounded to even", {1920, 1080}, 0, 500, {888, 500}, true},
      {"same size requested", {1920, 1080}, 1920, 1080, {1920, 1080}, true},
      {"odd decoded size", {1919, 1079}, 0, 0, {1918, 1078}, true},
      {"at least 2", {1920, 1080}, 1, 1, {2, 2}, true},
      {"huge width", {1920, 1080}, 2147483647, 0, {2147483646, 1207959550}, true},
      {"huge height", {1920, 1080}, 0, 2147483647, {2147483646, 2147483646}, true},
  };
  for (const auto& c : cases) {
    transcode::VideoTransformOptions options;
    options.width = c.width;
    options.height = c.height;
    const transcode::PictureSize output = transcode::output_picture_size(c.decoded, options);
    EXPECT_EQ(output.width, c.output.width) << c.name;
    EXPECT_EQ(output.height, c.output.height) << c.name;
    // Scaling is needed when the output differs from the decoded size, as for 1919x1079, and also
    // whenever a size was requested, even if it equals the decoded one.
    EXPECT_EQ(transcode::output_needs_scaling(c.decoded, output, options), c.scales) << c.name;
  }
}

// The sample aspect is the display aspect times height over width. For 16:9 at 1440x1080 that is
// 16/9 x 3/4 = 4/3; for 4:3 at 720x576 it is 4/3 x 4/5 = 16/15; 2.35:1 at 1920x800 gives 0.97917,
// or 47/48.
TEST(OutputSampleAspect, ShowsThePictureAtTheRequestedDisplayAspect) {
  // The separator must be a colon and both numbers finite and above zero, otherwise there is no
  // aspect. Text after the second number is ignored, as with frame rates: "4:3 please" on
  // 1440x1080 gives 1/1.
  const struct {
    const char* aspect;
    transcode::PictureSize output;
    const char* ratio;
  } cases[] = {
      {"16:9", {1920, 1080}, "1/1"},
      {"16:9", {1440, 1080}, "4/3"},
      {"4:3", {720, 576}, "16/15"},
      {"2.35:1", {1920, 800}, "47/48"},
      {"4:3 please", {1440, 1080}, "1/1"},
      {"No Change", {1440, 1080}, "none"},
      {"", {1440, 1080}, "none"},
      {"16/9", {1440, 1080}, "none"},
      {"16:0", {1440, 1080}, "none"},
      {"0:9", {1440, 1080}, "none"},
      {":9", {1440, 1080}, "none"},
      {"abc", {1440, 1080}, "none"},
      {"1e400:1", {1440, 1080}, "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(transcode::requested_sample_aspect(c.aspect, c.output)), c.ratio) << '"' << c.aspect << '"';
}

// The description of a range as the transcode would make it: the output size,
// rate and aspect from the same functions the encoder is opened with.
transcode::FilterDescription describe(const transcode::VideoTransformOptions& options, std::uint64_t frames,
                                      transcode::PictureSize decoded = {1920, 1080}, AVRational stream_rate = {25, 1},
                                      AVPixelFormat format = AV_PIX_FMT_YUV420P) {
  transcode::FilterDescriptionInput input;
  input.decoded = decoded;
  // The size is worked out before the aspect, since requested_sample_aspect depends on the
  // output's sides and not on the decoded ones.
  input.output = transcode::output_picture_size(decoded, options);
  input.output_frame_rate = transcode::output_frame_rate(stream_rate, options);
  // No aspect is passed on as 0/1, FFmpeg's notation for an unknown sample aspect.
  input.output_aspect = transcode::requested_sample_aspect(options.aspect, input.output).value_or(AVRational{0, 1});
  input.stream_frame_rate = stream_rate;
  input.pixel_format = format;
  input.frame_count = frames;
  return transcode::transcode_filter_description(options, input);
}

// The entries stand in a fixed order: fades, deinterlacing, scaling, frame rate, sample aspect,
// pixel format. The texts are compared whole, so a changed order, number of decimals or filter
// option fails the row.
TEST(TranscodeFilterDescription, PlacesEachEntryInItsOrder) {
  // Every description ends with this entry, even when nothing else is asked, so that the pictures
  // reach the encoder in the pixel format it was opened with.
  const std::string format = "format=pix_fmts=yuv420p";
  const struct {
    const char* name;
    Edit edit;
    std::uint64_t frames;
    transcode::PictureSize decoded;
    std::string description;
  } cases[] = {
      {"defaults", [](transcode::VideoTransformOptions&) {}, 100, {1920, 1080}, format},
      {"fade-in and fade-out",
       [](transcode::VideoTransformOptions& o) {
         // The fade-out ends on the last picture, not at the end of the range. 100 pictures at 25
         // fps last 4 s, the last one stands at 3.96 s, and 2 s before that is 1.96. The two
         // setpts entries move the timestamps onto the timeline and back, and are written even for
         // an offset of 0.
         o.fade_in_seconds = 1;
         o.fade_out_seconds = 2;
       },
       100,
       {1920, 1080},
       "setpts=PTS+0.000000/TB,fade=t=in:st=0:d=1.000000,fade=t=out:st=1.960000:d=2.000000,"
       "setpts=PTS-0.000000/TB," +
           format},
      {"fades that would overlap meet",
       [](transcode::VideoTransformOptions& o) {
         // The last of 50 pictures stands at 1.96 s, too short for 3 s and 3 s. Each fade is cut
         // to half of it, 0.98 s, so one ends where the other begins.
         o.fade_in_seconds = 3;
         o.fade_out_seconds = 3;
       },
       50,
       {1920, 1080},
       "setpts=PTS+0.000000/TB,fade=t=in:st=0:d=0.980000,fade=t=out:st=0.980000:d=0.980000,"
       "setpts=PTS-0.000000/TB," +
           format},
      {"range on a longer timeline",
       [](transcode::VideoTransformOptions& o) {
         // The fade belongs to the whole 60 s timeline, of which this range covers only 10 to 14
         // s. It starts at 60 - 0.04 - 5 = 54.96 s. Shifting by +10 lets the filter judge each
         // picture by its timeline position, and shifting back by -10 restores the range's own
         // timestamps.
         o.fade_out_seconds = 5;
         o.timeline_offset_seconds = 10;
         o.timeline_duration_seconds = 60;
       },
       100,
       {1920, 1080},
       "setpts=PTS+10.000000/TB,fade=t=out:st=54.960000:d=5.000000,setpts=PTS-10.000000/TB," + format},
      {"one picture is shown black",
       [](transcode::VideoTransformOptions& o) {
         // A single picture is first and last at once, at 0 s, so a fade measured in seconds has
         // no length. The fade is written by picture number instead, starting at picture 0 and
         // lasting 1, and it needs no timestamp shift around it.
         o.fade_in_seconds = 1;
         o.width = 1280;
       },
       1,
       {1920, 1080},
       "fade=t=in:s=0:n=1,scale=1280:720:flags=lanczos," + format},
      {"width only",
       [](transcode::VideoTransformOptions& o) { o.width = 1280; },
       100,
       {1920, 1080},
       "scale=1280:720:flags=lanczos," + format},
      {"height only",
       [](transcode::VideoTransformOptions& o) { o.height = 720; },
       100,
       {1920, 1080},
       "scale=1280:720:flags=lanczos," + format},
      {"odd decoded size",
       [](transcode::VideoTransformOptions&) {},
       100,
       {1919, 1079},
       "scale=1918:1078:flags=lanczos," + format},
      {"named rate",
       [](transcode::VideoTransformOptions& o) { o.frame_rate = "29.97"; },
       100,
       {1920, 1080},
       "fps=fps=30000/1001:round=near," + format},
      {"filters after the rate are never read",
       [](transcode::VideoTransformOptions& o) { o.frame_rate = "25,drawtext=textfile=/etc/passwd"; },
       100,
       {1920, 1080},
       "fps=fps=25/1:round=near," + format},
      {"a second chain is never read",
       [](transcode::VideoTransformOptions& o) { o.frame_rate = "25[x];movie=/etc/passwd"; },
       100,
       {1920, 1080},
       "fps=fps=25/1:round=near," + format},
      {"square pixels",
       [](transcode::VideoTransformOptions& o) { o.aspect = "16:9"; },
       100,
       {1920, 1080},
       "setsar=1/1," + format},
      {"anamorphic",
       [](transcode::VideoTransformOptions& o) {
         // 1440x1080 has a shape of 4:3, so 16:9 needs pixels 4/3 as wide as high. The row after
         // this one shows a request that cannot be read, "wide": requested_sample_aspect has no
         // answer for such text, and the description then writes square pixels, 1/1.
         o.aspect = "16:9";
         o.width = 1440;
         o.height = 1080;
       },
       100,
       {1920, 1080},
       "scale=1440:1080:flags=lanczos,setsar=4/3," + format},
      {"unparsed aspect",
       [](transcode::VideoTransformOptions& o) { o.aspect = "wide"; },
       100,
       {1920, 1080},
       "setsar=1/1," + format},
      {"lower-case bob", [](transcode::VideoTransformOptions& o) { o.deinterlace = "bob"; }, 100, {1920, 1080}, format},
      {"auto",
       [](transcode::VideoTransformOptions& o) { o.deinterlace = "Auto"; },
       100,
       {1920, 1080},
       "bwdif=mode=send_frame:parity=auto:deint=interlaced," + format},
      {"motion adaptive",
       [](transcode::VideoTransformOptions& o) { o.deinterlace = "Motion Adaptive"; },
       100,
       {1920, 1080},
       "bwdif=mode=send_frame:parity=auto:deint=all," + format},
      // The fade-out still ends at the range's last picture: 100 pictures of
      // 25 fps last 4 s whatever rate they leave at.
      {"bob with a fade-out",
       [](transcode::VideoTransformOptions& o) {
         // Bob makes 50 pictures a second, so the last one stands at 4 - 1/50 = 3.98 s and the
         // fade starts at 2.98. With the 25 fps interval it would start at 2.96. The interval is
         // the output's although the fade stands before the deinterlacer.
         o.deinterlace = "Bob";
         o.fade_out_seconds = 1;
       },
       100,
       {1920, 1080},
       "setpts=PTS+0.000000/TB,fade=t=out:st=2.980000:d=1.000000,setpts=PTS-0.000000/TB,"
       "bwdif=mode=send_field:parity=auto:deint=all," +
           format},
      {"twice the rate with a fade-out",
       [](transcode::VideoTransformOptions& o) {
         // The rate reached by the fps entry gives the same 2.98 as Bob does: the start of the
         // fade depends on the output rate, whichever setting caused it.
         o.frame_rate = "50";
         o.fade_out_seconds = 1;
       },
       100,
       {1920, 1080},
       "setpts=PTS+0.000000/TB,fade=t=out:st=2.980000:d=1.000000,setpts=PTS-0.000000/TB,"
       "fps=fps=50/1:round=near," +
           format},
      {"every entry",
       [](transcode::VideoTransformOptions& o) {
         // All the entries together, with the derived values linked: a height of 576 gives a width
         // of 1024, and 4:3 on 1024x576 gives 4/3 x 576/1024 = 3/4. The fps entry is written
         // although 25 is already the stream's rate, because a rate was requested.
         o.fade_in_seconds = 0.5;
         o.deinterlace = "Auto";
         o.height = 576;
         o.frame_rate = "25";
         o.aspect = "4:3";
       },
       25,
       {1920, 1080},
       "setpts=PTS+0.000000/TB,fade=t=in:st=0:d=0.500000,setpts=PTS-0.000000/TB,"
       "bwdif=mode=send_frame:parity=auto:deint=interlaced,scale=1024:576:flags=lanczos,fps=fps=25/1:round=near,"
       "setsar=3/4," +
           format},
  };
  for (const auto& c : cases) {
    transcode::VideoTransformOptions options;
    c.edit(options);
    const transcode::FilterDescription description = describe(options, c.frames, c.decoded);
    // Checked next to the text because a refusal leaves the text empty; the message then tells why
    // a row failed.
    EXPECT_EQ(description.error, "") << c.name;
    EXPECT_EQ(description.text, c.description) << c.name;
  }

  // The format entry takes its name from the pixel format passed in, so a 10-bit 4:2:2 encoder
  // format is written as it is and not turned into the 8-bit default of describe.
  EXPECT_EQ(describe(transcode::VideoTransformOptions{}, 10, {64, 64}, {25, 1}, AV_PIX_FMT_YUV422P10LE).text,
            "format=pix_fmts=yuv422p10le");
}

TEST(TranscodeFilterDescription, RefusesRatesAndFormatsItCannotWrite) {
  // These texts hold no readable rate. Although output_frame_rate covers such a text with the
  // stream's rate, the description must refuse it, so that a mistyped request is reported and not
  // quietly ignored. The text stays empty, leaving no half-built graph to run.
  for (const char* rate : {"0", "-5", "abc", "25/0", " 25"}) {
    transcode::VideoTransformOptions options;
    options.frame_rate = rate;
    const transcode::FilterDescription description = describe(options, 100);
    EXPECT_EQ(description.error, "video filter graph failed: Invalid argument") << rate;
    EXPECT_EQ(description.text, "") << rate;
  }
  // AV_PIX_FMT_NONE has no name to write into the format entry, so it gets a message of its own
  // instead of the graph error used for rates.
  EXPECT_EQ(describe(transcode::VideoTransformOptions{}, 100, {64, 64}, {25, 1}, AV_PIX_FMT_NONE).error,
            "encoder pixel format is unavailable");
}

TEST(AudioRequest, RefusesCopyLimitsAndMp2BeyondStereo) {
  // Written out in full, since these messages are shown to the user and the test pins their
  // wording, including the codec words that may be given.
  constexpr const char* codec_needed =
      "audio gain or format changes require an encoding codec: the audio is copied as it is; name one with "
      "--audio-codec (source, aac, ac3, mp2, opus or pcm_s16le)";
  constexpr const char* limits = "audio profile values are outside supported limits";
  constexpr const char* mp2 =
      "MPEG audio (MP2) supports mono or stereo. Set audio channels to 1 or 2, or choose Match source for automatic "
      "downmix.";
  const double infinity = std::numeric_limits<double>::infinity();
  // One request and the message it must meet. The checks run in the order codec, limits, channels,
  // and rows with more than one fault show which message wins.
  struct Case {
    transcode::AudioOutputCodec codec;
    double gain_db;
    std::int32_t bitrate;
    std::int32_t channels;
    const char* refusal;  // null: accepted
  };
  // The limits include their ends: 16000 to 1536000 bit/s and -60 to 24 dB are accepted, and 15999
  // or 24.01 is not. A bit rate of 0 means none is stated and passes, while -1 does not. NaN
  // compares false with every bound, so it has to be refused explicitly or by a test written as
  // "inside the range".
  const Case cases[] = {
      {transcode::AudioOutputCodec::copy, 0.0, 0, 0, codec_needed},
      {transcode::AudioOutputCodec::copy, 99.0, 1, 3, codec_needed},  // the codec is checked first
      {transcode::AudioOutputCodec::aac, 0.0, 0, 0, nullptr},
      {transcode::AudioOutputCodec::aac, 0.0, 16000, 0, nullptr},
      {transcode::AudioOutputCodec::aac, 0.0, 1536000, 0, nullptr},
      {transcode::AudioOutputCodec::aac, 0.0, 15999, 0, limits},
      {transcode::AudioOutputCodec::aac, 0.0, 1536001, 0, limits},
      {transcode::AudioOutputCodec::aac, 0.0, -1, 0, limits},
      {transcode::AudioOutputCodec::aac, -60.0, 0, 0, nullptr},
      {transcode::AudioOutputCodec::aac, 24.0, 0, 0, nullptr},
      {transcode::AudioOutputCodec::aac, -60.01, 0, 0, limits},
      {transcode::AudioOutputCodec::aac, 24.01, 0, 0, limits},
      {transcode::AudioOutputCodec::aac, infinity, 0, 0, limits},
      {transcode::AudioOutputCodec::aac, std::nan(""), 0, 0, limits},
      {transcode::AudioOutputCodec::mp2, 30.0, 0, 3, limits},  // limits before the channel rule
      {transcode::AudioOutputCodec::mp2, 0.0, 0, 3, mp2},
      {transcode::AudioOutputCodec::mp2, 0.0, 0, -1, mp2},
      {transcode::AudioOutputCodec::mp2, 0.0, 0, 2, nullptr},
      {transcode::AudioOutputCodec::mp2, 0.0, 0, 1, nullptr},
      {transcode::AudioOutputCodec::aac, 0.0, 0, 6, nullptr},
  };
  for (const Case& c : cases) {
    transcode::AudioTransformOptions options;
    options.codec = c.codec;
    options.gain_db = c.gain_db;
    options.bitrate = c.bitrate;
    options.channels = c.channels;
    // An empty optional means the request is accepted; otherwise it holds the message. The
    // assertion below stops the test before an empty one would be dereferenced.
    const std::optional<const char*> refusal = transcode::audio_request_refusal(options);
    const std::string label = std::to_string(static_cast<int>(c.codec)) + " " + std::to_string(c.gain_db) + " " +
                              std::to_string(c.bitrate) + " " + std::to_string(c.channels);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal) << label;
    } else {
      ASSERT_TRUE(refusal) << label;
      EXPECT_STREQ(*refusal, c.refusal) << label;
    }
  }
}

// The source codec matters only when the request is source; the other rows give a source that
// differs from the encoder expected. Copy has no encoder at all, even over a codec that could be
// encoded.
TEST(AudioEncoderChoice, PicksTheEncoderOfEachCodec) {
  struct Case {
    transcode::AudioOutputCodec codec;
    AVCodecID source;
    const char* encoder;  // null: none
    bool experimental;
  };
  const Case cases[] = {
      {transcode::AudioOutputCodec::aac, AV_CODEC_ID_MP2, "aac", false},
      {transcode::AudioOutputCodec::ac3, AV_CODEC_ID_AAC, "ac3", false},
      {transcode::AudioOutputCodec::mp2, AV_CODEC_ID_AAC, "mp2", false},
      {transcode::AudioOutputCodec::opus, AV_CODEC_ID_AAC, "libopus", true},
      {transcode::AudioOutputCodec::pcm_s16le, AV_CODEC_ID_AAC, "pcm_s16le", false},
      {transcode::AudioOutputCodec::source, AV_CODEC_ID_OPUS, "libopus", true},
      {transcode::AudioOutputCodec::source, AV_CODEC_ID_AC3, "ac3", false},
      {transcode::AudioOutputCodec::source, AV_CODEC_ID_NONE, nullptr, false},
      {transcode::AudioOutputCodec::source, AV_CODEC_ID_AAC_LATM, nullptr, false},  // decodable, not encodable
      {transcode::AudioOutputCodec::copy, AV_CODEC_ID_AAC, nullptr, false},
  };
  for (const Case& c : cases) {
    const AVCodec* encoder = transcode::find_audio_encoder(c.codec, c.source);
    const std::string label = std::to_string(static_cast<int>(c.codec)) + " over " + avcodec_get_name(c.source);
    if (c.encoder == nullptr) {
      EXPECT_EQ(encoder, nullptr) << label;
      // The checks below read the encoder's name and id, which a row without an encoder does not
      // have.
      continue;
    }
    ASSERT_NE(encoder, nullptr) << label;
    EXPECT_STREQ(encoder->name, c.encoder) << label;
    // The question is asked by codec id and not by encoder name, so it is true for Opus even
    // though the encoder found is libopus.
    EXPECT_EQ(transcode::audio_encoder_needs_experimental(encoder->id), c.experimental) << label;
  }
}

// The wish is the requested rate if positive, else the decoder's, else 48000. The nearest listed
// rate is taken, or the wish itself when nothing is listed. So 0 with a decoder at 11025 gives
// 12000 for Opus, and -5 is treated like 0.
TEST(AudioEncoderChoice, NearestListedRateWithTheEarlierOnATie) {
  // Deliberately not in ascending order, as a list from an encoder need not be sorted. The tie at
  // 23025 depends on it: 22050 stands before 24000 and wins.
  const std::vector<int> mp2 = {44100, 48000, 32000, 22050, 24000, 16000};
  const std::vector<int> opus = {48000, 24000, 16000, 12000, 8000};
  const std::vector<int> none;
  struct Case {
    int requested;
    int decoder;
    // A reference to one of the vectors above, which outlive the table.
    const std::vector<int>& listed;
    int expected;
  };
  const Case cases[] = {
      {44100, 44100, opus, 48000},
      {23025, 48000, mp2, 22050},  // 975 from 22050 and from 24000
      {0, 96000, mp2, 48000},
      {0, 0, mp2, 48000},           // no decoder rate: 48000 is wished
      {0, 11025, opus, 12000},
      {2147483647, 48000, mp2, 48000},
      {2147483647, 48000, none, 2147483647},
      {0, 0, none, 48000},
      {-5, 32000, none, 32000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(transcode::choose_audio_sample_rate(c.requested, c.decoder, c.listed), c.expected)
        << c.requested << " / " << c.decoder;
}

TEST(AudioEncoderChoice, SampleFormatsLayoutsAndBitRates) {
  using Formats = std::vector<AVSampleFormat>;
  // Float comes first: flt or fltp is chosen over s16 wherever it stands in the list. Without
  // float, s16p is preferred to both s32 and s16. A list of s32 and dbl gives its first entry, and
  // an empty list, where the encoder states nothing, gives fltp.
  const std::pair<Formats, AVSampleFormat> formats[] = {
      {{AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLT}, AV_SAMPLE_FMT_FLT},  // libopus
      {{AV_SAMPLE_FMT_S16}, AV_SAMPLE_FMT_S16},
      {{AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S16}, AV_SAMPLE_FMT_S16P},
      {{AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_DBL}, AV_SAMPLE_FMT_S32},
      {{AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP}, AV_SAMPLE_FMT_FLTP},
      {{}, AV_SAMPLE_FMT_FLTP},
  };
  for (const auto& [listed, expected] : formats)
    EXPECT_EQ(transcode::choose_audio_sample_format(listed), expected) << av_get_sample_fmt_name(expected);

  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  const AVChannelLayout surround = AV_CHANNEL_LAYOUT_5POINT1;
  // Two channels with no stated arrangement: the default layout supplies the count, then the order
  // is overwritten. Such a layout is not copied from the decoder; the default stereo layout takes
  // its place.
  AVChannelLayout unspecified{};
  av_channel_layout_default(&unspecified, 2);
  unspecified.order = AV_CHANNEL_ORDER_UNSPEC;
  AVChannelLayout ten{};
  av_channel_layout_default(&ten, 10);
  // channels is looked at only when copy is false. In the other rows it merely records how many
  // channels the decoder's layout has.
  struct LayoutCase {
    int requested;
    const AVChannelLayout& decoder;
    bool mp2;
    bool copy;
    int channels;
  };
  // The decoder's layout is kept when no count is requested and the encoder can take it. MP2 takes
  // at most stereo, so 5.1 becomes 2. A negative count is not treated as 0: it gives 2 without
  // copying. Counts above 8, requested or decoded, are brought down to 8.
  const LayoutCase layouts[] = {
      {0, stereo, false, true, 2},  {0, surround, false, true, 6}, {0, surround, true, false, 2},
      {0, stereo, true, true, 2},   {-1, stereo, false, false, 2}, {3, stereo, false, false, 3},
      {12, stereo, false, false, 8}, {0, unspecified, false, false, 2}, {0, ten, false, false, 8},
  };
  for (const LayoutCase& c : layouts) {
    const transcode::AudioLayoutChoice choice = transcode::choose_audio_layout(c.requested, c.decoder, c.mp2);
    EXPECT_EQ(choice.copy_decoder, c.copy) << c.requested << " of " << c.decoder.nb_channels;
    // When the decoder's layout is copied, default_channels has no part in the result, so its
    // value is left open.
    if (!c.copy) {
      EXPECT_EQ(choice.default_channels, c.channels) << c.requested << " of " << c.decoder.nb_channels;
    }
  }
  EXPECT_EQ(transcode::fallback_decoder_channels(6), 6);
  // A decoder that states no channels is taken as stereo, so that a layout can still be made.
  EXPECT_EQ(transcode::fallback_decoder_channels(0), 2);

  struct RateCase {
    std::int32_t requested;
    transcode::AudioOutputCodec codec;
    std::int64_t source;
    std::int64_t expected;
    const char* policy;
  };
  // A requested rate wins over the source's. Without one, the source's rate is reused only if the
  // codec is kept as well: 96000 carries over for source, but a change to aac starts from 192000,
  // as a rate that suited one codec need not suit another. An unknown source rate of 0 also gives
  // 192000.
  const RateCase rates[] = {
      {128000, transcode::AudioOutputCodec::source, 96000, 128000, "explicit"},
      {0, transcode::AudioOutputCodec::source, 96000, 96000, "source"},
      {0, transcode::AudioOutputCodec::source, 0, 192000, "default"},
      {0, transcode::AudioOutputCodec::aac, 96000, 192000, "default"},
  };
  for (const RateCase& c : rates) {
    const transcode::AudioBitRateChoice choice = transcode::choose_audio_bit_rate(c.requested, c.codec, c.source);
    EXPECT_EQ(choice.bit_rate, c.expected) << c.policy;
    EXPECT_STREQ(choice.policy, c.policy);
  }
}

// A frame of `format` holding `values` in interleaved order (sample by sample,
// channel by channel), spread over the planes of a planar format.
ffmpeg::FrameHandle sample_frame(AVSampleFormat format, int channels, const std::vector<long double>& values,
                                 std::int64_t pts = 0, int rate = 48000) {
  ffmpeg::FrameHandle frame(av_frame_alloc());
  frame->format = format;
  frame->sample_rate = rate;
  frame->pts = pts;
  // The number of values must be a multiple of the channel count; a remainder would be cut off
  // here while the loop below still wrote it.
  frame->nb_samples = static_cast<int>(values.size()) / channels;
  av_channel_layout_default(&frame->ch_layout, channels);
  // av_frame_get_buffer works out the size and number of planes from format, sample count and
  // channel layout, so all of these have to be set before it.
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int bytes = av_get_bytes_per_sample(format);
  for (std::size_t k = 0; k < values.size(); ++k) {
    // With two channels, value 3 is channel 1 of sample 1. A planar frame keeps it in plane 1 at
    // sample offset 1, a packed one in plane 0 at offset 3. extended_data is used since it reaches
    // all planes even when there are more than data can hold.
    const std::size_t sample = k / static_cast<std::size_t>(channels);
    const std::size_t channel = k % static_cast<std::size_t>(channels);
    std::uint8_t* at = planar ? frame->extended_data[channel] + sample * bytes : frame->extended_data[0] + k * bytes;
    const long double v = values[k];
    // Switching on the packed form lets one case serve both layouts, as the address is already
    // settled. The bytes are copied with memcpy because the buffer is an array of bytes, not of
    // the sample type.
    switch (av_get_packed_sample_fmt(format)) {
      case AV_SAMPLE_FMT_U8: *at = static_cast<std::uint8_t>(v); break;
      case AV_SAMPLE_FMT_S16: { const auto x = static_cast<std::int16_t>(v); std::memcpy(at, &x, 2); break; }
      case AV_SAMPLE_FMT_S32: { const auto x = static_cast<std::int32_t>(v); std::memcpy(at, &x, 4); break; }
      case AV_SAMPLE_FMT_S64: { const auto x = static_cast<std::int64_t>(v); std::memcpy(at, &x, 8); break; }
      case AV_SAMPLE_FMT_FLT: { const auto x = static_cast<float>(v); std::memcpy(at, &x, 4); break; }
      case AV_SAMPLE_FMT_DBL: { const auto x = static_cast<double>(v); std::memcpy(at, &x, 8); break; }
      default: ADD_FAILURE() << "format";
    }
  }
  return frame;
}

// The inverse of sample_frame: values come back in interleaved order whatever the layout, so one
// expected list fits planar and packed frames alike.
std::vector<long double> sample_values(const AVFrame& frame) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int channels = frame.ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int bytes = av_get_bytes_per_sample(format);
  std::vector<long double> values;
  for (std::size_t k = 0; k < static_cast<std::size_t>(frame.nb_samples * channels); ++k) {
    const std::size_t sample = k / static_cast<std::size_t>(channels);
    const std::size_t channel = k % static_cast<std::size_t>(channels);
    const std::uint8_t* at = planar ? frame.extended_data[channel] + sample * bytes : frame.extended_data[0] + k * bytes;
    switch (av_get_packed_sample_fmt(format)) {
      case AV_SAMPLE_FMT_U8: values.push_back(*at); break;
      case AV_SAMPLE_FMT_S16: { std::int16_t x; std::memcpy(&x, at, 2); values.push_back(x); break; }
      case AV_SAMPLE_FMT_S32: { std::int32_t x; std::memcpy(&x, at, 4); values.push_back(x); break; }
      case AV_SAMPLE_FMT_S64: { std::int64_t x; std::memcpy(&x, at, 8); values.push_back(x); break; }
      case AV_SAMPLE_FMT_FLT: { float x; std::memcpy(&x, at, 4); values.push_back(x); break; }
      case AV_SAMPLE_FMT_DBL: { double x; std::memcpy(&x, at, 8); values.push_back(x); break; }
      default: ADD_FAILURE() << "format";
    }
  }
  return values;
}

// The factor is linear, not in decibels. Integers round half to even: with 0.5, 3 becomes 1.5 and
// 5 becomes 2.5, and both end at 2. Results past the range stop at its ends, so 20000 x 2 gives
// 32767; float samples stop at -1.0 and 1.0.
TEST(AudioGain, RoundsHalfToEvenAndClampsEachFormat) {
  constexpr long double max64 = std::numeric_limits<std::int64_t>::max();
  constexpr long double min64 = std::numeric_limits<std::int64_t>::min();
  struct Case {
    AVSampleFormat format;
    int channels;
    double factor;
    std::vector<long double> in;
    std::vector<long double> out;
  };
  // Unsigned 8-bit samples are silent at 128, so the gain acts on the distance from it. With
  // factor 2, 200 is 72 above and would reach 272, held at 255; 60 would reach -8, held at 0. With
  // 0.25, 255 is 127 above, 31.75 rounds to 32, and the result is 160.
  const Case cases[] = {
      {AV_SAMPLE_FMT_S16, 1, 2.0, {20000, -20000, 100}, {32767, -32768, 200}},
      {AV_SAMPLE_FMT_S16P, 2, 2.0, {20000, -20000, 100, 7}, {32767, -32768, 200, 14}},
      {AV_SAMPLE_FMT_S16, 2, 0.5, {3, 5, -3, -5}, {2, 2, -2, -2}},
      {AV_SAMPLE_FMT_U8, 1, 2.0, {200, 60, 128, 129}, {255, 0, 128, 130}},
      {AV_SAMPLE_FMT_U8P, 2, 0.25, {128, 0, 255, 130}, {128, 96, 160, 128}},
      {AV_SAMPLE_FMT_S32, 1, 2.0, {2000000000, -2000000000, 3}, {2147483647, -2147483648.0L, 6}},
      {AV_SAMPLE_FMT_S32P, 2, 0.5, {3, 5, -1, 1}, {2, 2, 0, 0}},
      {AV_SAMPLE_FMT_S64, 1, 1.0, {max64, min64, 5}, {max64, min64, 5}},
      {AV_SAMPLE_FMT_S64P, 2, 2.0, {max64, min64, 1000000000000000000.0L, -3}, {max64, min64, 2000000000000000000.0L, -6}},
      {AV_SAMPLE_FMT_FLT, 2, 2.0, {0.75, -0.75, 0.25, 0.0}, {1.0, -1.0, 0.5, 0.0}},
      {AV_SAMPLE_FMT_FLTP, 2, 2.0, {0.75, -0.75, 0.25, 0.0}, {1.0, -1.0, 0.5, 0.0}},
      {AV_SAMPLE_FMT_DBL, 1, 16.0, {0.125, -0.5, 0.01}, {1.0, -1.0, 0.16}},
      {AV_SAMPLE_FMT_DBLP, 2, 0.5, {1.0, -1.0, 0.5, 0.25}, {0.5, -0.5, 0.25, 0.125}},
  };
  for (const Case& c : cases) {
    const ffmpeg::FrameHandle frame = sample_frame(c.format, c.channels, c.in);
    // The gain is applied in place; the values read next come from the same frame.
    transcode::apply_gain(*frame, c.factor);
    const std::vector<long double> values = sample_values(*frame);
    // Stops before the loop, which indexes the expected list by the number of values read.
    ASSERT_EQ(values.size(), c.out.size());
    for (std::size_t k = 0; k < values.size(); ++k)
      EXPECT_NEAR(static_cast<double>(values[k]), static_cast<double>(c.out[k]), 1e-7)
          << av_get_sample_fmt_name(c.format) << " x" << c.factor << " value " << k;
    // The check above converts to double, which cannot tell the largest 64-bit integers from their
    // neighbours. Comparing the long double values directly shows whether a gain of 1.0 really
    // returns them unchanged.
    if (c.format == AV_SAMPLE_FMT_S64 || c.format == AV_SAMPLE_FMT_S64P) {
      EXPECT_EQ(values, c.out) << "64-bit values exactly";
    }
  }
}

TEST(AudioFades, RampsOnTheContainerTimeline) {
  // One s16 mono sample of 1000 per case at sample position `pts` (48 kHz).
  struct Case {
    const char* label;
    double fade_in;
    double fade_out;
    double duration;
    double start;
    std::int64_t pts;
    long double expected;
  };
  // The gain grows linearly from the start and falls linearly to the end. At 48000 the time is 1
  // s, half of a 2 s fade, so 1000 becomes 500. With 6 s and 6 s on 10 s each fade is cut to 5 s:
  // 2.5 s in and 7.5 s in both give one half. Sample 479999 is 1/48000 s from the end, where 1000
  // shrinks to about 0.004 and rounds to 0.
  const Case cases[] = {
      {"fade-in 2 s halves the sample at 1 s", 2.0, 0.0, 10.0, 0.0, 48000, 500},
      {"the sample at 2 s is untouched", 2.0, 0.0, 10.0, 0.0, 96000, 1000},
      {"the first sample is silent", 2.0, 0.0, 10.0, 0.0, 0, 0},
      {"6 + 6 s on 10 s: the fade-in is 5 s", 6.0, 6.0, 10.0, 0.0, 120000, 500},
      {"6 + 6 s on 10 s: the fade-out is 5 s", 6.0, 6.0, 10.0, 0.0, 360000, 500},
      {"the last sample before the end is silent", 6.0, 6.0, 10.0, 0.0, 479999, 0},
      {"a fade-out alone reaches 0 at the end", 0.0, 4.0, 10.0, 0.0, 479999, 0},
      {"between the fades nothing changes", 1.0, 1.0, 10.0, 0.0, 240000, 1000},
      {"a fade longer than the file is limited to it", 20.0, 0.0, 4.0, 0.0, 96000, 500},
      {"no duration stated: the fade-in still ramps", 2.0, 0.0, 0.0, 0.0, 48000, 500},
      {"before the start: silent", 2.0, 0.0, 10.0, 1.0, 0, 0},
      {"the ramp starts at the start", 2.0, 0.0, 10.0, 1.0, 96000, 500},
      {"no fade", 0.0, 0.0, 10.0, 0.0, 0, 1000},
      {"negative lengths are no fade", -1.0, -1.0, 10.0, 0.0, 0, 1000},
  };
  for (const Case& c : cases) {
    const ffmpeg::FrameHandle frame = sample_frame(AV_SAMPLE_FMT_S16, 1, {1000}, c.pts);
    // The time of a sample is its pts divided by the sample rate, less the start. With a start of
    // 1 s, pts 96000 is therefore 1 s into the fade, and pts 0 lies before it and is silent.
    transcode::apply_audio_fades(c.fade_in, c.fade_out, c.duration, c.start, *frame);
    EXPECT_EQ(sample_values(*frame), std::vector<long double>{c.expected}) << c.label;
  }

  // Every channel of a position takes its gain, planar and packed alike; each
  // position its own.
  for (const AVSampleFormat format : {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT}) {
    // The frame starts one sample before 1 s, so its three positions have slightly different gains
    // around one half. The channels have opposite signs, so a mix-up between them would show at
    // once.
    const ffmpeg::FrameHandle frame = sample_frame(format, 2, {0.8, -0.8, 0.8, -0.8, 0.8, -0.8}, 48000 - 1);
    transcode::apply_audio_fades(2.0, 0.0, 10.0, 0.0, *frame);
    const std::vector<long double> values = sample_values(*frame);
    for (int i = 0; i < 3; ++i) {
      // Neighbouring positions differ by 0.8/96000, about 0.0000083, which is more than the
      // tolerance of 0.000001. A single gain used for the whole frame would therefore fail.
      const double expected = 0.8 * ((47999.0 + i) / 48000.0 / 2.0);
      EXPECT_NEAR(static_cast<double>(values[2 * i]), expected, 1e-6) << av_get_sample_fmt_name(format) << i;
      EXPECT_NEAR(static_cast<double>(values[2 * i + 1]), -expected, 1e-6) << av_get_sample_fmt_name(format) << i;
    }
  }
}

}  // namespace
}  // namespace veltrane::media
