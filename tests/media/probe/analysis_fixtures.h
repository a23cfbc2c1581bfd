#pragma once
// Sources for the analysis tests that make_test_clip does not write: copies
// with stream side data added, tagged 24-bit PCM tracks, a container without
// streams, and names that are not regular files.

#include <functional>
#include <filesystem>

#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

struct AVStream;

namespace veltrane::test {

// copy_media_file with `adjust` changing each output stream (side data,
// metadata) before the header is written. Throws std::runtime_error.
void copy_with_stream_changes(const std::filesystem::path& source, const std::filesystem::path& output,
                              const std::function<void(AVStream& output_stream)>& adjust);

// A Matroska file of six short PCM tracks, in this order: S24LE tagged
// "dolby_e", S24LE tagged "s302m", S24LE tagged "Dolby_E", S24LE untagged,
// S16LE tagged "s302m", S24LE tagged "other".
void make_tagged_pcm_clip(const std::filesystem::path& output);

// An FFmpeg metadata file: a container with a title and one chapter but no
// streams.
void make_streamless_file(const std::filesystem::path& output);

// A named pipe nobody writes to: opening it for reading would block for ever.
std::filesystem::path make_fifo(const ScratchFolder& folder, const std::string& name);

}  // namespace veltrane::test
