/*
 * Streams a BGRA picture to disk as RGB triples through one string buffer, emptied into the work
 * file at row ends, so the buffer holds little more than 64 KiB plus a row however tall the
 * picture is.
 */
#include "media/preview/ppm_image.h"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"

namespace veltrane::media::preview {

namespace {

constexpr std::size_t flush_bytes = 1 << 16;

bool rows_fit(const core::PreviewFrame& picture) {
  if (picture.width < 1 || picture.height < 1 || picture.stride < picture.width * 4LL) return false;
  // The last row needs its pixels but no padding: width 2, height 3, stride 16 asks for 2 * 16 + 8
  // = 40 bytes, not 48.
  const std::uint64_t last_row = static_cast<std::uint64_t>(picture.height - 1) * static_cast<std::uint64_t>(picture.stride);
  return last_row + static_cast<std::uint64_t>(picture.width) * 4 <= picture.pixels.size();
}

}  // namespace

bool write_ppm_image(const std::filesystem::path& target, const core::PreviewFrame& picture) {
  if (!rows_fit(picture)) return false;
  std::optional<platform::WorkFile> file =
      platform::WorkFile::create(platform::unique_sibling(target, "veltrane-work"));
  if (!file) return false;

  std::string bytes = "P6\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n255\n";
  for (std::int32_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = picture.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.stride);
    for (std::int32_t x = 0; x < picture.width; ++x) {
      const std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 4;
      // Bytes 2, 1, 0 turn BGR into RGB; the fourth byte is dropped, as P6 has no alpha.
      bytes.push_back(static_cast<char>(pixel[2]));
      bytes.push_back(static_cast<char>(pixel[1]));
      bytes.push_back(static_cast<char>(pixel[0]));
    }
    if (bytes.size() >= flush_bytes) {
      if (!file->write(bytes)) {
        file->discard();
        return false;
      }
      bytes.clear();
    }
  }
  // Writes what the last flush left over, which for a small picture is the whole image, header
  // included.
  if (!file->write(bytes) || !file->publish_replacing(target)) {
    file->discard();
    return false;
  }
  return true;
}

}  // namespace veltrane::media::preview
