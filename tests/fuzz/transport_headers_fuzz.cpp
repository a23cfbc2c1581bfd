// The two readers of bytes from another process: the shared preview object
// (header checked against the object size) and the control channel's frame
// prefixes. What they accept stays inside the bytes and writes back the same.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/control_pipe.h"
#include "core/shared_preview.h"
#include "tests/fuzz/fuzz_check.h"

using namespace veltrane::core;

namespace {

constexpr std::size_t preview_header_size = 120;

// The writer keeps at most 47 bytes of the colour mode (its field ends with a
// zero byte); a reader takes up to 48 from a field some other writer filled.
bool same_picture(const PreviewFrame& read, const PreviewFrame& written) {
  return read.sequence == written.sequence && read.frame_index == written.frame_index &&
         read.picture_type == written.picture_type && read.width == written.width && read.height == written.height &&
         read.stride == written.stride && read.pixel_format == written.pixel_format &&
         read.tone_mapped == written.tone_mapped &&
         read.display_color_mode.substr(0, 47) == written.display_color_mode && read.pixels == written.pixels;
}

void check_preview(std::span<const std::byte> object) {
  const auto frame = read_shared_preview(object);
  if (!frame) return;
  FUZZ_CHECK(!frame->pixels.empty());
  FUZZ_CHECK(preview_header_size + frame->pixels.size() <= object.size());
  FUZZ_CHECK(static_cast<std::uint64_t>(frame->stride) * static_cast<std::uint64_t>(frame->height) <=
             frame->pixels.size());
  FUZZ_CHECK(frame->display_color_mode.size() < 49);
  FUZZ_CHECK(std::memcmp(frame->pixels.data(), object.data() + preview_header_size, frame->pixels.size()) == 0);

  // Written back into an object of its own size, the picture reads the same;
  // the fields read are the bytes that were there.
  std::vector<std::byte> copy(preview_header_size + frame->pixels.size());
  FUZZ_CHECK(write_shared_preview(copy, *frame));
  const auto again = read_shared_preview(copy);
  FUZZ_CHECK(again && same_picture(*frame, *again));
  // (Bytes 16 to 19 are the acknowledged flag, 21 to 23 unread.)
  FUZZ_CHECK(std::memcmp(copy.data(), object.data(), 16) == 0);
  FUZZ_CHECK(copy[20] == object[20]);
  FUZZ_CHECK(std::memcmp(copy.data() + 24, object.data() + 24, 40) == 0);
  FUZZ_CHECK(std::memcmp(copy.data() + 72, frame->display_color_mode.data(), std::min<std::size_t>(frame->display_color_mode.size(), 47)) == 0);
}

void check_frames(std::span<const std::byte> stream) {
  // A stream of frames as a reader takes it: prefix, count bytes, next prefix.
  std::vector<std::byte> rewritten;
  std::size_t pos = 0;
  while (stream.size() - pos >= 4) {
    const std::span<const std::byte, 4> prefix(stream.data() + pos, 4);
    const auto count = control_frame_length(prefix);
    if (!count) break;
    FUZZ_CHECK(*count <= control_frame_limit);
    const auto written = control_frame_prefix(*count);
    FUZZ_CHECK(std::memcmp(written.data(), prefix.data(), 4) == 0);
    FUZZ_CHECK(control_frame_length(written) == count);
    if (*count > stream.size() - pos - 4) break;
    rewritten.insert(rewritten.end(), written.begin(), written.end());
    rewritten.insert(rewritten.end(), stream.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                     stream.begin() + static_cast<std::ptrdiff_t>(pos + 4 + *count));
    pos += 4 + *count;
  }
  FUZZ_CHECK(rewritten.size() == pos);
  FUZZ_CHECK(pos == 0 || std::memcmp(rewritten.data(), stream.data(), pos) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  check_preview(bytes);
  check_frames(bytes);
  // The first frame prefix decides alone: refused exactly above the limit.
  if (size >= 4) {
    const std::uint32_t count = data[0] | (std::uint32_t{data[1]} << 8) | (std::uint32_t{data[2]} << 16) |
                                (std::uint32_t{data[3]} << 24);
    FUZZ_CHECK(control_frame_length(std::span<const std::byte, 4>(bytes.data(), 4)).has_value() ==
               (count <= control_frame_limit));
  }
  return 0;
}
