/*
 * Cuts a carrier of 16-bit little-endian SMPTE 337M words into Dolby E bursts, and joins such
 * bursts into a file again. Reading goes through one streaming scanner, which pulls chunks from a
 * callback and hands each burst to a visitor as views into its buffer; the totals and the frame
 * list are built by such visitors. S337mFrame keeps payload words with their two bytes swapped
 * against the file, while its preamble stays in file order. Both hash functions take the payload
 * in the frame's byte order.
 */
#include "media/foundation/payload/s337m_carrier.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "platform/files.h"

namespace veltrane::media::payload {

namespace {

// Bytes left uninitialised when a vector grows: the read buffer is filled by
// the read right after, so zeroing it first would cost a pass over the file.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  // Rebinding yields this allocator again, so a container that rebinds still reaches the construct
  // functions below.
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  using std::allocator<T>::allocator;
  // There are no parentheses after U: with them the byte would be set to zero.
  template <typename U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};
using ReadBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// A 16-bit Dolby E preamble (Pa 0xF872, Pb 0x4E1F, data type 28) followed by
// the first Dolby E sync word 0x078E/0x078F.
bool dolby_e_preamble_at(const ReadBuffer& data, std::size_t offset) {
  // The first test keeps the subtraction from wrapping when offset lies past the end.
  if (offset > data.size() || data.size() - offset < 12) return false;
  const std::uint8_t* p = data.data() + offset;
  // Words are little-endian, so 0xF872 appears as 72 F8. The masks take only the five data type
  // bits, and let the sync word end in either 8E or 8F.
  return p[0] == 0x72 && p[1] == 0xF8 && p[2] == 0x1F && p[3] == 0x4E && (p[4] & 0x1F) == 28 &&
         (p[8] & 0xFE) == 0x8E && p[9] == 0x07;
}

bool fail(std::string* error, const char* message) {
  if (error != nullptr) *error = message;
  return false;
}

// Swaps the two bytes of every 16-bit word (length is even).
std::vector<std::uint8_t> swapped_words(const std::uint8_t* begin, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    out[i] = begin[i + 1];
    out[i + 1] = begin[i];
  }
  return out;
}

}  // namespace

bool is_s337m_path(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  for (char& c : extension) {
    // Only ASCII letters are folded, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == ".s337m" || extension == ".dolbye";
}

bool read_s337m_16le(const std::string& path, const std::function<void(const S337mBurstView&)>& visit,
                     std::string* error, std::size_t chunk_bytes) {
  std::optional<platform::ReadOnlyFile> file = platform::ReadOnlyFile::open(path);
  if (!file) return fail(error, "carrier input open failed");
  return read_s337m_16le(
      [&file](std::uint64_t offset, char* buffer, std::size_t count) { return file->read_at(offset, buffer, count); },
      visit, error, chunk_bytes);
}

bool read_s337m_16le(const S337mCarrierRead& read, const std::function<void(const S337mBurstView&)>& visit,
                     std::string* error, std::size_t chunk_bytes) {
  // With a chunk of 0 bytes no read could count as short, and fill would loop without end.
  if (chunk_bytes == 0) chunk_bytes = 1;

  // buffer holds the file's bytes [base, read_to): the burst being cut and what follows it.
  ReadBuffer buffer;
  std::uint64_t base = 0;
  std::uint64_t read_to = 0;
  bool at_end = false;
  // Returns true at the end of the file even when wanted_end was not reached, so callers compare
  // read_to themselves; false means that a read failed.
  const auto fill = [&](std::uint64_t wanted_end) {
    while (!at_end && read_to < wanted_end) {
      const std::size_t old_size = buffer.size();
      buffer.resize(old_size + chunk_bytes);
      const std::optional<std::size_t> got = read(read_to, reinterpret_cast<char*>(buffer.data() + old_size), chunk_bytes);
      if (!got) return false;
      buffer.resize(old_size + *got);
      read_to += *got;
      // A short read is taken as the end of the file, so the callback must deliver the full count
      // everywhere else.
      at_end = *got < chunk_bytes;
    }
    return true;
  };

  if (!fill(12)) return fail(error, "carrier input open failed");
  if (read_to < 8 || !dolby_e_preamble_at(buffer, 0)) {
    return fail(error, "only 16-bit little-endian SMPTE 337M Dolby E carriers are supported");
  }

  std::uint64_t begin = 0;  // the burst being cut
  const auto emit = [&](std::uint64_t end) {
    const std::uint64_t distance = end - begin;
    // A burst needs at least one payload word after its 8-byte preamble and must end on a word
    // boundary.
    if (distance <= 8 || distance % 2 != 0) return false;
    const std::uint8_t* bytes = buffer.data() + (begin - base);
    // The views point into buffer, which later reads and erasures move, so a visitor has to copy
    // what it wants to keep.
    visit(S337mBurstView{{bytes, 8}, {bytes + 8, static_cast<std::size_t>(distance - 8)}});
    return true;
  };
  // A burst runs to the next preamble with a Dolby E sync word, looked for
  // from 8 bytes into the burst; a preamble needs 12 bytes to be recognised.
  std::uint64_t offset = 8;
  for (;;) {
    // After a pass without a hit, offset is read_to - 11, so this asks for one byte more than is
    // held and another chunk is read. The last 11 bytes are searched again, which finds a preamble
    // split between two chunks.
    if (!fill(offset + 12)) return fail(error, "carrier input open failed");
    if (read_to < 12 || offset > read_to - 12) break;  // only at the end of the file
    const std::uint64_t last = read_to - 12;
    const std::uint8_t* from = buffer.data() + (offset - base);
    // The search for the first preamble byte ends at last, the final position with 12 bytes behind
    // it.
    const void* hit = std::memchr(from, 0x72, static_cast<std::size_t>(last - offset + 1));
    if (hit == nullptr) {
      offset = last + 1;
      continue;
    }
    offset = base + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - buffer.data());
    if (!dolby_e_preamble_at(buffer, static_cast<std::size_t>(offset - base))) {
      // A lone 0x72 within the payload is passed over by one byte, since a real preamble may start
      // right after it.
      ++offset;
      continue;
    }
    if (!emit(offset)) return fail(error, "invalid or truncated SMPTE 337M burst");
    begin = offset;
    offset += 8;
    // Bytes before the new burst are done with.
    if (begin - base >= chunk_bytes) {
      // Erasing waits until a whole chunk is finished, so the remaining bytes are not moved for
      // every burst. base follows, which keeps file offsets and buffer positions in step.
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(begin - base));
      base = begin;
    }
  }
  // The last burst has no preamble after it and runs to the end of the file. If it is refused, the
  // visitor has already seen the earlier bursts.
  if (!emit(read_to)) return fail(error, "invalid or truncated SMPTE 337M burst");
  return true;
}

// An FNV-1a step for each byte, continuing from the given hash so that bursts can be chained. The
// bytes 8E 07 are hashed as 07, then 8E, the order parse_s337m_16le stores; an odd last byte is
// left out.
std::uint64_t s337m_hash_carrier_words(std::uint64_t hash, std::span<const std::uint8_t> words) {
  const std::uint8_t* bytes = words.data();
  const std::size_t end = words.size() - words.size() % 2;
  for (std::size_t i = 0; i < end; i += 2) {
    hash = (hash ^ bytes[i + 1]) * 0x100000001B3ull;
    hash = (hash ^ bytes[i]) * 0x100000001B3ull;
  }
  return hash;
}

std::optional<S337mCarrierTotals> s337m_carrier_totals(const S337mCarrierRead& read, std::string* error) {
  S337mCarrierTotals totals;
  const bool parsed = read_s337m_16le(
      read,
      [&totals](const S337mBurstView& burst) {
        ++totals.bursts;
        totals.payload_bytes += burst.words.size();
        totals.payload_hash = s337m_hash_carrier_words(totals.payload_hash, burst.words);
      },
      error);
  // Totals gathered before a failure cover only part of the carrier and are dropped.
  if (!parsed) return std::nullopt;
  return totals;
}

std::optional<S337mCarrierTotals> s337m_carrier_totals(const std::string& path, std::string* error) {
  std::optional<platform::ReadOnlyFile> file = platform::ReadOnlyFile::open(path);
  if (!file) {
    fail(error, "carrier input open failed");
    return std::nullopt;
  }
  return s337m_carrier_totals(
      [&file](std::uint64_t offset, char* buffer, std::size_t count) { return file->read_at(offset, buffer, count); },
      error);
}

bool parse_s337m_16le(const std::string& path, std::vector<S337mFrame>* frames, std::string* error) {
  if (frames == nullptr) return fail(error, "frame destination is missing");
  frames->clear();
  const bool read = read_s337m_16le(
      path,
      [frames](const S337mBurstView& burst) {
        S337mFrame frame;
        frame.preamble.assign(burst.preamble.begin(), burst.preamble.end());
        frame.payload = swapped_words(burst.words.data(), burst.words.size());
        frames->push_back(std::move(frame));
      },
      error);
  if (!read) {
    // Frames collected before the failure are removed, so the caller gets the whole carrier or
    // nothing.
    frames->clear();
    return false;
  }
  return true;
}

std::vector<std::uint8_t> s337m_burst_bytes(const S337mFrame& frame) {
  // An odd payload has no whole last word to swap; the empty result marks it.
  if (frame.payload.size() % 2 != 0) return {};
  std::vector<std::uint8_t> bytes(frame.preamble);
  const std::vector<std::uint8_t> words = swapped_words(frame.payload.data(), frame.payload.size());
  bytes.insert(bytes.end(), words.begin(), words.end());
  return bytes;
}

bool write_s337m_16le(const std::vector<S337mFrame>& frames, const std::string& path, std::string* error) {
  if (frames.empty()) return fail(error, "no Dolby E bursts to write");
  std::ofstream output(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  if (!output) return fail(error, "carrier output open failed");
  for (const S337mFrame& frame : frames) {
    if (frame.preamble.size() != 8 || frame.payload.size() % 2 != 0) {
      return fail(error, "invalid Dolby E bridge frame");
    }
    const std::vector<std::uint8_t> bytes = s337m_burst_bytes(frame);
    output.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Closing flushes the stream's buffer, so the test after it also catches a write that fails only
  // then.
  output.close();
  if (!output) return fail(error, "carrier output write failed");
  return true;
}

std::uint64_t s337m_payload_hash(const std::vector<S337mFrame>& frames) {
  // The starting value and multiplier are those of 64-bit FNV-1a. Frame boundaries do not enter
  // the hash, so the same bytes divided differently give the same value.
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (const S337mFrame& frame : frames) {
    for (std::uint8_t byte : frame.payload) {
      hash ^= byte;
      hash *= 0x100000001B3ull;
    }
  }
  return hash;
}

std::uint64_t s337m_payload_bytes(const std::vector<S337mFrame>& frames) {
  std::uint64_t total = 0;
  for (const S337mFrame& frame : frames) total += frame.payload.size();
  return total;
}

}  // namespace veltrane::media::payload
