/*
 * Builds one JSON line from two independent sources: a pass over the input's packets and a trial
 * encode made in memory. The pass counts packets of all streams, but inspects NAL units and
 * decodes only for the first video stream. Tallies are gathered in small structs that are filled
 * by reference and written out at the end. The decoder can be missing or reach its limit without
 * stopping the packet count. Distinct SEI contents are counted by hash, so their bytes are not
 * kept.
 */
#include "cli/container_inventory.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/opt.h>
}

#include "cli/main10_test_mkv.h"
#include "core/json_text.h"
#include "media/boundary/hevc_metadata_nal.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/hdr10_plus.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/index/fnv_hash.h"

namespace veltrane::cli {

namespace {

constexpr std::uint32_t kPrefixSeiNalType = 39;
constexpr int kProbeSize = 64;
constexpr int kProbePictures = 5;

// Handles three-plane 4:2:0 only, which is the layout the probe asks for; chroma rows are half the
// height, rounded up.
void fill_grey(AVFrame* frame) {
  const int chroma_rows = (frame->height + 1) / 2;
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? frame->height : chroma_rows;
    for (int y = 0; y < rows; ++y) {
      std::memset(frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane], 0x80,
                  static_cast<std::size_t>(frame->linesize[plane]));
    }
  }
}

// Receives every packet the encoder has ready, counting them.
void count_ready_packets(AVCodecContext* context, AVPacket* packet, Main10Probe& probe) {
  // Stops on any negative status, so "needs input", "drained" and a real error all end the loop
  // alike. Only the number of packets matters, and their data is released at once.
  while (avcodec_receive_packet(context, packet) >= 0) {
    ++probe.encoded_packets;
    av_packet_unref(packet);
  }
}

// Recognises just the planar little-endian 10-bit layouts. Others, such as P010, give false, as
// does the -1 that stands for nothing decoded.
bool is_10bit_format(int format) {
  return format == AV_PIX_FMT_YUV420P10LE || format == AV_PIX_FMT_YUV422P10LE || format == AV_PIX_FMT_YUV444P10LE;
}

// The first video stream's decoder; null when there is none or it cannot be
// opened. A decode limit bounds the frame threads too: each holds a picture
// back, which would take the decode past a small limit.
media::ffmpeg::CodecContextHandle open_inventory_decoder(const AVStream& stream, std::uint64_t decode_limit) {
  const AVCodec* decoder = media::ffmpeg::preferred_video_decoder(stream.codecpar->codec_id);
  if (decoder == nullptr) return {};
  media::ffmpeg::CodecContextHandle context(avcodec_alloc_context3(decoder));
  if (!context || avcodec_parameters_to_context(context.get(), stream.codecpar) < 0) return {};
  std::uint64_t threads = static_cast<std::uint64_t>(media::ffmpeg::decoder_thread_count());
  // The thread count has to be settled before avcodec_open2. With 8 threads available and a limit
  // of 3, the decoder gets 3; a limit of 0 leaves all 8.
  if (decode_limit != 0) threads = std::min(threads, decode_limit);
  context->thread_count = static_cast<int>(threads);
  if (avcodec_open2(context.get(), decoder, nullptr) < 0) return {};
  return context;
}

// Totals add up over the decode, while size and pixel format are those of the latest frame. A
// pix_fmt of -1 means no frame came out.
struct DecodeTally {
  std::uint64_t frames = 0;
  std::uint64_t side_data = 0;
  int width = 0;
  int height = 0;
  int pix_fmt = -1;
};

// Takes every frame the decoder has ready; the pixels are dropped at once.
void receive_frames(AVCodecContext* decoder, AVFrame* frame, DecodeTally& tally) {
  // Empties the decoder completely after each packet, so that the next send is not turned away for
  // lack of room.
  while (avcodec_receive_frame(decoder, frame) >= 0) {
    ++tally.frames;
    tally.side_data += static_cast<std::uint64_t>(std::max(frame->nb_side_data, 0));
    tally.width = frame->width;
    tally.height = frame->height;
    tally.pix_fmt = frame->format;
    av_frame_unref(frame);
  }
}

// Writes its own leading comma, so it can only follow an earlier member. The key is copied
// unescaped and must be a plain literal.
void append_member(std::string& out, const char* key, std::uint64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  core::append_json_unsigned(out, value);
}

void append_signed_member(std::string& out, const char* key, std::int64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  core::append_json_integer(out, value);
}

void append_bool_member(std::string& out, const char* key, bool value) {
  out += ",\"";
  out += key;
  out += "\":";
  core::append_json_bool(out, value);
}

// Codec, type and colour values are written as FFmpeg's raw enum numbers, so their meaning comes
// from the FFmpeg headers in use. With no streams the array is empty.
void append_stream_details(std::string& out, const AVFormatContext& input) {
  out += ",\"stream_details\":[";
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVStream& stream = *input.streams[i];
    const AVCodecParameters& parameters = *stream.codecpar;
    if (i != 0) out += ',';
    out += "{\"index\":";
    core::append_json_unsigned(out, i);
    append_signed_member(out, "codec_type", parameters.codec_type);
    append_signed_member(out, "codec_id", parameters.codec_id);
    append_signed_member(out, "width", parameters.width);
    append_signed_member(out, "height", parameters.height);
    append_signed_member(out, "bit_depth", parameters.bits_per_raw_sample);
    append_signed_member(out, "color_primaries", parameters.color_primaries);
    append_signed_member(out, "color_trc", parameters.color_trc);
    append_signed_member(out, "color_space", parameters.color_space);
    // FFmpeg 5.1 keeps coded side data on the stream, not on its parameters.
    append_signed_member(out, "codec_side_data", stream.nb_side_data);
    out += '}';
  }
  out += ']';
}

}  // namespace

// Adding a hash already present changes nothing. Zero can't be stored, since it marks a free slot,
// so a flag remembers it and it is counted once.
void DistinctHashes::insert(std::uint64_t hash) {
  if (hash == 0) {
    if (!has_zero_) ++count_;
    has_zero_ = true;
    return;
  }
  // Grows before the table is more than half full, which guarantees the probe below a free slot to
  // stop at. The empty table grows on the first insert; a table of 64 holding 32 entries grows on
  // the next.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  // The hashes are FNV output already: their low bits are well spread.
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == hash) return;
    if (slots_[slot] == 0) {
      slots_[slot] = hash;
      ++count_;
      return;
    }
  }
}

// Entries must be placed anew because the mask changes with the size: hash 69 maps to slot 5 of 64
// but to slot 69 of 128. The count stays as it is.
void DistinctHashes::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  // Starting at 64 and doubling keeps the size a power of two, which masking with size - 1 relies
  // on.
  slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t hash : old) {
    if (hash == 0) continue;
    std::size_t slot = hash & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = hash;
  }
}

// Adds to the caller's tally and hash set without resetting them, so totals build up across
// packets.
void tally_packet_nals(std::span<const std::uint8_t> packet, PacketNalTally& tally, DistinctHashes& sei_hashes) {
  walk_packet_nals(packet, [&](std::span<const std::uint8_t> unit) {
    // The HEVC unit type is the six bits below the top bit of the first byte: 0x4E gives 39, a
    // prefix SEI, and 0x7C gives 62. The walker passes only non-empty units, so that byte exists.
    const std::uint32_t type = (unit[0] >> 1) & 0x3F;
    if (type == kPrefixSeiNalType) {
      ++tally.sei_nals;
      // Hashing starts from the same basis for each unit, so identical SEI bytes in different
      // packets count as one variant.
      sei_hashes.insert(media::index::fnv1a64(media::index::fnv1a64_basis, unit.data(), unit.size()));
    } else if (type == media::boundary::kDoviRpuNalType) {
      ++tally.rpu_nals;
    }
  });
}

// The shared fixed metadata is set first and then partly overwritten; swapping the steps would
// lose the unit levels.
void fill_probe_hdr10plus(AVDynamicHDRPlus& metadata) {
  set_fixed_hdr10plus(metadata, kProbeSize, kProbeSize);
  AVHDRPlusColorTransformParams& window = metadata.params[0];
  for (AVRational& level : window.maxscl) level = AVRational{1, 1};
  window.average_maxrgb = AVRational{1, 1};
  window.distribution_maxrgb[0].percentile = AVRational{1, 1};
  window.fraction_bright_pixels = AVRational{1, 1};
}

// Returns whatever it has reached when a step fails, so the fields show how far it got: found,
// then opened, then the counts. Failure to allocate the context leaves open_error at 0 with
// available still false.
Main10Probe probe_main10_encoder() {
  Main10Probe probe;
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx265");
  probe.encoder_found = encoder != nullptr;
  if (encoder == nullptr) return probe;
  media::ffmpeg::CodecContextHandle context(avcodec_alloc_context3(encoder));
  if (!context) return probe;
  context->bit_rate = 1000000;
  context->width = kProbeSize;
  context->height = kProbeSize;
  context->time_base = AVRational{1, 25};
  context->framerate = AVRational{25, 1};
  context->pix_fmt = AV_PIX_FMT_YUV420P10LE;
  context->sample_aspect_ratio = AVRational{1, 1};
  context->gop_size = 25;
  context->max_b_frames = 0;
  // libx265's banner and statistics would otherwise reach standard error.
  av_opt_set(context->priv_data, "x265-params", "log-level=error", 0);
  probe.open_error = avcodec_open2(context.get(), encoder, nullptr);
  probe.available = probe.open_error >= 0;
  if (!probe.available) return probe;

  media::ffmpeg::FrameHandle frame(av_frame_alloc());
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!frame || !packet) return probe;
  frame->format = context->pix_fmt;
  frame->width = context->width;
  frame->height = context->height;
  if (av_frame_get_buffer(frame.get(), 32) < 0) return probe;
  // Metadata is attached once, before the loop, and stays on the frame that all pictures reuse.
  // HDR10+ counts as present only if it could also be serialised.
  const bool hdr10_attached = attach_test_hdr10(frame.get());
  bool hdr10plus_serialised = false;
  if (AVDynamicHDRPlus* hdr10plus = av_dynamic_hdr_plus_create_side_data(frame.get())) {
    fill_probe_hdr10plus(*hdr10plus);
    if (const auto payload = media::ffmpeg::hdr_plus_to_t35(*hdr10plus)) {
      hdr10plus_serialised = true;
      probe.hdr10plus_t35_bytes = payload->size();
      probe.hdr10plus_sei_bytes = media::boundary::make_hevc_prefix_sei_t35(*payload).size();
    }
  }

  for (int picture = 0; picture < kProbePictures; ++picture) {
    if (av_frame_make_writable(frame.get()) < 0) break;
    fill_grey(frame.get());
    // These count pictures offered with metadata attached; the packets are not searched for it.
    if (hdr10_attached) ++probe.hdr10_frames;
    if (hdr10plus_serialised) ++probe.hdr10plus_frames;
    frame->pts = picture;
    if (avcodec_send_frame(context.get(), frame.get()) < 0) break;
    ++probe.encoded_frames;
    count_ready_packets(context.get(), packet.get(), probe);
  }
  // The encoder may hold pictures back, so packets still inside it are counted only after this
  // flush.
  avcodec_send_frame(context.get(), nullptr);
  count_ready_packets(context.get(), packet.get(), probe);
  return probe;
}

// Failure to open or read the stream information gives a short error object instead of the report.
// Later problems, such as a missing decoder, leave their counts at 0.
std::string inventory_container(const std::string& input_path, std::uint64_t decode_limit) {
  media::ffmpeg::FormatInputHandle input;
  if (media::ffmpeg::open_local_input(input, input_path) < 0) return "{\"error\":\"avformat_open_input failed\"}";
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return "{\"error\":\"avformat_find_stream_info failed\"}";

  // Independent of the input: it describes this machine's encoder and runs even for a file without
  // video.
  const Main10Probe probe = probe_main10_encoder();

  int decode_stream = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      decode_stream = static_cast<int>(i);
      break;
    }
  }
  media::ffmpeg::CodecContextHandle decoder;
  if (decode_stream >= 0) decoder = open_inventory_decoder(*input->streams[decode_stream], decode_limit);
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  media::ffmpeg::FrameHandle frame(av_frame_alloc());
  // Dropping the decoder makes may_decode false, so a failed frame allocation still leaves the
  // packet counts working.
  if (!packet || !frame) decoder.reset();

  std::uint64_t packets = 0;
  std::uint64_t packet_side_data = 0;
  PacketNalTally nals;
  DistinctHashes sei_hashes;
  DecodeTally decoded;
  // The one gate for decoding, covering both a missing decoder and a reached limit. It captures by
  // reference and so sees the current frame count at each call.
  auto may_decode = [&] { return decoder && (decode_limit == 0 || decoded.frames < decode_limit); };
  while (packet && media::ffmpeg::read_packet(input.get(), packet.get()) >= 0) {
    ++packets;
    packet_side_data += static_cast<std::uint64_t>(std::max(packet->side_data_elems, 0));
    if (packet->stream_index == decode_stream) {
      // Four bytes is the least that can hold a length prefix, so smaller packets are not searched
      // for units.
      if (packet->size >= 4) {
        tally_packet_nals({packet->data, static_cast<std::size_t>(packet->size)}, nals, sei_hashes);
      }
      // A packet the decoder rejects is skipped and the pass goes on; its units were already
      // tallied above.
      if (may_decode() && avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
        receive_frames(decoder.get(), frame.get(), decoded);
      }
    }
    av_packet_unref(packet.get());
  }
  // The null packet makes the decoder hand out frames it still holds, such as those delayed by
  // frame threads.
  if (may_decode() && avcodec_send_packet(decoder.get(), nullptr) >= 0) {
    receive_frames(decoder.get(), frame.get(), decoded);
  }

  // Schema and format open the object without a leading comma, which lets the append helpers add
  // the rest in a fixed order.
  std::string out = "{\"schema\":\"metadata-lab-container-v1\",\"format\":\"";
  const char* format = input->iformat != nullptr ? input->iformat->name : nullptr;
  core::append_json_escaped(out, format != nullptr ? format : "unknown");
  out += '"';
  append_member(out, "streams", input->nb_streams);
  append_member(out, "packets", packets);
  append_member(out, "packet_side_data", packet_side_data);
  append_member(out, "packet_sei_nals", nals.sei_nals);
  append_member(out, "packet_sei_variants", sei_hashes.size());
  append_member(out, "packet_rpu_nals", nals.rpu_nals);
  append_member(out, "decode_limit", decode_limit);
  append_member(out, "decoded_frames", decoded.frames);
  append_member(out, "frame_side_data", decoded.side_data);
  append_signed_member(out, "decoded_width", decoded.width);
  append_signed_member(out, "decoded_height", decoded.height);
  append_signed_member(out, "decoded_pix_fmt", decoded.pix_fmt);
  append_bool_member(out, "decoded_is_10bit", is_10bit_format(decoded.pix_fmt));
  append_bool_member(out, "main10_encoder_found", probe.encoder_found);
  append_signed_member(out, "main10_encoder_open_error", probe.open_error);
  append_bool_member(out, "main10_encoder_available", probe.available);
  append_member(out, "encoded_test_frames", probe.encoded_frames);
  append_member(out, "encoded_test_packets", probe.encoded_packets);
  append_member(out, "hdr10_metadata_frames", probe.hdr10_frames);
  append_member(out, "hdr10plus_metadata_frames", probe.hdr10plus_frames);
  append_member(out, "hdr10plus_t35_bytes", probe.hdr10plus_t35_bytes);
  append_member(out, "hdr10plus_sei_bytes", probe.hdr10plus_sei_bytes);
  append_stream_details(out, *input);
  out += '}';
  return out;
}

}  // namespace veltrane::cli
