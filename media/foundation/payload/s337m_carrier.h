#pragma once
// SMPTE 337M carrier files: raw 16-bit little-endian PCM words (".s337m",
// ".dolbye") holding one Dolby E burst after another from offset 0. A burst
// runs from its preamble to the next recognised preamble or the end of the
// file, so stuffing between bursts belongs to the burst before it. The Dolby E
// bitstream itself is never decoded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::media::payload {

struct S337mFrame {
  std::vector<std::uint8_t> preamble;  // Pa Pb Pc Pd as stored (8 bytes)
  std::vector<std::uint8_t> payload;   // data words up to the next burst, each word big-endian
};

// Extension ".s337m" or ".dolbye" in any letter case.
bool is_s337m_path(const std::string& path);

// One burst as the streaming reader hands it on: views into the reader's
// buffer, valid only during the visit.
struct S337mBurstView {
  std::span<const std::uint8_t> preamble;  // 8 bytes
  std::span<const std::uint8_t> words;     // the payload words as stored (little-endian), even length
};

// Reads a carrier from the start to the end of the file, one burst at a time,
// holding only the burst being cut and a read buffer: the same boundaries and
// refusals as parse_s337m_16le, which collects over it. A refusal found after
// some bursts were visited still fails the whole read. `chunk_bytes` is the
// size of each read (tests make it small so bursts straddle reads).
bool read_s337m_16le(const std::string& path, const std::function<void(const S337mBurstView&)>& visit,
                     std::string* error = nullptr, std::size_t chunk_bytes = std::size_t{4} << 20);

// Reads up to `count` bytes of a carrier at `offset` into `buffer`: the number
// read (fewer only at the end of the carrier), or empty on a read error. The
// reader asks for consecutive ranges from offset 0.
using S337mCarrierRead = std::function<std::optional<std::size_t>(std::uint64_t offset, char* buffer, std::size_t count)>;
// The same reader over bytes that come from elsewhere than a named file (a
// file still being written, read behind its writer).
bool read_s337m_16le(const S337mCarrierRead& read, const std::function<void(const S337mBurstView&)>& visit,
                     std::string* error = nullptr, std::size_t chunk_bytes = std::size_t{4} << 20);

// `hash` (FNV-1a 64) continued over payload words as a carrier stores them,
// little-endian: each word enters high byte first, as s337m_payload_hash takes
// the big-endian words of an S337mFrame. `words` has an even length.
std::uint64_t s337m_hash_carrier_words(std::uint64_t hash, std::span<const std::uint8_t> words);

// What a carrier holds, taken by the streaming reader without keeping any burst.
struct S337mCarrierTotals {
  std::uint64_t bursts = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t payload_hash = 0xCBF29CE484222325ull;  // as s337m_payload_hash
};
std::optional<S337mCarrierTotals> s337m_carrier_totals(const std::string& path, std::string* error = nullptr);
std::optional<S337mCarrierTotals> s337m_carrier_totals(const S337mCarrierRead& read, std::string* error = nullptr);

// Reads a carrier into its bursts. On failure `frames` is empty and `error`
// (when given) holds the reason.
bool parse_s337m_16le(const std::string& path, std::vector<S337mFrame>* frames, std::string* error = nullptr);

// One burst as it lies in the carrier: its preamble, then its payload words
// little-endian. Empty when the payload has an odd length.
std::vector<std::uint8_t> s337m_burst_bytes(const S337mFrame& frame);

// Writes the bursts back in carrier layout (create or truncate).
bool write_s337m_16le(const std::vector<S337mFrame>& frames, const std::string& path, std::string* error = nullptr);

// FNV-1a 64 over all payload bytes in order, preambles excluded.
std::uint64_t s337m_payload_hash(const std::vector<S337mFrame>& frames);

// Sum of the payload sizes.
std::uint64_t s337m_payload_bytes(const std::vector<S337mFrame>& frames);

}  // namespace veltrane::media::payload
