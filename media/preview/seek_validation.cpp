/*
 * Checks seeking in a file against a straight decode of the same file and reports the outcome as
 * JSON. validate_random_seeks first lets decode_reference record the timestamp and hash of every
 * output frame, then draws indices and has seek_and_take fetch the same frame by a seek. Both
 * steps share one input, one decoder and one hasher, so the linear decode must come first, while
 * the input still stands at its beginning. The same seed on the same file draws the same sequence
 * of indices.
 */
#include "media/preview/seek_validation.h"

#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/json_text.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/preview/frame_hash.h"
#include "media/preview/frame_search.h"
#include "media/preview/video_source.h"

namespace veltrane::media::preview {

namespace {

// Stands for a missing timestamp, so that a frame's time can be kept and compared as a plain
// integer.
constexpr std::int64_t undefined_timestamp = AV_NOPTS_VALUE;

// Left at its defaults, it means that no frame was obtained.
struct ReferenceFrame {
  std::int64_t timestamp = undefined_timestamp;
  std::uint64_t hash = 0;
};

std::int64_t timestamp_of(const AVFrame* frame) {
  return frame_timestamp(frame, FrameTimestamp::best_effort).value_or(undefined_timestamp);
}

// Every frame of the stream from where the input stands, in output order.
std::vector<ReferenceFrame> decode_reference(const VideoSource& source, AVCodecContext* decoder, FrameHasher& hasher) {
  std::vector<ReferenceFrame> reference;
  const ffmpeg::PacketHandle packet(av_packet_alloc());
  const ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) return reference;
  const auto receive = [&] {
    while (avcodec_receive_frame(decoder, frame.get()) >= 0) {
      reference.push_back({timestamp_of(frame.get()), hasher.hash(frame.get())});
      av_frame_unref(frame.get());
    }
  };
  while (ffmpeg::read_packet(source.input.get(), packet.get()) >= 0) {
    // A packet the decoder refuses is passed over rather than ending the decode.
    const bool sent = packet->stream_index == source.stream && avcodec_send_packet(decoder, packet.get()) >= 0;
    av_packet_unref(packet.get());
    // Draining after each accepted packet leaves the decoder ready to take the next one.
    if (sent) receive();
  }
  // Brings out the frames still held for reordering; without it the last ones would be absent from
  // the reference.
  avcodec_send_packet(decoder, nullptr);
  receive();
  return reference;
}

// The first frame at or after `expected` after a plain backward seek to it.
ReferenceFrame seek_and_take(const VideoSource& source, AVCodecContext* decoder, std::int64_t expected,
                             FrameHasher& hasher) {
  ReferenceFrame actual;
  if (av_seek_frame(source.input.get(), source.stream, expected, AVSEEK_FLAG_BACKWARD) < 0) return actual;
  // Needed after the linear decode and after a seek that read to the end: a drained decoder takes
  // no packets until it is flushed.
  avcodec_flush_buffers(decoder);
  const ffmpeg::PacketHandle packet(av_packet_alloc());
  const ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) return actual;
  const auto receive = [&] {
    while (avcodec_receive_frame(decoder, frame.get()) >= 0) {
      const std::optional<std::int64_t> timestamp = frame_timestamp(frame.get(), FrameTimestamp::best_effort);
      // For an expected 3000, frames at 1000 and 2000 after the key picture are decoded but passed
      // over without hashing, and the one at 3000 is taken.
      if (timestamp && *timestamp >= expected) {
        actual = {*timestamp, hasher.hash(frame.get())};
        av_frame_unref(frame.get());
        return true;
      }
      av_frame_unref(frame.get());
    }
    return false;
  };
  while (ffmpeg::read_packet(source.input.get(), packet.get()) >= 0) {
    const bool sent = packet->stream_index == source.stream && avcodec_send_packet(decoder, packet.get()) >= 0;
    av_packet_unref(packet.get());
    if (sent && receive()) return actual;
  }
  avcodec_send_packet(decoder, nullptr);
  // The return value can be ignored, as the lambda has already filled actual if a late frame
  // matched.
  receive();
  return actual;
}

// The text goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters; both callers pass plain literals.
std::string failed_setup(std::string_view error) {
  return "{\"schema\":\"seek-validation-report-v1\",\"status\":\"FAILED\",\"error\":\"" + std::string(error) + "\"}";
}

}  // namespace

std::uint64_t draw_seek_index(std::mt19937_64& generator, std::uint64_t n) {
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(generator()) * n;
    const auto low = static_cast<std::uint64_t>(product);
    // For n = 10, 2^64 mod 10 is 6, so low halves 0 to 5 are drawn again to keep the indices
    // equally likely. A draw of 2^63 + 1 gives the product 5 x 2^64 + 10, whose low half 10 is
    // kept, and the index is 5. Testing low < n first spares the division in nearly all draws.
    if (low < n && low < (0 - n) % n) continue;
    return static_cast<std::uint64_t>(product >> 64);
  }
}

std::string validate_random_seeks(const std::string& path, std::uint64_t iterations, std::uint64_t seed) {
  const VideoSource source = open_video_source(path);
  ffmpeg::CodecContextHandle decoder;
  if (source.status == VideoSource::Status::opened) decoder = open_plain_decoder(source);
  // An input that did not open leaves the decoder empty, so this one check covers both failures.
  if (!decoder) return failed_setup("video decoder could not be opened");

  FrameHasher hasher;
  const std::vector<ReferenceFrame> reference = decode_reference(source, decoder.get(), hasher);
  if (reference.empty()) return failed_setup("linear decode produced no frames");

  std::mt19937_64 generator(seed);
  std::uint64_t passed = 0;
  std::optional<std::uint64_t> failed_index;
  // Declared outside the loop because the report prints the pair that failed.
  ReferenceFrame expected;
  ReferenceFrame actual;
  while (passed < iterations) {
    // The reference is known not to be empty here, which meets the generator's need for n of at
    // least 1.
    const std::uint64_t index = draw_seek_index(generator, reference.size());
    expected = reference[index];
    actual = seek_and_take(source, decoder.get(), expected.timestamp, hasher);
    if (actual.timestamp != expected.timestamp || actual.hash != expected.hash) {
      failed_index = index;
      break;
    }
    ++passed;
  }

  std::string text = "{\"schema\":\"seek-validation-report-v1\",\"status\":\"";
  // The loop ends either with all iterations passed or by the break with fewer, so zero iterations
  // report PASSED.
  text += passed == iterations ? "PASSED" : "FAILED";
  text += "\",\"iterations\":";
  core::append_json_unsigned(text, iterations);
  text += ",\"passed\":";
  core::append_json_unsigned(text, passed);
  text += ",\"reference_frames\":";
  core::append_json_unsigned(text, reference.size());
  text += ",\"seed\":";
  core::append_json_unsigned(text, seed);
  if (failed_index) {
    text += ",\"failed_frame_index\":";
    core::append_json_unsigned(text, *failed_index);
    text += ",\"expected_pts\":";
    core::append_json_integer(text, expected.timestamp);
    text += ",\"actual_pts\":";
    core::append_json_integer(text, actual.timestamp);
    text += ",\"expected_hash\":\"" + frame_hash_text(expected.hash);
    text += "\",\"actual_hash\":\"" + frame_hash_text(actual.hash) + "\"";
  }
  text += "}";
  return text;
}

}  // namespace veltrane::media::preview
