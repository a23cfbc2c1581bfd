#pragma once
// What this build is and which library builds it runs with: one reader per
// library, shared by the worker's delivery lines and the tool's `--versions`.

#include <string_view>

namespace veltrane::media::ffmpeg {

std::string_view veltrane_version();  // the project version of this build
std::string_view ffmpeg_version();    // av_version_info(): version, or the source revision of a git build
std::string_view x264_version();      // version and source commit, from the header of the linked build
std::string_view x265_version();      // x265_version_str (with its commit on builds between releases)
std::string_view libaom_version();
std::string_view libvpx_version();
std::string_view dolby_vision_rpu_writer();  // no libdovi is linked

}  // namespace veltrane::media::ffmpeg
