#pragma once
// AVI stores one time per packet, its decode time. H.264 and HEVC pictures
// that are reordered (B pictures) are shown in another order than they are
// decoded, and that order lives only in the coded pictures: neither the
// file's packets nor a copy of them into another container says which
// picture is shown when, so such a file cannot be cut on its packets.
// MPEG-4 Part 2 in AVI packs each B picture with its reference, and H.264
// without B pictures shows every picture when it is decoded: both cut.

#include <filesystem>
#include <string>

struct AVFormatContext;

namespace veltrane::media::ffmpeg {

// The sentence refusing to cut `input` (an opened input with its stream
// information, shown to the user as `name`) when it is an AVI whose H.264 or
// HEVC video reorders its pictures: it names the stream, AVI's decode-only
// times and the way out. Empty otherwise, and for no input.
std::string reordered_avi_refusal(const AVFormatContext* input, const std::filesystem::path& name);

// The same for the file at `path`, opened on its own: a file that is no AVI
// of H.264 or HEVC is told by its header alone, without reading its stream
// information. Empty also when it cannot be opened, which the caller then
// reports in its own words.
std::string reordered_avi_refusal(const std::filesystem::path& path, const std::filesystem::path& name);

}  // namespace veltrane::media::ffmpeg
