// The IDR tracker of the preview decoders on arbitrary packets of H.264 and
// HEVC, length-prefixed (1 to 4 bytes) or in Annex-B form: it never reads past
// a packet and never keeps more than its 128 timestamps, the largest ones.
// The same bytes are also read as a shared texture object of the GPU preview
// (another process's memory): a header that passes the check never leads a
// reader past the object.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/preview/picture_types.h"
#include "platform/gpu_texture.h"
#include "tests/fuzz/fuzz_check.h"

using namespace veltrane;

namespace {

void check_texture_header(const std::uint8_t* data, std::size_t size) {
  // Exactly the object's bytes on the heap, so any read past them is caught.
  std::vector<std::byte> object(size);
  if (size > 0) std::memcpy(object.data(), data, size);
  const auto header = platform::read_shared_texture_header(object);
  if (!header) return;
  FUZZ_CHECK(header->width >= 1 && header->height >= 1);
  const std::size_t pixels = static_cast<std::size_t>(header->width) * static_cast<std::size_t>(header->height) * 4;
  FUZZ_CHECK(platform::shared_texture_header_size + pixels <= object.size());
  // The first and the last byte a reader of the rows touches.
  volatile std::byte touched = object[platform::shared_texture_header_size];
  touched = object[platform::shared_texture_header_size + pixels - 1];
  (void)touched;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_texture_header(data, size);
  FuzzedDataProvider input(data, size);
  media::preview::PreviewPictureTypes types;
  types.codec_id = input.ConsumeBool() ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  types.length_size = input.ConsumeIntegralInRange<std::int32_t>(0, 4);
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return 0;
  std::int64_t largest = INT64_MIN;
  while (input.remaining_bytes() > 0) {
    const auto pts = input.ConsumeIntegralInRange<std::int64_t>(-200, 200);
    // Exactly the packet's bytes on the heap, so any read past them is caught.
    std::vector<std::uint8_t> bytes = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
    packet->data = bytes.empty() ? nullptr : bytes.data();
    packet->size = static_cast<int>(bytes.size());
    packet->pts = pts;
    types.packet(packet);
    FUZZ_CHECK(types.idr_timestamps.size() <= media::preview::max_idr_timestamps);
    if (types.idr_timestamps.contains(pts)) largest = std::max(largest, pts);
    if (!types.idr_timestamps.empty()) FUZZ_CHECK(*types.idr_timestamps.rbegin() == largest);
  }
  packet->data = nullptr;
  packet->size = 0;
  av_packet_free(&packet);
  return 0;
}
