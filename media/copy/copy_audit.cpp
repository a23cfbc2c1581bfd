/*
 * Checks a finished Matroska copy against its source and turns the findings into a JSON step
 * outcome. A carrier path goes straight to its own bridge check; otherwise both files are opened
 * and their streams, chapters and tags compared through the expected stream map. The packets
 * follow in run_audit_passes, fed with the source pass the copy filled when it fits this output,
 * else with a fresh one. A structural difference does not end the audit: it becomes one mismatch
 * beside the packet counts, from which validation_report draws the verdict.
 */
#include "media/copy/copy_audit.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "core/json_text.h"
#include "media/copy/audit_passes.h"
#include "media/copy/copy_attributes.h"
#include "media/copy/copy_input.h"
#include "core/report_members.h"
#include "media/copy/packet_copy.h"
#include "media/copy/s337m_bridge.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/s337m_carrier.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::copy {
namespace {

// The report of a file that did not open, with which one and why.
core::StepOutcome open_failed(const std::string& detail) {
  return core::finished_step(false,
                             "{\"schema\":\"copy-validation-report-v1\",\"status\":\"FAILED VALIDATION\","
                             "\"reason\":\"input or output open failed\",\"detail\":" +
                                 core::json_quote(detail) + '}');
}

std::string lower(std::string_view text) {
  std::string result(text);
  // The cast keeps bytes above 127, such as UTF-8 in a tag key, from reaching tolower as negative
  // values, which is undefined.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// Codecs whose sample rate and channel count stream_matches leaves uncompared.
bool is_bitstream_audio(const AVCodecParameters* parameters) {
  return parameters->codec_id == AV_CODEC_ID_DOLBY_E || parameters->codec_id == AV_CODEC_ID_S302M;
}

bool stream_matches(const AVStream* source, const AVStream* output) {
  const AVCodecParameters* a = source->codecpar;
  const AVCodecParameters* b = output->codecpar;
  if (b == nullptr || a->codec_type != b->codec_type || !payload::matroska_codec_equivalent(a, b)) return false;
  // Plain text subtitles carry no display size in Matroska.
  const bool sized = !(a->codec_type == AVMEDIA_TYPE_SUBTITLE && a->codec_id != b->codec_id);
  // Only a subtitle whose codec id changed skips this: a 1280x720 track that reads back as 0x0
  // under an equivalent text codec passes, but fails under an unchanged id.
  if (sized && (a->width != b->width || a->height != b->height)) return false;
  if (!is_bitstream_audio(a) && (a->sample_rate != b->sample_rate || a->ch_layout.nb_channels != b->ch_layout.nb_channels)) {
    return false;
  }
  return dispositions_match(source, output) && copied_configuration_equivalent(a, b) &&
         metadata_subset(source->metadata, output->metadata, true);
}

// Chapter times are compared as instants: Matroska keeps them in nanoseconds
// whatever the source's time base. Its muxer raises every chapter id by
// `id_offset` when one of them is 0, since a chapter UID may not be 0.
bool chapter_matches(const AVChapter* a, const AVChapter* b, std::int64_t id_offset) {
  // av_compare_ts compares across clocks without rounding: 1500 in 1/1000 equals 1500000000 in
  // 1/1000000000. Chapter tags get none of the allowances that stream tags do.
  return b->id == a->id + id_offset && av_compare_ts(a->start, a->time_base, b->start, b->time_base) == 0 &&
         av_compare_ts(a->end, a->time_base, b->end, b->time_base) == 0 &&
         metadata_subset(a->metadata, b->metadata, false);
}

// `map`: the output stream of each source stream, -1 for one left out.
bool structure_matches(const AVFormatContext* source, const AVFormatContext* output, const std::vector<int>& map) {
  // A map of {0, -1, 1} keeps two streams, so the output must hold exactly two. The chapter counts
  // must agree before the loops below, which pair chapters by position and could otherwise run
  // past the output's list.
  const auto kept = static_cast<unsigned>(std::count_if(map.begin(), map.end(), [](int o) { return o >= 0; }));
  if (kept != output->nb_streams || source->nb_chapters != output->nb_chapters) return false;
  if (!metadata_subset(source->metadata, output->metadata, false)) return false;
  for (unsigned i = 0; i < source->nb_streams; ++i) {
    if (map[i] >= 0 && !stream_matches(source->streams[i], output->streams[map[i]])) return false;
  }
  // One zero id shifts them all, so the whole list is scanned before the first comparison: ids 0,
  // 1, 2 are expected back as 1, 2, 3, but 1, 2 unchanged.
  std::int64_t id_offset = 0;
  for (unsigned i = 0; i < source->nb_chapters; ++i) {
    if (source->chapters[i]->id == 0) id_offset = 1;
  }
  for (unsigned i = 0; i < source->nb_chapters; ++i) {
    if (!chapter_matches(source->chapters[i], output->chapters[i], id_offset)) return false;
  }
  return true;
}

core::StepOutcome validation_report(const std::string& source, const AVFormatContext* output, bool structure_held,
                                    const AuditCounts& counts) {
  // However many streams, chapters or tags differ, a failed structure counts once: with 2 corrupt
  // packets, 1 read error and 3 differing payloads it gives 7 mismatches.
  const std::uint64_t metadata_mismatches = structure_held ? 0 : 1;
  const std::uint64_t mismatches = counts.corrupt + metadata_mismatches + counts.read_errors + counts.payload.mismatches;
  std::string text = "{\"schema\":\"copy-validation-report-v2\",\"status\":";
  // Timing violations stay out of the sum yet fail the report on their own. The same condition
  // sets the step's result below; the two must change together or the text would contradict the
  // outcome.
  text += mismatches == 0 && counts.timing_violations == 0 ? "\"PASSED\"" : "\"FAILED VALIDATION\"";
  core::append_unsigned_member(text, "streams", output->nb_streams);
  core::append_unsigned_member(text, "chapters", output->nb_chapters);
  core::append_unsigned_member(text, "packets_compared", counts.packets_compared);
  core::append_unsigned_member(text, "mismatches", mismatches);
  core::append_unsigned_member(text, "metadata_mismatches", metadata_mismatches);
  core::append_unsigned_member(text, "payload_mismatches", counts.payload.mismatches);
  core::append_unsigned_member(text, "first_payload_stream", counts.payload.first_stream);
  core::append_unsigned_member(text, "first_payload_index", counts.payload.first_index);
  core::append_unsigned_member(text, "corrupt_packets", counts.corrupt);
  core::append_unsigned_member(text, "read_errors", counts.read_errors);
  core::append_unsigned_member(text, "timing_violations", counts.timing_violations);
  core::append_unsigned_member(text, "hevc_presentation_mismatches", counts.hevc_presentation_mismatches);
  core::append_unsigned_member(text, "inferred_hevc_dts_violations", counts.inferred_hevc_dts_violations);
  const std::string detail = source_damage_detail(source, counts);
  if (!detail.empty()) core::append_string_member(text, "detail", detail);
  text += '}';
  core::StepOutcome validation = core::finished_step(mismatches == 0 && counts.timing_violations == 0, std::move(text));
  // A passing report may carry the detail in its text too; only a failing one takes source damage
  // as its reason.
  if (!validation.passed() && !detail.empty()) {
    validation.reason = kSourceDamagedReason;
    validation.detail = detail;
  }
  return validation;
}

// The source pass of a whole-file copy: the kept source streams in order are
// the output streams.
SourceAuditPass whole_file_pass(std::vector<int> map, unsigned output_streams) {
  // The pass also runs after a failed structure check, so the map can name streams the output
  // lacks. With two output streams, {0, -1, 1, 2} becomes {0, -1, 1, kBeyondOutput}. The cast
  // keeps -1 from comparing as a huge unsigned number.
  for (int& index : map) {
    if (index >= static_cast<int>(output_streams)) index = kBeyondOutput;
  }
  return SourceAuditPass(std::move(map), output_streams, kBeyondOutput);
}

// HEVC presentation times were filed in the time bases the copy's muxer chose;
// the output must read back in the same ones for them to compare.
bool read_back_in_filed_time_bases(const SourceAuditPass& pass, const AVFormatContext* output) {
  if (pass.output_time_bases.empty()) return true;
  if (pass.output_time_bases.size() != output->nb_streams) return false;
  for (unsigned o = 0; o < output->nb_streams; ++o) {
    const AVStream* stream = output->streams[o];
    // av_cmp_q compares values, so 1/1000 and 2/2000 agree. Streams of other codecs may differ in
    // clock without preventing reuse.
    if (stream->codecpar->codec_id == AV_CODEC_ID_HEVC && av_cmp_q(stream->time_base, pass.output_time_bases[o]) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool dispositions_match(const AVStream* source, const AVStream* output) {
  if (source->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && (source->disposition & AV_DISPOSITION_VISUAL_IMPAIRED)) {
    if (!(output->disposition & AV_DISPOSITION_VISUAL_IMPAIRED)) return false;
    // With the descriptions bit masked on both sides, the other flags must still agree: a default,
    // visually impaired source accepts an output that adds descriptions, but not one that loses
    // default.
    return (source->disposition & ~AV_DISPOSITION_DESCRIPTIONS) == (output->disposition & ~AV_DISPOSITION_DESCRIPTIONS);
  }
  return source->disposition == output->disposition;
}

// Works one way: tags found only in `actual` are ignored, and an empty or null `expected` matches.
bool metadata_subset(const AVDictionary* expected, const AVDictionary* actual, bool relaxed) {
  const AVDictionaryEntry* entry = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches each entry, so passing the previous one back
  // walks the whole dictionary.
  while ((entry = av_dict_get(expected, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    const std::string key = lower(entry->key);
    // Copies leave the source's statistics behind (they count its own bytes and pictures).
    if (key == "duration" || key == "encoder" || ffmpeg::is_statistics_tag(key)) continue;
    // The copy writes its own clock tag: the source's when it fits its stream.
    if (key == lower(kSourceTimeBaseKey)) continue;
    // Without flags the key lookup ignores case, so "Title" finds "TITLE"; the values are still
    // compared byte for byte.
    const AVDictionaryEntry* found = av_dict_get(actual, entry->key, nullptr, 0);
    if (found == nullptr && relaxed) {
      if (key == "language" && std::strcmp(entry->value != nullptr ? entry->value : "", "und") == 0) continue;
      // Only the key is relaxed: the value found under the other name still goes through the
      // comparison below.
      if (key == "creation_time") found = av_dict_get(actual, "VELTRANE_SOURCE_CREATION_TIME", nullptr, 0);
    }
    if (found == nullptr) return false;
    if (std::strcmp(entry->value != nullptr ? entry->value : "", found->value != nullptr ? found->value : "") != 0) {
      return false;
    }
  }
  return true;
}

core::StepOutcome validate_mkv_copy_with(const std::string& source_path, const std::string& output_path,
                                         std::optional<SourceAuditPass>* pipelined, CopiedTimes times) {
  if (payload::is_s337m_path(source_path)) return validate_s337m_bridge(source_path, output_path);
  ffmpeg::FormatInputHandle source;
  ffmpeg::FormatInputHandle output;
  int status = 0;
  if (!open_input_with_generated_pts(source_path, source, &status)) {
    return open_failed(ffmpeg::local_input_failure(source_path, status));
  }
  status = ffmpeg::open_local_input_with_streams(output, output_path);
  if (status < 0) {
    // A source cut short before its first packet leaves a file without one.
    std::string detail = "the written file " + ffmpeg::local_input_fault(status, output_path);
    // The source is already open, so one read tells whether it had anything to copy. If the packet
    // cannot be allocated, the failure is reported without this addition.
    const ffmpeg::PacketHandle packet(av_packet_alloc());
    if (packet && av_read_frame(source.get(), packet.get()) < 0) {
      detail += ": input " + ffmpeg::shown_input_name(source_path).string() + " holds no packet that reads";
    }
    return open_failed(detail);
  }
  const std::vector<int> map = matroska_stream_map(source.get(), nullptr);
  const bool structure_held = structure_matches(source.get(), output.get(), map);
  // The copy's pass replaces reading the source again only if it has an end status and was filed
  // for the same stream map, stream count, packet timing and HEVC clocks; otherwise its records
  // could not be compared with this output. The null and has_value tests must stay first, as the
  // rest dereferences both.
  const bool reuse = pipelined != nullptr && pipelined->has_value() && (*pipelined)->end_status != 0 &&
                     (*pipelined)->output_index == map && (*pipelined)->filed.size() == output->nb_streams &&
                     (*pipelined)->source_times == (times == CopiedTimes::source) &&
                     read_back_in_filed_time_bases(**pipelined, output.get());
  if (!reuse) {
    SourceAuditPass own = whole_file_pass(map, output->nb_streams);
    own.source_times = times == CopiedTimes::source;
    return validation_report(source_path, output.get(), structure_held,
                             run_audit_passes(source.get(), output.get(), own));
  }
  // If the chains differ, the nested call gets no pipelined pass, so it takes the branch above and
  // cannot recurse again. It opens both files afresh, since these handles have already been read
  // from.
  const AuditCounts counts = run_audit_passes(source.get(), output.get(), **pipelined);
  // Differing payloads are counted one by one by reading both files again.
  if (counts.chains_differ) return validate_mkv_copy_with(source_path, output_path, nullptr, times);
  return validation_report(source_path, output.get(), structure_held, counts);
}

// No pipelined pass is offered, and packet times are judged by the default, as a copy timed from
// zero.
std::string validate_mkv_copy(const std::string& source, const std::string& output) {
  return core::to_json(validate_mkv_copy_with(source, output, nullptr));
}

}  // namespace veltrane::media::copy
