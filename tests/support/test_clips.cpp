/*
 * Synthesizes a small media file with FFmpeg, from generated pictures and tones, subtitle text and
 * cover art, in the container that the path's extension selects. make_test_clip drives the work:
 * every stream is created on one shared output context and its packets are held in memory as an
 * EncodedStream until all streams are ready. Streams, tags and chapters must be in place before
 * the header is written, because the muxer may change stream time bases there. Only then are
 * packets rescaled, merged by decode time and written, with the trailer last. An FFmpeg error
 * passed to check ends the run as a std::runtime_error.
 */
#include "tests/support/test_clips.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "cli/fixture_output.h"
#include "media/foundation/ffmpeg/encoder_config.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_logging.h"
#include "media/foundation/ffmpeg/local_file.h"

namespace veltrane::test {
namespace {

namespace ff = veltrane::media::ffmpeg;

std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// A negative code adds FFmpeg's own message to the text. The default 0 is for conditions tested
// here, so fail("video stream") reads just "make_test_clip: video stream".
[[noreturn]] void fail(const std::string& step, int code = 0) {
  throw std::runtime_error("make_test_clip: " + step + (code < 0 ? ": " + error_text(code) : std::string()));
}

// Only negative values are errors. Zero and positive results pass, which matters for
// avformat_write_header, where both 0 and 1 mean success.
void check(int code, const std::string& step) {
  if (code < 0) fail(step, code);
}

// .ts and .m2ts share the "mpegts" muxer, so the name alone cannot tell them apart; m2ts carries
// the difference until make_test_clip turns it into a muxer option.
struct Container {
  const char* muxer;
  bool m2ts;
};

// The extension is lower-cased first, so "A.MKV" selects Matroska. .m4a yields the same muxer name
// as .mp4 and therefore passes the same subtitle check in make_test_clip, while .mov does not.
Container container_for(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".mkv") return {"matroska", false};
  if (extension == ".webm") return {"webm", false};
  if (extension == ".mp4") return {"mp4", false};
  if (extension == ".mov") return {"mov", false};
  if (extension == ".ts") return {"mpegts", false};
  if (extension == ".m2ts") return {"mpegts", true};
  if (extension == ".hevc") return {"hevc", false};
  if (extension == ".h264") return {"h264", false};
  if (extension == ".aac") return {"adts", false};
  if (extension == ".ac3") return {"ac3", false};
  if (extension == ".mp2") return {"mp2", false};
  if (extension == ".m1v") return {"mpeg1video", false};
  if (extension == ".m2v") return {"mpeg2video", false};
  if (extension == ".m4a") return {"mp4", false};
  if (extension == ".mpg") return {"mpeg", false};
  if (extension == ".vob") return {"vob", false};
  fail("unsupported extension '" + extension + "'");
}

// The lookup is by encoder name, not codec id, so an FFmpeg build without that encoder fails here
// instead of substituting another one with different output.
const AVCodec* find_encoder(const char* name) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) fail(std::string("encoder ") + name + " is not available");
  return codec;
}

media::ffmpeg::CodecContextHandle allocate_context(const AVCodec* codec) {
  media::ffmpeg::CodecContextHandle context(avcodec_alloc_context3(codec));
  if (!context) fail("codec context allocation");
  return context;
}

// avcodec_open2 and avformat_write_header replace the dictionary they are given with one holding
// the entries they did not use. The pointer can therefore change during a call, and the destructor
// frees whatever it points to at the end.
struct DictionaryOwner {
  AVDictionary* dictionary = nullptr;
  ~DictionaryOwner() { av_dict_free(&dictionary); }
  void set(const char* key, const std::string& value) { av_dict_set(&dictionary, key, value.c_str(), 0); }
};

// An entry left after avcodec_open2 is one the encoder did not recognise. The empty key with
// AV_DICT_IGNORE_SUFFIX matches the first remaining entry, whatever its name.
void open_encoder(AVCodecContext* context, const AVCodec* codec, DictionaryOwner& options, const std::string& step) {
  check(avcodec_open2(context, codec, &options.dictionary), step + " encoder open");
  // Every option must have been taken: a silently ignored one would make the
  // GOP structure differ from what the caller asked for.
  if (const AVDictionaryEntry* left = av_dict_get(options.dictionary, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    fail(step + " encoder ignored option " + left->key);
  }
}

using PacketList = std::vector<media::ffmpeg::PacketHandle>;

// Sends `frame` (null: end of stream) and collects every packet then ready.
void encode(AVCodecContext* context, const AVFrame* frame, int stream_index, PacketList& packets,
            const std::string& step) {
  // Each call drains the encoder until it wants more input, so the next avcodec_send_frame finds
  // room and need not handle EAGAIN. A null frame starts the flush, after which the loop runs
  // until AVERROR_EOF.
  check(avcodec_send_frame(context, frame), step + " send frame");
  for (;;) {
    media::ffmpeg::PacketHandle packet(av_packet_alloc());
    if (!packet) fail(step + " packet allocation");
    const int status = avcodec_receive_packet(context, packet.get());
    // Both codes are negative but are the normal ends of the loop, so they must be tested before
    // check sees the status.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
    check(status, step + " receive packet");
    // The encoder knows nothing of the output file; the muxer uses this index to route the packet
    // to its stream.
    packet->stream_index = stream_index;
    packets.push_back(std::move(packet));
  }
}

void add_stream_metadata(AVStream* stream, const std::string& language, const std::string& title) {
  if (!language.empty()) av_dict_set(&stream->metadata, "language", language.c_str(), 0);
  if (!title.empty()) av_dict_set(&stream->metadata, "title", title.c_str(), 0);
}

// The stream belongs to the output context. Packet timestamps stay in codec_time_base, kept apart
// from stream->time_base because writing the header may replace the latter, and both are needed
// for the rescale in make_test_clip.
struct EncodedStream {
  AVStream* stream = nullptr;
  AVRational codec_time_base{};
  PacketList packets;
};

// ---- Video ----

struct VideoSetup {
  const char* encoder;
  AVPixelFormat pixel_format;
};

// The two HEVC cases use the same encoder and differ only in pixel format, which is also what
// makes encode_video write 10-bit samples.
VideoSetup video_setup(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::h264: return {"libx264", AV_PIX_FMT_YUV420P};
    case VideoCodec::hevc: return {"libx265", AV_PIX_FMT_YUV420P};
    case VideoCodec::hevc_10bit: return {"libx265", AV_PIX_FMT_YUV420P10LE};
    case VideoCodec::mpeg2: return {"mpeg2video", AV_PIX_FMT_YUV420P};
    case VideoCodec::mpeg1: return {"mpeg1video", AV_PIX_FMT_YUV420P};
    case VideoCodec::av1: return {"libaom-av1", AV_PIX_FMT_YUV420P};
    case VideoCodec::vp9: return {"libvpx-vp9", AV_PIX_FMT_YUV420P};
    case VideoCodec::none: break;
  }
  fail("no video codec");
}

// Pictures of the clip: the flat runs' total, else `frames`.
int picture_count(const ClipOptions& options) {
  // Any flat run makes `frames` irrelevant: runs of 10 and 15 pictures give 25. The clip's
  // duration, and with it the audio length, is derived from the same count.
  if (options.flat_runs.empty()) return options.frames;
  int total = 0;
  for (const ClipOptions::FlatRun& run : options.flat_runs) {
    if (run.frames < 1 || run.luma < 0 || run.luma > 255) fail("flat runs need pictures and 8-bit luma values");
    total += run.frames;
  }
  return total;
}

// The luma of picture `index` of the flat runs.
int flat_luma(const ClipOptions& options, int index) {
  // The index is made relative to each run in turn. With runs of 10 and 15 pictures, index 12 is
  // not below 10, becomes 2, and 2 < 15 picks the second run.
  for (const ClipOptions::FlatRun& run : options.flat_runs) {
    if (index < run.frames) return run.luma;
    index -= run.frames;
  }
  // An index past the end takes the last run's luma. There must be at least one run, since back()
  // on an empty vector is undefined.
  return options.flat_runs.back().luma;
}

// Options that fix the GOP structure of each encoder.
void set_gop_options(VideoCodec codec, const ClipOptions& options, AVCodecContext* context,
                     DictionaryOwner& settings) {
  const std::string gop = std::to_string(options.gop);
  const std::string b_frames = std::to_string(options.b_frames);
  const std::string open_gop = options.closed_gop ? "0" : "1";
  const bool interlaced = options.fields != ClipOptions::Fields::progressive;
  const bool top_first = options.fields == ClipOptions::Fields::top_first;
  // The context flags and field order cover encoders that read them there; libx264 and libx265 are
  // told the field order again through their parameter strings. Each frame is also marked in
  // encode_video.
  if (interlaced) {
    context->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    context->field_order = top_first ? AV_FIELD_TT : AV_FIELD_BB;
  }
  const std::string x264_fields = !interlaced ? "" : top_first ? ":tff=1" : ":bff=1";
  const std::string x265_fields = !interlaced ? "" : top_first ? ":interlace=tff" : ":interlace=bff";
  switch (codec) {
    case VideoCodec::h264:
      // No macroblock-tree rate control: libx264's reads memory it never
      // wrote, and the clip's bytes would follow what the heap held.
      settings.set("preset", "veryfast");
      // Equal keyint and min-keyint with scenecut off put key pictures at a fixed distance, and
      // b-adapt=0 keeps the B-frame count from following the content. A gop of 12 with 2 B-frames
      // starts "keyint=12:min-keyint=12:scenecut=0:bframes=2". Flat clips without B-frames also
      // get qp=0, which is lossless in 8-bit x264, so the decoded luma equals the run's value
      // exactly.
      settings.set("x264-params", "keyint=" + gop + ":min-keyint=" + gop + ":scenecut=0:bframes=" + b_frames +
                                      ":b-adapt=0:b-pyramid=" + (options.b_pyramid ? "normal" : "none") + ":open-gop=" + open_gop + ":threads=1:mbtree=0" + x264_fields +
                                      (options.flat_runs.empty() || options.b_frames > 0 ? "" : ":qp=0"));
      break;
    case VideoCodec::hevc:
    case VideoCodec::hevc_10bit:
      settings.set("preset", "ultrafast");
      // One frame thread and no worker pools keep the encode from depending on thread scheduling.
      // The key-picture and B-frame settings mirror the x264 ones.
      settings.set("x265-params", "keyint=" + gop + ":min-keyint=" + gop + ":scenecut=0:bframes=" + b_frames +
                                      ":b-adapt=0:b-pyramid=" + (options.b_pyramid ? "1" : "0") + ":open-gop=" + open_gop +
                                      ":frame-threads=1:pools=none:log-level=error" + x265_fields);
      break;
    case VideoCodec::mpeg2:
    case VideoCodec::mpeg1:
      // mpeg2video counts its GOP in coded order; key pictures are forced per
      // picture instead (see encode_video) and its own counter is kept out of the way.
      context->gop_size = 600;
      context->max_b_frames = options.b_frames;
      if (options.closed_gop) context->flags |= AV_CODEC_FLAG_CLOSED_GOP;
      settings.set("sc_threshold", "1000000000");
      break;
    case VideoCodec::av1:
      // Unsupported requests are refused rather than ignored, so a caller never gets a structure
      // it did not ask for. keyint_min below equals the gop_size set in encode_video, which fixes
      // the key-frame distance.
      if (options.b_frames != 0 || !options.closed_gop) fail("AV1 clips have no B-frames and no open GOP");
      // Realtime usage without look-ahead: one shown frame per packet, no hidden
      // alternate references, key frames exactly every `gop` pictures.
      context->keyint_min = options.gop;
      settings.set("usage", "realtime");
      settings.set("cpu-used", "8");
      settings.set("lag-in-frames", "0");
      break;
    case VideoCodec::vp9:
      if (options.b_frames != 0 || !options.closed_gop) fail("VP9 clips have no B-frames and no open GOP");
      // No hidden alternate references: one shown frame per packet.
      context->keyint_min = options.gop;
      settings.set("deadline", "realtime");
      settings.set("cpu-used", "8");
      settings.set("lag-in-frames", "0");
      settings.set("auto-alt-ref", "0");
      break;
    case VideoCodec::none: break;
  }
}

// Writes the planes of a 4:2:0 picture. Only luma carries the pattern or flat value; both chroma
// planes are 128, so the picture is grey.
void fill_picture(AVFrame* frame, int index, bool ten_bit, const ClipOptions& options) {
  // Rounding up covers odd sizes, though encode_video accepts only even ones: 64x48 luma has 32x24
  // chroma.
  const int chroma_height = (frame->height + 1) / 2;
  const int chroma_width = (frame->width + 1) / 2;
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? frame->height : chroma_height;
    const int columns = plane == 0 ? frame->width : chroma_width;
    for (int y = 0; y < rows; ++y) {
      // Rows are linesize bytes apart, which can be more than the visible width because FFmpeg
      // pads them for alignment.
      std::uint8_t* row = frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane];
      for (int x = 0; x < columns; ++x) {
        const int luma = options.flat_runs.empty() ? test_clip_luma(index, x, y) : flat_luma(options, index);
        const int value = plane == 0 ? luma : 128;
        // Ten-bit samples are the 8-bit value times 4, so neutral chroma 128 becomes 512. They
        // take two bytes each, hence the offset 2 * x from a byte pointer.
        if (ten_bit) {
          const std::uint16_t sample = static_cast<std::uint16_t>(value * 4);
          std::memcpy(row + 2 * x, &sample, 2);
        } else {
          row[x] = static_cast<std::uint8_t>(value);
        }
      }
    }
  }
}

// Encodes the whole clip before returning. The settings must be complete before open_encoder, and
// the stream parameters are copied after it, because opening is what fills in the codec's
// extradata.
EncodedStream encode_video(AVFormatContext* output, const ClipOptions& options) {
  // 4:2:0 chroma has half the luma size in each direction, so an odd width or height would not
  // divide evenly.
  if (options.width < 16 || options.height < 16 || options.width % 2 || options.height % 2) {
    fail("video size must be even and at least 16x16");
  }
  const int frames = picture_count(options);
  if (frames < 1 || options.gop < 1 || options.b_frames < 0) fail("frames and gop must be positive");
  if (options.frame_rate_num < 1 || options.frame_rate_den < 1) fail("frame rate must be positive");
  const VideoSetup setup = video_setup(options.video);
  const AVCodec* codec = find_encoder(setup.encoder);
  media::ffmpeg::CodecContextHandle context = allocate_context(codec);
  context->width = options.width;
  context->height = options.height;
  context->pix_fmt = setup.pixel_format;
  // The time base is one picture long, so a picture's pts is simply its index. At 30000/1001 the
  // tick is 1001/30000 s and picture 30 starts at 1.001 s.
  context->time_base = AVRational{options.frame_rate_den, options.frame_rate_num};
  context->framerate = AVRational{options.frame_rate_num, options.frame_rate_den};
  context->sample_aspect_ratio = AVRational{1, 1};
  context->gop_size = options.gop;
  // Only a starting value: set_gop_options raises it for the MPEG encoders and passes the count to
  // libx264 and libx265 in their parameter strings.
  context->max_b_frames = 0;
  context->thread_count = 1;
  context->bit_rate = 400000;
  // These fields only label the stream as BT.2020 with the PQ transfer curve. The sample values
  // from fill_picture stay the same.
  if (options.hdr10_pq) {
    context->color_primaries = AVCOL_PRI_BT2020;
    context->color_trc = AVCOL_TRC_SMPTE2084;
    context->colorspace = AVCOL_SPC_BT2020_NCL;
    context->color_range = AVCOL_RANGE_MPEG;
  }
  // Containers with this flag, such as MP4 and Matroska, keep codec headers in the stream
  // description, so the encoder must put them in extradata. It has to know before it is opened.
  if (output->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  DictionaryOwner settings;
  set_gop_options(options.video, options, context.get(), settings);
  open_encoder(context.get(), codec, settings, "video");

  EncodedStream encoded;
  encoded.stream = avformat_new_stream(output, nullptr);
  if (encoded.stream == nullptr) fail("video stream");
  check(avcodec_parameters_from_context(encoded.stream->codecpar, context.get()), "video parameters");
  encoded.stream->time_base = context->time_base;
  encoded.stream->avg_frame_rate = context->framerate;
  encoded.codec_time_base = context->time_base;

  media::ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!frame) fail("video frame allocation");
  frame->format = context->pix_fmt;
  frame->width = context->width;
  frame->height = context->height;
  check(av_frame_get_buffer(frame.get(), 0), "video frame buffers");
  const bool ten_bit = setup.pixel_format == AV_PIX_FMT_YUV420P10LE;
  for (int i = 0; i < frames; ++i) {
    // The encoder may still hold a reference to the previous picture's buffers, for instance while
    // it reorders B-frames. This call gives the frame buffers of its own in that case; without it,
    // fill_picture would overwrite a picture not yet encoded.
    check(av_frame_make_writable(frame.get()), "video frame writable");
    fill_picture(frame.get(), i, ten_bit, options);
    frame->pts = i;
    frame->interlaced_frame = options.fields != ClipOptions::Fields::progressive;
    frame->top_field_first = options.fields == ClipOptions::Fields::top_first;
    if (options.video == VideoCodec::mpeg2 || options.video == VideoCodec::mpeg1) {
      frame->pict_type = i % options.gop == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    }
    encode(context.get(), frame.get(), encoded.stream->index, encoded.packets, "video");
  }
  // The null frame flushes pictures the encoder has delayed; without it the end of the clip would
  // be missing.
  encode(context.get(), nullptr, encoded.stream->index, encoded.packets, "video");
  return encoded;
}

// ---- Audio ----

const char* audio_encoder_name(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::aac: return "aac";
    case AudioCodec::ac3: return "ac3";
    case AudioCodec::mp2: return "mp2";
    case AudioCodec::pcm: return "pcm_s16le";
    case AudioCodec::pcm24: return "pcm_s24le";
    case AudioCodec::opus: return "libopus";
  }
  return "";
}

// The phase comes from the absolute sample number, not the position in a frame, so the tone runs
// on without a jump from frame to frame. The peak is a quarter of full scale.
float tone(std::int64_t sample, int channel, int sample_rate) {
  const double frequency = channel == 0 ? 440.0 : 660.0;
  return static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(sample) /
                                            static_cast<double>(sample_rate)));
}

void fill_audio(AVFrame* frame, std::int64_t first_sample, int sample_rate) {
  const int channels = frame->ch_layout.nb_channels;
  for (int i = 0; i < frame->nb_samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      const float value = tone(first_sample + i, c, sample_rate);
      switch (frame->format) {
        // Planar formats have one buffer per channel, indexed by sample alone. The interleaved
        // ones below share data[0]: in stereo, sample 3 of channel 1 is element 3 * 2 + 1 = 7.
        case AV_SAMPLE_FMT_FLTP: reinterpret_cast<float*>(frame->data[c])[i] = value; break;
        case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(frame->data[0])[i * channels + c] = value; break;
        case AV_SAMPLE_FMT_S16:
          reinterpret_cast<std::int16_t*>(frame->data[0])[i * channels + c] =
              static_cast<std::int16_t>(std::lround(value * 32767.0f));
          break;
        case AV_SAMPLE_FMT_S32:
          // pcm_s24le takes 32-bit input and stores its upper 24 bits, so the tone is scaled to
          // the 32-bit range. At a peak of 0.25 the product stays near 536870848, well inside
          // int32.
          reinterpret_cast<std::int32_t*>(frame->data[0])[i * channels + c] =
              static_cast<std::int32_t>(std::lround(value * 2147483392.0));
          break;
        default: fail("unexpected audio sample format");
      }
    }
  }
}

EncodedStream encode_audio(AVFormatContext* output, const AudioTrack& track, std::int64_t total_samples) {
  // Up to 5.1 (FFmpeg's default layout of the count); the others carry the second channel's tone.
  if (track.channels < 1 || track.channels > 6 || track.sample_rate < 8000) fail("audio track settings");
  const AVCodec* codec = find_encoder(audio_encoder_name(track.codec));
  media::ffmpeg::CodecContextHandle context = allocate_context(codec);
  // The encoder's first listed format is used, so fill_audio must be able to write it. An encoder
  // that prefers another format needs a new case there.
  const auto sample_formats = veltrane::media::ffmpeg::encoder_supported_config(codec).sample_formats;
  if (sample_formats.empty()) fail("audio encoder lists no sample format");
  context->sample_fmt = sample_formats.front();
  context->sample_rate = track.sample_rate;
  av_channel_layout_default(&context->ch_layout, track.channels);
  context->time_base = AVRational{1, track.sample_rate};
  // PCM has no rate to choose: it follows from the sample rate, channel count and sample width.
  if (track.codec != AudioCodec::pcm && track.codec != AudioCodec::pcm24) context->bit_rate = track.bit_rate;
  context->thread_count = 1;
  if (output->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  DictionaryOwner settings;
  open_encoder(context.get(), codec, settings, "audio");

  EncodedStream encoded;
  encoded.stream = avformat_new_stream(output, nullptr);
  if (encoded.stream == nullptr) fail("audio stream");
  check(avcodec_parameters_from_context(encoded.stream->codecpar, context.get()), "audio parameters");
  encoded.stream->time_base = context->time_base;
  encoded.codec_time_base = context->time_base;
  add_stream_metadata(encoded.stream, track.language, track.title);

  // Encoders with a fixed frame length report it once opened. PCM reports 0 because it takes any
  // length, and gets 1024.
  const int frame_size = context->frame_size > 0 ? context->frame_size : 1024;
  // Samples are rounded up to whole frames: 48000 samples in frames of 1024 take 47 frames, or
  // 48128 samples.
  for (std::int64_t sample = 0; sample < total_samples; sample += frame_size) {
    media::ffmpeg::FrameHandle frame(av_frame_alloc());
    if (!frame) fail("audio frame allocation");
    frame->format = context->sample_fmt;
    frame->sample_rate = context->sample_rate;
    check(av_channel_layout_copy(&frame->ch_layout, &context->ch_layout), "audio layout");
    // The last frame is full size too (the tone runs on), so the audio may
    // end up to one frame after the video.
    frame->nb_samples = frame_size;
    // Format, channel layout and nb_samples must be set before this call, which sizes the buffers
    // from them.
    check(av_frame_get_buffer(frame.get(), 0), "audio frame buffers");
    fill_audio(frame.get(), sample, track.sample_rate);
    // The time base is one sample, so the pts is the index of the frame's first sample.
    frame->pts = sample;
    encode(context.get(), frame.get(), encoded.stream->index, encoded.packets, "audio");
  }
  encode(context.get(), nullptr, encoded.stream->index, encoded.packets, "audio");
  return encoded;
}

// ---- Subtitles, chapters, cover art ----

// A 3GPP timed-text sample: the text behind its 16-bit length, then one style
// box that makes it bold.
std::vector<std::uint8_t> timed_text_sample(const std::string& text) {
  // The length counts bytes, not characters, and has to fit in 16 bits, so a text may hold at most
  // 65535 bytes. "Hello there" has 11 bytes and gives a sample of 2 + 11 + 22 = 35.
  const auto length = static_cast<std::uint16_t>(text.size());
  std::vector<std::uint8_t> sample(2 + text.size());
  sample[0] = static_cast<std::uint8_t>(length >> 8);
  sample[1] = static_cast<std::uint8_t>(length & 0xFF);
  std::copy(text.begin(), text.end(), sample.begin() + 2);
  // The 22 in the fourth byte is the size of this whole array, so it must change with any byte
  // added or removed. The text length is repeated inside so that the style spans the whole text.
  const std::uint8_t style[] = {0, 0, 0, 22, 's', 't', 'y', 'l', 0, 1, 0, 0,
                                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
                                0, 1, 1, 18, 0xFF, 0xFF, 0xFF, 0xFF};
  sample.insert(sample.end(), std::begin(style), std::end(style));
  return sample;
}

// No encoder is involved: each cue becomes one packet holding either a timed-text sample or the
// bare text bytes, as SubRip packets do.
EncodedStream subtitle_packets(AVFormatContext* output, const ClipOptions& options, bool timed_text) {
  EncodedStream encoded;
  encoded.stream = avformat_new_stream(output, nullptr);
  if (encoded.stream == nullptr) fail("subtitle stream");
  encoded.stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  encoded.stream->codecpar->codec_id = timed_text ? AV_CODEC_ID_MOV_TEXT : AV_CODEC_ID_SUBRIP;
  // A millisecond tick lets cue times go in unchanged: start 100 with duration 300 shows the text
  // until 400 ms.
  encoded.stream->time_base = AVRational{1, 1000};
  encoded.codec_time_base = encoded.stream->time_base;
  add_stream_metadata(encoded.stream, options.subtitle_language, "");
  for (const SubtitleCue& cue : options.subtitles) {
    media::ffmpeg::PacketHandle packet(av_packet_alloc());
    if (!packet) fail("subtitle packet allocation");
    const std::vector<std::uint8_t> bytes =
        timed_text ? timed_text_sample(cue.text) : std::vector<std::uint8_t>(cue.text.begin(), cue.text.end());
    check(av_new_packet(packet.get(), static_cast<int>(bytes.size())), "subtitle packet");
    std::memcpy(packet->data, bytes.data(), bytes.size());
    // Cues are not reordered, so decode and presentation times are equal. The dts is what
    // make_test_clip sorts on.
    packet->pts = packet->dts = cue.start_ms;
    packet->duration = cue.duration_ms;
    packet->flags |= AV_PKT_FLAG_KEY;
    packet->stream_index = encoded.stream->index;
    encoded.packets.push_back(std::move(packet));
  }
  return encoded;
}

// Chapter ids start at 1, while the vector index starts at 0.
void add_chapters(AVFormatContext* output, const std::vector<Chapter>& chapters) {
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    check(veltrane::cli::add_output_chapter(output, static_cast<std::int64_t>(i + 1), AVRational{1, 1000},
                                            chapters[i].start_ms, chapters[i].end_ms, chapters[i].title),
          "chapter");
  }
}

// One 32x32 PNG picture with a fixed pattern.
media::ffmpeg::PacketHandle encode_cover_png() {
  const AVCodec* codec = find_encoder("png");
  media::ffmpeg::CodecContextHandle context = allocate_context(codec);
  context->width = 32;
  context->height = 32;
  context->pix_fmt = AV_PIX_FMT_RGB24;
  context->time_base = AVRational{1, 1};
  DictionaryOwner settings;
  open_encoder(context.get(), codec, settings, "cover");
  media::ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!frame) fail("cover frame allocation");
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = 32;
  frame->height = 32;
  check(av_frame_get_buffer(frame.get(), 0), "cover frame buffers");
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // RGB24 has three bytes per pixel. Red grows with x and green with y, so the pixel at x 3, y
      // 2 is 24, 16, 160, and the largest value, 31 * 8 = 248, fits a byte.
      std::uint8_t* pixel = frame->data[0] + y * frame->linesize[0] + 3 * x;
      pixel[0] = static_cast<std::uint8_t>(x * 8);
      pixel[1] = static_cast<std::uint8_t>(y * 8);
      pixel[2] = 160;
    }
  }
  frame->pts = 0;
  PacketList packets;
  encode(context.get(), frame.get(), 0, packets, "cover");
  encode(context.get(), nullptr, 0, packets, "cover");
  // One frame went in, so exactly one packet must come out; the caller can embed only a single
  // picture.
  if (packets.size() != 1) fail("cover encoder gave no single picture");
  return std::move(packets.front());
}

// Matroska keeps cover art as an attachment; MP4 and MOV as an attached-picture
// stream whose one packet is written before everything else.
media::ffmpeg::PacketHandle add_cover_art(AVFormatContext* output, bool matroska) {
  // Returns the packet the caller must write right after the header, or null for Matroska, where
  // the picture travels in the stream's extradata and nothing is left to write.
  media::ffmpeg::PacketHandle picture = encode_cover_png();
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (stream == nullptr) fail("cover stream");
  stream->codecpar->codec_id = AV_CODEC_ID_PNG;
  if (matroska) {
    stream->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    // FFmpeg frees extradata with its own allocator and expects zeroed padding behind it, hence
    // av_mallocz with the extra bytes. extradata_size counts the picture only.
    stream->codecpar->extradata =
        static_cast<std::uint8_t*>(av_mallocz(static_cast<std::size_t>(picture->size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (stream->codecpar->extradata == nullptr) fail("cover attachment allocation");
    std::memcpy(stream->codecpar->extradata, picture->data, static_cast<std::size_t>(picture->size));
    stream->codecpar->extradata_size = picture->size;
    // The Matroska muxer needs a file name and a MIME type to write an attachment.
    av_dict_set(&stream->metadata, "filename", "cover.png", 0);
    av_dict_set(&stream->metadata, "mimetype", "image/png", 0);
    return nullptr;
  }
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->width = 32;
  stream->codecpar->height = 32;
  stream->disposition |= AV_DISPOSITION_ATTACHED_PIC;
  stream->time_base = AVRational{1, 90000};
  picture->stream_index = stream->index;
  picture->pts = picture->dts = 0;
  picture->flags |= AV_PKT_FLAG_KEY;
  return picture;
}

}  // namespace

ClipOptions mp4_extras_options() {
  ClipOptions options;
  options.frames = 25;
  options.audio.resize(1);
  options.audio[0].codec = AudioCodec::opus;  // MP4 keeps AAC priming in an edit list, Matroska does not
  options.subtitles = {{100, 300, "Hello there"}, {500, 400, "Second line"}};
  options.chapters = {{0, 500, "One"}, {500, 1000, "Two"}};
  options.timecode = "00:00:10:00";
  return options;
}

// Gives "MD5:" and 32 lower-case hex digits, high half of each byte first: 0xA7 becomes "a7".
std::string md5_text(const std::string& bytes) {
  std::uint8_t digest[16];
  av_md5_sum(digest, reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  static const char* hex = "0123456789abcdef";
  std::string text = "MD5:";
  for (std::uint8_t byte : digest) {
    text += hex[byte >> 4];
    text += hex[byte & 15];
  }
  return text;
}

// For non-negative arguments the result lies in 16 to 215. Frame 2 at x 10, y 5 gives 16 + (20 + 5
// + 6) % 200 = 47. Each picture shifts the pattern by 3, and it first repeats after 200 pictures.
int test_clip_luma(int frame, int x, int y) { return 16 + (2 * x + y + 3 * frame) % 200; }

void make_test_clip(const std::filesystem::path& path, const ClipOptions& options) {
  // Test programs have no start-up of their own: keep FFmpeg's chatter off their output.
  veltrane::media::ffmpeg::configure_ffmpeg_logging();
  const Container container = container_for(path);
  const bool matroska = std::string_view(container.muxer) == "matroska";
  const bool mp4 = std::string_view(container.muxer) == "mp4";
  // Only these two muxers are paired with a subtitle format here: timed text for "mp4", SubRip for
  // Matroska.
  if (!options.subtitles.empty() && !matroska && !mp4) fail("subtitles need a Matroska or MP4 output");
  if (options.cover_art && std::string_view(container.muxer) == "mpegts") fail("transport streams carry no cover art");
  if (options.video == VideoCodec::none && options.audio.empty()) fail("a clip needs video or audio");

  veltrane::cli::FixtureOutput output;
  check(avformat_alloc_output_context2(&output.context, nullptr, container.muxer, nullptr), "output context");
  if (!options.title.empty()) av_dict_set(&output.context->metadata, "title", options.title.c_str(), 0);
  if (!options.file_timecode.empty()) {
    av_dict_set(&output.context->metadata, "timecode", options.file_timecode.c_str(), 0);
  }

  std::vector<EncodedStream> streams;
  // Video goes first so that it is stream 0 and receives the timecode tag set below on
  // streams.front(). In an audio-only clip that tag goes to the first audio track.
  if (options.video != VideoCodec::none) streams.push_back(encode_video(output.context, options));
  // Microseconds serve as the common unit for all tracks: 30 pictures at 30000/1001 last 1001000
  // us, which at 48000 Hz is 48048 samples.
  const std::int64_t duration_us =
      options.video != VideoCodec::none
          ? av_rescale(picture_count(options), 1000000LL * options.frame_rate_den, options.frame_rate_num)
          : options.audio_only_ms * 1000;
  for (const AudioTrack& track : options.audio) {
    const std::int64_t samples = av_rescale(duration_us, track.sample_rate, 1000000);
    streams.push_back(encode_audio(output.context, track, samples));
  }
  if (!options.subtitles.empty()) streams.push_back(subtitle_packets(output.context, options, mp4));
  if (!options.timecode.empty() && !streams.empty()) {
    av_dict_set(&streams.front().stream->metadata, "timecode", options.timecode.c_str(), 0);
  }
  media::ffmpeg::PacketHandle cover;
  // Adding the cover after the other streams leaves their indexes, already stamped into their
  // packets, as they are.
  if (options.cover_art) cover = add_cover_art(output.context, matroska);
  add_chapters(output.context, options.chapters);

  // Opened only after everything is encoded, so an encoder failure is raised before this step.
  check(media::ffmpeg::open_local_output(output.context, path), "output file open");
  DictionaryOwner muxer_options;
  if (container.m2ts) muxer_options.set("mpegts_m2ts_mode", "1");
  if (options.aac_latm) {
    if (std::string_view(container.muxer) != "mpegts") fail("LATM framing needs a transport stream");
    muxer_options.set("mpegts_flags", "latm");
  }
  check(avformat_write_header(output.context, &muxer_options.dictionary), "header");

  // The cover's timestamps are 0, which is the same instant in any time base, so it needs no
  // rescaling.
  if (cover) check(av_interleaved_write_frame(output.context, cover.get()), "cover picture");
  // Packets go to the muxer in decode-time order across streams, so the
  // interleaver never has to hold a whole stream.
  struct Pending {
    // A borrowed pointer: the packet stays owned by its EncodedStream, so `streams` must stay
    // unchanged until the write loop ends.
    AVPacket* packet;
    AVRational time_base;
  };
  std::vector<Pending> pending;
  for (EncodedStream& stream : streams) {
    for (media::ffmpeg::PacketHandle& packet : stream.packets) {
      // Must follow the header, which settles stream->time_base. With a 1/25 codec tick and a
      // 1/90000 stream tick, dts 5 becomes 18000.
      av_packet_rescale_ts(packet.get(), stream.codec_time_base, stream.stream->time_base);
      pending.push_back({packet.get(), stream.stream->time_base});
    }
  }
  // av_compare_ts compares across time bases, so tick 5 of 1/25 equals tick 200 of 1/1000. The
  // stable sort keeps packets with equal times in stream order, which makes the file's layout
  // repeatable.
  std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
    return av_compare_ts(a.packet->dts, a.time_base, b.packet->dts, b.time_base) < 0;
  });
  for (const Pending& entry : pending) {
    check(av_interleaved_write_frame(output.context, entry.packet), "packet write");
  }
  // Writes out packets the interleaver still holds and completes the file, including the index of
  // an MP4, so it must come after the last packet.
  check(av_write_trailer(output.context), "trailer");
}

}  // namespace veltrane::test
