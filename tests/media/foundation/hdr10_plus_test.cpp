/*
 * Checks that HDR10+ metadata is packed correctly into its T.35 bit layout, mainly by letting
 * FFmpeg's HEVC decoder read it back. Two builders supply valid metadata; the round trip wraps the
 * message in an SEI NAL unit, inserts it into a freshly encoded stream before the first slice,
 * decodes the first picture and compares its side data with the input. The other tests look at the
 * serialiser alone: a minimal payload worked out by hand, rounding, and refusal of values out of
 * range. hdr_plus_to_t35 gives the bare payload, and hdr_plus_t35_message puts a six-byte header
 * in front.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/hdr10_plus.h"
#include "tests/media/foundation/ffmpeg_clips.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hdr_dynamic_metadata.h>
}

namespace veltrane::media {
namespace {

using clips::make_clip;
using clips::ScratchFolder;
using clips::test_pattern;

// Builds valid metadata whose values are whole multiples of their field units, so that they
// survive the round trip without rounding. The refusal test also starts from it, which means each
// of its cases fails for the one value it changes.
AVDynamicHDRPlus single_window() {
  AVDynamicHDRPlus m{};
  m.itu_t_t35_country_code = 0xB5;
  m.application_version = 1;
  m.num_windows = 1;
  m.targeted_system_display_maximum_luminance = {400, 1};
  AVHDRPlusColorTransformParams& p = m.params[0];
  p.maxscl[0] = {91000, 100000};
  p.maxscl[1] = {100000, 100000};
  // Deliberately not over 100000: 1/2 becomes 50000 units, so the decoded fraction has other terms
  // but the same value.
  p.maxscl[2] = {1, 2};
  p.average_maxrgb = {1234, 100000};
  p.num_distribution_maxrgb_percentiles = 9;
  const int percentages[9] = {1, 5, 10, 25, 50, 75, 90, 95, 99};
  for (int i = 0; i < 9; ++i) {
    p.distribution_maxrgb[i].percentage = static_cast<std::uint8_t>(percentages[i]);
    p.distribution_maxrgb[i].percentile = {i * 11000, 100000};
  }
  p.fraction_bright_pixels = {2, 1000};
  p.tone_mapping_flag = 1;
  p.knee_point_x = {17, 4095};
  p.knee_point_y = {4095, 4095};
  p.num_bezier_curve_anchors = 9;
  // Anchors run from 23/1023 to 823/1023, in steps of 100.
  for (int i = 0; i < 9; ++i) p.bezier_curve_anchors[i] = {100 * i + 23, 1023};
  p.color_saturation_mapping_flag = 1;
  p.color_saturation_weight = {5, 8};
  return m;
}

// Exercises the optional parts of the payload: window geometry, both peak luminance maps and flags
// that differ between windows.
AVDynamicHDRPlus three_windows_with_peak_maps() {
  AVDynamicHDRPlus m = single_window();
  m.num_windows = 3;
  for (int w = 1; w < 3; ++w) {
    AVHDRPlusColorTransformParams& p = m.params[w];
    // Starts from window 0, so the colour statistics are the same in all windows and only the
    // fields set below differ.
    p = m.params[0];
    p.window_upper_left_corner_x = {10 * w, 1};
    p.window_upper_left_corner_y = {5 * w, 1};
    p.window_lower_right_corner_x = {1919, 1};
    p.window_lower_right_corner_y = {1079, 1};
    p.center_of_ellipse_x = static_cast<std::uint16_t>(960 + w);
    p.center_of_ellipse_y = 540;
    p.rotation_angle = 45;
    p.semimajor_axis_internal_ellipse = 100;
    p.semimajor_axis_external_ellipse = 300;
    p.semiminor_axis_external_ellipse = 200;
    p.overlap_process_option = AV_HDR_PLUS_OVERLAP_PROCESS_LAYERING;
    // Window 1 has tone mapping off and window 2 has it on. The knee point and anchors of window 1
    // are therefore left out of the payload, and a serialiser that wrote them anyway would shift
    // all bits after them.
    p.tone_mapping_flag = static_cast<std::uint8_t>(w == 1 ? 0 : 1);
    // 15 is the largest anchor count accepted; the refusal test tries 16.
    p.num_bezier_curve_anchors = 15;
    for (int i = 0; i < 15; ++i) p.bezier_curve_anchors[i] = {60 * i, 1023};
    p.color_saturation_mapping_flag = 0;
  }
  m.targeted_system_display_actual_peak_luminance_flag = 1;
  // The map sizes, 3x4 and 25x2, differ in rows and columns and touch both limits: 25 is the
  // largest size and 2 the smallest, as the refusal test tries 26 and 1.
  m.num_rows_targeted_system_display_actual_peak_luminance = 3;
  m.num_cols_targeted_system_display_actual_peak_luminance = 4;
  m.mastering_display_actual_peak_luminance_flag = 1;
  m.num_rows_mastering_display_actual_peak_luminance = 25;
  m.num_cols_mastering_display_actual_peak_luminance = 2;
  // Fills the whole arrays, though only the declared rows and columns are sent. The remainder by
  // 16 keeps each sample between 0/15 and 15/15, which is the full range of the field.
  for (int r = 0; r < 25; ++r) {
    for (int c = 0; c < 25; ++c) {
      m.targeted_system_display_actual_peak_luminance[r][c] = {(r + c) % 16, 15};
      m.mastering_display_actual_peak_luminance[r][c] = {(r * c) % 16, 15};
    }
  }
  return m;
}

// Compares by value, since the decoder returns fractions over its own denominators: 1/2 equals
// 50000/100000. An undefined 0/0 equals nothing, not even another 0/0.
bool same_value(AVRational a, AVRational b) { return av_cmp_q(a, b) == 0; }

// Compares the fields that the payload carries.
void expect_same_metadata(const AVDynamicHDRPlus& a, const AVDynamicHDRPlus& b) {
  EXPECT_EQ(a.application_version, b.application_version);
  // The counts are asserted because they bound the loops below. A failed ASSERT leaves only this
  // helper, and the calling test goes on.
  ASSERT_EQ(a.num_windows, b.num_windows);
  EXPECT_TRUE(same_value(a.targeted_system_display_maximum_luminance, b.targeted_system_display_maximum_luminance));
  EXPECT_EQ(a.targeted_system_display_actual_peak_luminance_flag, b.targeted_system_display_actual_peak_luminance_flag);
  EXPECT_EQ(a.mastering_display_actual_peak_luminance_flag, b.mastering_display_actual_peak_luminance_flag);
  if (a.targeted_system_display_actual_peak_luminance_flag) {
    ASSERT_EQ(a.num_rows_targeted_system_display_actual_peak_luminance,
              b.num_rows_targeted_system_display_actual_peak_luminance);
    ASSERT_EQ(a.num_cols_targeted_system_display_actual_peak_luminance,
              b.num_cols_targeted_system_display_actual_peak_luminance);
    for (int r = 0; r < a.num_rows_targeted_system_display_actual_peak_luminance; ++r) {
      for (int c = 0; c < a.num_cols_targeted_system_display_actual_peak_luminance; ++c) {
        EXPECT_TRUE(same_value(a.targeted_system_display_actual_peak_luminance[r][c],
                               b.targeted_system_display_actual_peak_luminance[r][c]));
      }
    }
  }
  if (a.mastering_display_actual_peak_luminance_flag) {
    ASSERT_EQ(a.num_rows_mastering_display_actual_peak_luminance, b.num_rows_mastering_display_actual_peak_luminance);
    ASSERT_EQ(a.num_cols_mastering_display_actual_peak_luminance, b.num_cols_mastering_display_actual_peak_luminance);
    for (int r = 0; r < a.num_rows_mastering_display_actual_peak_luminance; ++r) {
      for (int c = 0; c < a.num_cols_mastering_display_actual_peak_luminance; ++c) {
        EXPECT_TRUE(same_value(a.mastering_display_actual_peak_luminance[r][c],
                               b.mastering_display_actual_peak_luminance[r][c]));
      }
    }
  }
  for (int w = 0; w < a.num_windows; ++w) {
    SCOPED_TRACE("window " + std::to_string(w));
    const AVHDRPlusColorTransformParams& p = a.params[w];
    const AVHDRPlusColorTransformParams& q = b.params[w];
    // Window 0 is the whole picture and has no geometry in the payload, so its corner and ellipse
    // fields aren't compared.
    if (w > 0) {
      EXPECT_TRUE(same_value(p.window_upper_left_corner_x, q.window_upper_left_corner_x));
      EXPECT_TRUE(same_value(p.window_upper_left_corner_y, q.window_upper_left_corner_y));
      EXPECT_TRUE(same_value(p.window_lower_right_corner_x, q.window_lower_right_corner_x));
      EXPECT_TRUE(same_value(p.window_lower_right_corner_y, q.window_lower_right_corner_y));
      EXPECT_EQ(p.center_of_ellipse_x, q.center_of_ellipse_x);
      EXPECT_EQ(p.center_of_ellipse_y, q.center_of_ellipse_y);
      EXPECT_EQ(p.rotation_angle, q.rotation_angle);
      EXPECT_EQ(p.semimajor_axis_internal_ellipse, q.semimajor_axis_internal_ellipse);
      EXPECT_EQ(p.semimajor_axis_external_ellipse, q.semimajor_axis_external_ellipse);
      EXPECT_EQ(p.semiminor_axis_external_ellipse, q.semiminor_axis_external_ellipse);
      EXPECT_EQ(p.overlap_process_option, q.overlap_process_option);
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_value(p.maxscl[i], q.maxscl[i]));
    EXPECT_TRUE(same_value(p.average_maxrgb, q.average_maxrgb));
    ASSERT_EQ(p.num_distribution_maxrgb_percentiles, q.num_distribution_maxrgb_percentiles);
    for (int i = 0; i < p.num_distribution_maxrgb_percentiles; ++i) {
      EXPECT_EQ(p.distribution_maxrgb[i].percentage, q.distribution_maxrgb[i].percentage);
      EXPECT_TRUE(same_value(p.distribution_maxrgb[i].percentile, q.distribution_maxrgb[i].percentile));
    }
    EXPECT_TRUE(same_value(p.fraction_bright_pixels, q.fraction_bright_pixels));
    ASSERT_EQ(p.tone_mapping_flag, q.tone_mapping_flag);
    // Knee point and anchors are present only when the flag is set; otherwise the input may hold
    // values that the decoder didn't receive.
    if (p.tone_mapping_flag) {
      EXPECT_TRUE(same_value(p.knee_point_x, q.knee_point_x));
      EXPECT_TRUE(same_value(p.knee_point_y, q.knee_point_y));
      ASSERT_EQ(p.num_bezier_curve_anchors, q.num_bezier_curve_anchors);
      for (int i = 0; i < p.num_bezier_curve_anchors; ++i) {
        EXPECT_TRUE(same_value(p.bezier_curve_anchors[i], q.bezier_curve_anchors[i]));
      }
    }
    ASSERT_EQ(p.color_saturation_mapping_flag, q.color_saturation_mapping_flag);
    if (p.color_saturation_mapping_flag) {
      EXPECT_TRUE(same_value(p.color_saturation_weight, q.color_saturation_weight));
    }
  }
}

// A prefix SEI NAL unit (Annex B, with start code) holding one
// user_data_registered_itu_t_t35 message.
std::vector<std::uint8_t> t35_sei_nal(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> rbsp = {4};  // payloadType: user_data_registered_itu_t_t35
  std::size_t size = message.size();
  // The payload size is written as a run of 0xFF bytes worth 255 each, then the remainder: 300
  // gives FF 2D, and exactly 255 gives FF 00. It counts the message before emulation prevention
  // bytes are added.
  while (size >= 255) {
    rbsp.push_back(0xFF);
    size -= 255;
  }
  rbsp.push_back(static_cast<std::uint8_t>(size));
  rbsp.insert(rbsp.end(), message.begin(), message.end());
  rbsp.push_back(0x80);  // rbsp trailing bits

  // Start code, then the two-byte NAL header: type 39 (prefix SEI) sits in bits 1 to 6 of the
  // first byte, and the second byte means layer 0 with temporal id 0.
  std::vector<std::uint8_t> nal = {0, 0, 0, 1, 39 << 1, 1};
  int zeros = 0;
  for (std::uint8_t byte : rbsp) {
    // After two zero bytes, a byte of 0 to 3 could be taken for a start code or an escape, so a 3
    // goes in between: 00 00 00 becomes 00 00 03 00. The start code itself is outside this loop
    // and must stay unescaped.
    if (zeros >= 2 && byte <= 3) {
      nal.push_back(3);  // emulation prevention
      zeros = 0;
    }
    nal.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return nal;
}

// Inserts the NAL unit before the first picture slice of the stream.
std::vector<std::uint8_t> insert_before_first_slice(const std::vector<std::uint8_t>& stream,
                                                    const std::vector<std::uint8_t>& nal) {
  for (std::size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      // The NAL type is in bits 1 to 6 of the byte after the start code. Types below 32 are
      // slices; parameter sets start at 32, so a VPS header byte of 0x40 gives 32 and is passed
      // over.
      const int type = (stream[i + 3] >> 1) & 0x3F;
      if (type < 32) {
        // A start code may have four bytes. Its leading zero then belongs to the slice, so the
        // insertion point moves back by one.
        const std::size_t start = (i > 0 && stream[i - 1] == 0) ? i - 1 : i;
        std::vector<std::uint8_t> result(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(start));
        result.insert(result.end(), nal.begin(), nal.end());
        result.insert(result.end(), stream.begin() + static_cast<std::ptrdiff_t>(start), stream.end());
        return result;
      }
    }
  }
  // Empty means that no slice was found; the caller asserts on it.
  return {};
}

// Decodes an HEVC elementary stream with FFmpeg's decoder; the HDR10+ metadata
// of the first picture, if any.
std::optional<AVDynamicHDRPlus> decode_first_picture_metadata(const std::vector<std::uint8_t>& stream) {
  const AVCodec* codec = avcodec_find_decoder_by_name("hevc");
  ffmpeg::CodecContextHandle decoder(avcodec_alloc_context3(codec));
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return std::nullopt;
  // An elementary stream has no packet boundaries, so the parser has to cut it into pictures for
  // the decoder.
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_HEVC);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  std::optional<AVDynamicHDRPlus> found;
  bool first = true;
  auto receive = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      if (first) {
        first = false;
        if (const AVFrameSideData* side = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_DYNAMIC_HDR_PLUS)) {
          // The struct is copied out, because the side data belongs to the frame and goes away
          // with the unref below.
          found = *reinterpret_cast<const AVDynamicHDRPlus*>(side->data);
        }
      }
      av_frame_unref(frame.get());
    }
  };
  const std::uint8_t* data = stream.data();
  int remaining = static_cast<int>(stream.size());
  // Also runs with nothing remaining: a null input makes the parser hand over the last picture,
  // which it holds back until it sees the start of another. The loop ends once such a call
  // consumes and returns nothing.
  while (remaining >= 0) {
    std::uint8_t* out = nullptr;
    int out_size = 0;
    const int used = av_parser_parse2(parser, decoder.get(), &out, &out_size, remaining > 0 ? data : nullptr,
                                      remaining, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    data += used;
    remaining -= used;
    if (out_size > 0) {
      av_packet_unref(packet.get());
      // The parser's output lies in memory the packet doesn't own. Copying it into a new packet
      // also provides the zeroed padding that decoders need after the data.
      if (av_new_packet(packet.get(), out_size) < 0) break;
      std::copy(out, out + out_size, packet->data);
      if (avcodec_send_packet(decoder.get(), packet.get()) < 0) break;
      receive();
    } else if (remaining == 0 && used == 0) {
      break;
    }
  }
  // Flushes pictures the decoder still holds. In a clip of three pictures even the first may not
  // come out until now.
  avcodec_send_packet(decoder.get(), nullptr);
  receive();
  av_parser_close(parser);
  return found;
}

TEST(HdrPlusToT35, MinimalPayloadBits) {
  AVDynamicHDRPlus m{};
  // Everything not set here stays zero, including fractions of 0/0. These are written as zero,
  // whereas 400/0 is refused further down.
  m.application_version = 1;
  m.num_windows = 1;
  const auto payload = ffmpeg::hdr_plus_to_t35(m);
  ASSERT_TRUE(payload);
  // 8 + 2 + 27 + 1 + 4 * 17 + 4 + 10 + 1 + 1 + 1 bits = 123 bits.
  std::vector<std::uint8_t> expected(16, 0);
  // The version fills the first 8 bits. The 123 bits are padded with zeros to 16 bytes.
  expected[0] = 0x01;
  expected[1] = 0x40;  // num_windows 1 in the top two bits
  EXPECT_EQ(*payload, expected);
  const auto message = ffmpeg::hdr_plus_t35_message(m);
  ASSERT_TRUE(message);
  // Six header bytes plus the 16 payload bytes. The country code in m is 0 here, yet the header
  // starts with 0xB5, so that byte doesn't come from the metadata.
  ASSERT_EQ(message->size(), 22u);
  EXPECT_EQ(std::vector<std::uint8_t>(message->begin(), message->begin() + 6),
            (std::vector<std::uint8_t>{0xB5, 0x00, 0x3C, 0x00, 0x01, 0x04}));
}

TEST(HdrPlusToT35, RoundTripsThroughFfmpegsHevcDecoder) {
  ScratchFolder folder;
  const auto path = folder / "clip.hevc";
  auto arguments = test_pattern(64, 64, 3);
  // Without B-frames, decode order equals display order, so the first picture out is the one that
  // follows the inserted message.
  arguments.insert(arguments.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                     "log-level=error:bframes=0", "-f", "hevc"});
  ASSERT_TRUE(make_clip(arguments, path));
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  // Without the message the decoder attaches no metadata.
  EXPECT_FALSE(decode_first_picture_metadata(stream).has_value());

  const std::pair<const char*, AVDynamicHDRPlus> cases[] = {
      {"one window", single_window()},
      {"three windows with peak luminance maps", three_windows_with_peak_maps()},
  };
  for (const auto& [name, metadata] : cases) {
    SCOPED_TRACE(name);
    // The full message is needed here, as the decoder recognises HDR10+ by the header in front of
    // the payload.
    const auto message = ffmpeg::hdr_plus_t35_message(metadata);
    ASSERT_TRUE(message);
    const auto tagged = insert_before_first_slice(stream, t35_sei_nal(*message));
    ASSERT_FALSE(tagged.empty());
    const auto decoded = decode_first_picture_metadata(tagged);
    ASSERT_TRUE(decoded.has_value());
    expect_same_metadata(metadata, *decoded);
    // Serialising what the decoder read gives the same bytes.
    EXPECT_EQ(ffmpeg::hdr_plus_to_t35(*decoded), ffmpeg::hdr_plus_to_t35(metadata));
  }
}

// Compares payload bytes, so no decoder is involved. 2.67 units must become 3, which shows
// rounding to the nearest unit; cutting off the fraction would give 2.
TEST(HdrPlusToT35, RoundsToTheFieldUnit) {
  AVDynamicHDRPlus m = single_window();
  m.params[0].maxscl[0] = {1, 3};               // 33333.33 units of 1/100000
  m.params[0].color_saturation_weight = {1, 3};  // 2.67 units of 1/8
  AVDynamicHDRPlus expected = m;
  expected.params[0].maxscl[0] = {33333, 100000};
  expected.params[0].color_saturation_weight = {3, 8};
  EXPECT_EQ(ffmpeg::hdr_plus_to_t35(m), ffmpeg::hdr_plus_to_t35(expected));
}

TEST(HdrPlusToT35, RefusesValuesThatDoNotFitTheirFields) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*change)(AVDynamicHDRPlus&);
  };
  // Many cases lie just past a limit. 128 needs 8 bits where a percentage has 7, a count of 16
  // needs 5 bits where 4 exist, and 1 << 27 is one more than 27 bits hold. 132/100 is 132000 units
  // of 1/100000, above the 17-bit maximum of 131071. Zero windows would fit in its two bits but is
  // refused as well.
  const Case cases[] = {
      {"no window", [](AVDynamicHDRPlus& m) { m.num_windows = 0; }},
      {"four windows", [](AVDynamicHDRPlus& m) { m.num_windows = 4; }},
      {"one peak luminance row",
       [](AVDynamicHDRPlus& m) {
         m.targeted_system_display_actual_peak_luminance_flag = 1;
         m.num_rows_targeted_system_display_actual_peak_luminance = 1;
         // Two columns are allowed, so the single row is what gets refused.
         m.num_cols_targeted_system_display_actual_peak_luminance = 2;
       }},
      {"26 mastering peak columns",
       [](AVDynamicHDRPlus& m) {
         m.mastering_display_actual_peak_luminance_flag = 1;
         m.num_rows_mastering_display_actual_peak_luminance = 2;
         m.num_cols_mastering_display_actual_peak_luminance = 26;
       }},
      {"16 percentiles", [](AVDynamicHDRPlus& m) { m.params[0].num_distribution_maxrgb_percentiles = 16; }},
      {"16 anchors", [](AVDynamicHDRPlus& m) { m.params[0].num_bezier_curve_anchors = 16; }},
      {"percentage of 128", [](AVDynamicHDRPlus& m) { m.params[0].distribution_maxrgb[0].percentage = 128; }},
      {"negative component", [](AVDynamicHDRPlus& m) { m.params[0].maxscl[1] = {-1, 100000}; }},
      {"undefined luminance", [](AVDynamicHDRPlus& m) { m.targeted_system_display_maximum_luminance = {400, 0}; }},
      {"luminance above 27 bits",
       [](AVDynamicHDRPlus& m) { m.targeted_system_display_maximum_luminance = {1 << 27, 1}; }},
      {"component above 1.31", [](AVDynamicHDRPlus& m) { m.params[0].average_maxrgb = {132, 100}; }},
      {"peak sample above 1",
       [](AVDynamicHDRPlus& m) {
         m.targeted_system_display_actual_peak_luminance_flag = 1;
         m.num_rows_targeted_system_display_actual_peak_luminance = 2;
         m.num_cols_targeted_system_display_actual_peak_luminance = 2;
         // 16/15 is one step above the largest sample. The cell is the last of the 2x2 map, so the
         // check has to reach the end of both dimensions.
         m.targeted_system_display_actual_peak_luminance[1][1] = {16, 15};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes don't add up.
    AVDynamicHDRPlus m = single_window();
    c.change(m);
    EXPECT_FALSE(ffmpeg::hdr_plus_to_t35(m).has_value());
    // The message is built around the payload and has to be refused with it, not returned as a
    // bare header.
    EXPECT_FALSE(ffmpeg::hdr_plus_t35_message(m).has_value());
  }
}

}  // namespace
}  // namespace veltrane::media
