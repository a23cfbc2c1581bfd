#pragma once
// AVI stores one time per packet, its decode time. H.264 and HEVC pictures
// that are reordered (B pictures) are shown in another order than they are
// decoded, and that order lives only in the coded pictures: neither the
// file's packets nor a copy of them into another container says which
// picture is shown when, so such a file can neither be cut on its packets nor
// copied into a container that keeps presentation times.
// MPEG-4 Part 2 in AVI packs each B picture with its reference, and H.264
// without B pictures shows every picture when it is decoded: both cut.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct AVFormatContext;

namespace veltrane::media::ffmpeg {

// The sentence refusing to cut or copy `input` (an opened input with its
// stream information, shown to the user as `name`) when it is an AVI whose
// H.264 or HEVC video reorders its pictures: it names the stream, AVI's
// decode-only times and the way out. Empty otherwise, for no input, and when
// `listed` (stream indexes; empty or null: every stream) leaves that stream out.
std::string reordered_avi_refusal(const AVFormatContext* input, const std::filesystem::path& name,
                                  const std::vector<std::uint64_t>* listed = nullptr);

// The same for the file at `path`, opened on its own: a file that is no AVI
// of H.264 or HEVC is told by its header alone, without reading its stream
// information. Empty also when it cannot be opened, which the caller then
// reports in its own words.
std::string reordered_avi_refusal(const std::filesystem::path& path, const std::filesystem::path& name);

}  // namespace veltrane::media::ffmpeg
