/*
 * Opens a video decoder on the first device type that works and falls back to software. open()
 * closes the previous decoder, then tries each type through open_hardware, or through
 * open_simulated_hardware while a simulation is installed, and finally open_software. During
 * decoding FFmpeg calls select_pixel_format, which finds the object through the context's opaque
 * pointer and picks the format recorded in hardware_format. cpu_frame compares frames with that
 * same field to decide whether a transfer to system memory is needed.
 */
#include "media/foundation/ffmpeg/hardware_video_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/ffmpeg_logging.h"
#include "media/foundation/ffmpeg/hardware_decode_simulation.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace veltrane::media::ffmpeg {
namespace {

// Installed only by test programs (constant-initialised: no start-up code).
HardwareDecodeSimulation* installed_simulation = nullptr;

constexpr AVHWDeviceType kDeviceOrder[] = {AV_HWDEVICE_TYPE_D3D11VA, AV_HWDEVICE_TYPE_VULKAN};

// The decoder's first configuration for the device type through a device
// context; null when it has none.
const AVCodecHWConfig* device_context_config(const AVCodec* decoder, AVHWDeviceType type) {
  // avcodec_get_hw_config answers null past the last entry, which ends the loop. The decoder
  // itself must not be null.
  for (int index = 0;; ++index) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, index);
    if (config == nullptr) return nullptr;
    // Methods are a bit set, and a configuration may offer the device type only through other
    // set-up methods, so both tests are needed.
    if (config->device_type == type && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0) {
      return config;
    }
  }
}

std::string backend_name(AVHWDeviceType type) {
  const char* name = av_hwdevice_get_type_name(type);
  return name != nullptr ? name : "hardware";
}

}  // namespace

bool hardware_decode_disabled_by_environment() {
  const char* value = std::getenv("VELTRANE_DISABLE_HARDWARE_DECODE");
  if (value == nullptr) return false;
  // Exact comparison: "True", "yes" or an empty value leaves hardware decoding on.
  return std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0 ||
         std::strcmp(value, "TRUE") == 0;
}

ScopedHardwareDecodeSimulation::ScopedHardwareDecodeSimulation(HardwareDecodeSimulation& simulation)
    : previous_(installed_simulation) {
  // Only the address is kept, so the simulation must outlive this scope. Nested scopes must end in
  // reverse order for each to put back the right predecessor.
  installed_simulation = &simulation;
}

ScopedHardwareDecodeSimulation::~ScopedHardwareDecodeSimulation() { installed_simulation = previous_; }

const AVCodec* find_hardware_decoder(AVCodecID codec, AVHWDeviceType type) {
  const AVCodec* preferred = avcodec_find_decoder(codec);
  // The default decoder may be a software-only library while another decoder of the same codec
  // supports the device; the registry walk below finds that one.
  if (preferred != nullptr && device_context_config(preferred, type) != nullptr) return preferred;
  void* iterator = nullptr;
  while (const AVCodec* candidate = av_codec_iterate(&iterator)) {
    if (candidate->id == codec && av_codec_is_decoder(candidate) &&
        device_context_config(candidate, type) != nullptr) {
      return candidate;
    }
  }
  return nullptr;
}

HardwareVideoDecoder::~HardwareVideoDecoder() { close(); }

void HardwareVideoDecoder::close() {
  // The codec context holds its own reference to the device, so the device can close only after
  // both this call and the next.
  avcodec_free_context(&context);
  av_buffer_unref(&device);
  hardware_format = AV_PIX_FMT_NONE;
  hardware_active = false;
  hardware_frame_copied = false;
  simulated_ = false;
  backend = "software";
}

bool HardwareVideoDecoder::open(const AVCodecParameters* parameters, AVCodecID codec,
                                const AVCodec* software_decoder, bool try_hardware) {
  close();
  if (parameters == nullptr) return false;
  if (try_hardware && !hardware_decode_disabled_by_environment()) {
    for (AVHWDeviceType type : kDeviceOrder) {
      const bool opened = installed_simulation != nullptr
                              ? open_simulated_hardware(parameters, codec, software_decoder, type)
                              : open_hardware(parameters, codec, type);
      if (opened) return true;
    }
    // open_hardware sets hardware_format before the steps that can fail. Left behind, it would
    // have is_hardware_frame compare software frames with a device's format.
    av_buffer_unref(&device);
    hardware_format = AV_PIX_FMT_NONE;
  }
  if (software_decoder == nullptr) return false;
  return open_software(parameters, software_decoder);
}

bool HardwareVideoDecoder::open_hardware(const AVCodecParameters* parameters, AVCodecID codec,
                                         AVHWDeviceType type) {
  const AVCodec* decoder = find_hardware_decoder(codec, type);
  if (decoder == nullptr) return false;
  const AVCodecHWConfig* config = device_context_config(decoder, type);
  if (config == nullptr) return false;
  // Must be known before avcodec_open2, because select_pixel_format reads it whenever FFmpeg asks
  // for a format.
  hardware_format = config->pix_fmt;
  // Lives until the function returns, so it covers both creating the device and opening the codec.
  const QuietHardwareProbe quiet;
  if (av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0) < 0) return false;

  context = avcodec_alloc_context3(decoder);
  bool opened = context != nullptr && avcodec_parameters_to_context(context, parameters) >= 0;
  if (opened) {
    // The callback is static and reaches this object through the pointer, so the object must stay
    // at its address while the context lives; copying is deleted.
    context->opaque = this;
    context->get_format = select_pixel_format;
    context->hw_device_ctx = av_buffer_ref(device);
    opened = context->hw_device_ctx != nullptr && avcodec_open2(context, decoder, nullptr) >= 0;
  }
  if (!opened) {
    avcodec_free_context(&context);
    av_buffer_unref(&device);
    return false;
  }
  // Says that the decoder opened on a device. A stream whose formats do not include
  // hardware_format still decodes into system memory, and cpu_frame then returns its frames as
  // they are.
  hardware_active = true;
  backend = backend_name(type);
  return true;
}

bool HardwareVideoDecoder::open_simulated_hardware(const AVCodecParameters* parameters, AVCodecID codec,
                                                   const AVCodec* software_decoder, AVHWDeviceType type) {
  // A type mismatch fails like a missing device, so open() moves on: with device_type Vulkan, the
  // Direct3D 11 attempt fails and the second one opens.
  if (!installed_simulation->device_opens || installed_simulation->device_type != type) return false;
  const AVCodec* decoder = software_decoder != nullptr ? software_decoder : avcodec_find_decoder(codec);
  if (decoder == nullptr) return false;
  context = avcodec_alloc_context3(decoder);
  bool opened = context != nullptr && avcodec_parameters_to_context(context, parameters) >= 0;
  if (opened) {
    context->opaque = this;
    context->get_format = select_pixel_format;
    opened = avcodec_open2(context, decoder, nullptr) >= 0;
  }
  if (!opened) {
    avcodec_free_context(&context);
    return false;
  }
  simulated_ = true;
  ++installed_simulation->devices_opened;
  // A starting value from the stream's parameters; select_pixel_format replaces it if the decoder
  // asks for a format later.
  hardware_format = static_cast<AVPixelFormat>(parameters->format);
  hardware_active = true;
  backend = backend_name(type);
  return true;
}

bool HardwareVideoDecoder::open_software(const AVCodecParameters* parameters, const AVCodec* software_decoder) {
  if (software_decoder == nullptr || parameters == nullptr) return false;
  context = avcodec_alloc_context3(software_decoder);
  if (context == nullptr) return false;
  // Has to be set before avcodec_open2, which starts the threads. Zero or less means
  // decoder_thread_count's 1 to 8.
  context->thread_count = software_threads > 0 ? software_threads : decoder_thread_count();
  if (avcodec_parameters_to_context(context, parameters) < 0 ||
      avcodec_open2(context, software_decoder, nullptr) < 0) {
    avcodec_free_context(&context);
    return false;
  }
  backend = "software";
  return true;
}

AVPixelFormat HardwareVideoDecoder::select_pixel_format(AVCodecContext* context, const AVPixelFormat* formats) {
  auto* decoder = context != nullptr ? static_cast<HardwareVideoDecoder*>(context->opaque) : nullptr;
  if (decoder != nullptr && decoder->simulated_) {
    // A simulated device hands out the decoder's own system-memory format.
    decoder->hardware_format = avcodec_default_get_format(context, formats);
    return decoder->hardware_format;
  }
  if (decoder != nullptr && decoder->hardware_format != AV_PIX_FMT_NONE && formats != nullptr) {
    // The offered list ends with AV_PIX_FMT_NONE, which is why an unset hardware_format is
    // excluded above.
    for (const AVPixelFormat* format = formats; *format != AV_PIX_FMT_NONE; ++format) {
      if (*format == decoder->hardware_format) return *format;
    }
  }
  return avcodec_default_get_format(context, formats);
}

bool HardwareVideoDecoder::is_hardware_frame(const AVFrame* frame) const {
  // A blank frame's format is -1, the value of AV_PIX_FMT_NONE, so without the middle test it
  // would pass for a hardware frame on a software decoder.
  return frame != nullptr && hardware_format != AV_PIX_FMT_NONE && frame->format == hardware_format;
}

const AVFrame* HardwareVideoDecoder::cpu_frame(const AVFrame* frame, AVFrame* scratch) {
  if (frame == nullptr) return nullptr;
  if (!is_hardware_frame(frame)) return frame;
  // Set before the transfer, so that a failed transfer still counts.
  hardware_frame_copied = true;
  if (scratch == nullptr) return nullptr;
  // An empty scratch frame makes the transfer allocate its buffers and choose the system-memory
  // format; it also drops the previous picture.
  av_frame_unref(scratch);
  if (simulated_) {
    HardwareDecodeSimulation* simulation = installed_simulation;
    // With a limit of 2, counts 0 and 1 pass and the third transfer fails, as do later ones; 0
    // fails the first, and a negative limit turns the check off.
    if (simulation != nullptr && simulation->transfers_before_failure >= 0 &&
        simulation->transfers >= simulation->transfers_before_failure) {
      return nullptr;
    }
    if (av_frame_ref(scratch, frame) < 0) return nullptr;
    if (simulation != nullptr) ++simulation->transfers;
    return scratch;
  }
  if (av_hwframe_transfer_data(scratch, frame, 0) < 0) return nullptr;
  // The transfer moves only the picture data; timestamps, colour description and other properties
  // are copied here.
  if (av_frame_copy_props(scratch, frame) < 0) return nullptr;
  return scratch;
}

}  // namespace veltrane::media::ffmpeg
