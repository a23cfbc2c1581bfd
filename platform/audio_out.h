#pragma once
// The sound device: interleaved signed 16-bit PCM handed over in blocks that
// the caller owns and polls, with the verbs of a wave-out device (open,
// prepare, write, done, position, reset, unprepare, close). No thread and no
// callback: every write, done and position call first moves pending samples
// to the device, so a caller that polls keeps it fed.
//
// VELTRANE_AUDIO_DEVICE chooses the device: unset or empty the ALSA PCM
// "default", "null" a paced null sink that plays by the steady clock (for
// machines without sound and for tests), anything else the ALSA PCM of that
// name ("plughw:1", "plug:null"). ALSA's own messages are dropped, so standard
// error holds only the program's lines.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::platform {

struct AudioFormat {
  int channels = 2;
  int sample_rate = 48000;
};

// One block handed to the device. The caller keeps it at a fixed address from
// `write` until it is done (or the device is reset) and unprepared.
struct AudioHeader {
  const std::int16_t* data = nullptr;
  std::uint32_t byte_length = 0;
  bool prepared = false;
  bool done = false;
  // The device's own bookkeeping.
  std::uint64_t frames_sent = 0;  // frames of this block the device took
  std::uint64_t end_frame = 0;    // the block's end on the device's frame count
};

enum class AudioPositionUnit { samples, bytes, milliseconds };

struct AudioPosition {
  std::uint64_t value = 0;
  AudioPositionUnit unit = AudioPositionUnit::samples;
};

struct AudioOutOpening;

class AudioOut {
 public:
  // The device VELTRANE_AUDIO_DEVICE names, opened for `format`; without a
  // device when it does not open, with the reason.
  static AudioOutOpening open(const AudioFormat& format);

  AudioOut(AudioOut&&) noexcept;
  AudioOut& operator=(AudioOut&&) noexcept;
  AudioOut(const AudioOut&) = delete;
  AudioOut& operator=(const AudioOut&) = delete;
  ~AudioOut();  // closes; never touches a block

  bool prepare(AudioHeader& header);
  // Queues a prepared block; false when the device refuses it (a failed device
  // refuses every block).
  bool write(AudioHeader& header);
  // Whether every sample of a written block was played (every queued block is
  // done after a reset or once the device failed).
  bool done(AudioHeader& header);
  // Sample frames played since the open, never decreasing.
  std::optional<AudioPosition> position();
  // Stops at once; every queued block comes back done, unplayed.
  void reset();
  void unprepare(AudioHeader& header);
  void close();

  // The device stopped working (an error, or nothing played for 2 s while
  // samples were pending).
  bool failed() const;

  struct Impl;

 private:
  explicit AudioOut(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct AudioOutOpening {
  std::optional<AudioOut> device;
  std::string failure;  // empty when the device opened
};

// Test seam, for test programs only (no command line reaches it): a device
// that refuses to open or refuses one block, answers positions in other
// units, keeps a copy of every sample it is given, or a null sink whose clock
// runs faster.
struct AudioOutSimulation {
  bool refuse_open = false;
  int refuse_prepare_of_block = -1;  // 0-based block number; -1 none
  int refuse_write_of_block = -1;
  AudioPositionUnit position_unit = AudioPositionUnit::samples;
  std::vector<std::int16_t>* captured = nullptr;  // every sample written, in order
  std::uint32_t null_clock_speed = 1;             // the null sink plays this many times faster
};

// Installs a simulation for its lifetime (the previous one comes back after).
class ScopedAudioOutSimulation {
 public:
  explicit ScopedAudioOutSimulation(const AudioOutSimulation& simulation);
  ~ScopedAudioOutSimulation();
  ScopedAudioOutSimulation(const ScopedAudioOutSimulation&) = delete;
  ScopedAudioOutSimulation& operator=(const ScopedAudioOutSimulation&) = delete;

 private:
  const AudioOutSimulation* previous_;
};

}  // namespace veltrane::platform
