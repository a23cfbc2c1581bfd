// Parameter-set prefixes of configuration records and in-band key-packet
// headers on arbitrary bytes. Layout: a control byte (codec, key flag), a
// 2-byte length, that many bytes of extradata, then the packet.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/boundary/keyframe_headers.h"
#include "media/boundary/stream_helpers.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_packets.h"

using namespace veltrane::media;
using namespace veltrane::fuzz;

namespace {

constexpr AVCodecID codecs[] = {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_AV1};

// A prefix is whole units behind length fields of the record's length size,
// each found in the record behind its 16-bit length, in record order.
void check_prefix(AVCodecID codec, std::span<const std::uint8_t> record, const std::vector<std::uint8_t>& prefix) {
  // An empty prefix passes for any codec and any record, so the checks below bind only when
  // something was extracted.
  if (prefix.empty()) return;
  FUZZ_CHECK(codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC);
  // These minimum sizes also keep the length-size byte read next, at index 4 or 21, and the search
  // start inside the record.
  FUZZ_CHECK(record.size() >= (codec == AV_CODEC_ID_H264 ? 7U : 23U) && record[0] == 1);
  // The low two bits store the length size minus one, so a byte of 0xFF gives 4-byte length
  // fields.
  const std::size_t length_size = (record[codec == AV_CODEC_ID_H264 ? 4 : 21] & 3U) + 1;
  std::size_t pos = 0;
  std::size_t record_pos = codec == AV_CODEC_ID_H264 ? 6 : 23;
  while (pos < prefix.size()) {
    FUZZ_CHECK(prefix.size() - pos >= length_size);
    std::size_t length = 0;
    for (std::size_t i = 0; i < length_size; ++i) length = (length << 8) | prefix[pos + i];
    pos += length_size;
    // The subtraction form cannot overflow, and the 16-bit limit matters because the entry built
    // next has only two bytes for the length.
    FUZZ_CHECK(length <= prefix.size() - pos && length >> 16 == 0);
    // With 4-byte fields, a 5-byte unit stands in the prefix as 00 00 00 05 plus its bytes, but is
    // searched for in the record as 00 05 plus the same bytes.
    std::vector<std::uint8_t> entry{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    entry.insert(entry.end(), prefix.begin() + static_cast<std::ptrdiff_t>(pos),
                 prefix.begin() + static_cast<std::ptrdiff_t>(pos + length));
    const auto found = std::search(record.begin() + static_cast<std::ptrdiff_t>(record_pos), record.end(),
                                   entry.begin(), entry.end());
    FUZZ_CHECK(found != record.end());
    // Moving past the match enforces record order and makes a unit that appears twice in the
    // prefix need two separate copies in the record.
    record_pos = static_cast<std::size_t>(found - record.begin()) + entry.size();
    pos += length;
  }
}

bool starts_with(const std::vector<std::uint8_t>& bytes, std::span<const std::uint8_t> head) {
  return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

// Runs the header insertion twice on one packet: the first result is compared with the payload,
// the second must change nothing. The untouched original packet serves as the reference for the
// boundary comparison.
void check_key_packet(const AVCodecParameters& parameters, std::span<const std::uint8_t> extradata,
                      const std::vector<std::uint8_t>& prefix, std::span<const std::uint8_t> payload, bool key) {
  const Packet original = make_packet(payload);
  const Packet packet = make_packet(payload);
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  FUZZ_CHECK(boundary::repeat_keyframe_headers(packet.get(), &parameters));
  const auto out = bytes_of(*packet);

  // What may go in front: the record's sets, else Annex-B extradata as it stands.
  std::span<const std::uint8_t> inserted = prefix;
  // The size test guards index 3, so a bare three-byte 00 00 01 does not count as Annex-B here.
  const bool annexb = extradata.size() >= 4 && extradata[0] == 0 && extradata[1] == 0 &&
                      (extradata[2] == 1 || (extradata[2] == 0 && extradata[3] == 1));
  if (prefix.empty() && annexb) inserted = extradata;
  const bool eligible = key && parameters.codec_id != AV_CODEC_ID_AV1 && !inserted.empty();
  const bool unchanged = std::equal(out.begin(), out.end(), payload.begin(), payload.end());
  if (!eligible) {
    FUZZ_CHECK(unchanged);
    return;
  }
  FUZZ_CHECK(starts_with(out, inserted));
  // An eligible packet may stay unchanged, but then the check above has shown that its payload
  // already began with the inserted bytes.
  if (!unchanged) {
    FUZZ_CHECK(out.size() == inserted.size() + payload.size());
    FUZZ_CHECK(std::equal(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(inserted.size())));
  }
  FUZZ_CHECK(boundary::packet_exact_or_hevc_parameter_prefixed(original.get(), packet.get(), inserted));
  // Repeating finds the sets in place.
  FUZZ_CHECK(boundary::repeat_keyframe_headers(packet.get(), &parameters));
  FUZZ_CHECK(bytes_of(*packet) == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t control = data[0];
  // The declared length is capped at what remains: 01 00 asks for 256 bytes, but an input of 103
  // bytes gives 100 and an empty payload.
  const std::size_t extradata_size = std::min<std::size_t>((std::size_t{data[1]} << 8) | data[2], size - 3);
  const std::span<const std::uint8_t> extradata(data + 3, extradata_size);
  const std::span<const std::uint8_t> payload(data + 3 + extradata_size, size - 3 - extradata_size);
  // The top bit is left out because it is the key flag: 0x81 gives index 1, HEVC, with a key
  // packet.
  const AVCodecID codec = codecs[(control & 0x7F) % 3];
  const auto parameters = make_video_parameters(codec, extradata);

  const auto prefix = boundary::codec_parameter_set_prefix(parameters.get());
  FUZZ_CHECK(boundary::codec_parameter_set_prefix(parameters.get()) == prefix);
  check_prefix(codec, extradata, prefix);
  const std::string hash = boundary::payload_hash(prefix);
  FUZZ_CHECK(hash.size() == (prefix.empty() ? 0U : 16U));
  check_key_packet(*parameters, extradata, prefix, payload, (control & 0x80) != 0);
  return 0;
}
