/*
 * Turns the parameter sets of an H.264 or HEVC configuration record into length-framed bytes, puts
 * such bytes in front of a packet, and compares payloads with or without them.
 * codec_parameter_set_prefix checks the record's size and version first, then hands it to the
 * parser for its codec; both parsers collect units through one PrefixWriter, so a single unit that
 * does not fit empties the whole result. The remaining functions are independent checks and text
 * helpers that keep no state between calls.
 */
#include "media/boundary/stream_helpers.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/json_text.h"
#include "media/index/fnv_hash.h"

namespace veltrane::media::boundary {

namespace {

// Gathers length-framed units of a configuration record. A unit longer than
// the length field can express poisons the whole prefix: written with its low
// bytes only, it would split into garbage units in front of real packets.
class PrefixWriter {
 public:
  explicit PrefixWriter(std::size_t length_size) : length_size_(length_size) {}

  void append(const std::uint8_t* unit, std::size_t size) {
    // Lengths come from 16-bit fields, so only a one-byte length size can fail here: 300 >> 8 is
    // 1, which marks the prefix unfit, while with two bytes 300 is written as 01 2C. The flag is
    // never cleared, so later units are ignored too.
    if (length_size_ < 4 && size >> (8 * length_size_) != 0) unfit_ = true;
    if (unfit_) return;
    for (std::size_t i = length_size_; i > 0; --i) bytes_.push_back(static_cast<std::uint8_t>(size >> (8 * (i - 1))));
    bytes_.insert(bytes_.end(), unit, unit + size);
  }

  // Callable only on an rvalue because it moves the bytes out; the writer is finished afterwards.
  std::vector<std::uint8_t> result() && {
    if (unfit_) return {};
    return std::move(bytes_);
  }

 private:
  std::size_t length_size_;
  bool unfit_ = false;
  std::vector<std::uint8_t> bytes_;
};

// Reads two bytes without a bounds check, so callers first make sure that both are there.
std::size_t read_u16(const std::uint8_t* at) { return (std::size_t{at[0]} << 8) | at[1]; }

// `count` entries of a 16-bit length and that many bytes from `pos`; false when
// one runs past the end.
bool take_avcc_entries(std::span<const std::uint8_t> record, std::size_t& pos, unsigned count, PrefixWriter& out) {
  for (unsigned i = 0; i < count; ++i) {
    // pos never passes record.size(), so this subtraction cannot wrap. Comparing each length with
    // what remains, instead of adding it to pos, keeps that true.
    if (record.size() - pos < 2) return false;
    const std::size_t length = read_u16(&record[pos]);
    pos += 2;
    if (length > record.size() - pos) return false;
    out.append(record.data() + pos, length);
    pos += length;
  }
  return true;
}

// Relies on the caller's minimum of 7 bytes for the fixed reads at 4 and 5. The low two bits of
// byte 4 hold the length size minus one (0xFF gives 4), and the low five bits of byte 5 count the
// sequence parameter sets (0xE1 gives 1).
std::vector<std::uint8_t> avcc_prefix(std::span<const std::uint8_t> record) {
  PrefixWriter out((record[4] & 3U) + 1);
  std::size_t pos = 6;
  if (!take_avcc_entries(record, pos, record[5] & 31U, out)) return {};
  // The record may end after its last sequence parameter set.
  if (pos == record.size()) return std::move(out).result();
  // Bytes after the last picture parameter set are not read, so extra fields at the end of the
  // record do no harm.
  const unsigned picture_sets = record[pos++];
  if (!take_avcc_entries(record, pos, picture_sets, out)) return {};
  return std::move(out).result();
}

std::vector<std::uint8_t> hvcc_prefix(std::span<const std::uint8_t> record) {
  if (record.size() < 23) return {};
  PrefixWriter out((record[21] & 3U) + 1);
  const unsigned arrays = record[22];
  std::size_t pos = 23;
  for (unsigned a = 0; a < arrays; ++a) {
    // A record cut between arrays or between length fields keeps what came
    // before; a unit cut inside its bytes spoils the record.
    if (record.size() - pos < 3) break;
    const unsigned type = record[pos] & 0x3FU;
    const std::size_t units = read_u16(&record[pos + 1]);
    pos += 3;
    // The inner break leaves only the unit loop; this flag carries the stop out to the array loop,
    // so that leftover bytes are not taken for another array header.
    bool cut = false;
    for (std::size_t u = 0; u < units; ++u) {
      if (record.size() - pos < 2) {
        cut = true;
        break;
      }
      const std::size_t length = read_u16(&record[pos]);
      pos += 2;
      if (length > record.size() - pos) return {};
      // Units of other types, such as SEI, are stepped over but not copied.
      if (type >= 32 && type <= 34) out.append(record.data() + pos, length);  // VPS, SPS, PPS
      pos += length;
    }
    if (cut) break;
  }
  return std::move(out).result();
}

std::span<const std::uint8_t> payload_of(const AVPacket& packet) {
  if (packet.data == nullptr || packet.size <= 0) return {};
  return {packet.data, static_cast<std::size_t>(packet.size)};
}

}  // namespace

bool constant_frame_timing(const AVStream* stream, AVRational& rate, std::int64_t& start) {
  if (stream == nullptr) return false;
  const AVRational real = stream->r_frame_rate;
  const AVRational average = stream->avg_frame_rate;
  const auto valid = [](AVRational r) { return r.num >= 1 && r.den >= 1; };
  if (!valid(real) || !valid(average) || !valid(stream->time_base)) return false;
  // Cross-multiplied in 64 bits, so equal rates match even when not reduced: 30000/1001 and
  // 60000/2002 both give 60060000.
  if (std::int64_t{real.num} * average.den != std::int64_t{average.num} * real.den) return false;
  if (stream->start_time == AV_NOPTS_VALUE) return false;
  rate = average;
  start = stream->start_time;
  return true;
}

std::vector<std::uint8_t> codec_parameter_set_prefix(const AVCodecParameters* parameters) {
  if (parameters == nullptr || parameters->extradata == nullptr || parameters->extradata_size < 7) return {};
  const std::span<const std::uint8_t> record(parameters->extradata, static_cast<std::size_t>(parameters->extradata_size));
  // Anything but version 1 is not a configuration record (Annex-B extradata
  // starts with a zero byte).
  if (record[0] != 1) return {};
  if (parameters->codec_id == AV_CODEC_ID_H264) return avcc_prefix(record);
  if (parameters->codec_id == AV_CODEC_ID_HEVC) return hvcc_prefix(record);
  return {};
}

bool prepend_packet_bytes(AVPacket* packet, std::span<const std::uint8_t> bytes) {
  const std::size_t old_size = packet->size > 0 ? static_cast<std::size_t>(packet->size) : 0;
  // FFmpeg keeps packet sizes as int, so the combined size has to fit before the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) - old_size) return false;
  if (av_grow_packet(packet, static_cast<int>(bytes.size())) < 0) return false;
  // Growing may move the buffer, so packet->data is read again only after it. The old payload
  // shifts back first, with memmove because the ranges can overlap; copying the prefix first would
  // overwrite its start.
  if (old_size > 0) std::memmove(packet->data + bytes.size(), packet->data, old_size);
  std::memcpy(packet->data, bytes.data(), bytes.size());
  return true;
}

std::string payload_hash(std::span<const std::uint8_t> bytes) {
  std::string text;
  if (!bytes.empty()) index::append_hex16(text, index::fnv1a64(index::fnv1a64_basis, bytes.data(), bytes.size()));
  return text;
}

bool packet_exact_or_hevc_parameter_prefixed(const AVPacket* expected, const AVPacket* actual,
                                             std::span<const std::uint8_t> prefix) {
  if (expected == nullptr || actual == nullptr) return false;
  const auto wanted = payload_of(*expected);
  const auto got = payload_of(*actual);
  if (std::ranges::equal(got, wanted)) return true;
  // The exact size match keeps first() and subspan() below within range.
  if (prefix.empty() || got.size() != prefix.size() + wanted.size()) return false;
  return std::ranges::equal(got.first(prefix.size()), prefix) && std::ranges::equal(got.subspan(prefix.size()), wanted);
}

std::string bare_error(const char* message) { return std::string("{\"error\":") + core::json_quote(message) + "}"; }

}  // namespace veltrane::media::boundary
