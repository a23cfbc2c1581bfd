#include "media/transcode/output_format.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace veltrane::media::transcode {

namespace {

constexpr std::int64_t rate_term_limit = 1001000;

// The leading decimal number of `text` ("25fps" gives 25); empty without one.
std::optional<double> leading_number(std::string_view text) {
  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{}) return std::nullopt;
  return value;
}

// The leading run of digits as an integer, capped just above `limit`.
std::optional<std::int64_t> leading_digits(std::string_view& text, std::int64_t limit) {
  std::size_t length = 0;
  std::int64_t value = 0;
  while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
    value = std::min(value * 10 + (text[length] - '0'), limit + 1);
    ++length;
  }
  if (length == 0) return std::nullopt;
  text.remove_prefix(length);
  return value;
}

// The nearest fraction to a finite positive `value` with both terms at most
// `limit`; empty when there is none above 0.
std::optional<AVRational> nearest_fraction(double value, std::int64_t limit) {
  if (!std::isfinite(value) || value <= 0.0) return std::nullopt;
  // The scaling FFmpeg's av_d2q uses: the value times a power of two, exact in 64 bits.
  const int exponent = std::max(std::ilogb(value) + 1, 0);
  if (exponent > 61) return std::nullopt;
  const std::int64_t denominator = std::int64_t{1} << (61 - exponent);
  AVRational fraction{0, 1};
  av_reduce(&fraction.num, &fraction.den, std::llrint(value * static_cast<double>(denominator)), denominator,
            limit);
  if (fraction.num <= 0 || fraction.den <= 0) return std::nullopt;
  return fraction;
}

int even_at_least_two(std::int64_t side) {
  side = std::min<std::int64_t>(side, INT_MAX);
  side -= side % 2;
  return static_cast<int>(std::max<std::int64_t>(side, 2));
}

// The scale filter's -2 rule: the other side from the aspect, rounded to even.
std::int64_t derived_side(std::int64_t given, std::int64_t decoded_other, std::int64_t decoded_same) {
  if (decoded_other <= 0 || decoded_same <= 0) return 2;
  return av_rescale(given, decoded_other, decoded_same * 2) * 2;
}

}  // namespace

std::optional<AVRational> requested_frame_rate(std::string_view text) {
  if (text == "23.976") return AVRational{24000, 1001};
  if (text == "29.97") return AVRational{30000, 1001};
  if (text == "59.94") return AVRational{60000, 1001};

  std::string_view rest = text;
  if (const auto numerator = leading_digits(rest, rate_term_limit); numerator && rest.starts_with('/')) {
    rest.remove_prefix(1);
    if (const auto denominator = leading_digits(rest, rate_term_limit)) {
      if (*numerator < 1 || *numerator > rate_term_limit || *denominator < 1 || *denominator > rate_term_limit)
        return std::nullopt;
      AVRational rate{0, 1};
      av_reduce(&rate.num, &rate.den, *numerator, *denominator, rate_term_limit);
      return rate;
    }
  }
  const auto value = leading_number(text);
  if (!value) return std::nullopt;
  return nearest_fraction(*value, rate_term_limit);
}

AVRational output_frame_rate(AVRational stream_rate, const VideoTransformOptions& options) {
  const AVRational base = stream_rate.num > 0 && stream_rate.den > 0 ? stream_rate : AVRational{25, 1};
  if (!options.frame_rate.empty() && options.frame_rate != "No Change") {
    if (const auto requested = requested_frame_rate(options.frame_rate)) return *requested;
  }
  // Bob sends one picture per field: twice as many pictures as the stream has.
  if (options.deinterlace == "Bob") return av_mul_q(base, AVRational{2, 1});
  return base;
}

PictureSize output_picture_size(PictureSize decoded, const VideoTransformOptions& options) {
  std::int64_t width = decoded.width;
  std::int64_t height = decoded.height;
  if (options.width > 0 && options.height > 0) {
    width = options.width;
    height = options.height;
  } else if (options.width > 0) {
    width = even_at_least_two(options.width);
    height = derived_side(width, decoded.height, decoded.width);
  } else if (options.height > 0) {
    height = even_at_least_two(options.height);
    width = derived_side(height, decoded.width, decoded.height);
  }
  return {even_at_least_two(width), even_at_least_two(height)};
}

bool output_needs_scaling(PictureSize decoded, PictureSize output, const VideoTransformOptions& options) {
  return options.width > 0 || options.height > 0 || decoded.width != output.width ||
         decoded.height != output.height;
}

std::optional<AVRational> requested_sample_aspect(std::string_view aspect, PictureSize output) {
  if (aspect.empty() || aspect == "No Change" || output.width <= 0 || output.height <= 0) return std::nullopt;
  const std::size_t colon = aspect.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto first = leading_number(aspect.substr(0, colon));
  const auto second = leading_number(aspect.substr(colon + 1));
  if (!first || !second) return std::nullopt;
  const double ratio = *first / *second * output.height / output.width;
  return nearest_fraction(ratio, 10000);
}

bool video_frame_rate_text_valid(std::string_view text) {
  return text.empty() || text == "No Change" || requested_frame_rate(text).has_value();
}

// Any picture shows the ratio of two positive numbers; 2x2 stands for all.
bool video_aspect_text_valid(std::string_view text) {
  return text.empty() || text == "No Change" || requested_sample_aspect(text, PictureSize{2, 2}).has_value();
}

}  // namespace veltrane::media::transcode
