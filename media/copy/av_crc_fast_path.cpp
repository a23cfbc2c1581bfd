// FFmpeg's CRC routine, taken over for this program: the Matroska muxer
// checksums every cluster it writes with the 32-bit IEEE table (CRC-32
// elements), and FFmpeg's table walk costs a copied 1080p range about a
// fifth of its writing. zlib's CRC-32 gives the same value several times
// faster; every other table goes on to FFmpeg's own routine, unchanged.
// The linker keeps this file in every program that links the copy library
// (see CMakeLists.txt), and the dynamic linker then binds FFmpeg's own
// calls here.

#include <dlfcn.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/crc.h>
}

namespace {

using CrcRoutine = std::uint32_t (*)(const AVCRC*, std::uint32_t, const std::uint8_t*, std::size_t);

// The byte-wise walk every FFmpeg table supports, for a library routine
// that could not be found.
std::uint32_t table_walk(const AVCRC* table, std::uint32_t crc, const std::uint8_t* buffer, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) crc = table[static_cast<std::uint8_t>(crc) ^ buffer[i]] ^ (crc >> 8);
  return crc;
}

CrcRoutine library_routine() {
  static const CrcRoutine routine = [] {
    void* found = dlsym(RTLD_NEXT, "av_crc");
    return found != nullptr ? reinterpret_cast<CrcRoutine>(found) : &table_walk;
  }();
  return routine;
}

}  // namespace

extern "C" std::uint32_t av_crc(const AVCRC* ctx, std::uint32_t crc, const std::uint8_t* buffer, std::size_t length) {
  static const AVCRC* const ieee_le = av_crc_get_table(AV_CRC_32_IEEE_LE);
  if (ctx != ieee_le || ieee_le == nullptr) return library_routine()(ctx, crc, buffer, length);
  // FFmpeg's form carries the register as it stands; zlib's inverts it on
  // the way in and out.
  if (length == 0) return crc;
  return ~static_cast<std::uint32_t>(crc32_z(~crc & 0xffffffffUL, buffer, length));
}
