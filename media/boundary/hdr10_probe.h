#pragma once
// The HDR10 static metadata of an HEVC source as libx265 parameters, so a
// re-encoded segment signals the same mastering display and light levels.
// Internal to media/boundary.

#include <string>

struct AVMasteringDisplayMetadata;
struct AVContentLightMetadata;

namespace veltrane::media::boundary {

// "master-display=G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)[:max-cll=C,F]:hdr10=1";
// empty without complete mastering-display data, or when a value has a
// non-positive denominator or does not fit x265's field once scaled.
std::string hdr10_x265_parameters(const AVMasteringDisplayMetadata* display, const AVContentLightMetadata* light);

// The parameters of the first picture the source's video decodes to; empty
// when the source cannot be opened or decoded (not an error).
std::string probe_hdr10_x265_parameters(const std::string& source);

}  // namespace veltrane::media::boundary
