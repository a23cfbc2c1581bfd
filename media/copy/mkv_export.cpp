/*
 * Makes the two audited Matroska exports, one of the whole source and one of selected streams.
 * Both write a work file through MuxedOutput, audit that file against the source, and publish it
 * only when the audit passes. The whole-file export leaves copying to copy_mkv_to_work, which also
 * fills the source half of the audit; the selected-stream export copies here, through
 * SelectedCopy, and reads the source again for its audit. A SourceGuard made before the source is
 * opened is asked again just before publishing, so a source that changed meanwhile is not
 * delivered. The string-returning functions only serialize the outcomes.
 */
#include "media/copy/mkv_export.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/report_members.h"
#include "media/copy/audit_passes.h"
#include "media/copy/copy_attributes.h"
#include "media/copy/copy_audit.h"
#include "media/copy/copy_failure.h"
#include "media/copy/copy_input.h"
#include "media/copy/mkv_copy.h"
#include "media/copy/packet_copy.h"
#include "media/copy/source_guard.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/payload/audio_run.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/payload/pcm_matroska.h"
#include "platform/files.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace veltrane::media::copy {
namespace {

using ffmpeg::MuxedOutput;

// The same sentence stands inside kPrepareFailure, once as the outcome's reason and once in its
// report text, so change both together.
constexpr std::string_view kPrepareReason =
    "Choose a new output filename; the existing destination cannot be replaced.";
constexpr const char* kPrepareFailure =
    "{\"schema\":\"export-report-v1\",\"status\":\"FAILED\",\"phase\":\"prepare\","
    "\"reason\":\"Choose a new output filename; the existing destination cannot be replaced.\"}";

// `detail` goes in unquoted, so it must already be a complete JSON value; the caller passes a
// serialized copy outcome.
std::string copy_failed(const std::string& detail) {
  return "{\"schema\":\"export-report-v1\",\"status\":\"FAILED\",\"phase\":\"copy\",\"detail\":" + detail + "}";
}

// Anything at the path, a dangling link included, or a path whose state is unknown.
bool destination_taken(const std::string& output) {
  // symlink_status does not follow a link, so a dangling one still has a type of its own. Only the
  // type decides: a missing path may set `error` too, while a path that cannot be examined gives a
  // type other than not_found and counts as taken.
  std::error_code error;
  const auto status = std::filesystem::symlink_status(output, error);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  return true;
}

// ---- selected streams ----

constexpr const char* kSelectedSchema = "selected-stream-export-v1";

// `detail`, when given, names the cause: which file, and why.
std::string selected_failure(std::string_view reason, std::string_view detail) {
  // Unlike copy_failed, this takes plain text and quotes it; the "detail" member is absent when
  // there is no cause to name.
  std::string text = std::string("{\"schema\":\"") + kSelectedSchema + "\",\"status\":\"FAILED\",\"reason\":" +
                     core::json_quote(reason);
  if (!detail.empty()) core::append_string_member(text, "detail", detail);
  return text + "}";
}

// The report text is built from `detail` before the string is moved into the outcome, so both
// carry the same cause.
core::StepOutcome selected_failed_step(std::string_view reason, std::string detail = {}) {
  core::StepOutcome failed = core::failed_step("", reason, 0, selected_failure(reason, detail));
  failed.detail = std::move(detail);
  return failed;
}

// State of one selected-stream copy, used for each packet of pass 2. The pointers own nothing:
// `input` is set only after the source was reopened, and `muxed` must outlive this object.
// `shift_us` stays at kNoShift when the source's own times are kept.
struct SelectedCopy {
  AVFormatContext* input = nullptr;
  AVFormatContext* output = nullptr;
  std::vector<int> output_index;  // per source stream, kNotSelected when left out
  std::vector<CopiedStream> streams;
  bool interleave = false;
  std::int64_t shift_us = kNoShift;
  std::uint64_t packets = 0;
  const MuxedOutput* muxed = nullptr;
  const LastPictureEnd* last = nullptr;

  // Prepares one source packet and writes it. A left-out or dropped packet returns 0 so that
  // reading goes on; a negative result is an FFmpeg error.
  int copy(AVPacket& packet) {
    // A negative stream index becomes a huge unsigned value, so the one size test rejects it as
    // well as a stream that appeared after the index table was made.
    const auto s = static_cast<unsigned>(packet.stream_index);
    if (s >= output_index.size() || output_index[s] == kNotSelected) return 0;
    AVStream* source = input->streams[s];
    AVStream* target = output->streams[output_index[s]];
    CopiedStream& state = streams[s];
    bool changed = false;
    // `!state.seen` marks the stream's first packet, and `state.hevc` carries its configuration
    // from packet to packet, so each packet must pass here once and in read order.
    const int prepared = bitstream::prepare_hevc_matroska_packet(packet, *source->codecpar, *target->codecpar,
                                                                 state.hevc, !state.seen, changed);
    state.seen = true;
    if (prepared != 0) return prepared;
    // Pass 1 applies the same test, so a packet that is not written cannot set the shift either.
    if (payload::matroska_drops_packet(&packet, source->codecpar)) return 0;
    if (!payload::normalize_pcm_packet_for_matroska(&packet, source->codecpar) ||
        !payload::normalize_subtitle_packet_for_matroska(&packet, source->codecpar)) {
      return AVERROR_INVALIDDATA;
    }
    // Needs the packet's times in the source time base, so it has to come before shift_packet
    // rescales them.
    if (!muxed->hand_over_played_samples(
            packet, *source->codecpar, payload::recorded_played_samples(packet, *source->codecpar, source->time_base))) {
      return AVERROR(ENOMEM);
    }
    // Takes the source stream's index and unshifted times, hence its place before the next two
    // steps.
    end_last_picture(packet, static_cast<int>(s), last);
    // With a shift of 1,360,000 us and a 1/1000 target, a pts of 126000 at 1/90000 becomes 1400
    // and then 1400 - 1360 = 40.
    shift_packet(packet, source->time_base, target->time_base, shift_us);
    packet.stream_index = output_index[s];
    const bool hevc = source->codecpar->codec_id == AV_CODEC_ID_HEVC;
    // A duration of 0 makes write_copied_packet write directly; a positive one, in output ticks,
    // sends the packet through the stream's decode clock.
    const std::int64_t duration = hevc ? ffmpeg::default_frame_duration(input, source, target->time_base) : 0;
    const int status = write_copied_packet(output, packet, state, interleave, duration);
    // Counts packets that were accepted, including HEVC packets still waiting in the clock until
    // drain_decode_clocks writes them.
    if (status >= 0) ++packets;
    return status;
  }
};

// Pass 1 (shift, for a copy from 0), reopen, pass 2 (copy), trailer. False on any failure.
bool copy_selected(const std::string& source_path, ffmpeg::FormatInputHandle& input, SelectedCopy& copy,
                   CopiedTimes times) {
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return false;
  // The shift has to be known before the first packet is written, and the smallest timestamp may
  // come from any stream at any place, so the whole source is read once just for it.
  if (times == CopiedTimes::from_zero) {
    const int scanned = read_all_packets(input.get(), packet.get(), [&](const AVPacket& read) {
      const auto s = static_cast<unsigned>(read.stream_index);
      if (s < copy.output_index.size() && copy.output_index[s] != kNotSelected &&
          !payload::matroska_drops_packet(&read, input->streams[s]->codecpar)) {
        fold_shift(copy.shift_us, read, input->streams[s]->time_base);
      }
      return 0;
    });
    // Reaching the end of the file is the one good result of a full read; any other status means
    // that it stopped early and the shift may be wrong.
    if (scanned != AVERROR_EOF) return false;
    // Reopening starts the second read from the beginning with fresh demuxer state. It uses the
    // same opening function as the caller did, so both passes see timestamps made the same way.
    input.reset();
    if (!open_input_with_generated_pts(source_path, input)) return false;
  }
  // Set only now, because the reset above freed the context that the caller had opened.
  copy.input = input.get();
  copy.streams = std::vector<CopiedStream>(input->nb_streams);
  const int copied = read_all_packets(input.get(), packet.get(), [&](AVPacket& read) { return copy.copy(read); });
  if (copied != AVERROR_EOF) return false;
  // The clocks still hold the last HEVC packets, which must be written before the trailer ends the
  // file. After a failed drain no trailer is written.
  return drain_decode_clocks(copy.output, copy.streams, copy.interleave) >= 0 && av_write_trailer(copy.output) >= 0;
}

// Output stream k must come from source stream selected[k], which holds because the caller sorts
// the selection and adds the streams in that order. The stream count is compared first, so that
// output->streams[k] exists; of the chapters only the number is compared.
bool selected_structure_matches(const AVFormatContext* source, const AVFormatContext* output,
                                const std::vector<std::uint64_t>& selected) {
  if (output->nb_streams != selected.size() || source->nb_chapters != output->nb_chapters) return false;
  if (!metadata_subset(source->metadata, output->metadata, false)) return false;
  for (std::size_t k = 0; k < selected.size(); ++k) {
    const AVStream* from = source->streams[selected[k]];
    const AVStream* to = output->streams[k];
    if (!payload::matroska_codec_equivalent(from->codecpar, to->codecpar) ||
        from->codecpar->codec_type != to->codecpar->codec_type ||
        !copied_configuration_equivalent(from->codecpar, to->codecpar) ||
        !metadata_subset(from->metadata, to->metadata, true)) {
      return false;
    }
  }
  return true;
}

// Success may be a positive value, so callers test for a negative one.
int open_for_audit(ffmpeg::FormatInputHandle& input, const std::string& path) {
  const int status = ffmpeg::open_local_input(input, path);
  return status < 0 ? status : avformat_find_stream_info(input.get(), nullptr);
}

// The audit of the selected-stream copy: null counts when the structure does not hold.
std::optional<AuditCounts> audit_selected(const std::string& source_path, const std::string& output_path,
                                          const std::vector<std::uint64_t>& selected, CopiedTimes times) {
  // Both files are opened afresh, so the audit judges the written work file and not the state left
  // by the copy.
  ffmpeg::FormatInputHandle source;
  ffmpeg::FormatInputHandle output;
  if (open_for_audit(source, source_path) < 0 || open_for_audit(output, output_path) < 0 ||
      !selected_structure_matches(source.get(), output.get(), selected)) {
    return std::nullopt;
  }
  // Turns the selection into a table by source stream: with {1, 3} of four streams, entry 1
  // becomes 0, entry 3 becomes 1, and entries 0 and 2 stay kNotSelected.
  std::vector<int> output_index(source->nb_streams, kNotSelected);
  for (std::size_t k = 0; k < selected.size(); ++k) output_index[selected[k]] = static_cast<int>(k);
  SourceAuditPass source_pass(std::move(output_index), selected.size(), kNotSelected);
  source_pass.source_times = times == CopiedTimes::source;
  return run_audit_passes(source.get(), output.get(), source_pass);
}

// The selected-stream copy's report; `damage` names what of the source failed it, or is empty.
std::string selected_report(const std::vector<std::uint64_t>& selected, std::uint64_t packets,
                            const std::optional<AuditCounts>& audit, bool passed, const std::string& damage) {
  // Without an audit all audit counts read 0, so zeros alone do not mean success; the status and
  // validation_passed do.
  const AuditCounts counts = audit.value_or(AuditCounts{});
  std::string text = std::string("{\"schema\":\"") + kSelectedSchema + "\",\"status\":";
  text += passed ? "\"PASSED\"" : "\"FAILED VALIDATION\"";
  text += ",\"selected_streams\":[";
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (i > 0) text += ',';
    core::append_json_unsigned(text, selected[i]);
  }
  text += "],\"output_streams\":";
  core::append_json_unsigned(text, selected.size());
  // The order here is the order of the members in the report.
  const std::pair<const char*, std::uint64_t> counts_in_order[] = {
      {"packets", packets},
      {"payload_mismatches", counts.payload.mismatches},
      {"corrupt_packets", counts.corrupt},
      {"read_errors", counts.read_errors},
      {"timing_violations", counts.timing_violations},
      {"hevc_presentation_mismatches", counts.hevc_presentation_mismatches},
      {"inferred_hevc_dts_violations", counts.inferred_hevc_dts_violations},
  };
  for (const auto& [key, value] : counts_in_order) {
    core::append_unsigned_member(text, key, value);
  }
  text += ",\"validation_passed\":";
  core::append_json_bool(text, passed);
  if (!damage.empty()) core::append_string_member(text, "detail", damage);
  text += '}';
  return text;
}

}  // namespace

core::StepOutcome export_mkv_outcome(const std::string& source, const std::string& output,
                                     ffmpeg::WrittenFile written, const LastPictureEnd* last, CopiedTimes times) {
  // Serves both the early check and a destination that turns up only at publishing, so the two
  // cases look the same to the caller.
  const auto prepare_failure = [] { return core::failed_step("prepare", kPrepareReason, 0, kPrepareFailure); };
  // A failed copy is the export's "copy" phase with the copy's own failure inside.
  const auto copy_failed_step = [](core::StepOutcome copy) {
    // `copy` is serialized and read here before it is moved into the parts below.
    core::StepOutcome failed = core::failed_step("copy", copy.reason, copy.ffmpeg_error, copy_failed(core::to_json(copy)));
    failed.detail = copy.detail;
    failed.parts.push_back(std::move(copy));
    return failed;
  };
  // Saves a useless copy. It does not settle the matter, since a file may appear during the
  // export; publishing without replacement covers that.
  if (destination_taken(output)) return prepare_failure();
  const SourceGuard guard(source);
  MuxedOutput muxed;
  if (written == ffmpeg::WrittenFile::work_piece) muxed.leave_out_checksums();
  // copy_mkv_to_work fills this from the packets it reads, and the validation takes it, which
  // spares a second read of the source.
  std::optional<SourceAuditPass> pipelined;
  core::StepOutcome copy = copy_mkv_to_work(source, output, muxed, &pipelined, last, times);
  const auto source_changed = [&guard] {
    core::StepOutcome changed =
        source_changed_step("{\"schema\":\"export-report-v1\",\"status\":\"FAILED\",\"phase\":\"source\","
                            "\"reason\":" +
                            core::json_quote(guard.change_reason()) + "}");
    changed.detail = guard.change_reason();
    return changed;
  };
  // A changed source is reported ahead of the copy's own failure, because the change may be what
  // caused it.
  if (copy.failed()) return guard.unchanged() ? copy_failed_step(std::move(copy)) : source_changed();

  // Audits the work file, since nothing stands at `output` yet.
  core::StepOutcome validation = validate_mkv_copy_with(source, muxed.work_path().string(), &pipelined, times);
  pipelined.reset();
  // Asked after the audit, so the check spans both the copy and the validation, and still comes
  // before publishing.
  if (!guard.unchanged()) return source_changed();
  const bool passed = validation.passed();
  if (passed) {
    // A refused copy skips this and leaves the output path alone, yet it ends as a finished step
    // and not as a failed one.
    const int moved = muxed.publish(MuxedOutput::Publish::no_replace);
    if (moved == AVERROR(EEXIST)) return prepare_failure();
    if (moved < 0) {
      // The packets were written, but the file could not be delivered, so this counts as a copy
      // failure. It concerns no single stream or packet, hence the null and -1 arguments.
      return copy_failed_step(core::failed_step(
          "output-close", "output flush or close failed", moved,
          copy_failure("output-close", "output flush or close failed", moved, nullptr, AVRational{0, 1}, 0, -1)));
    }
  }
  std::string text = "{\"schema\":\"export-report-v1\",\"status\":";
  text += passed ? "\"PASSED\",\"phase\":\"validated\"" : "\"FAILED VALIDATION\",\"phase\":\"validation\"";
  text += ",\"copy_completed\":true,\"validation_passed\":";
  core::append_json_bool(text, passed);
  text += ",\"copy_report\":" + core::to_json(copy) + ",\"validation_report\":" + core::to_json(validation) + "}";
  core::StepOutcome finished = core::finished_step(passed, std::move(text));
  if (!passed) {
    finished.phase = "validation";
    finished.reason = validation.reason;
    finished.detail = validation.detail;
  }
  // Moved last, because the report text and the fields above still read both outcomes. The copy
  // comes first in the parts, then the validation.
  finished.parts.push_back(std::move(copy));
  finished.parts.push_back(std::move(validation));
  return finished;
}

std::string export_mkv(const std::string& source, const std::string& output, ffmpeg::WrittenFile written) {
  return core::to_json(export_mkv_outcome(source, output, written));
}

core::StepOutcome export_mkv_selected_streams_outcome(const std::string& source, const std::string& output,
                                                      const std::vector<std::uint64_t>& streams,
                                                      ffmpeg::WrittenFile written, const LastPictureEnd* last,
                                                      CopiedTimes times) {
  // Publishing replaces the output, so equal paths would overwrite the source.
  if (core::same_file_path(source, output)) {
    return selected_failed_step("source and output paths must differ",
                                core::identical_paths_detail(std::filesystem::u8path(source), std::filesystem::u8path(output)));
  }
  if (!platform::is_replaceable_destination(output)) {
    return selected_failed_step("output is not a regular file",
                                core::unreplaceable_output_detail(std::filesystem::u8path(output)));
  }
  const SourceGuard guard(source);
  ffmpeg::FormatInputHandle input;
  if (int code = 0; !open_input_with_generated_pts(source, input, &code)) {
    return selected_failed_step("input open failed", ffmpeg::local_input_failure(source, code));
  }
  // Requests such as {3, 1, 3} become {1, 3}: output stream 0 is source stream 1 and output stream
  // 1 is source stream 3, whatever order was asked for.
  std::vector<std::uint64_t> selected(streams);
  std::sort(selected.begin(), selected.end());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  // After sorting, the last index is the largest, so one comparison covers them all; the empty
  // test must come first because back() needs an element.
  if (selected.empty() || selected.back() >= input->nb_streams) {
    return selected_failed_step("selection requires at least one valid media stream index");
  }
  for (const std::uint64_t index : selected) {
    if (input->streams[index]->codecpar->codec_id == AV_CODEC_ID_DVB_TELETEXT) {
      return selected_failed_step(
          "Matroska cannot store DVB teletext. Choose .ts to preserve broadcast tracks, or explicitly exclude the "
          "teletext track.");
    }
  }
  MuxedOutput muxed;
  if (written == ffmpeg::WrittenFile::work_piece) muxed.leave_out_checksums();
  if (muxed.create(output, "matroska") < 0) return selected_failed_step("output context failed");
  SelectedCopy copy;
  copy.muxed = &muxed;
  copy.output = muxed.context();
  copy.last = last;
  copy.output_index.assign(input->nb_streams, kNotSelected);
  ffmpeg::copy_metadata_without_statistics(&copy.output->metadata, input->metadata);
  bool set_up = true;
  for (std::size_t k = 0; k < selected.size() && set_up; ++k) {
    const AVStream* stream = input->streams[selected[k]];
    set_up = add_copied_stream(copy.output, stream, nullptr) >= 0;
    copy.output_index[selected[k]] = static_cast<int>(k);
    // One HEVC stream switches the whole file to interleaved writing: its clock holds packets
    // back, so read order is no longer a fit order for the file.
    if (stream->codecpar->codec_id == AV_CODEC_ID_HEVC) copy.interleave = true;
  }
  // Keeps libavformat from shifting timestamps on its own; it has to be set before the header is
  // written.
  if (copy.interleave) copy.output->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  copy_chapters(copy.output, input.get());
  if (!set_up) return selected_failed_step("output setup failed");
  if (const int opened = muxed.open_file(); opened < 0) {
    return selected_failed_step("output setup failed", ffmpeg::output_write_failure(output, opened));
  }
  // Writing the header may replace the time bases that add_copied_stream set as hints, so
  // SelectedCopy::copy reads the output stream's time base afterwards.
  if (avformat_write_header(copy.output, nullptr) < 0) return selected_failed_step("output setup failed");
  // A byte stream that could not be flushed lost packets as surely as a failed write.
  const bool copied = copy_selected(source, input, copy, times);
  // Read before close_file, while the byte stream is still there to ask.
  const int write_error = copy.output->pb != nullptr ? copy.output->pb->error : 0;
  const int closed = muxed.close_file();
  if (!copied || closed < 0) {
    if (!guard.unchanged()) return selected_failed_step(guard.change_reason());
    // The first write error says more than the close status. When neither is negative, as after a
    // failed read, no output error is named.
    const int cause = write_error < 0 ? write_error : closed;
    return selected_failed_step("packet copy failed", cause < 0 ? ffmpeg::output_write_failure(output, cause) : std::string());
  }
  // copy.input dangles from here on; only the packet count of `copy` is used below.
  input.reset();

  const std::optional<AuditCounts> audit = audit_selected(source, muxed.work_path().string(), selected, times);
  // A missing audit fails at once. The two HEVC counts appear in the report but do not decide the
  // result.
  const bool passed = audit && audit->timing_violations == 0 && audit->corrupt == 0 &&
                      audit->payload.mismatches == 0 && audit->read_errors == 0;
  if (!guard.unchanged()) return selected_failed_step(guard.change_reason());
  if (passed) {
    if (const int published = muxed.publish(MuxedOutput::Publish::replace); published < 0) {
      return selected_failed_step("packet copy failed", ffmpeg::output_write_failure(output, published));
    }
  }
  const std::string damage = audit ? source_damage_detail(source, *audit) : std::string();
  core::StepOutcome finished =
      core::finished_step(passed, selected_report(selected, copy.packets, audit, passed, damage));
  // Only a refused copy takes the damage as its reason; a refusal without damage keeps what
  // finished_step set.
  if (!passed && !damage.empty()) {
    finished.reason = kSourceDamagedReason;
    finished.detail = damage;
  }
  return finished;
}

std::string export_mkv_selected_streams(const std::string& source, const std::string& output,
                                        const std::vector<std::uint64_t>& streams, ffmpeg::WrittenFile written) {
  return core::to_json(export_mkv_selected_streams_outcome(source, output, streams, written));
}

}  // namespace veltrane::media::copy
