#pragma once
// Whether this FFmpeg build can decode and re-encode each stream kind the
// boundary encoder has to match.

#include <functional>
#include <string>

struct AVCodec;

namespace veltrane::media::boundary {

// Finds an encoder by its FFmpeg name; null when the build has none.
using EncoderByName = std::function<const AVCodec*(const char* name)>;

// One line "codec-capabilities-v1": per stream kind (HEVC Main and Main 10,
// AV1 Main 8 and 10 bits, VP9 profiles 0 and 2) the decoder the engine would
// use, the boundary encoder and the result of really opening that encoder on a
// 64x64 picture; "PASSED" when every kind is available. Never fails.
std::string codec_capabilities_report();

// The same with encoders looked up through `find_encoder`, so a build that
// lacks one can be shown.
std::string codec_capabilities_report(const EncoderByName& find_encoder);

}  // namespace veltrane::media::boundary
