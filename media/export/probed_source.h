#pragma once
// The effective input of an edit export opened once, its stream information
// read once: the checks that look only at its streams, time bases and
// chapters (staging, stream selection, chapters, fade timing) share it, so
// none of them pays for another open and stream-information pass. Internal to
// the edit export.

#include <string>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVFormatContext;

namespace veltrane::media::exporting {

struct ProbedSource {
  ffmpeg::FormatInputHandle input;
  bool opened = false;        // the container opened
  bool streams_read = false;  // and its stream information was read
  // The opened input with its stream information; null when either step failed.
  AVFormatContext* streams() const { return streams_read ? input.get() : nullptr; }
};

// Opens `path` through the one local-file open and reads its stream information.
ProbedSource probe_source(const std::string& path);

}  // namespace veltrane::media::exporting
