/*
 * Proves a written file by reading it back against a plan of what it should hold.
 * read_remux_output() opens the layout, then makes a single pass over the packets, gathering
 * counts, payload digests and timing faults in RemuxReadBack without judging them.
 * report_remux_audit() compares these with the plan, gives the verdict and fills the report. The
 * read-back keeps the file open between the two, because metadata, chapters and programs are taken
 * from its context only in the second half. Streams are matched by position, while digests are
 * kept per planned input.
 */
#include "media/convert/remux_audit.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

#include "media/convert/hvc1_delivery.h"
#include "media/convert/remux_metadata.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_timecode.h"
#include "media/foundation/payload/matroska_payload.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace veltrane::media::convert {
namespace {

bool apple(OutputContainer container) { return is_apple_container(container); }
bool transport(OutputContainer container) { return is_transport_container(container); }

// Containers whose readers give a video stream's timecode back.
bool keeps_timecode(OutputContainer container) { return apple(container) || container == OutputContainer::matroska; }

// PCM that may come back in another number of packets. This excuses the count alone; the samples
// of inputs marked pcm_bluray are still compared by digest.
bool rechunkable_pcm(AVCodecID codec) {
  return codec == AV_CODEC_ID_PCM_S16LE || codec == AV_CODEC_ID_PCM_S24LE || codec == AV_CODEC_ID_PCM_S16BE ||
         codec == AV_CODEC_ID_PCM_S24BE;
}

// A missing tag and an empty one both give an empty string, so they compare as equal.
std::string language_of(const AVStream* stream) {
  const AVDictionaryEntry* entry = av_dict_get(stream->metadata, "language", nullptr, 0);
  return entry != nullptr ? entry->value : "";
}

bool is_hevc_video(const AVCodecParameters* parameters) {
  return parameters->codec_type == AVMEDIA_TYPE_VIDEO && parameters->codec_id == AV_CODEC_ID_HEVC;
}

// Tallies of the comparing half. Each must be zero for the audit to pass, except allowed_rechunks,
// which is only reported.
struct Counters {
  std::uint64_t packet_count_mismatches = 0;
  std::uint64_t allowed_rechunks = 0;
  std::uint64_t pcm_mismatches = 0;
  std::uint64_t bitstream_mismatches = 0;
  std::uint64_t broadcast_payload = 0;
  std::uint64_t broadcast_metadata = 0;
  std::uint64_t broadcast_timing = 0;
};

}  // namespace

// Runs both halves in turn. If the file does not open or the reading half gives up, the outcome
// stays as default-constructed, with no validation counts and opened never set here.
RemuxAuditOutcome audit_remux_output(const std::filesystem::path& written, const RemuxAuditExpectations& expected) {
  ffmpeg::FormatInputHandle file;
  if (ffmpeg::open_local_input_with_streams(file, written) < 0) return {};
  RemuxReadBack back;
  if (!read_remux_output(std::move(file), expected, back)) return {};
  return report_remux_audit(back, expected);
}

// Takes over the file and appends to `back`, which must therefore start empty. False means only
// that no packet could be allocated: a read error still returns true and is kept in last_read for
// the report to judge.
bool read_remux_output(ffmpeg::FormatInputHandle file, const RemuxAuditExpectations& plan, RemuxReadBack& back) {
  back.file = std::move(file);
  AVFormatContext* context = back.file.get();
  const OutputContainer container = plan.container;

  // Stream layout, as announced before any packet was read.
  std::vector<int> output_of(context->nb_streams, -1);
  for (unsigned s = 0; s < context->nb_streams; ++s) {
    const AVStream* stream = context->streams[s];
    const AVCodecParameters* parameters = stream->codecpar;
    // Recorded before any stream is skipped, so this list also names chapter and timecode tracks
    // and may be longer than `mapped`.
    back.actual.push_back(parameters->codec_id);
    // MP4 chapters come back as a text track as well.
    if (parameters->codec_type == AVMEDIA_TYPE_DATA && parameters->codec_id == AV_CODEC_ID_BIN_DATA &&
        context->nb_chapters > 0) {
      continue;
    }
    // The MOV and MP4 muxers' own timecode track, written from the file's or a video stream's tag.
    if (apple(container) && ffmpeg::is_timecode_track(stream)) {
      back.timecode_tracks.push_back(ffmpeg::stream_timecode(stream).value_or(""));
      continue;
    }
    // A stream beyond the plan keeps -1 in output_of: its packets are not counted or digested,
    // though their timing is still checked. The flag alone is enough to fail the stream match.
    if (back.mapped.size() >= plan.outputs.size()) {
      back.extra_streams = true;
      continue;
    }
    // The next free planned output takes this stream. In a MOV holding video, a timecode track and
    // audio, output_of becomes {0, -1, 1}, so the skipped track does not shift the audio away from
    // its plan entry.
    output_of[s] = static_cast<int>(back.mapped.size());
    RemuxReadBackStream& seen = back.mapped.emplace_back();
    seen.type = parameters->codec_type;
    seen.codec = parameters->codec_id;
    seen.tag = parameters->codec_tag;
    seen.hevc = is_hevc_video(parameters);
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
      seen.timecode = ffmpeg::stream_timecode(stream);
      seen.display_matrix = ffmpeg::display_matrix(stream);
    }
    if (plan.broadcast) {
      seen.disposition = stream->disposition;
      seen.language = language_of(stream);
      seen.extradata.assign(parameters->extradata, parameters->extradata + std::max(parameters->extradata_size, 0));
    }
    if (apple(container)) seen.dovi = dovi_configuration(stream);
  }

  // With in-band sets the samples are meant to carry them, so these checks apply only to the form
  // that keeps every set in the sample description.
  const bool hvc1_checks = apple(container) && !plan.in_band;
  if (hvc1_checks) {
    for (unsigned s = 0; s < context->nb_streams; ++s) {
      const AVCodecParameters* parameters = context->streams[s]->codecpar;
      if (!is_hevc_video(parameters)) continue;
      const std::span<const std::uint8_t> record(parameters->extradata,
                                                 static_cast<std::size_t>(std::max(parameters->extradata_size, 0)));
      if (!valid_hevc_configuration(record)) ++back.hvc1_configuration_failures;
    }
  }

  // One reading of every packet.
  back.packets_read.assign(plan.outputs.size(), 0);
  // One entry per planned input, whether or not a packet arrives for it; the report relies on this
  // size to index both lists alike.
  back.inputs.assign(plan.inputs.size(), {});
  std::vector<std::optional<std::int64_t>> last_dts(context->nb_streams);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return false;
  std::uint64_t number = 0;
  int last_read = 0;
  // `number` counts the packets of all streams from 0, including those skipped below, so a
  // reported violation gives a position in the whole file.
  for (;; ++number) {
    last_read = ffmpeg::read_packet(context, packet.get());
    if (last_read < 0) break;
    AVPacket* p = packet.get();
    const auto s = static_cast<std::size_t>(p->stream_index);
    // A demuxer may add streams while reading. Their index lies past the arrays sized from the
    // opening layout, so they must be left out before any lookup.
    if (s >= output_of.size()) {
      av_packet_unref(p);
      continue;
    }
    const AVStream* stream = context->streams[s];
    const AVCodecParameters* parameters = stream->codecpar;
    const int out = output_of[s];
    if (out >= 0) ++back.packets_read[static_cast<std::size_t>(out)];
    if (hvc1_checks && is_hevc_video(parameters)) {
      const Hvc1PacketAudit audit = audit_hvc1_packet(p, parameters);
      back.hvc1_in_band += audit.parameter_sets;
      if (!audit.ok) ++back.hvc1_parse_failures;
      std::size_t size = 0;
      // A packet may bring a new configuration in mid-stream; it has to be as valid as the one in
      // the stream header.
      const std::uint8_t* side = av_packet_get_side_data(p, AV_PKT_DATA_NEW_EXTRADATA, &size);
      if (side != nullptr && !valid_hevc_configuration(std::span<const std::uint8_t>(side, size))) {
        ++back.hvc1_configuration_failures;
      }
    }
    if (out >= 0) {
      // The digests belong to the input the output was copied from. An output with no valid input
      // index is still counted, but nothing of its payload is gathered.
      const int in = plan.outputs[static_cast<std::size_t>(out)].input_index;
      if (in >= 0 && static_cast<std::size_t>(in) < plan.inputs.size()) {
        const RemuxExpectedInput& source = plan.inputs[static_cast<std::size_t>(in)];
        RemuxReadBackInput& read = back.inputs[static_cast<std::size_t>(in)];
        if (plan.broadcast) read.broadcast.add(p, stream->time_base);
        if (source.pcm_bluray) {
          // Digests the normalized samples instead of the stored bytes, since containers differ in
          // how they lay out the same PCM.
          const std::vector<std::uint8_t> payload = payload::matroska_normalized_payload(p, parameters);
          if (!payload.empty()) read.pcm.add(payload.data(), payload.size());
        }
        if (source.bitstream_audio) read.bitstream.add(p->data, static_cast<std::size_t>(p->size));
        if (source.container_renamed) read.renamed_packets.add(p->data, static_cast<std::size_t>(p->size));
      }
    }
    // A packet without a dts is passed over and leaves the last known one in place for the next
    // comparison.
    if (p->dts != AV_NOPTS_VALUE) {
      // Only a step backwards counts; an equal dts is accepted.
      if (last_dts[s].has_value() && p->dts < *last_dts[s]) {
        const bool mpeg12 =
            parameters->codec_id == AV_CODEC_ID_MPEG1VIDEO || parameters->codec_id == AV_CODEC_ID_MPEG2VIDEO;
        // A program stream may step back by any amount in MPEG-1 or MPEG-2 video. Elsewhere the
        // step must also satisfy tolerated_mpeg12_step_back(), and other codecs get no tolerance.
        if (mpeg12 && (container == OutputContainer::mpeg_ps ||
                       tolerated_mpeg12_step_back(*last_dts[s], p->dts, p->duration))) {
          ++back.tolerated;
        } else {
          // Only the first violation is kept in detail; later ones just raise the count.
          if (back.timing_violations == 0) {
            const std::optional<std::int64_t> pts =
                p->pts == AV_NOPTS_VALUE ? std::nullopt : std::optional<std::int64_t>(p->pts);
            back.first_violation =
                RemuxTimingViolation{s, number, parameters->codec_id, *last_dts[s], p->dts, pts, stream->time_base};
          }
          ++back.timing_violations;
        }
      }
      // Updated even after a step back, so one jump counts once: 100, 200, 50, 60 gives a single
      // violation at 50, as 60 is then compared with 50.
      last_dts[s] = p->dts;
    }
    av_packet_unref(p);
  }
  // The loop ends alike on end of file and on error. Both the last status and the I/O layer's own
  // error are kept, since a demuxer can report a plain end after a failed read.
  back.last_read = last_read;
  back.io_error = context->pb != nullptr ? context->pb->error : 0;
  return true;
}

// Reads no packets, but needs back.file still open, as it dereferences the context. All the
// comparisons run even after one has failed, so that the report holds every count.
RemuxAuditOutcome report_remux_audit(const RemuxReadBack& back, const RemuxAuditExpectations& expected) {
  RemuxAuditOutcome outcome;
  outcome.opened = true;
  const AVFormatContext* context = back.file.get();
  const OutputContainer container = expected.container;
  Counters counters;
  // Both halves take the plan from the same set-up; a reading of another plan compares as nothing read.
  const std::vector<RemuxReadBackInput> read_back =
      back.inputs.size() == expected.inputs.size() ? back.inputs : std::vector<RemuxReadBackInput>(expected.inputs.size());
  const std::vector<std::uint64_t> packets_read = back.packets_read.size() == expected.outputs.size()
                                                      ? back.packets_read
                                                      : std::vector<std::uint64_t>(expected.outputs.size(), 0);
  const int last_read = back.last_read;
  const int io_error = back.io_error;

  // Both directions are covered: surplus streams set extra_streams, and missing ones leave
  // `mapped` shorter than the plan.
  bool stream_match = !back.extra_streams && back.mapped.size() == expected.outputs.size();
  for (std::size_t o = 0; o < back.mapped.size() && o < expected.outputs.size(); ++o) {
    const RemuxExpectedStream& want = expected.outputs[o];
    const RemuxReadBackStream& seen = back.mapped[o];
    bool match = read_back_codec_matches(container, want.type, want.codec, seen.type, seen.codec);
    // A name the container gave holds only over the very packets written.
    if (match && seen.codec != want.codec && renamed_by_container(container, want.codec)) {
      // A negative index turns into a huge value here; it is harmless because the next test
      // rejects it before it is used.
      const auto in = static_cast<std::size_t>(want.input_index);
      match = want.input_index >= 0 && in < expected.inputs.size() &&
              expected.inputs[in].renamed_packets == read_back[in].renamed_packets;
    }
    if (match && apple(container) && seen.hevc) {
      // The tag has to agree with where the sets are: hev1 when they may stand in the samples,
      // hvc1 when they stand only in the sample description.
      match = seen.tag == (expected.in_band ? MKTAG('h', 'e', 'v', '1') : MKTAG('h', 'v', 'c', '1'));
    }
    if (expected.broadcast) {
      // Disposition and language together count once and extradata once more, so a stream adds at
      // most 2. These fail the audit through their counter, not through stream_match.
      if (seen.disposition != want.disposition || seen.language != want.language) ++counters.broadcast_metadata;
      if (want.extradata.has_value() && seen.extradata != *want.extradata) ++counters.broadcast_metadata;
    }
    if (match && apple(container)) match = dovi_configuration_matches(want.dovi, seen.dovi);
    if (match && keeps_timecode(container) && want.timecode) match = seen.timecode == want.timecode;
    // Compared for every container, so the plan must state the matrix this container's reader
    // gives back, not merely the one the source had.
    if (match) match = seen.display_matrix == want.display_matrix;
    if (!match) stream_match = false;
  }
  // Exactly the timecode tracks the muxer writes, one per timecoded video stream, each of its value.
  if (apple(container)) {
    std::vector<std::string> wanted;
    for (const RemuxExpectedStream& stream : expected.outputs) {
      if (stream.timecode) wanted.push_back(*stream.timecode);
    }
    std::vector<std::string> found = back.timecode_tracks;
    // Sorting makes track order irrelevant while still counting duplicates: two video streams of
    // the same timecode need two tracks. A track whose timecode could not be read stands in the
    // list as an empty string.
    std::sort(wanted.begin(), wanted.end());
    std::sort(found.begin(), found.end());
    if (found != wanted) stream_match = false;
  }


  if (expected.broadcast) {
    // Declared outside the loop so that the same shift is handed to the comparison of every
    // stream, not a fresh one for each.
    std::optional<std::uint64_t> shift;
    for (const RemuxExpectedStream& stream : expected.outputs) {
      if (stream.input_index < 0 || static_cast<std::size_t>(stream.input_index) >= expected.inputs.size()) continue;
      const staging::BroadcastPacketAudit& source =
          expected.inputs[static_cast<std::size_t>(stream.input_index)].broadcast;
      const staging::BroadcastPacketAudit& written = read_back[static_cast<std::size_t>(stream.input_index)].broadcast;
      // Timing is compared only once the payload is known to be the same, so a stream counts under
      // payload or under timing, never both.
      if (source.packets == written.packets && source.bytes == written.bytes &&
          source.payload_hash == written.payload_hash) {
        if (!staging::compare_broadcast_audits(source, written, shift)) ++counters.broadcast_timing;
      } else {
        ++counters.broadcast_payload;
      }
    }
  }
  for (std::size_t o = 0; o < expected.outputs.size(); ++o) {
    const RemuxExpectedStream& stream = expected.outputs[o];
    const std::uint64_t accounted =
        stream.input_index >= 0 && static_cast<std::size_t>(stream.input_index) < expected.inputs.size()
            ? expected.inputs[static_cast<std::size_t>(stream.input_index)].accounted
            : 0;
    // An output without a valid input has 0 accounted packets and so must read back empty.
    if (packets_read[o] == accounted) continue;
    // MP4 and MOV store PCM as chunks of samples, which the reader splits
    // into packets of its own: adjacent packets written may come back as one.
    const bool rechunking_container = container == OutputContainer::mxf || container == OutputContainer::mpeg_ps ||
                                      is_apple_container(container);
    // At least one packet must have come back. For 1000 PCM packets written to MOV, 250 read count
    // as an allowed rechunk, but 0 read are a mismatch. Converted subtitles get this allowance in
    // any container.
    const bool rechunk =
        packets_read[o] > 0 && (stream.converted_subtitle || (rechunking_container && rechunkable_pcm(stream.codec)));
    if (rechunk) {
      ++counters.allowed_rechunks;
    } else {
      ++counters.packet_count_mismatches;
    }
  }
  for (std::size_t i = 0; i < expected.inputs.size(); ++i) {
    const RemuxExpectedInput& source = expected.inputs[i];
    // This is what catches samples lost or altered where the packet count was excused as a
    // rechunk.
    if (source.pcm_bluray && !(source.pcm == read_back[i].pcm)) ++counters.pcm_mismatches;
    if (source.bitstream_audio && !(source.bitstream == read_back[i].bitstream)) ++counters.bitstream_mismatches;
  }
  // End of file from the demuxer is not enough: the I/O layer must also show no error other than
  // end of file, or a failed read could pass for a complete one.
  const bool read_complete = last_read == AVERROR_EOF && (io_error == AVERROR_EOF || io_error >= 0);
  const MetadataCheck metadata = check_remux_metadata(context, expected.metadata);
  const bool chapters_match =
      requested_chapters_match(context, container, expected.chapter_starts_ms, expected.extra_chapter_us,
                               expected.chapters ? &*expected.chapters : nullptr);
  const bool transport_stream = transport(container);
  // The ids stay -1 for other containers and for a transport stream without programs. With several
  // programs, only the first is reported.
  std::int64_t service_id = -1;
  std::int64_t pmt_pid = -1;
  std::int64_t pcr_pid = -1;
  if (transport_stream && context->nb_programs > 0) {
    service_id = context->programs[0]->id;
    pmt_pid = context->programs[0]->pmt_pid;
    pcr_pid = context->programs[0]->pcr_pid;
  }

  // Tolerated MPEG-1/2 steps back and allowed rechunks are left out of the verdict on purpose;
  // they appear only in the report.
  outcome.passed = read_complete && chapters_match && stream_match && back.timing_violations == 0 &&
                   back.hvc1_in_band == 0 && back.hvc1_parse_failures == 0 &&
                   back.hvc1_configuration_failures == 0 && counters.broadcast_metadata == 0 &&
                   counters.broadcast_payload == 0 && counters.broadcast_timing == 0 &&
                   counters.packet_count_mismatches == 0 && counters.pcm_mismatches == 0 &&
                   counters.bitstream_mismatches == 0 &&
                   metadata.requested == metadata.matched;

  outcome.report.status = outcome.passed ? core::StepStatus::passed : core::StepStatus::failed_validation;
  outcome.report.container = container;
  // The first check that failed, in words, beside the counts that show it.
  if (!outcome.passed) {
    // An incomplete reading comes first because it can cause all the later differences. The case
    // of no packets is told apart next, as it points to the input instead of the copy.
    if (!read_complete) {
      outcome.report.detail = "the written file did not read back to its end";
    } else if (!stream_match && std::accumulate(back.packets_read.begin(), back.packets_read.end(), std::uint64_t{0},
                                                std::plus<>()) == 0) {
      outcome.report.detail = "the written file holds no packet: the input gave none to copy";
    } else if (!stream_match) {
      outcome.report.detail = "the written file's streams differ from the input's";
    } else if (!chapters_match) {
      outcome.report.detail = "the written file's chapters differ from those asked for";
    } else {
      outcome.report.detail = "the written file differs from the input in the counts reported";
    }
  }
  // Filled for a pass as well as a failure, so the counts can be read either way.
  RemuxValidation& v = outcome.report.validation.emplace();
  v.streams = context->nb_streams;
  v.chapters = context->nb_chapters;
  v.read_complete = read_complete;
  // End of file is the normal outcome and is reported as 0, leaving nonzero values for real
  // errors; io_error is treated likewise.
  v.read_error = last_read == AVERROR_EOF ? 0 : last_read;
  v.io_error = io_error == AVERROR_EOF ? 0 : io_error;
  v.requested_chapters_match = chapters_match;
  v.first_timing_violation = back.first_violation;
  // Depends on the container alone; whether the requested chapters were found is the separate
  // requested_chapters_match.
  v.chapters_preserved = chapters_preserved(container);
  v.packet_count_mismatches = counters.packet_count_mismatches;
  v.allowed_packet_rechunks = counters.allowed_rechunks;
  v.pcm_sample_mismatches = counters.pcm_mismatches;
  v.bitstream_audio_payload_mismatches = counters.bitstream_mismatches;
  v.broadcast_payload_mismatches = counters.broadcast_payload;
  v.broadcast_metadata_mismatches = counters.broadcast_metadata;
  v.broadcast_timing_mismatches = counters.broadcast_timing;
  v.subtitle_streams_converted = expected.subtitle_streams_converted;
  v.subtitle_packets_converted = expected.subtitle_packets_converted;
  v.attachments_dropped = expected.attachments_dropped;
  v.timing_violations = back.timing_violations;
  v.hvc1_in_band_parameter_sets = back.hvc1_in_band;
  v.hvc1_packet_parse_failures = back.hvc1_parse_failures;
  v.hvc1_configuration_failures = back.hvc1_configuration_failures;
  v.tolerated_mpeg12_boundary_dts_regressions = back.tolerated;
  v.metadata_requested = metadata.requested;
  v.metadata_matched = metadata.matched;
  v.programs = context->nb_programs;
  v.service_id = service_id;
  v.pmt_pid = pmt_pid;
  v.pcr_pid = pcr_pid;
  v.stream_match = stream_match;
  for (const RemuxExpectedStream& stream : expected.outputs) v.expected_codecs.push_back(stream.codec);
  v.actual_codecs = back.actual;
  // Copied from the plan, unlike the program ids above, which were read from the written file.
  if (transport_stream) v.transport = expected.transport;
  return outcome;
}

}  // namespace veltrane::media::convert
