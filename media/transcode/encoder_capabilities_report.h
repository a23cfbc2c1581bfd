#pragma once
// What the encoder capability probe returns, as values, and its one writer
// ("video-encoder-capabilities-v1").

#include <string>
#include <vector>

namespace veltrane::media::transcode {

// One codec and backend: the encoder the transcode would pick, whether FFmpeg
// registers it and whether a small test encoder opens.
struct EncoderCapability {
  std::string codec;    // "mpeg2", "h264", ...
  std::string backend;  // "software", "qsv", ...
  std::string name;     // empty when the backend has no encoder for the codec
  bool registered = false;
  bool available = false;
};

struct EncoderCapabilitiesReport {
  std::vector<EncoderCapability> encoders;  // by codec, then backend
};

// Always "PASSED": a failing probe is a false in its row.
std::string to_json(const EncoderCapabilitiesReport& report);

}  // namespace veltrane::media::transcode
