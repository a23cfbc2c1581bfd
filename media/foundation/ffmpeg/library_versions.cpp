#include "media/foundation/ffmpeg/library_versions.h"

#include <aom/aom_codec.h>
#include <vpx/vpx_codec.h>
#include <x265.h>

#include <cstdint>  // x264.h needs the fixed-width integer types first
#include <x264.h>

extern "C" {
#include <libavutil/avutil.h>
}

namespace veltrane::media::ffmpeg {

std::string_view veltrane_version() { return VELTRANE_VERSION_TEXT; }

std::string_view ffmpeg_version() { return av_version_info(); }

// libx264 has no version call; its header names the build whose soname is linked.
std::string_view x264_version() { return X264_POINTVER; }

std::string_view x265_version() { return x265_version_str; }

std::string_view libaom_version() { return aom_codec_version_str(); }

std::string_view libvpx_version() { return vpx_codec_version_str(); }

// Dolby Vision RPUs are parsed and written by the engine's own layer.
std::string_view dolby_vision_rpu_writer() { return "none (built-in RPU writer)"; }

}  // namespace veltrane::media::ffmpeg
