#pragma once
// Internal to media/boundary: the HDR10+ SEI NAL unit of a decoded picture,
// shared by the boundary encoder (which re-creates the metadata of re-encoded
// pictures) and the HDR10+ sequence report (which fingerprints it).

#include <cstdint>
#include <vector>

struct AVFrame;

namespace veltrane::media::boundary {

// make_hevc_prefix_sei_t35 of the picture's AV_FRAME_DATA_DYNAMIC_HDR_PLUS
// side data serialised by hdr_plus_to_t35. Empty for a null picture, a picture
// without that side data or with a block smaller than AVDynamicHDRPlus, and for
// values the serializer refuses.
std::vector<std::uint8_t> hdr10plus_nal_from_frame(const AVFrame* frame);

}  // namespace veltrane::media::boundary
