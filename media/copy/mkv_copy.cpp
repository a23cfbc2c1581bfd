/*
 * Copies a media file's packets into a Matroska file without re-encoding, with times either moved
 * to start at zero or kept as in the source. A zero-based copy reads the source twice: a scan
 * finds the smallest timestamp, then the source is reopened and each packet is checked, adapted to
 * Matroska, shifted and written. The scan first reads just the beginning; if a later packet proves
 * its result wrong, the whole copy starts over with a full scan. Stream setup, header, packets,
 * held-back HEVC output, trailer and close must happen in that order. The finished work file
 * reaches its destination through a separate publish step, and an optional audit record is filled
 * while the packets pass.
 */
#include "media/copy/mkv_copy.h"

#include <algorithm>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "media/copy/audit_passes.h"
#include "media/copy/copy_attributes.h"
#include "media/copy/copy_failure.h"
#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/copy/copy_input.h"
#include "media/copy/delivered_picture_times.h"
#include "media/copy/packet_copy.h"
#include "media/copy/s337m_bridge.h"
#include "media/copy/source_guard.h"
#include "media/copy/window_times.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/payload/audio_run.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/pcm_matroska.h"
#include "media/foundation/payload/s337m_carrier.h"
#include "platform/files.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace veltrane::media::copy {
namespace {

// Handed to failure reports when no stream's time base applies: there is no packet, or its stream
// number could not be resolved.
constexpr AVRational kNoTimeBase{0, 1};
constexpr const char* kTeletextReason =
    "Matroska cannot store DVB teletext. Choose .ts to preserve broadcast tracks, or explicitly exclude the "
    "teletext track.";

// For failures not tied to a packet. Leave stream_index at -1 unless one source stream is to
// blame.
core::StepOutcome failure(std::string_view phase, std::string_view message, int code, int stream_index = -1) {
  return core::failed_step(phase, message, code,
                           copy_failure(phase, message, code, nullptr, kNoTimeBase, 0, stream_index));
}

// time_base must be the one the packet's timestamps are in at that moment: the source stream's
// before shift_packet has run, the output stream's afterwards.
core::StepOutcome packet_failure(std::string_view phase, std::string_view message, int code, const AVPacket* packet,
                                 AVRational time_base, std::uint64_t index) {
  return core::failed_step(phase, message, code, copy_failure(phase, message, code, packet, time_base, index, -1));
}

// The packet count covers everything read, including packets of left-out streams: 100 packets read
// with 10 of them left out still reports 100.
std::string copy_report(std::uint64_t packets, std::uint64_t skipped_streams, CopiedTimes times) {
  std::string text = "{\"schema\":\"copy-report-v1\",\"packets\":";
  core::append_json_unsigned(text, packets);
  text += ",\"skipped_unsupported_streams\":";
  core::append_json_unsigned(text, skipped_streams);
  text += ",\"timestamp_policy\":";
  text += times == CopiedTimes::source ? "\"source\"" : "\"fresh-zero-based\"";
  text += ",\"validated\":false,\"validation\":\"pending-final-output-audit\"}";
  return text;
}

// Output streams follow the source streams in order, those of `map` only.
// Empty on success, else the failure.
std::optional<core::StepOutcome> set_up_streams(AVFormatContext* output, const AVFormatContext* input,
                                                const std::vector<int>& map) {
  ffmpeg::copy_metadata_without_statistics(&output->metadata, input->metadata);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    // Adding streams in source order is what makes the numbers in map valid output indices, on
    // which copy_one relies. With map {0, -1, 1}, source streams 0 and 2 become output streams 0
    // and 1.
    if (map[i] < 0) continue;
    const AVStream* source = input->streams[i];
    AVStream* stream = nullptr;
    if (const int status = add_copied_stream(output, source, &stream); status < 0) {
      return failure("stream-copy", "stream copy failed or PCM is not losslessly representable", status,
                     static_cast<int>(i));
    }
    payload::recover_artwork_dimensions(source);
    // Pictures have to be prepared here, before the header is written, because copy_one later
    // passes over their packets.
    if (ffmpeg::is_attached_picture(source) && !payload::prepare_attached_artwork(stream, source, true)) {
      return failure("stream-setup", "attached artwork is invalid or unsupported", AVERROR_INVALIDDATA);
    }
  }
  copy_chapters(output, input);
  return {};
}

// How far past the smallest timestamp seen the first pass reads: containers
// interleave by decode time, so the smallest timestamp of a file lies near its
// start, and the copy checks every packet against it (see CopyPass::early).
constexpr std::int64_t kShiftScanUs = 30'000'000;

// Pass 1: the smallest timestamp of the packets the copy keeps, in
// microseconds, from the whole file or (`whole` false) from its beginning up
// to a kept packet kShiftScanUs past the smallest seen; AVERROR_EOF when it
// read to the end, 0 when it stopped early.
int scan_shift(AVFormatContext* input, AVPacket* packet, const std::vector<int>& map, bool whole,
               std::int64_t& shift_us) {
  constexpr int kEnough = FFERRTAG('S', 'H', 'F', 'T');  // never an FFmpeg status
  const int status = read_all_packets(input, packet, [&](const AVPacket& read) {
    const auto s = static_cast<unsigned>(read.stream_index);
    const AVStream* stream = input->streams[s];
    // Packets that will not be written must not set the shift, or the copy would start later than
    // zero. copy_one applies the same drop test before comparing a packet with the shift, so the
    // two must stay in step. A stream number beyond the map is ignored here but fails the copy
    // itself.
    if (s >= map.size() || map[s] < 0 || payload::matroska_drops_packet(&read, stream->codecpar)) return 0;
    // A fresh value per packet keeps its own smallest time apart from the running minimum, so the
    // distance between them can be measured below.
    std::int64_t own = kNoShift;
    fold_shift(own, read, stream->time_base);
    shift_us = std::min(shift_us, own);
    // The minimum is already updated, so the difference is never negative. With a smallest time of
    // 500,000 us, a packet at 30,500,000 reads on and one at 30,500,001 stops the scan. A packet
    // without a usable time never stops it.
    return !whole && own != kNoShift && own - shift_us > kShiftScanUs ? kEnough : 0;
  });
  return status == kEnough ? 0 : status;
}
// Holds the state of one pass over the packets. The pointers are borrowed from copy_streams, which
// must set input, output, packet and muxed before run; audit and digester are set together or both
// stay null.
struct CopyPass {
  AVFormatContext* input = nullptr;
  AVFormatContext* output = nullptr;
  AVPacket* packet = nullptr;
  // Keeps this starting value when the source's times are kept, since no scan runs then.
  std::int64_t shift_us = kNoShift;
  std::vector<int> map;  // output stream per source stream, -1 when left out
  // Set when any source stream is HEVC. Packet writes and the final drain must be given the same
  // value.
  bool interleave = false;
  // Indexed by source stream, not output stream, so it has an entry for left-out streams too.
  std::vector<CopiedStream> streams;
  // Packets read so far, which is also the zero-based number of the next packet in failure
  // reports.
  std::uint64_t packets = 0;
  SourceAuditPass* audit = nullptr;
  PayloadDigester* digester = nullptr;
  const LastPictureEnd* last = nullptr;
  // The shift came from the file's beginning only: a kept packet earlier than
  // it ends the pass, and the copy starts over from a scan of the whole file.
  bool shift_from_prefix = false;
  bool early = false;
  const ffmpeg::MuxedOutput* muxed = nullptr;

  // Pass 2; the recorded failure, or empty.
  std::optional<core::StepOutcome> run() {
    ffmpeg::ContinuousAudioReader reader(input);
    for (;;) {
      const std::uint64_t index = packets;
      const int read = reader.read(packet);
      if (read == AVERROR_EOF) return {};
      // A scan of the whole file would have met the fault first.
      if (read < 0 && shift_from_prefix) return failure("input-read", "source timestamp scan failed", read);
      if (read < 0) return failure("input-read", "source packet read failed", read);
      ++packets;
      std::optional<core::StepOutcome> failed = copy_one(index);
      // Runs before the failure is returned too, so a report must not depend on the packet staying
      // alive. After a write that took the packet over, this is harmless.
      av_packet_unref(packet);
      if (failed) return failed;
    }
  }

  // Takes one packet from source form to written form, changing it in place. The order matters:
  // the shift check and most audit filing need it untouched, while sample counts and the last
  // picture's end are handled in source time, before shift_packet.
  std::optional<core::StepOutcome> copy_one(std::uint64_t index) {
    const auto s = static_cast<unsigned>(packet->stream_index);
    // A negative stream number becomes a huge unsigned value and fails here as well. The map test
    // catches streams that appear only while reading, after the map was made.
    if (s >= input->nb_streams || s >= map.size()) {
      return packet_failure("packet-write", "packet copy failed", AVERROR_INVALIDDATA, packet, kNoTimeBase, index);
    }
    if (map[s] < 0) return {};  // a stream Matroska cannot store
    const auto o = static_cast<unsigned>(map[s]);
    if (o >= output->nb_streams) {
      return packet_failure("packet-write", "packet copy failed", AVERROR_INVALIDDATA, packet, kNoTimeBase, index);
    }
    AVStream* source = input->streams[s];
    AVStream* target = output->streams[o];
    // Needed only after a partial scan. If the scan found 0 and a kept packet arrives at -20,000
    // us, it would be written before zero, so the pass ends before filing or writing it. The
    // failure returned here is discarded when copy_mkv_to_work starts over.
    if (shift_from_prefix && !payload::matroska_drops_packet(packet, source->codecpar)) {
      std::int64_t own = kNoShift;
      fold_shift(own, *packet, source->time_base);
      if (own < shift_us) {
        early = true;
        return failure("input-read", "source timestamp scan failed", AVERROR(EAGAIN));
      }
    }
    // The audit files the packet as read, before the copy rewrites it; HEVC
    // once the copy has put its parameter sets in front.
    const bool hevc_source = source->codecpar->codec_id == AV_CODEC_ID_HEVC;
    // An end_status of 0 means filing is still going on. A filing error ends the audit record but
    // not the copy. Attached pictures and dropped packets are handed over here too, because the
    // tests for them come later.
    if (audit != nullptr && audit->end_status == 0 && !hevc_source) {
      if (const int status = audit->file(*packet, source, target, *digester); status < 0) audit->end_status = status;
    }
    if (ffmpeg::is_attached_picture(source)) return {};  // already written as an attachment
    if (payload::matroska_drops_packet(packet, source->codecpar)) return {};

    CopiedStream& state = streams[s];
    bool changed = false;
    // The state carries HEVC parameters from packet to packet, and !state.seen marks the stream's
    // first packet that reaches this point. It must therefore be read before seen is set below.
    const int prepared = bitstream::prepare_hevc_matroska_packet(*packet, *source->codecpar, *target->codecpar,
                                                                 state.hevc, !state.seen, changed);
    state.seen = true;
    if (prepared != 0) {
      return packet_failure("packet-normalize", "HEVC packet configuration cannot be preserved", prepared, packet,
                            source->time_base, index);
    }
    if (audit != nullptr && audit->end_status == 0 && hevc_source) {
      if (const int status = audit->file(*packet, source, target, *digester); status < 0) audit->end_status = status;
    }
    // From here on the packet carries the output stream's number, so per-source state must be
    // looked up through s.
    packet->stream_index = static_cast<int>(o);
    if (!payload::normalize_pcm_packet_for_matroska(packet, source->codecpar) ||
        !payload::normalize_subtitle_packet_for_matroska(packet, source->codecpar)) {
      return packet_failure("packet-normalize", "PCM packet cannot be copied losslessly", AVERROR_INVALIDDATA, packet,
                            source->time_base, index);
    }
    // The sample count is worked out with the source time base, so this must come before the
    // packet's times are rescaled.
    if (!muxed->hand_over_played_samples(
            *packet, *source->codecpar,
            payload::recorded_played_samples(*packet, *source->codecpar, source->time_base))) {
      return packet_failure("packet-normalize", "audio side data allocation failed", AVERROR(ENOMEM), packet,
                            source->time_base, index);
    }
    end_last_picture(*packet, static_cast<int>(s), last);
    // Moves the times by the shift and into the output's time base. With a shift of 40,000 us, a
    // packet at 1.54 s lands at 1.5 s. Later code must use target->time_base.
    shift_packet(*packet, source->time_base, target->time_base, shift_us);
    const bool hevc = source->codecpar->codec_id == AV_CODEC_ID_HEVC;
    const std::int64_t duration = hevc ? ffmpeg::default_frame_duration(input, source, target->time_base) : 0;
    // A plain struct copy that holds no reference to the payload: after the write its numeric
    // fields can be used, but its data pointer must not be followed. It is taken after the shift
    // to match the time base reported with it.
    const AVPacket as_read = *packet;  // its fields name the packet in a report once the write took it over
    if (const int status = write_copied_packet(output, *packet, state, interleave, duration); status < 0) {
      return packet_failure("packet-write", "packet copy failed", status, &as_read, target->time_base, index);
    }
    return {};
  }
};

// Reports the first teletext stream and leaves stream_index alone if there is none. One such
// stream refuses the whole copy, unlike other unsupported streams, which are left out and counted.
bool has_teletext(const AVFormatContext* input, int& stream_index) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_id == AV_CODEC_ID_DVB_TELETEXT) {
      stream_index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// One copy; `scan_whole` false takes the shift from the file's beginning and
// sets `early` when a packet proves it wrong (nothing of the copy is kept then).
// A copy at the source's times takes no shift.
core::StepOutcome copy_streams(const std::string& source, const std::string& output_path, ffmpeg::MuxedOutput& muxed,
                               std::optional<SourceAuditPass>* audit, const LastPictureEnd* last, bool scan_whole,
                               CopiedTimes times, bool& early) {
  ffmpeg::FormatInputHandle input;
  int code = 0;
  if (!open_input_with_generated_pts(source, input, &code)) {
    const std::string sentence = ffmpeg::local_input_failure(source, code);
    core::StepOutcome failed = core::failed_step(
        "input-open", "input open failed", code,
        copy_failure("input-open", "input open failed", code, nullptr, kNoTimeBase, 0, -1, sentence));
    failed.detail = sentence;
    return failed;
  }
  // Checked before the output is created, so a refused source leaves no work file behind.
  if (int teletext = -1; has_teletext(input.get(), teletext)) {
    core::StepOutcome failed = failure("container-compatibility", kTeletextReason, AVERROR(EINVAL), teletext);
    failed.detail = kTeletextReason;
    return failed;
  }
  if (const int status = muxed.create(output_path, "matroska"); status < 0) {
    return failure("output-context", "output context failed", status);
  }
  AVFormatContext* output = muxed.context();
  std::uint64_t skipped_streams = 0;
  std::vector<int> map = matroska_stream_map(input.get(), &skipped_streams);
  if (auto failed = set_up_streams(output, input.get(), map)) return std::move(*failed);
  if (const int status = muxed.open_file(); status < 0) return failure("output-open", "output open failed", status);
  // The copy makes its own timestamps: zero-based, or the source's, priming before 0 included.
  output->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  // The muxer may change the stream time bases while writing the header, so output time bases are
  // read only after this call.
  if (const int status = avformat_write_header(output, nullptr); status < 0) {
    return failure("header-write", "header write failed", status);
  }
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return failure("packet-allocation", "packet allocation failed", AVERROR(ENOMEM));

  CopyPass pass;
  pass.muxed = &muxed;
  if (times == CopiedTimes::from_zero) {
    const int scanned = scan_shift(input.get(), packet.get(), map, scan_whole, pass.shift_us);
    // A whole-file scan must end in AVERROR_EOF; a partial one may also stop early with 0.
    // Anything else is a read error.
    if (scanned != AVERROR_EOF && (scan_whole || scanned != 0)) {
      return failure("input-read", "source timestamp scan failed", scanned);
    }
    // A partial scan that reached the end, as with a 20-second file, has seen every packet, so the
    // per-packet check is not needed.
    pass.shift_from_prefix = scanned == 0;
    // The scan has used up packets from this input, so it is opened afresh to copy from the start.
    // The map comes from the first opening and is used for the second, which must list the same
    // streams in the same order.
    input.reset();
    if (!open_input_with_generated_pts(source, input, &code)) return failure("input-reopen", "input reopen failed", code);
  }

  pass.input = input.get();
  pass.map = std::move(map);
  pass.output = output;
  pass.packet = packet.get();
  pass.last = last;
  pass.streams = std::vector<CopiedStream>(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_id == AV_CODEC_ID_HEVC) pass.interleave = true;
  }
  PayloadDigester digester;
  // Without a working digester the copy goes on and no audit record is made. On a second attempt
  // emplace replaces what the abandoned first one had filed.
  if (audit != nullptr && digester.ready()) {
    pass.audit = &audit->emplace(pass.map, output->nb_streams, kBeyondOutput);
    pass.audit->hevc_prepared = true;
    pass.audit->source_times = times == CopiedTimes::source;
    for (unsigned o = 0; o < output->nb_streams; ++o) {
      pass.audit->output_time_bases.push_back(output->streams[o]->time_base);
    }
    pass.digester = &digester;
  }

  std::optional<core::StepOutcome> failed = pass.run();
  early = pass.early;
  if (!failed) {
    // Packets still held for their decode times must be written before the trailer closes the
    // file. After a failed pass neither step runs.
    if (const int status = drain_decode_clocks(output, pass.streams, pass.interleave); status < 0) {
      failed = failure("packet-write", "HEVC decode-clock flush failed", status);
    } else if (const int trailer = av_write_trailer(output); trailer < 0) {
      failed = failure("trailer-write", "trailer write failed", trailer);
    }
  }
  // The file is closed after failures too, but a close error is reported only if nothing failed
  // earlier.
  const int closed = muxed.close_file();
  if (!failed && closed < 0) failed = failure("output-close", "output flush or close failed", closed);
  if (failed) return std::move(*failed);
  // The record is marked complete only once the trailer and close have succeeded. An earlier
  // filing error stays in place, and a failed copy returns before this line.
  if (pass.audit != nullptr && pass.audit->end_status == 0) pass.audit->end_status = AVERROR_EOF;
  return core::finished_step(true, copy_report(pass.packets, skipped_streams, times));
}

}  // namespace

// Both path checks run before any file is opened. Sources recognised as S337M take their own
// route, which is given neither audit, last nor times, so an audit record stays unfilled for them.
core::StepOutcome copy_mkv_to_work(const std::string& source, const std::string& output, ffmpeg::MuxedOutput& muxed,
                                   std::optional<SourceAuditPass>* audit, const LastPictureEnd* last,
                                   CopiedTimes times) {
  if (core::same_file_path(source, output)) return core::error_step("source and output paths must differ");
  if (!platform::is_replaceable_destination(output)) return core::error_step("output is not a regular file");
  if (payload::is_s337m_path(source)) return copy_s337m_to_mkv(source, output, muxed);
  bool early = false;
  core::StepOutcome copied = copy_streams(source, output, muxed, audit, last, false, times, early);
  // The second attempt scans the whole file, which leaves shift_from_prefix false, so it cannot
  // ask for a third.
  if (early) copied = copy_streams(source, output, muxed, audit, last, true, times, early);
  return copied;
}

// The guard is created before the source is read and consulted before publishing, so a copy of a
// source that changed meanwhile is not published. That error takes precedence over the copy's own
// failure, which the change may have caused.
std::string copy_mkv_packets(const std::string& source, const std::string& output) {
  const SourceGuard guard(source);
  ffmpeg::MuxedOutput muxed;
  const core::StepOutcome report = copy_mkv_to_work(source, output, muxed, nullptr);
  if (!guard.unchanged()) return core::to_json(source_changed_error());
  if (report.failed()) return core::to_json(report);
  if (const int status = muxed.publish(ffmpeg::MuxedOutput::Publish::replace); status < 0) {
    if (payload::is_s337m_path(source)) return "{\"error\":\"Dolby E bridge packet write failed\"}";
    return core::to_json(failure("output-close", "output flush or close failed", status));
  }
  return core::to_json(report);
}

}  // namespace veltrane::media::copy
