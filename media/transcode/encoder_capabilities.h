#pragma once
// Which video encoders this machine can really use for the transcode.

#include "media/transcode/encoder_capabilities_report.h"

namespace veltrane::media::transcode {

// For each output codec (mpeg2, h264, hevc, av1, vp9, ffv1, prores) and each
// backend (software, qsv, nvenc, amf, vulkan), the encoder the transcode
// would pick, whether FFmpeg registers it and whether a small test encoder
// opens (a hardware encoder opens only with its device and driver present).
// Never fails and is never partial: a failing probe is a false in its row.
EncoderCapabilitiesReport video_encoder_capabilities_report();

}  // namespace veltrane::media::transcode
