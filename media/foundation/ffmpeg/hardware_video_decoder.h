#pragma once
// A video decoder that decodes on the graphics hardware when it can (Direct3D 11
// video acceleration, then Vulkan, through FFmpeg's device contexts) and in
// software otherwise, and says which it got. Callers drive decoding with
// FFmpeg's send and receive functions on `context`.

#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;

namespace veltrane::media::ffmpeg {

class HardwareVideoDecoder {
 public:
  HardwareVideoDecoder() = default;
  ~HardwareVideoDecoder();
  HardwareVideoDecoder(const HardwareVideoDecoder&) = delete;
  HardwareVideoDecoder& operator=(const HardwareVideoDecoder&) = delete;

  // Opens a decoder for the parameters, trying hardware first unless
  // `try_hardware` is false or VELTRANE_DISABLE_HARDWARE_DECODE is exactly "1",
  // "true" or "TRUE"; then `software_decoder` (may be null). False leaves the
  // decoder closed.
  bool open(const AVCodecParameters* parameters, AVCodecID codec, const AVCodec* software_decoder,
            bool try_hardware);

  // Opens `software_decoder` with `software_threads` codec threads; expects a closed decoder.
  bool open_software(const AVCodecParameters* parameters, const AVCodec* software_decoder);

  // Releases everything and returns to the initial state.
  void close();

  // The frame in system memory: the frame itself when it is not a hardware
  // frame, else a copy transferred into `scratch` (null when the transfer fails).
  const AVFrame* cpu_frame(const AVFrame* frame, AVFrame* scratch);

  bool is_hardware_frame(const AVFrame* frame) const;

  // FFmpeg's get_format callback: the hardware format when offered, else
  // FFmpeg's default choice (the stream then decodes into system memory).
  static AVPixelFormat select_pixel_format(AVCodecContext* context, const AVPixelFormat* formats);

  // Codec threads of the software decoders opened from now on (kept by close);
  // 0 gives up to 8, one per core.
  int software_threads = 0;
  AVCodecContext* context = nullptr;  // the open decoder; null when closed
  AVBufferRef* device = nullptr;      // hardware device context reference
  AVPixelFormat hardware_format = AV_PIX_FMT_NONE;
  bool hardware_active = false;
  bool hardware_frame_copied = false;  // cpu_frame met a hardware frame since open or close
  std::string backend = "software";    // "software", "d3d11va", "vulkan" or "hardware"

 private:
  bool open_hardware(const AVCodecParameters* parameters, AVCodecID codec, AVHWDeviceType type);
  bool open_simulated_hardware(const AVCodecParameters* parameters, AVCodecID codec,
                               const AVCodec* software_decoder, AVHWDeviceType type);

  bool simulated_ = false;
};

// A decoder of the codec offering a device-context hardware configuration of
// the type: FFmpeg's default decoder first, then the registry in order; null
// when none.
const AVCodec* find_hardware_decoder(AVCodecID codec, AVHWDeviceType type);

// True when VELTRANE_DISABLE_HARDWARE_DECODE is exactly "1", "true" or "TRUE".
bool hardware_decode_disabled_by_environment();

}  // namespace veltrane::media::ffmpeg
