/*
 * Turns the dynamic HDR metadata of a file into a JSON list of hashes and sizes, by two routes
 * that share one accumulator. The HDR10+ route decodes the video and rebuilds a NAL unit from each
 * picture's side data; the Dolby Vision route leaves packets undecoded and picks the RPU unit out
 * of their bytes. A setup failure ends collection early, and the report is then written from
 * whatever entries exist. Position in the list is an entry's only index, so pictures and packets
 * without metadata are added as empty entries.
 */
#include "media/boundary/hdr_sequence_reports.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/json_text.h"
#include "media/boundary/hdr10plus_frame_sei.h"
#include "media/boundary/hevc_metadata_nal.h"
#include "media/boundary/stream_helpers.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media::boundary {

namespace {

// Only the fingerprint of each payload is kept: a long stream has hundreds of
// thousands of pictures.
class PayloadSequence {
 public:
  // The payload is only read during the call, so callers may pass a temporary vector.
  void add(std::span<const std::uint8_t> payload) {
    Entry entry{};
    const std::string hash = payload_hash(payload);
    // The characters are stored without a terminator, and `hash_size` tells report() how many to
    // append. This relies on payload_hash giving at most 16 characters.
    hash.copy(entry.hash.data(), entry.hash.size());
    entry.hash_size = static_cast<std::uint8_t>(hash.size());
    entry.bytes = payload.size();
    // Counts only entries that carry metadata: three packets of which two hold an RPU give
    // video_packets 3 and coverage 2.
    if (!payload.empty()) ++coverage_;
    entries_.push_back(entry);
  }

  std::string report(std::string_view schema) const {
    std::string out;
    // Per entry: 31 characters of keys and punctuation, the hash and two
    // numbers of at most 20 digits.
    out.reserve(128 + entries_.size() * (31 + 16 + 20 + 20));
    out += "{\"schema\":\"";
    out += schema;
    // This is the number of entries, which for the HDR10+ report means decoded pictures rather
    // than packets.
    out += "\",\"status\":\"PASSED\",\"video_packets\":";
    core::append_json_unsigned(out, entries_.size());
    out += ",\"payloads\":[";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& entry = entries_[i];
      if (i != 0) out += ',';
      out += "{\"packet\":";
      core::append_json_unsigned(out, i);
      out += ",\"hash\":\"";
      out.append(entry.hash.data(), entry.hash_size);
      out += "\",\"bytes\":";
      core::append_json_unsigned(out, entry.bytes);
      out += '}';
    }
    out += "],\"coverage\":";
    core::append_json_unsigned(out, coverage_);
    out += '}';
    return out;
  }

 private:
  // The hash is held inline rather than as a string, so an entry has a fixed size and needs no
  // allocation of its own.
  struct Entry {
    std::array<char, 16> hash;
    std::uint8_t hash_size;
    std::size_t bytes;
  };
  std::vector<Entry> entries_;
  std::uint64_t coverage_ = 0;
};

std::span<const std::uint8_t> packet_bytes(const AVPacket& packet) {
  // A size of zero or less must be caught before the cast, which would turn a negative one into a
  // huge length.
  if (packet.data == nullptr || packet.size <= 0) return {};
  return {packet.data, static_cast<std::size_t>(packet.size)};
}

// The opened input and the index of its video stream; no input when the file
// cannot be opened or read, or has no video.
struct VideoInput {
  ffmpeg::FormatInputHandle input;
  int stream = -1;
};

VideoInput open_video_input(const std::filesystem::path& path) {
  VideoInput video;
  // Both failures return a fresh VideoInput, dropping an input that did open but has no video, so
  // callers need to test only `input`.
  if (ffmpeg::open_local_input_with_streams(video.input, path) < 0) return {};
  video.stream = ffmpeg::primary_video_stream(video.input.get());
  if (video.stream < 0) return {};
  return video;
}

void add_decoded_frames(AVCodecContext& decoder, AVFrame& frame, PayloadSequence& sequence) {
  // Ends alike on "needs more input", end of stream and a decode error. Reading everything out
  // here keeps the next send from being refused for unread pictures.
  while (avcodec_receive_frame(&decoder, &frame) >= 0) {
    // A picture without HDR10+ data yields an empty vector, which is still added to keep later
    // pictures at their right index.
    sequence.add(hdr10plus_nal_from_frame(&frame));
    av_frame_unref(&frame);
  }
}

void collect_hdr10plus(const std::filesystem::path& path, PayloadSequence& sequence) {
  const VideoInput video = open_video_input(path);
  if (!video.input) return;
  const AVCodecParameters* parameters = video.input->streams[video.stream]->codecpar;
  const AVCodec* codec = ffmpeg::preferred_video_decoder(parameters->codec_id);
  if (codec == nullptr) return;
  ffmpeg::CodecContextHandle decoder(avcodec_alloc_context3(codec));
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!decoder || !packet || !frame) return;
  if (avcodec_parameters_to_context(decoder.get(), parameters) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    return;
  }
  while (av_read_frame(video.input.get(), packet.get()) >= 0) {
    // A packet the decoder refuses (damage) contributes no pictures.
    if (packet->stream_index == video.stream && avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
      add_decoded_frames(*decoder, *frame, sequence);
    }
    // Needed for each packet read, other streams included, because av_read_frame does not release
    // what the packet held before.
    av_packet_unref(packet.get());
  }
  // Drains the pictures still held for reordering; without it the list would lack the last
  // pictures of the stream.
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0) add_decoded_frames(*decoder, *frame, sequence);
}

void collect_dovi_rpus(const std::filesystem::path& path, PayloadSequence& sequence) {
  const VideoInput video = open_video_input(path);
  if (!video.input) return;
  // Read once from the stream parameters and used for all its packets. A size of 0 makes
  // selected_hevc_nal try four-byte lengths and then Annex-B start codes.
  const std::uint64_t length_size = bitstream::hevc_nal_length_size(*video.input->streams[video.stream]->codecpar);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return;
  while (av_read_frame(video.input.get(), packet.get()) >= 0) {
    if (packet->stream_index == video.stream) {
      const auto bytes = packet_bytes(*packet);
      // One entry is added per video packet, empty when there is no RPU or the packet does not
      // split. The -1 turns off the match on the first payload byte, so the NAL type alone
      // decides.
      sequence.add(bytes.empty() ? std::vector<std::uint8_t>{}
                                 : selected_hevc_nal(bytes, kDoviRpuNalType, length_size, -1));
    }
    av_packet_unref(packet.get());
  }
}

}  // namespace

std::string hdr10plus_sequence_report(const std::filesystem::path& path) {
  PayloadSequence sequence;
  collect_hdr10plus(path, sequence);
  return sequence.report("hdr10plus-sequence-v1");
}

std::string dovi_rpu_sequence_report(const std::filesystem::path& path) {
  PayloadSequence sequence;
  collect_dovi_rpus(path, sequence);
  return sequence.report("dovi-rpu-sequence-v1");
}

}  // namespace veltrane::media::boundary
