#pragma once
// Which video encoders this machine can really use for the transcode.

#include "media/transcode/encoder_capabilities_report.h"
#include "media/transcode/transform_options.h"

namespace veltrane::media::transcode {

// For each output codec (mpeg2, h264, hevc, av1, vp9, ffv1, prores) and each
// backend (software, qsv, nvenc, amf, vulkan), the encoder the transcode
// would pick, whether FFmpeg registers it and whether a small test encoder
// opens (a hardware encoder opens only with its device and driver present).
// Never fails and is never partial: a failing probe is a false in its row.
EncoderCapabilitiesReport video_encoder_capabilities_report();

// Empty when the hardware backend's encoder for `codec` is registered and its
// small test encoder opens, as in the report (for VideoOutputCodec::source,
// the source's codec not known yet, when one of the seven codecs' encoders
// does); else the sentence saying why it is not available on this machine.
// Software and automatic need no device: always empty.
std::string unavailable_video_encoder(VideoOutputCodec codec, VideoHardwareEncoder backend);

}  // namespace veltrane::media::transcode
