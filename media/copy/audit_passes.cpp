/*
 * Compares the packets of a copied file with those of its source and tallies payload differences,
 * corrupt packets and timing violations. run_audit_passes reads from both sides in turn; each pass
 * digests its packet's payload and hands it to a shared PayloadMatcher, which pairs digests by
 * stream and position. If the source pass has already ended, only the output is read, and one
 * chained digest per stream is compared instead. HEVC presentation times are gathered on both
 * sides and checked after reading, when the shift between the files is known. An end_status of 0
 * means a pass may still read.
 */
#include "media/copy/audit_passes.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/payload/aac_adts.h"

extern "C" {
#include <libavcodec/avcodec.h>
}
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/payload/matroska_payload.h"

namespace veltrane::media::copy {

// The allocation can fail and digest() does not test for it, so ready() has to be checked before
// the first digest.
PayloadDigester::PayloadDigester() : state_(av_murmur3_alloc()) {}

PayloadDigester::~PayloadDigester() { av_free(state_); }

PayloadDigest PayloadDigester::digest(const std::uint8_t* data, std::size_t size) {
  PayloadDigest result;
  result.size = size;
  // Starting afresh on each call lets one allocated state serve many independent digests. The
  // update is skipped for an empty payload, so its data pointer may be null.
  av_murmur3_init(state_);
  if (size > 0) av_murmur3_update(state_, data, size);
  av_murmur3_final(state_, result.hash.data());
  return result;
}

// Started once here and not in add(), because the hash runs across all the pieces: adding "ab" and
// then "c" gives the same digest, with size 3, as adding "abc".
ConcatenationDigest::ConcatenationDigest() : state_(av_murmur3_alloc()) {
  if (state_) av_murmur3_init(state_.get());
}

void ConcatenationDigest::Free::operator()(AVMurMur3* state) const { av_free(state); }

void ConcatenationDigest::add(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  av_murmur3_update(state_.get(), data, size);
  size_ += size;
}

PayloadDigest ConcatenationDigest::finish() {
  PayloadDigest result;
  result.size = size_;
  av_murmur3_final(state_.get(), result.hash.data());
  return result;
}

// The queue holds digests of one side only, as many as that side is ahead. Source digests A, B, C
// followed by output digests A, X leave C waiting, with differing at 1 and first_differing at 1.
void PayloadMatcher::add(std::size_t stream, const PayloadDigest& digest, bool from_source) {
  if (stream >= streams_.size()) return;
  Stream& s = streams_[stream];
  std::uint64_t& count = from_source ? s.source_count : s.output_count;
  if (!s.waiting.empty() && s.waiting_from_source != from_source) {
    // The other side is ahead: its digest at this position waits at the front.
    if (s.waiting.front() != digest && s.differing++ == 0) s.first_differing = count;
    s.waiting.pop_front();
  } else {
    s.waiting.push_back(digest);
    s.waiting_from_source = from_source;
  }
  // Raised last, so that first_differing above receives the zero-based position of this packet.
  ++count;
}

PayloadComparison PayloadMatcher::result() const {
  PayloadComparison result;
  for (std::size_t index = 0; index < streams_.size(); ++index) {
    const Stream& s = streams_[index];
    // Where the counts differ, differing positions within the shorter list are passed over: 5
    // source and 3 output payloads give one mismatch at index 3, whatever s.differing holds.
    const bool lengths_differ = s.source_count != s.output_count;
    const std::uint64_t found = lengths_differ ? 1 : s.differing;
    if (found > 0 && result.mismatches == 0) {
      result.first_stream = index;
      result.first_index = lengths_differ ? std::min(s.source_count, s.output_count) : s.first_differing;
    }
    result.mismatches += found;
  }
  return result;
}

PayloadMatcher::StreamCounts PayloadMatcher::counts(std::size_t stream) const {
  if (stream >= streams_.size()) return {};
  const Stream& s = streams_[stream];
  return {s.source_count, s.output_count, s.differing};
}

// Each link hashes the previous hash, the payload's size and the payload's hash, 40 bytes in all,
// so the order of the payloads matters as well as their content. The old hash must be copied into
// the link before digest is overwritten.
void PayloadChain::add(const PayloadDigest& payload, PayloadDigester& digester) {
  std::uint8_t link[16 + 8 + 16];
  std::memcpy(link, digest.hash.data(), 16);
  std::memcpy(link + 16, &payload.size, 8);
  std::memcpy(link + 24, payload.hash.data(), 16);
  digest = digester.digest(link, sizeof link);
  ++count;
}

// hevc_state takes its size from the member output_index, because the parameter has been moved
// from by then. This needs output_index to stay declared ahead of hevc_state.
SourceAuditPass::SourceAuditPass(std::vector<int> output_index_of_source, std::size_t output_streams,
                                 int unmapped_stream)
    : output_index(std::move(output_index_of_source)),
      unmapped(unmapped_stream),
      filed(output_streams),
      chains(output_streams),
      expected_hevc(output_streams),
      hevc_state(output_index.size()) {}

int SourceAuditPass::file(AVPacket& packet, const AVStream* source_stream, const AVStream* output_stream,
                          PayloadDigester& digester) {
  const auto source_index = static_cast<std::size_t>(packet.stream_index);
  const int target = source_index < output_index.size() ? output_index[source_index] : unmapped;
  // Packets that never reach the output leave before anything is counted, so they affect neither
  // the corrupt count nor the shift.
  if (target == kNotSelected || payload::matroska_drops_packet(&packet, source_stream->codecpar)) return 0;
  if (packet.flags & AV_PKT_FLAG_CORRUPT) ++corrupt;
  fold_shift(shift_us, packet, source_stream->time_base);
  if (target < 0 || static_cast<std::size_t>(target) >= filed.size()) return AVERROR_INVALIDDATA;

  const auto o = static_cast<std::size_t>(target);
  const AVCodecParameters* source = source_stream->codecpar;
  if (source->codec_id == AV_CODEC_ID_HEVC) {
    if (output_stream == nullptr) return AVERROR_INVALIDDATA;
    // An unset time is stored as the marker itself, since rescaling it would give an
    // ordinary-looking number. Set times are kept in the output stream's time base, ready to
    // compare with what is read back.
    expected_hevc[o].push_back(packet.pts == AV_NOPTS_VALUE
                                   ? AV_NOPTS_VALUE
                                   : av_rescale_q(packet.pts, source_stream->time_base, output_stream->time_base));
    bool changed = false;
    if (!hevc_prepared) {
      // filed[o] == 0 marks the first packet of the output stream, so filed may only be raised
      // after this call.
      if (const int status = bitstream::prepare_hevc_matroska_packet(packet, *source, *output_stream->codecpar,
                                                                     hevc_state[source_index], filed[o] == 0, changed);
          status != 0) {
        return status;
      }
    }
  }
  // Taken after the HEVC step, which may have rewritten the packet, so that the digest covers the
  // form the output should hold.
  const std::vector<std::uint8_t> payload = payload::matroska_normalized_payload(&packet, source);
  const PayloadDigest digest = digester.digest(payload.data(), payload.size());
  ++filed[o];
  if (matcher != nullptr) {
    matcher->add(o, digest, true);
  } else {
    chains[o].add(digest, digester);
  }
  return 0;
}

OutputAuditPass::OutputAuditPass(std::size_t output_streams)
    : streams(output_streams), chains(output_streams), actual_hevc(output_streams) {}

void OutputAuditPass::file(const AVPacket& packet, const AVFormatContext* output, bool matroska,
                           PayloadDigester& digester) {
  if (packet.flags & AV_PKT_FLAG_CORRUPT) ++corrupt;
  const auto s = static_cast<std::size_t>(packet.stream_index);
  // A packet of a stream that appeared after the pass was sized is left out of the comparison and
  // of the packet count, though its corrupt flag has been counted.
  if (s >= streams.size()) return;
  OutputStreamTally& tally = streams[s];
  const std::size_t size = packet.data != nullptr && packet.size > 0 ? static_cast<std::size_t>(packet.size) : 0;
  const PayloadDigest digest = digester.digest(packet.data, size);
  if (matcher != nullptr) {
    matcher->add(s, digest, false);
  } else {
    chains[s].add(digest, digester);
  }
  // Matroska blocks store presentation times but no decoding times, so the dts seen here for HEVC
  // is worked out by the demuxer. Its disorder is therefore counted apart from real timing
  // violations.
  const bool hevc_in_matroska = matroska && output->streams[s]->codecpar->codec_id == AV_CODEC_ID_HEVC;
  if (hevc_in_matroska) actual_hevc[s].push_back(packet.pts);
  ++packets;
  fold_shift(earliest_us, packet, output->streams[s]->time_base);
  if (!source_times && packet.pts != AV_NOPTS_VALUE && packet.pts < 0) ++timing_violations;
  if (packet.dts != AV_NOPTS_VALUE) {
    // Equal decoding times are allowed and only a step back counts: 0, 40, 40, 30 gives one
    // violation. last_dts follows the lower value too, so later packets are measured from 30.
    if ((!source_times && packet.dts < 0) || (tally.dts_seen && packet.dts < tally.last_dts)) {
      ++(hevc_in_matroska ? inferred_hevc_dts_violations : timing_violations);
    }
    tally.last_dts = packet.dts;
    tally.dts_seen = true;
  }
}

namespace {

// The ADTS configuration the demuxer read into an AAC-LC stream's parameters.
std::optional<payload::AdtsConfig> demuxed_adts_config(const AVCodecParameters* parameters) {
  // Extradata, where there is any, has already been compared by the caller, so this route is only
  // for streams without it.
  if (parameters->codec_id != AV_CODEC_ID_AAC || parameters->profile != FF_PROFILE_AAC_LOW ||
      parameters->extradata_size > 0) {
    return std::nullopt;
  }
  return payload::adts_config_of(parameters);
}

}  // namespace

bool copied_configuration_equivalent(const AVCodecParameters* source, const AVCodecParameters* output) {
  if (payload::matroska_extradata_equivalent(source, output)) return true;
  const std::optional<payload::AdtsConfig> adts = demuxed_adts_config(source);
  return adts.has_value() && adts->matches(output);
}

AuditCounts run_audit_passes(AVFormatContext* source, AVFormatContext* output, SourceAuditPass& source_pass) {
  AuditCounts counts;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  PayloadDigester digester;
  if (!packet || !digester.ready()) {
    counts.read_errors = 2;
    return counts;
  }
  OutputAuditPass output_pass(output->nb_streams);
  output_pass.source_times = source_pass.source_times;
  const bool matroska = output->iformat != nullptr && std::strstr(output->iformat->name, "matroska") != nullptr;
  auto read_output = [&] {
    const int status = av_read_frame(output, packet.get());
    if (status < 0) return status;
    output_pass.file(*packet, output, matroska, digester);
    av_packet_unref(packet.get());
    return 0;
  };

  // Any non-zero end_status, an error included, means the source is not read again here.
  const bool chained = source_pass.end_status != 0;
  PayloadMatcher matcher(output->nb_streams);
  if (chained) {
    while ((output_pass.end_status = read_output()) == 0) {
    }
  } else {
    source_pass.matcher = &matcher;
    output_pass.matcher = &matcher;
    // One packet from each file in turn keeps the waiting digests few.
    while (source_pass.end_status == 0 || output_pass.end_status == 0) {
      if (source_pass.end_status == 0) {
        int status = av_read_frame(source, packet.get());
        if (status >= 0) {
          // A stream index past the table becomes -1 here only to leave output_stream null; file()
          // looks the target up again and applies unmapped itself.
          const auto s = static_cast<unsigned>(packet->stream_index);
          const int target = s < source_pass.output_index.size() ? source_pass.output_index[s] : -1;
          const AVStream* output_stream =
              target >= 0 && static_cast<unsigned>(target) < output->nb_streams ? output->streams[target] : nullptr;
          status = source_pass.file(*packet, source->streams[s], output_stream, digester);
          av_packet_unref(packet.get());
        }
        // A failure from file() is recorded just like a failed read, so it stops the source side
        // and later counts as a read error. The output is still read to its end.
        if (status < 0) source_pass.end_status = status;
      }
      if (output_pass.end_status == 0) output_pass.end_status = read_output();
    }
    // The matcher lives on this function's stack while source_pass belongs to the caller, so the
    // pointer must not outlast the loop.
    source_pass.matcher = nullptr;
  }

  counts.packets_compared = output_pass.packets;
  counts.corrupt = source_pass.corrupt + output_pass.corrupt;
  counts.source_corrupt = source_pass.corrupt;
  counts.read_errors = (source_pass.end_status != AVERROR_EOF ? 1 : 0) + (output_pass.end_status != AVERROR_EOF ? 1 : 0);
  // With source times kept, kNoShift makes the expected times stand as they are; otherwise the
  // source's smallest timestamp is subtracted from them.
  counts.hevc_presentation_mismatches = hevc_copy_pts_mismatches(
      source_pass.expected_hevc, output_pass.actual_hevc, output, source_pass.source_times ? kNoShift : source_pass.shift_us);
  counts.timing_violations = output_pass.timing_violations + counts.hevc_presentation_mismatches;
  // Kept at the source's times, nothing may lie before the source's earliest
  // (a millisecond of Matroska's rounding allowed).
  constexpr std::int64_t kRoundingUs = 1000;
  // With a source starting at -5000, an output starting at -6000 passes and one at -6001 counts.
  // An output with times also counts if the source had none.
  if (source_pass.source_times && output_pass.earliest_us != kNoShift &&
      (source_pass.shift_us == kNoShift || output_pass.earliest_us < source_pass.shift_us - kRoundingUs)) {
    ++counts.timing_violations;
  }
  counts.inferred_hevc_dts_violations = output_pass.inferred_hevc_dts_violations;
  if (chained) {
    counts.chains_differ = source_pass.chains != output_pass.chains;
  } else {
    counts.payload = matcher.result();
    const PayloadComparison& payload = counts.payload;
    // If the source filed 100 packets, the single mismatch must be at index 99. That covers both a
    // differing last payload and an output that stops at 99 packets, but not an output longer than
    // the source.
    counts.last_source_packet_differs = payload.mismatches == 1 && payload.first_stream < source_pass.filed.size() &&
                                        payload.first_index + 1 == source_pass.filed[payload.first_stream];
  }
  return counts;
}

std::string source_damage_detail(const std::string& source, const AuditCounts& counts) {
  const std::string input = "input " + ffmpeg::shown_input_name(source).string() + " breaks off or is damaged: ";
  // Corrupt marks take precedence, since they are also known when only chains were compared and
  // last_source_packet_differs stays false.
  if (counts.source_corrupt > 0) {
    return input + "its demuxer marks " + std::to_string(counts.source_corrupt) +
           (counts.source_corrupt == 1 ? " packet" : " packets") + " corrupt, which no copy delivers whole";
  }
  if (counts.last_source_packet_differs) {
    return input + "its last packet of stream " + std::to_string(counts.payload.first_stream) +
           " does not copy whole";
  }
  return {};
}

std::uint64_t hevc_copy_pts_mismatches(const std::vector<std::vector<std::int64_t>>& expected,
                                       const std::vector<std::vector<std::int64_t>>& actual,
                                       const AVFormatContext* output, std::int64_t shift_us) {
  if (expected.empty() || actual.empty() || output == nullptr) return 0;
  std::uint64_t mismatches = 0;
  for (std::size_t s = 0; s < output->nb_streams && s < expected.size() && s < actual.size(); ++s) {
    const AVStream* stream = output->streams[s];
    if (stream->codecpar->codec_id != AV_CODEC_ID_HEVC) continue;
    if (expected[s].size() != actual[s].size()) {
      ++mismatches;
      continue;
    }
    // In a 1/1000 time base a shift of 80000 microseconds becomes 80 ticks, so an expected 120
    // accepts 39, 40 or 41.
    const std::int64_t shift = shift_us == kNoShift ? 0 : av_rescale_q(shift_us, AVRational{1, 1000000}, stream->time_base);
    for (std::size_t i = 0; i < expected[s].size(); ++i) {
      const std::int64_t want = expected[s][i];
      const std::int64_t got = actual[s][i];
      std::int64_t shifted = 0;
      // An unset time on either side is a mismatch, even if both are unset, and so is a
      // subtraction that would overflow.
      if (want == AV_NOPTS_VALUE || got == AV_NOPTS_VALUE || __builtin_sub_overflow(want, shift, &shifted)) {
        ++mismatches;
        continue;
      }
      // The limits are tested before one is added or subtracted, because signed overflow is
      // undefined.
      if (got != shifted && !(shifted > INT64_MIN && got == shifted - 1) && !(shifted < INT64_MAX && got == shifted + 1)) {
        ++mismatches;
      }
    }
  }
  return mismatches;
}

}  // namespace veltrane::media::copy
