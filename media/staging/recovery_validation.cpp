/*
 * Reads a finished work file back and compares it with the muxer context and teletext audits that
 * produced it. Stream parameters are matched first, then one pass over the packets feeds the
 * decoders, the teletext digests and a set of video times not yet seen as pictures. The totals are
 * judged only after the decoders are drained, because delayed pictures still change them. Each
 * failed check throws, so a returned result means that all of them held.
 */
#include "media/staging/recovery_validation.h"

#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/staging/recovery_decoders.h"

namespace veltrane::media::staging::recovery {
namespace {

constexpr AVRational ticks_90k{1, 90000};

bool teletext_decoder_hidden = false;

bool has_teletext_decoder() {
  return !teletext_decoder_hidden && avcodec_find_decoder(AV_CODEC_ID_DVB_TELETEXT) != nullptr;
}

// A missing tag reads as an empty string, so two streams without a language compare as equal.
std::string language(const AVStream* stream) {
  const AVDictionaryEntry* entry = av_dict_get(stream->metadata, "language", nullptr, 0);
  return entry != nullptr && entry->value != nullptr ? entry->value : "";
}

// What the read loop remembers for one output stream. An empty decoder means its packets are not
// decoded here, and last_dts stays unset until a packet carries a decoding time.
struct ReadStream {
  std::optional<Decoder> decoder;
  bool subtitle = false;
  bool teletext = false;
  std::int64_t last_dts = unset_time;
};

}  // namespace

// The times are raw packet PTS values in the output stream's own time base. With 3 expected, 2
// decoded and 3600 missing, the text ends in "(expected 3, decoded 2; missing PTS: 3600)".
std::string frame_count_mismatch_text(std::uint64_t expected, std::uint64_t decoded,
                                      const std::set<std::int64_t>& missing) {
  std::string list;
  for (const std::int64_t pts : missing) {
    if (list.size() > 300) break;
    list += ' ' + std::to_string(pts);
  }
  return "Repaired video frame count does not match the audited retained sections (expected " +
         std::to_string(expected) + ", decoded " + std::to_string(decoded) + "; missing PTS:" + list + ")";
}

// Keeping the previous value lets these objects nest: an inner one ending does not unhide the
// decoder for the outer one.
ScopedHiddenTeletextDecoder::ScopedHiddenTeletextDecoder() : previous_(teletext_decoder_hidden) {
  teletext_decoder_hidden = true;
}

ScopedHiddenTeletextDecoder::~ScopedHiddenTeletextDecoder() { teletext_decoder_hidden = previous_; }

RecoveryValidation validate_output(const std::filesystem::path& path, std::uint64_t expected_video_frames,
                                   const AVFormatContext* muxer, std::vector<TeletextAudit>& written_teletext,
                                   std::int64_t source_first_video_pts_90k, copy::ExportProgressReporter& progress,
                                   const std::filesystem::path& cancel_file) {
  ffmpeg::FormatInputHandle input = open_recording(path, true);
  // The counts must agree before the loop below indexes the muxer's streams with the same number.
  if (input->nb_streams != muxer->nb_streams) {
    throw std::runtime_error("Recovery output changed the retained stream inventory");
  }
  RecoveryValidation result;
  result.validation_methods.resize(input->nb_streams);
  std::vector<ReadStream> streams(input->nb_streams);
  std::vector<TeletextAudit> audits(input->nb_streams);
  // Every video packet's time goes in; every decoded picture's comes out,
  // so the set holds only pictures in flight and the ones never decoded.
  std::set<std::int64_t> expected;
  int video = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* read = input->streams[i];
    const AVStream* written = muxer->streams[i];
    if (read->codecpar->codec_id != written->codecpar->codec_id ||
        read->codecpar->codec_type != written->codecpar->codec_type) {
      throw std::runtime_error("Recovery output changed a retained stream codec");
    }
    ReadStream& stream = streams[i];
    const AVMediaType type = read->codecpar->codec_type;
    stream.subtitle = type == AVMEDIA_TYPE_SUBTITLE;
    stream.teletext = read->codecpar->codec_id == AV_CODEC_ID_DVB_TELETEXT;
    if (stream.teletext) {
      const AVCodecParameters* a = read->codecpar;
      const AVCodecParameters* b = written->codecpar;
      // The sizes are compared first so that memcmp reads no further than both buffers reach, and
      // an empty pair never passes null pointers to it.
      if (a->extradata_size != b->extradata_size ||
          (a->extradata_size > 0 && std::memcmp(a->extradata, b->extradata, static_cast<std::size_t>(a->extradata_size)) != 0)) {
        throw std::runtime_error("Recovery output changed the DVB Teletext page descriptors");
      }
      if (language(read) != language(written)) throw std::runtime_error("Recovery output changed the DVB Teletext languages");
      // Without a decoder the stream is still checked: its packets go through the structure test
      // and the digest below. Only the decoding claim is withdrawn, for the result as a whole.
      if (!has_teletext_decoder()) {
        result.full_decode_validated = false;
        result.validation_methods[i] = "dvb_teletext_structure_payload_and_timing";
        continue;
      }
    }
    if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || stream.subtitle) {
      stream.decoder = decoder_for(read);
      result.validation_methods[i] = stream.teletext ? "full_decode_and_dvb_teletext_preservation" : "full_decode";
    }
    if (type == AVMEDIA_TYPE_VIDEO) video = static_cast<int>(i);
  }
  if (video >= 0 && streams[static_cast<std::size_t>(video)].decoder) {
    // Runs for pictures coming out of the decoder and strikes their times off the set. A picture
    // with an unknown time is ignored here; the frame count is compared separately at the end.
    streams[static_cast<std::size_t>(video)].decoder->on_frame = [&expected](AVFrame* frame) {
      const auto found = expected.find(frame->best_effort_timestamp);
      if (found != expected.end()) expected.erase(found);
    };
  }

  // The size only scales the progress display. A failed lookup returns the largest possible value,
  // which leaves the fraction near 0.65 instead of ending the validation.
  std::error_code size_error;
  const auto file_size = static_cast<double>(std::filesystem::file_size(path, size_error));
  std::int64_t out_first_video_pts_90k = unset_time;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) throw std::runtime_error("Repaired output could not be read completely");
  std::uint64_t count = 0;
  int code = 0;
  while ((code = ffmpeg::read_packet(input.get(), packet.get())) >= 0) {
    if (packet->stream_index < 0 || static_cast<unsigned>(packet->stream_index) >= input->nb_streams) {
      throw std::runtime_error("Recovery output changed the retained stream inventory");
    }
    const auto index = static_cast<std::size_t>(packet->stream_index);
    ReadStream& stream = streams[index];
    const AVStream* read = input->streams[index];
    if (stream.teletext) {
      TeletextAudit& audit = audits[index];
      if (!valid_teletext(packet.get(), audit.data_identifier) || packet->pts == AV_NOPTS_VALUE ||
          packet->dts == AV_NOPTS_VALUE) {
        throw std::runtime_error("Retained DVB Teletext has invalid packet structure or missing timing");
      }
      audit.add(std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)),
                av_rescale_q(packet->pts, read->time_base, ticks_90k),
                av_rescale_q(packet->dts, read->time_base, ticks_90k));
    }
    if (static_cast<int>(index) == video) {
      // Must come before the send below, which may already return this packet's picture and look
      // for its time in the set.
      expected.insert(packet->pts);
      // This is the first time in file order, not the smallest, matching how the writer records
      // its own first video time.
      if (out_first_video_pts_90k == unset_time && packet->pts != AV_NOPTS_VALUE) {
        out_first_video_pts_90k = av_rescale_q(packet->pts, read->time_base, ticks_90k);
      }
    }
    if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0 || (stream.decoder && !stream.decoder->send(packet.get()).clean())) {
      throw std::runtime_error("Repaired output still contains a decoding error; no output published");
    }
    if (packet->dts != AV_NOPTS_VALUE) {
      // Equal times fail as well: 3600 after 3600 is refused for video and audio. Subtitle streams
      // are exempt.
      if (stream.last_dts != unset_time && packet->dts <= stream.last_dts && stream.decoder && !stream.subtitle) {
        throw std::runtime_error("Repaired output has non-increasing decoding timestamps");
      }
      stream.last_dts = packet->dts;
    }
    if (packet->pos >= 0 && file_size > 0) {
      // Continues from the writer's 0.65 and ends at 0.99; halfway through the file it shows 0.82.
      progress.update("Validating recovered recording", 0.65 + 0.34 * static_cast<double>(packet->pos) / file_size);
    }
    av_packet_unref(packet.get());
    if (++count % 256 == 0) check_cancel(cancel_file);
  }
  if (code != AVERROR_EOF) throw std::runtime_error("Repaired output could not be read completely");
  // A null packet makes a decoder give up the pictures or sound it still holds. Without it the
  // last pictures would be missing from the count and be reported as never decoded.
  for (ReadStream& stream : streams) {
    if (stream.decoder && !stream.subtitle && !stream.decoder->send(nullptr).clean()) {
      throw std::runtime_error("Repaired output has a decoder drain error");
    }
  }
  const std::uint64_t decoded =
      video >= 0 && streams[static_cast<std::size_t>(video)].decoder ? streams[static_cast<std::size_t>(video)].decoder->frames : 0;
  if (decoded != expected_video_frames) {
    throw std::runtime_error(frame_count_mismatch_text(expected_video_frames, decoded, expected));
  }
  // Subtitles may legitimately yield nothing in a recording, so only video and audio must have
  // produced a frame.
  for (const ReadStream& stream : streams) {
    if (stream.decoder && !stream.subtitle && stream.decoder->frames == 0) {
      throw std::runtime_error("A retained output stream contains no decoded frames");
    }
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (!streams[i].teletext) continue;
    TeletextAudit& mine = audits[i];
    if (i >= written_teletext.size()) throw std::runtime_error("Recovery output changed retained DVB Teletext payloads or timing");
    TeletextAudit& theirs = written_teletext[i];
    // finish ends a digest, so it runs at most once per audit; differing packet counts settle the
    // matter before either digest is closed.
    bool same = mine.packets == theirs.packets && mine.finish() == theirs.finish();
    if (same && mine.packets != 0) {
      // The digests hold times relative to each stream's first packet, so they cannot show
      // teletext sliding against the picture. This compares the distance to the first video time
      // instead: teletext 90000 with video 93600 when written, and 216000 with 219600 when read
      // back, are both -3600 and pass. A shift common to both streams is therefore accepted.
      same = source_first_video_pts_90k != unset_time && out_first_video_pts_90k != unset_time &&
             theirs.origin_90k - source_first_video_pts_90k == mine.origin_90k - out_first_video_pts_90k;
    }
    if (!same) throw std::runtime_error("Recovery output changed retained DVB Teletext payloads or timing");
  }
  return result;
}

}  // namespace veltrane::media::staging::recovery
