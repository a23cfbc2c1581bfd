#include "cli/dolby_e_fixture.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "cli/partial_output.h"

namespace veltrane::cli {
namespace {

constexpr std::size_t kBurstBytes = 3840;
constexpr std::size_t kPayloadBytes = kBurstBytes - 8;

std::string failed(const char* reason) {
  return std::string("{\"schema\":\"dolby-e-fixture-v1\",\"status\":\"FAILED\",\"reason\":\"") + reason + "\"}";
}

// Burst n: preamble Pa Pb Pc Pd, then the pattern B in big-endian 16-bit words
// stored low byte first. B starts 07 8E 00 so that the first payload word is
// the Dolby E sync word 0x078E.
std::array<char, kBurstBytes> burst(std::size_t n) {
  std::array<char, kBurstBytes> bytes{};
  const std::uint8_t preamble[8] = {0x72, 0xF8, 0x1F, 0x4E, 0x1C, 0x00, 0x00, 0xE4};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>(preamble[i]);
  auto pattern = [n](std::size_t p) -> std::uint8_t {
    if (p == 0) return 0x07;
    if (p == 1) return 0x8E;
    if (p == 2) return 0x00;
    return static_cast<std::uint8_t>((17 * p + 29 * n) % 256);
  };
  for (std::size_t p = 0; p < kPayloadBytes; p += 2) {
    bytes[8 + p] = static_cast<char>(pattern(p + 1));
    bytes[8 + p + 1] = static_cast<char>(pattern(p));
  }
  return bytes;
}

}  // namespace

std::string make_dolby_e_s337m_fixture(const std::string& output_path, int frame_count) {
  if (frame_count < 4) return failed("at least four frames are required");
  const std::filesystem::path path(output_path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return failed("output open failed");
  for (int n = 0; n < frame_count && out; ++n) {
    const auto bytes = burst(static_cast<std::size_t>(n));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  out.close();
  // A short or failed write must not leave a carrier that looks complete.
  if (!out) {
    remove_partial_output(path);
    return failed("output write failed");
  }
  const std::uintmax_t size = std::filesystem::file_size(path);
  const std::uintmax_t expected = kBurstBytes * static_cast<std::uintmax_t>(frame_count);
  if (size != expected) {
    remove_partial_output(path);
    return failed("output size mismatch");
  }
  return "{\"schema\":\"dolby-e-fixture-v1\",\"status\":\"PASSED\",\"carrier\":\"smpte-337m-16le\",\"frames\":" +
         std::to_string(frame_count) + ",\"bytes\":" + std::to_string(size) + "}";
}

}  // namespace veltrane::cli
