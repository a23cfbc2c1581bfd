/*
 * Reads the decode contexts of stream 0 from an opened input, then the display times through a
 * second call that takes the path, and returns both together. A failed open or a missing context
 * result throws before the display times are read.
 */
#include "tests/support/placed_contexts.h"

#include <optional>
#include <stdexcept>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/index/picture_windows.h"

namespace veltrane::test {

media::index::PlacedDecodeContexts read_placed_contexts(const std::filesystem::path& path) {
  media::ffmpeg::FormatInputHandle input;
  if (media::ffmpeg::open_local_input_with_streams(input, path) < 0) {
    throw std::runtime_error("could not open " + path.string());
  }
  std::optional<media::index::DecodeContexts> contexts = media::index::read_decode_contexts(*input, 0);
  if (!contexts) throw std::runtime_error("could not read " + path.string() + " to its end");
  return {std::move(*contexts), media::index::read_display_timeline(path).pts};
}

}  // namespace veltrane::test
