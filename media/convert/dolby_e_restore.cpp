#include "media/convert/dolby_e_restore.h"

#include <filesystem>
#include <optional>

#include "core/paths.h"
#include "core/report_members.h"
#include "media/convert/output_container.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/s337m_carrier.h"
#include "platform/files.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media {
namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;
// Written in front of a burst whose packet holds only the payload: Pa, Pb,
// then Pc (data type 28, Dolby E) and Pd as every such burst gets them.
constexpr char kLegacyPreamble[8] = {'\x72', '\xF8', '\x1F', '\x4E', '\x1C', '\x00', '\x00', '\xE4'};
// Carrier bytes are handed to the work file in pieces of about this size.
constexpr std::size_t kWriteBatch = std::size_t{1} << 20;

int bridge_stream(const AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    AVCodecID origin = AV_CODEC_ID_NONE;
    if (stream->codecpar->codec_id == AV_CODEC_ID_DOLBY_E ||
        (bitstream_audio_origin(stream, &origin) && origin == AV_CODEC_ID_DOLBY_E)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// An input read that ended for another reason than the end of the file.
bool read_failed(const AVFormatContext* input, int status) {
  if (status != AVERROR_EOF) return true;
  return input->pb != nullptr && input->pb->error < 0 && input->pb->error != AVERROR_EOF;
}

struct RunningTotals {
  std::uint64_t packets = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t hash = 0xCBF29CE484222325ull;
  void add(std::uint8_t byte) { hash = (hash ^ byte) * kFnvPrime; }
};

// Appends the burst a packet holds to `carrier`; false when the packet is neither form.
bool append_burst(const std::uint8_t* data, std::size_t size, std::string& carrier, RunningTotals& totals) {
  if (size >= 12 && data[0] == 0x72 && data[1] == 0xF8 && data[2] == 0x1F && data[3] == 0x4E) {
    // A whole burst as it lies in the carrier: its words are little-endian.
    carrier.append(reinterpret_cast<const char*>(data), size);
    const std::size_t end = size - size % 2;
    for (std::size_t i = 8; i < end; i += 2) {
      totals.add(data[i + 1]);
      totals.add(data[i]);
    }
    totals.payload_bytes += end - 8;
  } else if (size >= 4 && size % 2 == 0 && data[0] == 0x07 && (data[1] == 0x8E || data[1] == 0x8F)) {
    // The payload alone, its words big-endian: preamble in front, words swapped.
    carrier.append(kLegacyPreamble, sizeof kLegacyPreamble);
    for (std::size_t i = 0; i < size; i += 2) {
      carrier.push_back(static_cast<char>(data[i + 1]));
      carrier.push_back(static_cast<char>(data[i]));
      totals.add(data[i]);
      totals.add(data[i + 1]);
    }
    totals.payload_bytes += size;
  } else {
    return false;
  }
  ++totals.packets;
  return true;
}

std::string bridge_report(bool passed, const RunningTotals& totals, bool hash_match, bool parsed) {
  std::string json;
  core::append_string_member(json, '{', "schema", "dolby-e-s337m-bridge-v1");
  core::append_string_member(json, "status", passed ? "PASSED" : "FAILED VALIDATION");
  core::append_bool_member(json, "lossless", true);
  core::append_unsigned_member(json, "packets", totals.packets);
  core::append_unsigned_member(json, "payload_bytes", totals.payload_bytes);
  core::append_bool_member(json, "payload_hash_match", hash_match);
  core::append_string_member(json, "carrier_validation", parsed ? "parsed-16le" : "failed");
  json += '}';
  return json;
}

}  // namespace

std::string restore_dolby_e_s337m(const std::string& input, const std::string& output) {
  const std::filesystem::path input_path = std::filesystem::u8path(input);
  const std::filesystem::path output_path = std::filesystem::u8path(output);
  if (core::same_file_path(input_path, output_path)) return unsupported_report("input and output paths are identical");

  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FormatInputHandle source;
  if (!packet || ffmpeg::open_local_input_with_streams(source, input_path) < 0) {
    return unsupported_report("Dolby E bridge input open failed");
  }
  const int bridge = bridge_stream(source.get());
  if (bridge < 0) return unsupported_report("no Dolby E/SMPTE 337M bridge stream found");

  std::optional<platform::WorkFile> work;
  if (platform::is_replaceable_destination(output_path)) {
    work = platform::WorkFile::create(platform::unique_sibling(output_path, "veltrane-work"));
  }
  if (!work) return unsupported_report("Dolby E elementary output open failed");

  RunningTotals totals;
  std::string carrier;
  carrier.reserve(kWriteBatch + 65536);
  bool written = true;
  for (;;) {
    const int status = ffmpeg::read_packet(source.get(), packet.get());
    if (status < 0) {
      if (read_failed(source.get(), status)) return unsupported_report("Dolby E bridge input read failed");
      break;
    }
    if (packet->stream_index == bridge) {
      const auto size = static_cast<std::size_t>(packet->size);
      if (!append_burst(packet->data, size, carrier, totals)) {
        return unsupported_report(
            "Dolby E bridge packet is neither an opaque SMPTE 337M burst nor a legacy decoded burst; bytes=" +
            std::to_string(size));
      }
    }
    av_packet_unref(packet.get());
    if (carrier.size() >= kWriteBatch) {
      written = written && work->write(carrier);
      carrier.clear();
    }
  }
  written = written && work->write(carrier);
  source.reset();
  packet.reset();

  // The written carrier is read back by the streaming reader, one burst at a time.
  std::optional<S337mCarrierTotals> parsed;
  if (written) parsed = s337m_carrier_totals(work->path().string());
  const bool hash_match = parsed && parsed->payload_hash == totals.hash;
  const bool passed = parsed && totals.packets > 0 && parsed->bursts == totals.packets &&
                      parsed->payload_bytes == totals.payload_bytes && hash_match;
  if (passed && !work->publish_replacing(output_path)) {
    return unsupported_report("Dolby E elementary output open failed");
  }
  return bridge_report(passed, totals, hash_match, parsed.has_value());
}

}  // namespace veltrane::media
