#pragma once
// The placed decode contexts of a file's video, read as an audit reads them.

#include <filesystem>

#include "media/index/decode_contexts.h"

namespace veltrane::test {

// The decode contexts of video stream 0 of `path` and its display times.
// Throws std::runtime_error when the file does not open or read to its end.
media::index::PlacedDecodeContexts read_placed_contexts(const std::filesystem::path& path);

}  // namespace veltrane::test
