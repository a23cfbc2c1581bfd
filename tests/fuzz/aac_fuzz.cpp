// AAC transports on arbitrary bytes: ADTS packets (parse, strip) and LOAS/LATM
// frames. What they accept comes back through the ADTS writer unchanged.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/foundation/payload/aac_adts.h"
#include "media/foundation/payload/aac_latm.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_packets.h"

using namespace veltrane::media;
using namespace veltrane::fuzz;

namespace {

// One ADTS frame around `payload`, written by the LATM converter's writer.
std::vector<std::uint8_t> adts_frame(const payload::AdtsConfig& config, std::span<const std::uint8_t> payload) {
  // Only the rate index and channel count come from `config`; the config bytes are fixed. The
  // casts to unsigned rely on the caller having checked that neither field is negative.
  payload::LatmAac writer;
  writer.config = {0x12, 0x10};
  writer.sampling_frequency_index = static_cast<std::uint32_t>(config.sampling_frequency_index);
  writer.channel_configuration = static_cast<std::uint32_t>(config.channel_configuration);
  return writer.adts(payload);
}

using Parsed = std::optional<std::pair<payload::AdtsConfig, std::vector<std::uint8_t>>>;

// Two refusals count as equal, a refusal and a success do not. Testing this first also keeps the
// dereferences below valid.
bool same_parse(const Parsed& a, const Parsed& b) {
  if (!a || !b) return !a && !b;
  return a->first.sampling_frequency_index == b->first.sampling_frequency_index &&
         a->first.channel_configuration == b->first.channel_configuration && a->second == b->second;
}

void check_adts(std::span<const std::uint8_t> data) {
  const auto packet = make_packet(data);
  const auto parsed = payload::parse_adts_packet(packet.get());
  // Parsing the same packet twice must agree, which catches a parser that alters the packet or
  // depends on leftover state.
  FUZZ_CHECK(same_parse(payload::parse_adts_packet(packet.get()), parsed));

  // Stripping an AAC-LC stream without extradata succeeds exactly on parsed packets.
  Parameters parameters(avcodec_parameters_alloc());
  parameters->codec_type = AVMEDIA_TYPE_AUDIO;
  parameters->codec_id = AV_CODEC_ID_AAC;
  parameters->profile = FF_PROFILE_AAC_LOW;
  // A second copy, because stripping changes the packet in place while `packet` stays as the
  // parser saw it.
  auto stripped = make_packet(data);
  FUZZ_CHECK(payload::strip_adts_packet(stripped.get(), parameters.get()) == parsed.has_value());
  if (!parsed) {
    // A refused packet must keep its full size.
    FUZZ_CHECK(stripped->size == static_cast<int>(data.size()));
    return;
  }
  const auto& [config, payload] = *parsed;
  FUZZ_CHECK(config.sampling_frequency_index >= 0 && config.sampling_frequency_index <= 12);
  FUZZ_CHECK(config.channel_configuration >= 1 && config.channel_configuration <= 7);
  // An ADTS header takes at least 7 bytes, so the payload must be at least that much shorter than
  // the input.
  FUZZ_CHECK(!payload.empty() && payload.size() + 7 <= data.size());
  FUZZ_CHECK(std::equal(payload.begin(), payload.end(), stripped->data, stripped->data + stripped->size));

  // The header fields re-applied: as codec parameters, and as one new ADTS frame.
  FUZZ_CHECK(config.apply(parameters.get()));
  FUZZ_CHECK(config.matches(parameters.get()));
  // The ADTS length field has 13 bits and counts the 7-byte header: 8191 - 7 = 8184 is the largest
  // payload one frame can carry. A longer one, possible when a packet holds several frames, skips
  // the round trip.
  if (payload.size() <= 8184) {
    const auto frame = adts_frame(config, payload);
    const auto reframed = make_packet(frame);
    const auto again = payload::parse_adts_packet(reframed.get());
    FUZZ_CHECK(again && again->second == payload);
    FUZZ_CHECK(again->first.sampling_frequency_index == config.sampling_frequency_index &&
               again->first.channel_configuration == config.channel_configuration);
  }
}

// Turns the parser's runtime_error into an empty result, so refusals can be compared like values.
// Other exception types pass through and end the run as a crash.
std::optional<std::vector<std::uint8_t>> latm_payload(payload::LatmAac& latm, std::span<const std::uint8_t> data) {
  try {
    return latm.parse(data);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

void check_latm(std::span<const std::uint8_t> data) {
  payload::LatmAac latm;
  const auto payload = latm_payload(latm, data);
  payload::LatmAac other;
  // A fresh reader must give the same result, refusals included, since neither object has seen
  // earlier data.
  FUZZ_CHECK(latm_payload(other, data) == payload);
  // The checks below read fields of `latm` that are expected to hold a usable configuration only
  // after a successful parse.
  if (!payload) return;
  FUZZ_CHECK(!payload->empty() && payload->size() < data.size());
  FUZZ_CHECK(!latm.config.empty() && latm.channel_configuration >= 1 && latm.channel_configuration <= 7);
  FUZZ_CHECK(latm.sampling_frequency_index <= 12);
  // The same frame again, now with its configuration remembered.
  FUZZ_CHECK(latm_payload(latm, data) == payload);
  if (payload->size() <= 8184) {
    // The writer uses the configuration this object took from the stream, so the frame tests the
    // parsed rate index and channel count as well as the payload.
    const auto frame = latm.adts(*payload);
    const auto packet = make_packet(frame);
    const auto parsed = payload::parse_adts_packet(packet.get());
    FUZZ_CHECK(parsed && parsed->second == *payload);
    FUZZ_CHECK(parsed->first.sampling_frequency_index == static_cast<std::int32_t>(latm.sampling_frequency_index));
    FUZZ_CHECK(parsed->first.channel_configuration == static_cast<std::int32_t>(latm.channel_configuration));
  }
}

}  // namespace

// Each input goes through both transports whole, with no selector byte, so a plain ADTS or LOAS
// file works as a seed. An empty input is passed on as an empty span.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_adts(bytes);
  check_latm(bytes);
  return 0;
}
