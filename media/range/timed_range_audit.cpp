/*
 * Audits an exported range against its source. An expectation holds what the output should carry:
 * payload digests, presentation times, ADTS settings and the earliest start. It is either handed
 * in or built here by reading the source window with the selection rules of the copy helpers. The
 * output is then read once, its packets are digested and judged on timing, and the counted faults
 * become a JSON report. An expectation goes through start(), then time() and payload() for each
 * kept packet, then finish() before it is compared; its digests can also prove a copied piece
 * alone.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/json_text.h"
#include "media/boundary/keyframe_headers.h"
#include "media/copy/audit_passes.h"
#include "media/copy/copy_audit.h"
#include "media/copy/packet_read_ahead.h"
#include "media/range/edge_decode_check.h"
#include "media/copy/range_stream_selection.h"
#include "media/range/window_output.h"
#include "media/range/timed_range_copy.h"
#include "media/range/timed_range_expectation.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/payload/aac_adts.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/payload/matroska_payload.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::range {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};

core::StepOutcome error_object(std::string_view message) { return core::error_step(message); }

std::span<const std::uint8_t> bytes_of(const AVCodecParameters* parameters) {
  if (parameters->extradata == nullptr || parameters->extradata_size <= 0) return {};
  return {parameters->extradata, static_cast<std::size_t>(parameters->extradata_size)};
}

// AAC without extradata in the source may have gained some in the output. That is accepted for the
// LC profile; for other profiles the output must have none either. The settings read from ADTS
// headers are compared separately in audit_output().
bool extradata_equal(const AVCodecParameters* source, const AVCodecParameters* output) {
  if (source->codec_id == AV_CODEC_ID_AAC && bytes_of(source).empty())
    return source->profile == FF_PROFILE_AAC_LOW || bytes_of(output).empty();
  return payload::matroska_extradata_equivalent(source, output);
}

const char* tag(const AVStream* stream, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(stream->metadata, key, nullptr, 0);  // case-insensitive lookup
  return entry != nullptr ? entry->value : nullptr;
}

bool tags_equal(const AVStream* source, const AVStream* output) {
  for (const char* key : {"title", "language", "filename", "mimetype"}) {
    const char* a = tag(source, key);
    const char* b = tag(output, key);
    if (std::strcmp(key, "language") == 0) {
      // A missing language counts as "und", so a source without the tag equals an output that says
      // "und".
      const std::string_view left = a != nullptr ? a : "und";
      const std::string_view right = b != nullptr ? b : "und";
      if (left != right) return false;
      continue;
    }
    const bool picture_name = std::strcmp(key, "filename") == 0 || std::strcmp(key, "mimetype") == 0;
    // An attached picture may gain a file name or MIME type that the source lacks. The reverse, a
    // name lost in the output, still fails below.
    if (a == nullptr && picture_name && ffmpeg::is_attached_picture(source)) continue;
    if ((a == nullptr) != (b == nullptr) || (a != nullptr && std::strcmp(a, b) != 0)) return false;
  }
  return true;
}

bool is_video(const AVStream* stream) { return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO; }

// What check_output_timing() remembers of one output stream between its packets.
struct OutputTally {
  std::int64_t previous_dts = AV_NOPTS_VALUE;
  // Set by the first decode time at or above zero; from then on a negative one is a fault for
  // video too.
  bool non_negative_dts = false;
};

struct Counters {
  std::uint64_t payload_mismatches = 0;
  std::uint64_t timing_violations = 0;
  // Reported only: it does not decide whether the audit passes.
  std::uint64_t inferred_hevc_dts_violations = 0;
  std::uint64_t hevc_presentation_mismatches = 0;
  std::uint64_t subtitle_bounds_violations = 0;
  bool metadata_match = false;
  bool chapter_valid = false;
};

core::StepOutcome audit_report(unsigned streams, const Counters& c) {
  // Neither HEVC counter is tested here. audit_output() has already added the presentation
  // mismatches to timing_violations, while the inferred decode times stay informative.
  const bool passed = c.payload_mismatches == 0 && c.metadata_match && c.subtitle_bounds_violations == 0 &&
                      c.timing_violations == 0 && c.chapter_valid;
  std::string text = "{\"schema\":\"m11-timed-range-validation-v1\",\"status\":\"";
  text += passed ? "PASSED" : "FAILED VALIDATION";
  text += "\",\"streams\":";
  core::append_json_unsigned(text, streams);
  text += ",\"metadata_match\":";
  core::append_json_bool(text, c.metadata_match);
  text += ",\"payload_mismatches\":";
  core::append_json_unsigned(text, c.payload_mismatches);
  text += ",\"timing_violations\":";
  core::append_json_unsigned(text, c.timing_violations);
  text += ",\"hevc_presentation_mismatches\":";
  core::append_json_unsigned(text, c.hevc_presentation_mismatches);
  text += ",\"inferred_hevc_dts_violations\":";
  core::append_json_unsigned(text, c.inferred_hevc_dts_violations);
  text += ",\"subtitle_bounds_violations\":";
  core::append_json_unsigned(text, c.subtitle_bounds_violations);
  text += ",\"chapter_valid\":";
  core::append_json_bool(text, c.chapter_valid);
  text += "}";
  return core::finished_step(passed, std::move(text));
}

// Timing faults of one output packet (not an attached picture).
void check_output_timing(const AVPacket& packet, const AVStream* stream, bool hevc_from_matroska,
                         OutputTally& tally, std::vector<std::int64_t>& actual_hevc, Counters& counters) {
  // Equal decode times are no regression, only a step back is.
  const bool regressing = packet.dts != AV_NOPTS_VALUE && tally.previous_dts != AV_NOPTS_VALUE &&
                          packet.dts < tally.previous_dts;
  if (hevc_from_matroska) {
    // Missing times are filed too, so that the list keeps one entry per packet for the later
    // comparison.
    actual_hevc.push_back(packet.pts);
    if (packet.pts == AV_NOPTS_VALUE || packet.pts < 0) ++counters.timing_violations;
    // Matroska blocks carry no decode time, so what the demuxer gives for HEVC is inferred; faults
    // in it are counted apart from the stored times.
    if (packet.dts != AV_NOPTS_VALUE && (packet.dts < 0 || regressing)) ++counters.inferred_hevc_dts_violations;
  } else {
    if (packet.pts == AV_NOPTS_VALUE || packet.pts < 0) {
      ++counters.timing_violations;
      return;
    }
    const bool mpeg2 = stream->codecpar->codec_id == AV_CODEC_ID_MPEG2VIDEO;
    if (packet.dts != AV_NOPTS_VALUE) {
      bool violation = false;
      // Video decode times -80, -40, 0, 40 pass, because decoding may lead the first picture. A
      // -40 after the 0 is a fault, as is a negative decode time in a stream that is not video.
      if (packet.dts < 0 && is_video(stream) && !tally.non_negative_dts) {
        violation = regressing && !mpeg2;  // leading decode pre-roll
      } else if (packet.dts < 0) {
        violation = true;
      } else {
        // MPEG-2 is exempt from the order test, here and in the pre-roll, but not from the sign
        // test.
        violation = regressing && !mpeg2;
      }
      if (violation) ++counters.timing_violations;
    }
  }
  if (packet.dts != AV_NOPTS_VALUE) {
    // The last time is kept even after a step back, so 0, 80, 40, 60 counts one fault and not two.
    tally.previous_dts = packet.dts;
    if (packet.dts >= 0) tally.non_negative_dts = true;
  }
}

}  // namespace

// Without `concatenate`, packet boundaries must agree as well as bytes. With it, only the joined
// bytes count, and `allow_containment` also accepts an output that is one unbroken part of the
// expected bytes.
bool packet_payloads_equal(const std::vector<std::vector<std::uint8_t>>& expected,
                           const std::vector<std::vector<std::uint8_t>>& actual, bool concatenate,
                           bool allow_containment) {
  if (!concatenate) return expected == actual;
  std::vector<std::uint8_t> joined_expected;
  std::vector<std::uint8_t> joined_actual;
  for (const auto& entry : expected) joined_expected.insert(joined_expected.end(), entry.begin(), entry.end());
  for (const auto& entry : actual) joined_actual.insert(joined_actual.end(), entry.begin(), entry.end());
  if (joined_expected == joined_actual) return true;
  // At most 65536 bytes may be missing, both ends together: 90000 of 100000 expected bytes can
  // pass, 30000 cannot. An empty output is refused first, since a search for nothing would
  // succeed.
  if (!allow_containment || joined_actual.empty() || joined_expected.size() < joined_actual.size() ||
      joined_expected.size() - joined_actual.size() > 65536) {
    return false;
  }
  return std::search(joined_expected.begin(), joined_expected.end(), joined_actual.begin(), joined_actual.end()) !=
         joined_expected.end();
}

// A null stream on either side is unequal.
bool metadata_equal(const AVStream* source, const AVStream* output) {
  if (source == nullptr || output == nullptr) return false;
  const AVCodecParameters* a = source->codecpar;
  const AVCodecParameters* b = output->codecpar;
  return a->codec_type == b->codec_type && payload::matroska_codec_equivalent(a, b) &&
         copy::dispositions_match(source, output) && extradata_equal(a, b) && tags_equal(source, output);
}

// Sizes the outputs from output_index, where a negative entry is a source stream left out. The
// other entries index `outputs` directly, so they must run from 0 without gaps.
void TimedRangeExpectation::start(const AVFormatContext* source, const AVFormatContext* kinds_from) {
  std::size_t delivered = 0;
  for (const std::int32_t out : output_index) delivered += out >= 0 ? 1 : 0;
  outputs = std::vector<Stream>(delivered);
  for (std::size_t o = 0; o < delivered; ++o) {
    if (kinds_from != nullptr) {
      // The kind decides in which form payloads are filed, so when an output is at hand its stream
      // types are used and not the source's. A stream the output does not have counts as video.
      outputs[o].video = o >= kinds_from->nb_streams || is_video(kinds_from->streams[o]);
    }
  }
  for (unsigned i = 0; i < source->nb_streams && i < output_index.size(); ++i) {
    const std::int32_t out = output_index[i];
    if (out < 0) continue;
    const AVStream* stream = source->streams[i];
    Stream& o = outputs[static_cast<std::size_t>(out)];
    o.source_stream = static_cast<int>(i);
    if (kinds_from == nullptr) o.video = is_video(stream);
    // Filed here because the packet loop of audit_reading_the_source() passes over attached
    // pictures.
    if (ffmpeg::is_attached_picture(stream)) {
      file_bytes(o, {stream->attached_pic.data, static_cast<std::size_t>(std::max(0, stream->attached_pic.size))});
    }
  }
}

// Video is digested packet by packet, so its boundaries must agree. Other streams run into one
// digest, which makes a different split of the same bytes equal.
void TimedRangeExpectation::file_bytes(Stream& o, std::span<const std::uint8_t> bytes) {
  ++o.count;
  if (o.video) {
    o.packets.push_back(digester.digest(bytes.data(), bytes.size()));
  } else {
    o.joined.add(bytes.data(), bytes.size());
  }
}

// The packet must belong to a delivered stream, as the output index is used unchecked; payload()
// has the same need. A packet without a start of its own takes the remembered one.
void TimedRangeExpectation::time(const AVPacket& packet, const AVStream* stream, std::int64_t remembered_start) {
  Stream& o = outputs[static_cast<std::size_t>(output_index[static_cast<std::size_t>(packet.stream_index)])];
  if (stream->codecpar->codec_id == AV_CODEC_ID_HEVC) o.hevc_pts.push_back(packet.pts);
  std::int64_t start = copy::packet_start_us(packet, stream);
  if (start == AV_NOPTS_VALUE) start = remembered_start;
  if (is_video(stream)) {
    if (start != AV_NOPTS_VALUE) min_start_us = std::min(min_start_us, start);
    // Decoding can begin before the first picture is shown, so the decode time may also set the
    // earliest start.
    if (const std::int64_t decode = copy::packet_decode_us(packet, stream); decode != AV_NOPTS_VALUE) {
      min_start_us = std::min(min_start_us, decode);
    }
  } else if (start != AV_NOPTS_VALUE) {
    // A cue from 8 s in a window that starts at 10 s counts from 10 s; otherwise it would pull the
    // earliest start, and with it the allowed length, two seconds too far.
    if (copy::is_text_subtitle(stream->codecpar)) start = std::max(start, range.start_us);
    min_start_us = std::min(min_start_us, start);
  }
}

// Files the bytes as matroska_payload_bytes() gives them. Changes to the packet, such as repeated
// headers, must therefore be made before this call.
void TimedRangeExpectation::payload(const AVPacket& packet, const AVStream* stream) {
  Stream& o = outputs[static_cast<std::size_t>(output_index[static_cast<std::size_t>(packet.stream_index)])];
  if (copy::is_adts_aac(stream->codecpar)) {
    const auto parsed = payload::parse_adts_packet(&packet);
    if (!parsed) {
      o.adts_unreadable = true;
    } else if (std::none_of(o.adts.begin(), o.adts.end(), [&](const payload::AdtsConfig& seen) {
                 return seen.sampling_frequency_index == parsed->first.sampling_frequency_index &&
                        seen.channel_configuration == parsed->first.channel_configuration;
               })) {
      o.adts.push_back(parsed->first);
    }
  }
  file_bytes(o, payload::matroska_payload_bytes(&packet, stream->codecpar, storage_));
}

// Call once, after the last packet. It closes the joined digests; video needs no closing, its
// packets being digested one by one. `complete` stays false when a digester was not ready, and
// prove_copied_video() then refuses the expectation.
bool TimedRangeExpectation::finish() {
  bool ready = digester.ready();
  for (Stream& o : outputs) {
    if (o.video) continue;
    ready = ready && o.joined.ready();
    if (o.joined.ready()) o.joined_digest = o.joined.finish();
  }
  complete = ready;
  return ready;
}

// Reads a copied piece and compares its video packets, in order, with the digests filed for the
// source's video. The caller must look at `error` as well as the mismatches, since a piece that
// cannot be read may show none.
CopiedVideoProof prove_copied_video(const TimedRangeExpectation& expected, const std::string& copy) {
  CopiedVideoProof proof;
  const int video = expected.range.video_stream;
  const std::int32_t out = video >= 0 && static_cast<std::size_t>(video) < expected.output_index.size()
                               ? expected.output_index[static_cast<std::size_t>(video)]
                               : -1;
  if (!expected.complete || out < 0 || static_cast<std::size_t>(out) >= expected.outputs.size() ||
      !expected.outputs[static_cast<std::size_t>(out)].video) {
    proof.error = "the copy filed no video of the source";
    return proof;
  }
  const std::vector<copy::PayloadDigest>& filed = expected.outputs[static_cast<std::size_t>(out)].packets;
  proof.expected_packets = filed.size();
  ffmpeg::FormatInputHandle input;
  const ffmpeg::PacketHandle packet(av_packet_alloc());
  copy::PayloadDigester digester;
  // Payloads are the container's: the copy is read without the stream
  // information, whose probe decodes pictures.
  if (!packet || !digester.ready() || ffmpeg::open_local_input(input, copy) < 0 ||
      static_cast<unsigned>(out) >= input->nb_streams) {
    proof.error = "the copied piece did not open";
    return proof;
  }
  int status = 0;
  while ((status = av_read_frame(input.get(), packet.get())) >= 0) {
    if (packet->stream_index == out) {
      const std::size_t size = static_cast<std::size_t>(std::max(0, packet->size));
      // A surplus packet is a mismatch, and testing the count first keeps the index inside
      // `filed`.
      if (proof.packets >= filed.size() || !(digester.digest(packet->data, size) == filed[proof.packets])) {
        ++proof.mismatches;
      }
      ++proof.packets;
    }
    av_packet_unref(packet.get());
  }
  if (status != AVERROR_EOF) proof.error = "the copied piece did not read to its end";
  // Packets that did not come count too: 98 equal packets where 100 were filed give 2 mismatches.
  // A packet lost in the middle shifts those behind it, so the number can far exceed the loss.
  if (proof.packets < filed.size()) proof.mismatches += filed.size() - proof.packets;
  return proof;
}

namespace {

// The output's side: one reading compares every payload with the expectation,
// judges timing, subtitle bounds and chapters, and decodes the video's ends.
core::StepOutcome audit_output(const TimedRangeExpectation& expected, AVFormatContext* output,
                               const std::string& output_path, copy::ExportProgressReporter& reporter, double base,
                               double span, const ffmpeg::PacketWatch& watch) {
  const AVFormatContext* source = expected.source.get();
  const copy::TimedRange& range = expected.range;
  const unsigned output_streams = output->nb_streams;
  Counters counters;
  counters.metadata_match = true;
  std::size_t delivered = 0;
  for (unsigned i = 0; i < source->nb_streams && i < expected.output_index.size(); ++i) {
    const std::int32_t out = expected.output_index[i];
    if (out < 0) continue;
    ++delivered;
    // After the first difference the loop goes on, because `delivered` must still be counted for
    // the test below.
    if (counters.metadata_match &&
        (static_cast<unsigned>(out) >= output_streams || !metadata_equal(source->streams[i], output->streams[out]))) {
      counters.metadata_match = false;
    }
  }
  if (delivered != output_streams) counters.metadata_match = false;
  for (std::size_t s = 0; s < expected.outputs.size() && s < output_streams; ++s) {
    const TimedRangeExpectation::Stream& o = expected.outputs[s];
    if (o.adts_unreadable) counters.metadata_match = false;
    for (const payload::AdtsConfig& config : o.adts) {
      // Every configuration seen in the source's ADTS headers must match the one the output
      // declares, so a change of settings inside the range can fail here.
      if (!config.matches(output->streams[s]->codecpar)) counters.metadata_match = false;
    }
  }

  copy::PayloadDigester digester;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet || !digester.ready()) return error_object("validation source open failed");
  const std::int64_t min_start_us = expected.min_start_us;
  // The output's timeline starts at the earliest kept time. With an end of 20000000 and an
  // earliest start of 9920000 microseconds it may last 10080000. Without such a start the end
  // itself is the limit.
  const std::int64_t span_us = min_start_us == copy::kNoShift ? range.end_us : range.end_us - min_start_us;
  // Sized for the larger of both stream counts, so that either side's index fits even when the
  // counts differ.
  std::vector<std::vector<std::int64_t>> expected_hevc(std::max<std::size_t>(expected.outputs.size(), output_streams));
  for (std::size_t s = 0; s < expected.outputs.size() && s < output_streams; ++s) {
    const TimedRangeExpectation::Stream& o = expected.outputs[s];
    if (o.hevc_pts.empty()) continue;
    const AVRational from = source->streams[o.source_stream]->time_base;
    const AVRational to = output->streams[s]->time_base;
    for (const std::int64_t pts : o.hevc_pts) {
      // Times move to the output's units, such as 9000 at 1/90000 to 100 at 1/1000. A missing time
      // is passed on as it is, because rescaling would turn the marker into a number.
      expected_hevc[s].push_back(pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pts, from, to));
    }
  }

  // Output pass.
  const bool matroska = output->iformat != nullptr && std::strstr(output->iformat->name, "matroska") != nullptr;
  std::vector<OutputTally> tallies(output_streams);
  std::vector<std::vector<std::int64_t>> actual_hevc(expected_hevc.size());
  std::vector<std::vector<copy::PayloadDigest>> actual_packets(output_streams);
  std::vector<copy::ConcatenationDigest> actual_joined(output_streams);
  VideoEdgeDecode edges(output_path, output);
  int output_end = 0;
  // The output is demuxed on a thread of its own while this one digests and
  // judges its packets, in the same order.
  copy::PacketReadAhead reading(output);
  for (;;) {
    output_end = reading.read(packet.get());
    if (output_end < 0) break;
    const AVPacket& read = *packet;
    watch.show(*output, read);
    const auto s = static_cast<std::size_t>(read.stream_index);
    const AVStream* stream = output->streams[s];
    copy::packet_progress(reporter, "Validating copied video", read, output, 0, span_us, base, span);
    const std::size_t size = static_cast<std::size_t>(std::max(0, read.size));
    if (is_video(stream)) {
      actual_packets[s].push_back(digester.digest(read.data, size));
      // The digest is shared with the edge check to save a second hashing. The pointer leads into
      // a growing vector and holds only until the next push.
      edges.observe(read, &actual_packets[s].back());
    } else {
      edges.observe(read, nullptr);
      actual_joined[s].add(read.data, size);
    }
    // Attached pictures are compared by payload above but have no place on the timeline.
    if (!ffmpeg::is_attached_picture(stream)) {
      const bool hevc_from_matroska = matroska && stream->codecpar->codec_id == AV_CODEC_ID_HEVC;
      check_output_timing(read, stream, hevc_from_matroska, tallies[s], actual_hevc[s], counters);
      if (stream->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        const std::int64_t start = copy::packet_start_us(read, stream);
        // With a span of 10080000 microseconds, a subtitle that ends at 10100000 is out of bounds.
        // A missing start is tested first, before the end is worked out.
        if (start == AV_NOPTS_VALUE || start < 0 || copy::packet_end_us(read, stream) > span_us) {
          ++counters.subtitle_bounds_violations;
        }
      }
    }
    av_packet_unref(packet.get());
  }
  // The reading thread has to be finished before the input is handed to watch.close().
  reading.stop();

  watch.close(*output, output_path, output_end);

  // Comparison.
  counters.hevc_presentation_mismatches =
      copy::hevc_copy_pts_mismatches(expected_hevc, actual_hevc, output, min_start_us);
  // Payload faults are counted per stream, not per packet: one for a differing stream count, then
  // one for each stream that differs.
  if (expected.outputs.size() != output_streams) ++counters.payload_mismatches;
  for (std::size_t s = 0; s < std::min<std::size_t>(expected.outputs.size(), output_streams); ++s) {
    const TimedRangeExpectation::Stream& o = expected.outputs[s];
    const bool equal = o.video ? o.packets == actual_packets[s] : o.joined_digest == actual_joined[s].finish();
    if (!equal) ++counters.payload_mismatches;
  }
  counters.chapter_valid = output->nb_chapters == window_chapter_count(source, range);
  for (unsigned i = 0; i < output->nb_chapters && counters.chapter_valid; ++i) {
    const AVChapter* chapter = output->chapters[i];
    const std::int64_t start = av_rescale_q(chapter->start, chapter->time_base, kMicroseconds);
    const std::int64_t end = av_rescale_q(chapter->end, chapter->time_base, kMicroseconds);
    // Each chapter must lie in order between zero and its limit; the loop condition ends at the
    // first that does not.
    counters.chapter_valid =
        0 <= start && start <= end && end <= window_chapter_end_limit_us(source, range, i, span_us);
  }
  // An output whose first picture or last group does not decode cannot be
  // read back as pictures: one read fault, whatever its packets say.
  counters.timing_violations += counters.hevc_presentation_mismatches + (expected.source_read_failed ? 1 : 0) +
                                (output_end != AVERROR_EOF ? 1 : 0) + (edges.finish() ? 0 : 1);
  return audit_report(output_streams, counters);
}

// An expectation made for another output: a stream more or less, or a stream
// whose payloads it keeps in the other form.
bool fits(const TimedRangeExpectation& expected, const AVFormatContext* output) {
  // The payload form was fixed when the expectation was filled, so a stream that is video on one
  // side only could not be compared.
  if (expected.outputs.size() != output->nb_streams) return false;
  for (unsigned s = 0; s < output->nb_streams; ++s) {
    if (expected.outputs[s].video != is_video(output->streams[s])) return false;
  }
  return true;
}

// The audit that reads the source window itself.
core::StepOutcome audit_reading_the_source(const std::string& source_path, const std::string& output_path,
                                           std::uint64_t first_frame, std::uint64_t end_frame,
                                           copy::ExportProgressReporter& reporter,
                                           const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                           bool allow_recovery_start, const ffmpeg::PacketWatch& watch,
                                           copy::WindowAudioEnd audio_end) {
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FormatInputHandle source;
  if (!packet || !copy::open_source(source_path, source)) return error_object("validation source open failed");
  const copy::RangeStreamSelection selection(source.get(), streams);
  if (!selection.valid) return error_object("invalid selected range stream");
  copy::TimedRange range;
  ffmpeg::FormatInputHandle output;
  // The order matters: the range is determined first, then the source is opened anew, so that the
  // window is read from a fresh input and not from wherever the first one stands.
  if (!copy::determine_range(source_path, source.get(), first_frame, end_frame, range, true, allow_recovery_start) ||
      !copy::open_source(source_path, source) || !copy::open_source(output_path, output)) {
    return error_object("validation range/output open failed");
  }
  // Set after determine_range() has filled the range and before the loop asks which audio to keep.
  range.audio_end = audio_end;
  copy::seek_to_range_start(source.get(), range);

  const unsigned output_streams = output->nb_streams;
  TimedRangeExpectation expected;
  if (!expected.digester.ready()) return error_object("validation source open failed");
  expected.range = range;
  expected.output_index = selection.output_index;
  expected.start(source.get(), output.get());
  // The expectation takes over the input, since audit_output() still needs its streams and
  // chapters; `input` only borrows it.
  expected.source = std::move(source);
  AVFormatContext* input = expected.source.get();

  std::vector<std::vector<std::uint8_t>> hevc_state(input->nb_streams);
  std::vector<std::int64_t> memory(input->nb_streams, AV_NOPTS_VALUE);
  std::uint64_t video_packets = 0;
  copy::RangeEndTracker tracker(input, range, selection);
  copy::WindowEndAnchors anchors;
  int source_end = 0;
  while (!tracker.done()) {
    source_end = av_read_frame(input, packet.get());
    if (source_end < 0) break;
    AVPacket& read = *packet;
    copy::packet_progress(reporter, "Auditing source packets", read, input, range.start_us, range.end_us, 0.0, 0.5);
    // The tracker sees packets that are not kept as well, as it decides when the window has been
    // read.
    tracker.observe(read);
    const auto index = static_cast<std::size_t>(read.stream_index);
    const AVStream* stream = input->streams[index];
    // Also done for packets outside the window: a configuration seen earlier may be needed by a
    // later packet that is kept.
    if (bitstream::observe_hevc_packet_configuration(read, *stream->codecpar, hevc_state[index]) != 0) {
      return error_object("invalid HEVC configuration in range audit");
    }
    bool split = false;
    const bool selected =
        !ffmpeg::is_attached_picture(stream) && copy::selected_packet(read, input, range, video_packets, memory, split);
    if (read.stream_index == range.video_stream) anchors.observe(memory[index], selected, range);
    // A packet counts when it is in the window, its stream is delivered, Matroska would not drop
    // it and, for audio, the chosen window end keeps it.
    const bool counted = selected && selection.output_index[index] >= 0 &&
                         !payload::matroska_drops_packet(&read, stream->codecpar) &&
                         copy::keep_audio_within_window(read, stream, range);
    if (!counted) {
      av_packet_unref(packet.get());
      continue;
    }
    const auto out = static_cast<std::size_t>(selection.output_index[index]);
    if (out >= output_streams) return error_object("range audit stream missing");
    const AVStream* target = output->streams[out];
    bool changed = false;
    // A count of zero marks the stream's first kept packet. This runs before payload(), so the
    // digest covers the packet as it is after the preparation.
    if (bitstream::prepare_hevc_matroska_packet(read, *stream->codecpar, *target->codecpar, hevc_state[index],
                                                expected.outputs[out].count == 0, changed) != 0) {
      return error_object("HEVC range payload audit failed");
    }
    // Updated before time(), which falls back on this value when the packet itself has no start.
    if (const std::int64_t start = copy::packet_start_us(read, stream); start != AV_NOPTS_VALUE) memory[index] = start;
    expected.time(read, stream, memory[index]);
    // HEVC has had its own preparation above. For other codecs the headers are repeated only in
    // the range's video stream, and before the payload is digested.
    if (stream->codecpar->codec_id != AV_CODEC_ID_HEVC && repeat_video_headers &&
        read.stream_index == range.video_stream && !boundary::repeat_keyframe_headers(&read, stream->codecpar)) {
      return error_object("keyframe parameter audit allocation failed");
    }
    expected.payload(read, stream);
    av_packet_unref(packet.get());
  }
  // A window whose end leaves pictures without their anchor is no valid
  // range, as one starting off a random-access picture is not.
  if (anchors.kept_picture_without_anchor()) return error_object("validation range/output open failed");
  // When the tracker ends the loop, source_end still holds a good read, so only a real read error
  // counts. It does not stop the audit but adds a timing fault to the report.
  expected.source_read_failed = source_end < 0 && source_end != AVERROR_EOF;
  if (!expected.finish()) return error_object("validation source open failed");
  // Reading the source filled the first half of the progress; the output takes it from 0.5 to
  // 0.99.
  return audit_output(expected, output.get(), output_path, reporter, 0.5, 0.49, watch);
}

}  // namespace

// A handed-in expectation saves the second reading of the source, but only when it was made for
// this very request and its streams fit the output. Otherwise, or when it is null, the source
// window is read here. An unsuitable expectation is therefore no failure, while an output that
// does not open is.
core::StepOutcome validate_mkv_timed_range_with(const std::string& source_path, const std::string& output_path,
                                                std::uint64_t first_frame, std::uint64_t end_frame,
                                                const copy::ExportProgress& progress,
                                                const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                                bool allow_recovery_start, const TimedRangeExpectation* expected,
                                                const ffmpeg::PacketWatch& watch, copy::WindowAudioEnd audio_end) {
  copy::ExportProgressReporter reporter(progress);
  if (expected != nullptr &&
      expected->answers({first_frame, end_frame, streams, repeat_video_headers, allow_recovery_start, audio_end})) {
    ffmpeg::FormatInputHandle output;
    if (!copy::open_source(output_path, output)) return error_object("validation range/output open failed");
    if (fits(*expected, output.get())) {
      // No source reading comes before this, so the output alone fills the progress from 0 to
      // 0.99.
      return audit_output(*expected, output.get(), output_path, reporter, 0.0, 0.99, watch);
    }
  }
  return audit_reading_the_source(source_path, output_path, first_frame, end_frame, reporter, streams,
                                  repeat_video_headers, allow_recovery_start, watch, audio_end);
}

// Passes no expectation, so this form reads the source window itself.
core::StepOutcome validate_mkv_timed_range_outcome(const std::string& source_path, const std::string& output_path,
                                                   std::uint64_t first_frame, std::uint64_t end_frame,
                                                   const copy::ExportProgress& progress,
                                                   const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                                   bool allow_recovery_start) {
  return validate_mkv_timed_range_with(source_path, output_path, first_frame, end_frame, progress, streams,
                                       repeat_video_headers, allow_recovery_start, nullptr);
}

std::string validate_mkv_timed_range(const std::string& source, const std::string& output, std::uint64_t first_frame,
                                     std::uint64_t end_frame, const copy::ExportProgress& progress,
                                     const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                     bool allow_recovery_start) {
  return core::to_json(validate_mkv_timed_range_outcome(source, output, first_frame, end_frame, progress, streams,
                                                        repeat_video_headers, allow_recovery_start));
}

}  // namespace veltrane::media::range
