#include "media/foundation/payload/s337m_carrier.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace veltrane::media {

namespace {

// A 16-bit Dolby E preamble (Pa 0xF872, Pb 0x4E1F, data type 28) followed by
// the first Dolby E sync word 0x078E/0x078F.
bool dolby_e_preamble_at(const std::vector<std::uint8_t>& data, std::size_t offset) {
  if (offset > data.size() || data.size() - offset < 12) return false;
  const std::uint8_t* p = data.data() + offset;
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
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == ".s337m" || extension == ".dolbye";
}

bool parse_s337m_16le(const std::string& path, std::vector<S337mFrame>* frames, std::string* error) {
  if (frames == nullptr) return fail(error, "frame destination is missing");
  frames->clear();
  const std::filesystem::path file(path);
  std::error_code ignored;
  std::ifstream input(file, std::ios::binary);
  if (!input || std::filesystem::is_directory(file, ignored)) return fail(error, "carrier input open failed");
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
  if (input.bad()) return fail(error, "carrier input open failed");
  if (data.size() < 8 || !dolby_e_preamble_at(data, 0)) {
    return fail(error, "only 16-bit little-endian SMPTE 337M Dolby E carriers are supported");
  }

  std::vector<std::size_t> boundaries{0};
  for (std::size_t offset = 8; offset + 8 <= data.size();) {
    if (dolby_e_preamble_at(data, offset)) {
      boundaries.push_back(offset);
      offset += 8;
    } else {
      ++offset;
    }
  }
  boundaries.push_back(data.size());

  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    const std::size_t begin = boundaries[i];
    const std::size_t distance = boundaries[i + 1] - begin;
    if (distance <= 8 || distance % 2 != 0) {
      frames->clear();
      return fail(error, "invalid or truncated SMPTE 337M burst");
    }
    S337mFrame frame;
    frame.preamble.assign(data.begin() + static_cast<std::ptrdiff_t>(begin),
                          data.begin() + static_cast<std::ptrdiff_t>(begin + 8));
    frame.payload = swapped_words(data.data() + begin + 8, distance - 8);
    frames->push_back(std::move(frame));
  }
  if (frames->empty()) return fail(error, "no Dolby E bursts found");
  return true;
}

std::vector<std::uint8_t> s337m_burst_bytes(const S337mFrame& frame) {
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
  output.close();
  if (!output) return fail(error, "carrier output write failed");
  return true;
}

std::uint64_t s337m_payload_hash(const std::vector<S337mFrame>& frames) {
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

}  // namespace veltrane::media
