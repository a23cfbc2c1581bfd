#pragma once
// Title cards: a still BGRA picture encoded into a short Matroska clip whose
// streams, codec, picture format and frame rate match a reference file, so the
// clip joins the reference's recordings without re-encoding them. The picture
// fades in from and out to black; the clip is decoded again before it is
// published over the output.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "media/convert/title_media_report.h"

namespace veltrane::media::convert {

// The title card's report: passed with its counts, or failed with the reason.
// The clip is written to a work file beside `output` and replaces it only when
// the report passes; every failure leaves the output path as it was. Media
// failures never throw; a picture buffer that cannot be allocated does.
TitleMediaReport create_title_media(const std::filesystem::path& reference, const std::filesystem::path& bgra_path,
                                    int width, int height, const std::filesystem::path& output, double duration,
                                    double fade_in, double fade_out, const std::string& description);

// ---- The pure parts of the title card, for tests ----

// Size, duration and fades a title card can be made of: positive sizes and
// duration, fades not negative, all finite.
bool title_parameters_valid(int width, int height, double duration, double fade_in, double fade_out);

// The BGRA picture's byte count fits the 1 GiB bound.
bool title_image_fits(int width, int height);

// The reference video's average frame rate when both terms are positive, else
// its real base rate when both are, else 25/1.
AVRational title_frame_rate(AVRational average, AVRational real_base);

// max(1, the nearest integer to F x duration, halves away from zero); nothing
// when that integer does not fit a signed 64-bit value.
std::optional<std::int64_t> title_frame_count(AVRational rate, double duration);

// The encoder for the reference's codec: libx265, libx264, libaom-av1,
// libvpx-vp9, or null for FFmpeg's default encoder of the codec.
const char* title_encoder_name(AVCodecID codec);

// The reference's format when the encoder takes it, else yuv420p when it does,
// else the first format it lists. An empty list means the encoder takes any.
AVPixelFormat title_pixel_format(AVPixelFormat reference, std::span<const AVPixelFormat> encoder_formats);

// The encoder's private options, in the order they are set: every picture
// count of the clip as one group of pictures with headers repeated (H.264,
// HEVC, with the HEVC profile from the pixel format), or the fast real-time
// settings of AV1 and VP9.
std::vector<std::pair<std::string, std::string>> title_encoder_options(AVCodecID codec, AVPixelFormat format,
                                                                        std::int64_t frames);

// The picture's gain at `t` seconds: rising over the fade-in from 0, falling
// to 0 at the end over the fade-out, the smaller where they overlap.
double title_gain(double t, double duration, double fade_in, double fade_out);

}  // namespace veltrane::media::convert
