#pragma once
// Test seam of the hardware video decoder: simulates hardware devices that fail
// or open, so that the "repeat in software" paths of the decoder's callers can
// be tested on machines without a GPU. Only test programs install one; no
// command line reaches it.
//
// A simulated device decodes with the software decoder, reports the device's
// backend and hardware_active, treats frames of the stream's pixel format as
// hardware frames, and "transfers" them to system memory by reference.

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace veltrane::media::ffmpeg {

struct HardwareDecodeSimulation {
  bool device_opens = false;  // false: every hardware attempt fails
  AVHWDeviceType device_type = AV_HWDEVICE_TYPE_D3D11VA;  // the type whose attempt opens
  int transfers_before_failure = -1;  // frame transfers that succeed before all fail; -1: none fail
  int transfers = 0;                  // successful transfers so far
  int devices_opened = 0;             // simulated devices opened so far
};

// Installs a simulation for its lifetime (the previous one comes back after).
class ScopedHardwareDecodeSimulation {
 public:
  explicit ScopedHardwareDecodeSimulation(HardwareDecodeSimulation& simulation);
  ~ScopedHardwareDecodeSimulation();
  ScopedHardwareDecodeSimulation(const ScopedHardwareDecodeSimulation&) = delete;
  ScopedHardwareDecodeSimulation& operator=(const ScopedHardwareDecodeSimulation&) = delete;

 private:
  HardwareDecodeSimulation* previous_;
};

}  // namespace veltrane::media::ffmpeg
