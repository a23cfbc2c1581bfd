/*
 * Opens a local file, then reads its stream information, and records in two flags how far it came.
 */
#include "media/export/probed_source.h"

#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_info_memo.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::exporting {

ProbedSource probe_source(const std::string& path) {
  ProbedSource probed;
  const std::optional<platform::OpenFileState> identity = platform::file_state(path);
  probed.opened = ffmpeg::open_local_input(probed.input, path) >= 0;
  // Skipped when the open failed, so `streams_read` implies `opened`.
  probed.streams_read = probed.opened && ffmpeg::find_stream_info_once(probed.input.get(), path, identity) >= 0;
  return probed;
}

}  // namespace veltrane::media::exporting
