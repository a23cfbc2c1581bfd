#include "media/export/probed_source.h"

#include "media/foundation/ffmpeg/local_file.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::exporting {

ProbedSource probe_source(const std::string& path) {
  ProbedSource probed;
  probed.opened = ffmpeg::open_local_input(probed.input, path) >= 0;
  probed.streams_read = probed.opened && avformat_find_stream_info(probed.input.get(), nullptr) >= 0;
  return probed;
}

}  // namespace veltrane::media::exporting
