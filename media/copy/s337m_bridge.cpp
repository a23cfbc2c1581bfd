/*
 * Carries a 16-bit SMPTE 337M source into Matroska as a 48 kHz, 24-bit stereo PCM track and checks
 * such a track against its source. copy_s337m_to_mkv parses the source into bursts and writes each
 * as one packet, 40 ms apart. validate_s337m_bridge parses the source again and compares the
 * packet at each position with the burst at the same position. Both build the bytes with
 * s337m_burst_bytes, and the validator finds the track by the codec and origin tag that the copy
 * gave it.
 */
#include "media/copy/s337m_bridge.h"

#include <cstring>
#include <vector>

#include "core/json_text.h"
#include "media/copy/audit_passes.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/s337m_carrier.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

namespace veltrane::media::copy {
namespace {

constexpr const char* kBridgeName = "smpte-337m-16le";
constexpr std::int64_t kSamplesPerBurst = 1920;  // 40 ms at 48 kHz, whatever the burst spacing
constexpr AVRational kBridgeTimeBase{1, 48000};

core::StepOutcome error_object(std::string_view message) { return core::error_step(message); }

// Says "validated":false because the copy compares nothing itself; that is left to
// validate_s337m_bridge.
std::string bridge_report(std::uint64_t packets) {
  std::string text = "{\"schema\":\"copy-report-v1\",\"packets\":";
  core::append_json_unsigned(text, packets);
  text += ",\"timestamp_policy\":\"fresh-zero-based\",\"bridge\":\"";
  text += kBridgeName;
  text += "\",\"lossless\":true,\"validated\":false,\"validation\":\"pending-final-output-audit\"}";
  return text;
}

int set_bridge_track(AVStream* stream) {
  AVCodecParameters* parameters = stream->codecpar;
  parameters->codec_type = AVMEDIA_TYPE_AUDIO;
  parameters->codec_id = AV_CODEC_ID_PCM_S24LE;
  parameters->sample_rate = 48000;
  // Two channels of three bytes each.
  parameters->block_align = 6;
  parameters->bits_per_coded_sample = 24;
  parameters->bits_per_raw_sample = 24;
  stream->time_base = kBridgeTimeBase;
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  return av_channel_layout_copy(&parameters->ch_layout, &stereo);
}

// Writes every burst; true when all were written.
bool write_bursts(AVFormatContext* context, const std::vector<payload::S337mFrame>& bursts, std::uint64_t& written) {
  // One packet serves all bursts: av_interleaved_write_frame takes over its data and leaves it
  // blank, ready for the next av_new_packet.
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return false;
  AVStream* stream = context->streams[0];
  for (const payload::S337mFrame& burst : bursts) {
    // The payload must consist of whole 16-bit words. An odd size stops the writing, with the
    // earlier bursts already handed to the muxer; the validator applies the same test.
    if (burst.payload.size() % 2 != 0) return false;
    const std::vector<std::uint8_t> bytes = payload::s337m_burst_bytes(burst);
    if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) return false;
    std::memcpy(packet->data, bytes.data(), bytes.size());
    // The count of bursts written so far is also the index of this one, as it grows only after a
    // successful write.
    const auto k = static_cast<std::int64_t>(written);
    packet->stream_index = 0;
    // avformat_write_header may replace the stream's time base, so the time is converted to the
    // one now in force: burst 3 starts at sample 5760, which is 120 in a base of 1/1000.
    packet->pts = packet->dts = av_rescale_q(kSamplesPerBurst * k, kBridgeTimeBase, stream->time_base);
    packet->duration = av_rescale_q(kSamplesPerBurst, kBridgeTimeBase, stream->time_base);
    packet->pos = -1;
    const int status = av_interleaved_write_frame(context, packet.get());
    av_packet_unref(packet.get());
    if (status < 0) return false;
    ++written;
  }
  return true;
}

// The status rests on `mismatches` and `timing_violations` alone. `track_found` only fills a
// member, so a caller without a track must pass a mismatch as well.
core::StepOutcome bridge_validation(std::uint64_t compared, std::uint64_t mismatches, bool track_found,
                                    std::uint64_t timing_violations) {
  std::string text = "{\"schema\":\"copy-validation-report-v2\",\"status\":";
  text += mismatches == 0 && timing_violations == 0 ? "\"PASSED\"" : "\"FAILED VALIDATION\"";
  text += ",\"streams\":1,\"chapters\":0,\"packets_compared\":";
  core::append_json_unsigned(text, compared);
  text += ",\"mismatches\":";
  core::append_json_unsigned(text, mismatches);
  text += ",\"metadata_mismatches\":";
  text += track_found ? "0" : "1";
  text += ",\"payload_mismatches\":";
  core::append_json_unsigned(text, mismatches);
  text += ",\"timing_violations\":";
  core::append_json_unsigned(text, timing_violations);
  text += ",\"bridge\":\"";
  text += kBridgeName;
  text += "\",\"lossless\":true}";
  return core::finished_step(mismatches == 0 && timing_violations == 0, std::move(text));
}

// The codec alone would also match ordinary 24-bit PCM, hence the tag. The first match wins; null
// means that there is none.
const AVStream* bridge_track(const AVFormatContext* output) {
  for (unsigned i = 0; i < output->nb_streams; ++i) {
    const AVStream* stream = output->streams[i];
    const AVDictionaryEntry* origin = av_dict_get(stream->metadata, payload::kBitstreamAudioOriginKey, nullptr, 0);
    if (stream->codecpar->codec_id == AV_CODEC_ID_PCM_S24LE && origin != nullptr &&
        std::strcmp(origin->value, "dolby_e") == 0) {
      return stream;
    }
  }
  return nullptr;
}

}  // namespace

core::StepOutcome copy_s337m_to_mkv(const std::string& source, const std::filesystem::path& target,
                                    ffmpeg::MuxedOutput& output) {
  // Parsed before the output is created, so a source that cannot be parsed leaves no output
  // behind.
  std::vector<payload::S337mFrame> bursts;
  std::string parse_error;
  if (!payload::parse_s337m_16le(source, &bursts, &parse_error)) {
    return error_object("SMPTE 337M parse failed: " + parse_error);
  }
  if (output.create(target, "matroska") < 0) return error_object("Dolby E bridge output context failed");
  AVFormatContext* context = output.context();
  AVStream* stream = avformat_new_stream(context, nullptr);
  if (stream == nullptr) return error_object("Dolby E bridge stream creation failed");
  if (set_bridge_track(stream) < 0) return error_object("Dolby E bridge channel layout failed");
  // Must be set before avformat_write_header, which writes the track's tags; bridge_track looks
  // for this one.
  av_dict_set(&stream->metadata, payload::kBitstreamAudioOriginKey, "dolby_e", 0);
  av_dict_set(&stream->metadata, "title", "Dolby E (lossless SMPTE 337M bridge)", 0);
  av_dict_set(&context->metadata, "VELTRANE_BRIDGE", kBridgeName, 0);
  if (output.open_file() < 0 || avformat_write_header(context, nullptr) < 0) {
    return error_object("Dolby E bridge output setup failed");
  }
  std::uint64_t written = 0;
  const bool all_written = write_bursts(context, bursts, written);
  // A byte stream that could not be flushed lost bursts as surely as a failed write.
  if (!all_written || av_write_trailer(context) < 0 || output.close_file() < 0 || written != bursts.size()) {
    return error_object("Dolby E bridge packet write failed");
  }
  return core::finished_step(true, bridge_report(written));
}

core::StepOutcome validate_s337m_bridge(const std::string& source, const std::string& output_path) {
  std::vector<payload::S337mFrame> bursts;
  std::string parse_error;
  if (!payload::parse_s337m_16le(source, &bursts, &parse_error)) {
    return core::finished_step(false, "{\"schema\":\"copy-validation-report-v2\",\"status\":\"FAILED VALIDATION\","
                                      "\"reason\":" +
                                          core::json_quote("SMPTE 337M parse failed: " + parse_error) + "}");
  }
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FormatInputHandle output;
  if (!packet || ffmpeg::open_local_input(output, output_path) < 0 ||
      avformat_find_stream_info(output.get(), nullptr) < 0) {
    return core::finished_step(false, "{\"schema\":\"copy-validation-report-v2\",\"status\":\"FAILED VALIDATION\","
                                      "\"reason\":\"bridge output open failed\"}");
  }
  const AVStream* track = bridge_track(output.get());
  // A missing track counts as one mismatch with nothing compared, which makes the report fail.
  if (track == nullptr) return bridge_validation(0, 1, false, 0);

  // Each packet is compared on arrival with the burst at its position.
  std::uint64_t compared = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t timing_violations = 0;
  std::int64_t last_dts = AV_NOPTS_VALUE;
  read_all_packets(output.get(), packet.get(), [&](const AVPacket& read) {
    // Packets of other tracks do not advance the position in the bursts.
    if (read.stream_index != track->index) return 0;
    const bool unset = read.pts == AV_NOPTS_VALUE || read.dts == AV_NOPTS_VALUE;
    // Equal decode times are accepted; only a step back, a negative time or an unset one is a
    // violation, counted once per packet.
    if (unset || read.pts < 0 || read.dts < 0 || (last_dts != AV_NOPTS_VALUE && read.dts < last_dts)) {
      ++timing_violations;
    }
    // A packet without a decode time leaves the last known one in place, so the order is still
    // checked across it.
    if (read.dts != AV_NOPTS_VALUE) last_dts = read.dts;
    // Packets beyond the last burst have nothing to be compared with and are only counted.
    if (compared < bursts.size()) {
      const payload::S337mFrame& burst = bursts[compared];
      const std::vector<std::uint8_t> expected = payload::s337m_burst_bytes(burst);
      // The sizes are compared first, so memcmp never reads past the packet's data.
      const bool same = burst.payload.size() % 2 == 0 && expected.size() == static_cast<std::size_t>(read.size) &&
                        (expected.empty() || std::memcmp(expected.data(), read.data, expected.size()) == 0);
      if (!same) ++mismatches;
    }
    ++compared;
    return 0;
  });
  // Catches missing and surplus packets, also after a reading that ended early: for 10 bursts, 8
  // packets or 12 add one mismatch.
  if (compared != bursts.size()) ++mismatches;
  return bridge_validation(compared, mismatches, true, timing_violations);
}

}  // namespace veltrane::media::copy
