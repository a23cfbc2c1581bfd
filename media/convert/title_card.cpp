/*
 * Turns one BGRA picture into a Matroska clip laid out like a reference file: the primary video
 * stream's place holds the encoded title, the other streams are declared but get no packets.
 * create_title_media checks the arguments and holds the reference, then make_title_media
 * configures encoder and muxer from it and fades, scales, encodes and writes frame after frame.
 * The closed work file must decode to the planned number of pictures, and the reference must be
 * unchanged, before the clip is published over the output.
 */
#include "media/convert/title_card.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "core/paths.h"
#include "media/copy/copy_attributes.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/encoder_config.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "platform/files.h"

namespace veltrane::media::convert {

namespace {

// Inclusive limit on width * height * 4: a 16384x16384 picture comes to exactly this many bytes
// and still fits.
constexpr std::uint64_t kMaxPictureBytes = 1073741824;  // 1 GiB
// Keeps the 64-bit frame count within the int that the encoder's gop_size takes.
constexpr std::int64_t kMaxGopSize = 100000;

TitleMediaReport failed(std::string_view error) {
  TitleMediaReport report;
  report.error = error;
  return report;
}

// Carries no error text: the status alone tells a clip that was written but did not read back as
// planned from one that could not be made.
TitleMediaReport failed_validation() {
  TitleMediaReport report;
  report.status = core::StepStatus::failed_validation;
  return report;
}

// An encoder that lists no formats is taken to accept any.
bool encoder_supports(std::span<const AVPixelFormat> formats, AVPixelFormat format) {
  return formats.empty() || std::find(formats.begin(), formats.end(), format) != formats.end();
}

// FFmpeg gives an unknown rate or ratio a zero part, such as 0/1. Both parts are tested because
// the frame times later divide by the numerator and the frame count by the denominator.
bool positive(AVRational value) { return value.num > 0 && value.den > 0; }

// The picture with its colour bytes scaled by `gain` (nearest, halves away
// from zero) and made opaque.
void fade_picture(std::span<const std::uint8_t> picture, std::span<std::uint8_t> faded, double gain) {
  std::uint8_t scaled[256];
  // A table of 256 results spares a rounding per colour byte. The gain must lie in 0 to 1, as
  // title_gain returns it, or the value would not fit a byte; at 0.5 the byte 101 gives 50.5,
  // stored as 51.
  for (int byte = 0; byte < 256; ++byte) scaled[byte] = static_cast<std::uint8_t>(std::lround(byte * gain));
  for (std::size_t i = 0; i + 3 < picture.size(); i += 4) {
    faded[i] = scaled[picture[i]];
    faded[i + 1] = scaled[picture[i + 1]];
    faded[i + 2] = scaled[picture[i + 2]];
    faded[i + 3] = 255;
  }
}

// The picture's bytes, read from a regular file holding exactly `bytes` of
// them; its size is checked before anything is read or allocated, so a FIFO,
// a device or a stray large file is refused at once.
std::optional<std::vector<std::uint8_t>> read_bgra_picture(const std::filesystem::path& path, std::uint64_t bytes) {
  const auto file = platform::ReadOnlyFile::open(path);
  if (!file || file->size() != bytes) return {};
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(bytes));
  const auto read = file->read_at(0, reinterpret_cast<char*>(picture.data()), picture.size());
  // A file that shrank after its size was taken gives a short read, which is refused rather than
  // leaving zero bytes in the picture.
  if (!read || *read != picture.size()) return {};
  return picture;
}

// The pictures the clip's first video stream decodes to; 0 when it cannot be
// opened or read, or holds a stream count other than `streams`.
std::int64_t decoded_title_frames(const std::filesystem::path& clip, unsigned streams) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input(input, clip) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0) return 0;
  // The clip must declare as many streams as the reference, including those that carry no packets.
  if (input->nb_streams != streams) return 0;
  const int video = ffmpeg::primary_video_stream(input.get());
  if (video < 0) return 0;
  const AVCodecParameters* parameters = input->streams[video]->codecpar;
  const AVCodec* codec = ffmpeg::preferred_video_decoder(parameters->codec_id);
  if (codec == nullptr) return 0;
  ffmpeg::CodecContextHandle decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0) return 0;
  decoder->thread_count = ffmpeg::decoder_thread_count();
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return 0;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) return 0;
  std::int64_t frames = 0;
  // Takes every picture the decoder has ready. EAGAIN (it wants more packets) and EOF (it is
  // drained) are the two normal ends; any other code is a decoding error and voids the whole
  // count.
  auto receive = [&] {
    int received = 0;
    while ((received = avcodec_receive_frame(decoder.get(), frame.get())) >= 0) {
      ++frames;
      av_frame_unref(frame.get());
    }
    return received == AVERROR(EAGAIN) || received == AVERROR_EOF;
  };
  int read = 0;
  while ((read = ffmpeg::read_packet(input.get(), packet.get())) >= 0) {
    const bool ours = packet->stream_index == video;
    // Packets of other streams count as sent without reaching the decoder, so they are dropped and
    // reading goes on.
    const int sent = ours ? avcodec_send_packet(decoder.get(), packet.get()) : 0;
    av_packet_unref(packet.get());
    if (sent < 0 || (ours && !receive())) return 0;
  }
  // Only a clean end of file counts, not a read error. The null packet then makes the decoder
  // release the pictures it still holds, without which the count could come out short. As a clip
  // has at least one frame, the 0 returned on failure never equals the planned number.
  if (read != AVERROR_EOF || avcodec_send_packet(decoder.get(), nullptr) < 0 || !receive()) return 0;
  return frames;
}

// The encoder and the muxer stream it feeds; the packets written so far.
struct TitleWriter {
  // Borrowed pointers: the handles in make_title_media own these objects and must outlive the
  // writer. The one packet is reused for every write.
  AVCodecContext* encoder = nullptr;
  AVFormatContext* muxer = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  std::uint64_t packets = 0;

  // Writes every packet the encoder has ready; false on a write or encoder error.
  bool write_ready() {
    int received = 0;
    while ((received = avcodec_receive_packet(encoder, packet)) >= 0) {
      // The encoder counts in frames, the stream in the time base the muxer settled on when the
      // header was written. In Matroska's milliseconds, frame 3 at 25 fps becomes 120.
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->pos = -1;
      packet->stream_index = stream->index;
      // An encoder may leave the duration unset; one tick keeps it positive.
      if (packet->duration <= 0) packet->duration = 1;
      if (av_interleaved_write_frame(muxer, packet) < 0) {
        av_packet_unref(packet);
        return false;
      }
      ++packets;
    }
    // EAGAIN is the usual end between frames, EOF the end after the flush, so the same method
    // serves both.
    return received == AVERROR(EAGAIN) || received == AVERROR_EOF;
  }
};

}  // namespace

bool title_parameters_valid(int width, int height, double duration, double fade_in, double fade_out) {
  // The finite tests are needed beside the comparisons, since infinity is above 0. A fade of 0
  // means no fade, and fades may be longer than the clip, as title_gain takes the lower of the two
  // ramps.
  return width > 0 && height > 0 && std::isfinite(duration) && duration > 0 && std::isfinite(fade_in) &&
         fade_in >= 0 && std::isfinite(fade_out) && fade_out >= 0;
}

bool title_image_fits(int width, int height) {
  // The product of two positive ints times 4 stays below 2^64, so it cannot wrap. A negative side
  // would turn huge in the cast, so title_parameters_valid has to run first.
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 <= kMaxPictureBytes;
}

AVRational title_frame_rate(AVRational average, AVRational real_base) {
  // The average comes first because it tells how many pictures a second the stream really shows;
  // the base rate is only FFmpeg's guess, and 25 fps stands in when neither is known.
  if (positive(average)) return average;
  if (positive(real_base)) return real_base;
  return AVRational{25, 1};
}

std::optional<std::int64_t> title_frame_count(AVRational rate, double duration) {
  // At 24000/1001 fps, 5 seconds are 119.88 frames, rounded to 120.
  const double frames = std::round(static_cast<double>(rate.num) / rate.den * duration);
  // 2^63 is the first double past the signed 64-bit range.
  if (!std::isfinite(frames) || frames >= 9223372036854775808.0 || frames < -9223372036854775808.0) return {};
  // A duration below half a frame rounds to 0, yet the clip still gets one picture: 0.01 s at 25
  // fps is 0.25 frames and gives 1.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(frames));
}

const char* title_encoder_name(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_HEVC: return "libx265";
    case AV_CODEC_ID_H264: return "libx264";
    case AV_CODEC_ID_AV1: return "libaom-av1";
    case AV_CODEC_ID_VP9: return "libvpx-vp9";
    // Null sends the caller to FFmpeg's default encoder for the codec.
    default: return nullptr;
  }
}

AVPixelFormat title_pixel_format(AVPixelFormat reference, std::span<const AVPixelFormat> encoder_formats) {
  // The reference's own format is kept where possible, so that the title matches the video it is
  // made for; 4:2:0 at 8 bits is the next choice.
  if (reference != AV_PIX_FMT_NONE && encoder_supports(encoder_formats, reference)) return reference;
  if (encoder_supports(encoder_formats, AV_PIX_FMT_YUV420P)) return AV_PIX_FMT_YUV420P;
  // Reached only with a non-empty list, because encoder_supports accepts every format for an empty
  // one; front() therefore has an element.
  return encoder_formats.front();
}

std::vector<std::pair<std::string, std::string>> title_encoder_options(AVCodecID codec, AVPixelFormat format,
                                                                        std::int64_t frames) {
  const std::string k = std::to_string(frames);
  // Asks for a single group of pictures: for 120 frames keyint and min-keyint are both 120, and
  // scene cuts add no keyframe. The parameter sets are repeated in the stream at keyframes.
  const std::string one_group = "repeat-headers=1:keyint=" + k + ":min-keyint=" + k + ":scenecut=0";
  switch (codec) {
    // libx264's macroblock tree reads memory it never wrote: off, one title
    // gives one stream.
    case AV_CODEC_ID_H264: return {{"x264-params", one_group + ":mbtree=0"}};
    case AV_CODEC_ID_HEVC:
      return {{"x265-params", one_group}, {"profile", format == AV_PIX_FMT_YUV420P10LE ? "main10" : "main"}};
    // No lag means the encoder does not hold frames back to look ahead.
    case AV_CODEC_ID_AV1: return {{"cpu-used", "8"}, {"row-mt", "1"}, {"lag-in-frames", "0"}};
    case AV_CODEC_ID_VP9:
      return {{"cpu-used", "8"}, {"row-mt", "1"}, {"lag-in-frames", "0"}, {"deadline", "realtime"},
              {"auto-alt-ref", "0"}};
    default: return {};
  }
}

double title_gain(double t, double duration, double fade_in, double fade_out) {
  // The fade in rises from 0 at t = 0, so the first picture is black whenever there is one. For a
  // 5 s clip with 1 s fades, t = 0.5 gives 0.5, t = 2 gives 1 and t = 4.96, the last frame at 25
  // fps, gives about 0.04.
  double gain = fade_in > 0 ? std::min(t / fade_in, 1.0) : 1.0;
  // Where the fades overlap the lower ramp wins: a 2 s clip with two 2 s fades peaks at 0.5 in its
  // middle.
  if (fade_out > 0) gain = std::min(std::max((duration - t) / fade_out, 0.0), gain);
  return std::min(gain, 1.0);
}

namespace {

// The clip, its reference read through `held`.
TitleMediaReport make_title_media(const copy::SourceGuard& held, const std::filesystem::path& bgra_path, int width,
                                  int height, double duration, double fade_in, double fade_out,
                                  const std::string& description, const std::filesystem::path& output) {
  const std::string& reference = held.session().read_path;
  const std::uint64_t picture_bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
  const std::optional<std::vector<std::uint8_t>> picture = read_bgra_picture(bgra_path, picture_bytes);
  if (!picture) return failed("BGRA title image size mismatch");
  // Allocated once at full size and never resized, since the scaler's row pointer below refers to
  // its storage.
  std::vector<std::uint8_t> faded(picture->size());

  ffmpeg::FrameHandle frame(av_frame_alloc());
  ffmpeg::FrameHandle plateau(av_frame_alloc());
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FormatInputHandle input;
  if (!frame || !plateau || !packet || ffmpeg::open_local_input(input, reference) < 0 ||
      avformat_find_stream_info(input.get(), nullptr) < 0) {
    return failed("reference open failed");
  }
  const int video_index = ffmpeg::primary_video_stream(input.get());
  if (video_index < 0) return failed("reference video stream missing");
  const AVStream* video = input->streams[video_index];
  const AVCodecParameters& source = *video->codecpar;
  const AVRational rate = title_frame_rate(video->avg_frame_rate, video->r_frame_rate);
  const std::optional<std::int64_t> frame_count = title_frame_count(rate, duration);
  if (!frame_count) return failed("invalid title parameters");
  const std::int64_t frames = *frame_count;

  const char* encoder_name = title_encoder_name(source.codec_id);
  // The named encoder is the one title_encoder_options has settings for. If it is missing from the
  // build the title fails instead of falling back to another encoder.
  const AVCodec* codec =
      encoder_name != nullptr ? avcodec_find_encoder_by_name(encoder_name) : avcodec_find_encoder(source.codec_id);
  if (codec == nullptr) return failed("matching title encoder unavailable");
  ffmpeg::MuxedOutput clip;
  if (clip.create(output, "matroska") < 0) return failed("output setup failed");
  ffmpeg::CodecContextHandle encoder(avcodec_alloc_context3(codec));
  if (!encoder) return failed("encoder allocation failed");

  encoder->width = source.width;
  encoder->height = source.height;
  encoder->pix_fmt = title_pixel_format(static_cast<AVPixelFormat>(source.format),
                                        ffmpeg::encoder_supported_config(codec).pixel_formats);
  encoder->framerate = rate;
  // One tick is one frame, which lets the loop below use the frame number as the timestamp.
  encoder->time_base = av_inv_q(rate);
  encoder->sample_aspect_ratio = source.sample_aspect_ratio.num > 0 ? source.sample_aspect_ratio : AVRational{1, 1};
  encoder->color_primaries = source.color_primaries;
  encoder->color_trc = source.color_trc;
  encoder->colorspace = source.color_space;
  encoder->color_range = source.color_range;
  encoder->chroma_sample_location = source.chroma_location;
  encoder->bit_rate = source.bit_rate > 0 ? source.bit_rate : 8000000;
  encoder->profile = source.profile;
  encoder->level = source.level;
  encoder->gop_size = static_cast<int>(std::min(frames, kMaxGopSize));
  // Without B-frames, packets leave the encoder in display order.
  encoder->max_b_frames = 0;
  encoder->thread_count = 0;
  // Matroska keeps codec headers in the track header, and the encoder has to be told so before it
  // is opened.
  if (clip.context()->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  for (const auto& [name, value] : title_encoder_options(source.codec_id, encoder->pix_fmt, frames)) {
    av_opt_set(encoder->priv_data, name.c_str(), value.c_str(), 0);
  }
  if (avcodec_open2(encoder.get(), codec, nullptr) < 0) return failed("title encoder open failed");

  AVFormatContext* muxer = clip.context();
  AVStream* title_stream = nullptr;
  // Streams are added in the reference's order, so each keeps its index and the title lands at
  // `video_index`.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* from = input->streams[i];
    AVStream* stream = avformat_new_stream(muxer, nullptr);
    if (stream == nullptr) return failed("title stream allocation failed");
    if (static_cast<int>(i) == video_index) {
      title_stream = stream;
      // Taken from the opened encoder, not from the reference, because only the encoder knows the
      // headers and the pixel format it really writes.
      if (avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0) {
        return failed("title stream setup failed");
      }
      stream->time_base = encoder->time_base;
    } else {
      if (ffmpeg::copy_stream_parameters(stream, from) < 0) return failed("title stream setup failed");
      stream->time_base = from->time_base;
    }
    // A tag belongs to the container it came from; 0 lets the Matroska muxer choose. This has to
    // follow the parameter copy, which brings the source's tag along.
    stream->codecpar->codec_tag = 0;
    copy::copy_common_stream_attributes(stream, from);
  }
  ffmpeg::copy_metadata_without_statistics(&muxer->metadata, input->metadata);
  // Set after the reference's metadata is copied, so these values replace entries of the same
  // name. With an empty description the reference's own title stays.
  av_dict_set(&muxer->metadata, "veltrane_title", "1", 0);
  if (!description.empty()) av_dict_set(&muxer->metadata, "title", description.c_str(), 0);

  // A folder or device at the output is never replaced.
  if (!platform::is_replaceable_destination(output) || clip.open_file() < 0 ||
      avformat_write_header(muxer, nullptr) < 0) {
    return failed("title header write failed");
  }
  // Two frames with buffers of their own: one is redrawn for each fading picture, the other holds
  // the full-brightness picture for reuse.
  for (AVFrame* target : {frame.get(), plateau.get()}) {
    target->format = encoder->pix_fmt;
    target->width = encoder->width;
    target->height = encoder->height;
    if (av_frame_get_buffer(target, 32) < 0) return failed("title frame allocation failed");
  }
  ffmpeg::SwsHandle scaler(sws_getContext(width, height, AV_PIX_FMT_BGRA, encoder->width, encoder->height,
                                          encoder->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!scaler) return failed("title scaler setup failed");

  TitleWriter writer{encoder.get(), muxer, title_stream, packet.get()};
  const std::uint8_t* const rows[4] = {faded.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {width * 4, 0, 0, 0};
  auto scale_into = [&](AVFrame* target, double gain) {
    fade_picture(*picture, faded, gain);
    // The encoder may still hold a reference to the buffer it was last sent. In that case the
    // frame gets a new buffer here, and the picture already queued is not overwritten.
    if (av_frame_make_writable(target) < 0) return false;
    return sws_scale(scaler.get(), rows, strides, 0, height, target->data, target->linesize) > 0;
  };
  // Between the fades every picture is the same: it is converted once and
  // handed to the encoder again, which reads but never changes it.
  bool plateau_ready = false;
  for (std::int64_t n = 0; n < frames; ++n) {
    // Worked out from the frame number each time, so rounding errors do not add up: at 24000/1001
    // fps, frame 24 is at 1.001 s.
    const double t = static_cast<double>(n) * rate.den / rate.num;
    const double gain = title_gain(t, duration, fade_in, fade_out);
    // The exact comparison works because title_gain caps its ramps at 1.0 itself. In a 5 s clip at
    // 25 fps with 1 s fades, frames 25 to 100 share one conversion.
    AVFrame* picture_frame = gain == 1.0 ? plateau.get() : frame.get();
    if (gain != 1.0 || !plateau_ready) {
      if (!scale_into(picture_frame, gain)) return failed("title packet write failed");
      plateau_ready = plateau_ready || gain == 1.0;
    }
    // Leaves the choice of picture type to the encoder.
    picture_frame->pict_type = AV_PICTURE_TYPE_NONE;
    picture_frame->pts = n;
    if (avcodec_send_frame(encoder.get(), picture_frame) < 0 || !writer.write_ready()) {
      return failed("title packet write failed");
    }
  }
  // The order matters: the null frame makes the encoder give up its last packets, these must be
  // written before the trailer, and the file must be complete and closed before it is read back.
  if (avcodec_send_frame(encoder.get(), nullptr) < 0 || !writer.write_ready() || av_write_trailer(muxer) < 0 ||
      clip.close_file() < 0) {
    return failed("title packet write failed");
  }

  // Runs on the work file, so a clip that fails here has not yet touched what stands at the
  // output.
  if (decoded_title_frames(clip.work_path(), input->nb_streams) != frames) return failed_validation();
  // Checked as late as possible, just before the clip is published.
  if (!held.unchanged()) return failed(held.change_reason());
  if (clip.publish(ffmpeg::MuxedOutput::Publish::replace) < 0) return failed("title packet write failed");

  TitleMediaReport report;
  report.status = core::StepStatus::passed;
  report.frames = frames;
  report.packets = writer.packets;
  report.streams = input->nb_streams;
  report.duration_seconds = duration;
  return report;
}

}  // namespace

TitleMediaReport create_title_media(const std::filesystem::path& reference, const std::filesystem::path& bgra_path,
                                    int width, int height, const std::filesystem::path& output, double duration,
                                    double fade_in, double fade_out, const std::string& description) {
  // The argument checks come before any file is opened.
  if (!title_parameters_valid(width, height, duration, fade_in, fade_out)) return failed("invalid title parameters");
  if (core::same_file_path(reference, output)) return failed("reference and output must differ");
  // The clip would replace the very picture it is made of.
  if (core::same_file_path(bgra_path, output)) return failed("title image and output must differ");
  if (!title_image_fits(width, height)) return failed("title image is too large");
  // The reference, held from before its first read to the publish: a clip
  // matched to a file cut short or renamed over meanwhile matches nothing.
  const copy::SourceGuard held(reference);
  TitleMediaReport made = make_title_media(held, bgra_path, width, height, duration, fade_in, fade_out, description,
                                           output);
  // A reference that changed can make almost any step fail, so the change is reported in place of
  // the step's own error. A passed clip is not checked again: it was checked before publishing and
  // is already in place.
  if (made.status != core::StepStatus::passed && !held.unchanged()) return failed(held.change_reason());
  return made;
}

}  // namespace veltrane::media::convert
