/*
 * Plays 16-bit PCM blocks through ALSA, or through a sink that merely counts time, without a
 * thread of its own. open builds an Impl and gives it an ALSA device or leaves pcm null. write
 * queues a prepared block, and write, done and position call pump, which sends samples, moves the
 * played count and marks finished blocks from the front of the queue. The frame counts in Impl tie
 * these steps together, and a device that broke stays broken.
 */
#include "platform/audio_out.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>

namespace veltrane::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A device that plays nothing for this long while samples wait has failed:
// the caller must never wait for ever on a stuck sound card.
constexpr std::chrono::seconds stall_limit{2};
// The buffer bounds how long a caller may go without polling: at 48000 Hz it holds about 12000
// frames, and after 250 ms without a new write the device runs dry.
constexpr unsigned buffer_us = 250000;
constexpr unsigned period_us = 20000;

const AudioOutSimulation* active_simulation = nullptr;

// ALSA writes its diagnostics to standard error by default.
void drop_alsa_message(const char*, int, const char*, int, const char*, ...) {}

std::string device_name() {
  const char* value = std::getenv("VELTRANE_AUDIO_DEVICE");
  if (value == nullptr || *value == '\0') return "default";
  return value;
}

// The opened PCM, or why it did not open, in ALSA's words.
struct AlsaOpen {
  snd_pcm_t* pcm = nullptr;
  std::string failure;
};

AlsaOpen open_alsa(const std::string& name, const AudioFormat& format) {
  snd_lib_error_set_handler(drop_alsa_message);
  snd_pcm_t* pcm = nullptr;
  // Non-blocking mode makes snd_pcm_writei answer -EAGAIN on a full buffer; send_pending relies on
  // that to return instead of waiting.
  if (const int error = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); error < 0) {
    return {nullptr, "ALSA could not open PCM device \"" + name + "\": " + snd_strerror(error)};
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_sw_params_t* sw = nullptr;
  bool ok = snd_pcm_hw_params_malloc(&hw) == 0 && snd_pcm_sw_params_malloc(&sw) == 0;
  unsigned rate = static_cast<unsigned>(format.sample_rate);
  unsigned buffer = buffer_us;
  unsigned period = period_us;
  // The chain stops at the first refusal. Access, format, channels and rate must match exactly,
  // with ALSA's resampling allowed so that a converting device can accept a rate its hardware
  // lacks. The buffer and period times may be approximated, and ALSA writes the values it chose
  // back into the two variables.
  ok = ok && snd_pcm_hw_params_any(pcm, hw) >= 0 &&
       snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
       snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) == 0 &&
       snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(format.channels)) == 0 &&
       snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) == 0 &&
       snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) == 0 &&
       snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, nullptr) == 0 &&
       snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, nullptr) == 0 && snd_pcm_hw_params(pcm, hw) == 0 &&
       snd_pcm_sw_params_current(pcm, sw) == 0 &&
       // Plays from the first frame written, as a wave-out device does.
       snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) == 0 &&
       snd_pcm_sw_params(pcm, sw) == 0 &&
       snd_pcm_prepare(pcm) == 0;
  // The allocations above stop at the first failure, so either pointer may still be null here.
  if (hw != nullptr) snd_pcm_hw_params_free(hw);
  if (sw != nullptr) snd_pcm_sw_params_free(sw);
  if (!ok) {
    snd_pcm_close(pcm);
    return {nullptr, "ALSA PCM device \"" + name + "\" does not play 16-bit PCM with " +
                         std::to_string(format.channels) + " channels at " + std::to_string(format.sample_rate) +
                         " Hz"};
  }
  return {pcm, {}};
}

}  // namespace

// The counts keep played <= frames_sent <= frames_queued: write raises frames_queued first,
// sending raises frames_sent, and played is capped at frames_sent. A change to one count must keep
// this order, since blocks finish by comparing played with their end_frame.
struct AudioOut::Impl {
  snd_pcm_t* pcm = nullptr;  // null: the paced null sink
  AudioFormat format;
  AudioOutSimulation simulation;
  std::deque<AudioHeader*> queue;  // written and not yet done, oldest first
  std::uint64_t frames_queued = 0;  // every frame written to the device
  std::uint64_t frames_sent = 0;    // frames the sound card (or the null sink) took
  std::uint64_t played = 0;
  bool broken = false;
  int prepares = 0;
  int writes = 0;
  // ALSA: when the played count last moved.
  Clock::time_point last_progress = Clock::now();
  // Null sink: the clock runs from the write that found it dry.
  bool running = false;
  Clock::time_point run_start;
  std::uint64_t played_at_start = 0;

  // Two bytes per sample and channel: 4096 bytes in stereo are 1024 frames. Bytes that do not fill
  // a whole frame are dropped by the division.
  std::uint64_t block_frames(const AudioHeader& header) const {
    return header.byte_length / (2u * static_cast<std::uint32_t>(format.channels));
  }

  // Waiting blocks are marked done although they were not played, so a caller polling done does
  // not wait for ever; failed tells the two cases apart.
  void fail() {
    broken = true;
    finish_all();
  }

  void finish_all() {
    for (AudioHeader* header : queue) header->done = true;
    queue.clear();
  }

  void pump() {
    if (broken) return;
    if (pcm == nullptr) {
      pump_null();
    } else {
      pump_alsa();
    }
    // Blocks finish in the order they were written, so the search stops at the first unfinished
    // one. With two blocks of 1024 frames and played at 1500, the first (end_frame 1024) is done
    // and the second (2048) waits.
    while (!queue.empty()) {
      AudioHeader* front = queue.front();
      if (front->frames_sent < block_frames(*front) || played < front->end_frame) break;
      front->done = true;
      queue.pop_front();
    }
  }

  void pump_null() {
    if (!running) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - run_start).count();
    // At 48000 Hz and speed 1, 10 ms give 10000000 * 48000 / 1000000000 = 480 frames. A 64-bit
    // product would overflow after about 106 hours, sooner at a higher speed.
    const unsigned __int128 reached = static_cast<unsigned __int128>(played_at_start) +
                                      static_cast<unsigned __int128>(elapsed) *
                                          static_cast<unsigned>(format.sample_rate) * simulation.null_clock_speed /
                                          1000000000u;
    played = std::max(played, static_cast<std::uint64_t>(std::min<unsigned __int128>(reached, frames_sent)));
    // Dry: it stops, and the next write starts it again, as after an underrun.
    if (played == frames_sent) running = false;
  }

  bool recover(int error) {
    if (error == -EPIPE) {
      // Underrun: everything written has been played.
      played = std::max(played, frames_sent);
      return snd_pcm_prepare(pcm) == 0;
    }
    // After a system suspend: some devices cannot resume, and then a fresh prepare is the way
    // back.
    if (error == -ESTRPIPE) return snd_pcm_resume(pcm) == 0 || snd_pcm_prepare(pcm) == 0;
    return false;
  }

  // Hands the sound card what it takes without blocking; false when it failed.
  bool send_pending() {
    const auto channels = static_cast<std::uint64_t>(format.channels);
    for (AudioHeader* header : queue) {
      const std::uint64_t frames = block_frames(*header);
      while (header->frames_sent < frames) {
        // data points to samples while ALSA counts frames: with 300 stereo frames sent, the next
        // write starts at data + 600. After a successful recover the loop tries the same frames
        // again.
        const snd_pcm_sframes_t written =
            snd_pcm_writei(pcm, header->data + header->frames_sent * channels, frames - header->frames_sent);
        if (written > 0) {
          header->frames_sent += static_cast<std::uint64_t>(written);
          frames_sent += static_cast<std::uint64_t>(written);
        } else if (written == -EAGAIN || written == 0) {
          return true;  // full for now
        } else if (!recover(static_cast<int>(written))) {
          return false;
        }
      }
    }
    return true;
  }

  void pump_alsa() {
    const std::uint64_t before = played;
    if (!send_pending()) {
      fail();
      return;
    }
    snd_pcm_sframes_t delay = 0;
    const int answer = snd_pcm_delay(pcm, &delay);
    if (answer == 0) {
      // The delay is what was written but not yet heard: with 12000 frames sent and a delay of
      // 9600, 2400 have been played. Clamping it to 0..frames_sent keeps the subtraction from
      // wrapping.
      const std::uint64_t pending = std::min<std::uint64_t>(delay > 0 ? static_cast<std::uint64_t>(delay) : 0,
                                                            frames_sent);
      played = std::max(played, frames_sent - pending);
    } else if (!recover(answer)) {
      fail();
      return;
    }
    const Clock::time_point now = Clock::now();
    // An idle device counts as progress; otherwise a long pause between blocks would look like a
    // stall at the next write.
    if (played != before || played >= frames_queued) {
      last_progress = now;
    } else if (now - last_progress > stall_limit) {
      fail();
    }
  }
};

AudioOut::AudioOut(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioOut::AudioOut(AudioOut&&) noexcept = default;
AudioOut& AudioOut::operator=(AudioOut&&) noexcept = default;
AudioOut::~AudioOut() { close(); }

AudioOutOpening AudioOut::open(const AudioFormat& format) {
  auto impl = std::make_unique<Impl>();
  if (active_simulation != nullptr) impl->simulation = *active_simulation;
  if (impl->simulation.refuse_open) return {std::nullopt, "the sound device refused the open"};
  if (format.channels < 1 || format.sample_rate < 1) return {std::nullopt, "no channels or no sample rate"};
  impl->format = format;
  const std::string name = device_name();
  if (name != "null") {
    AlsaOpen alsa = open_alsa(name, format);
    if (alsa.pcm == nullptr) return {std::nullopt, std::move(alsa.failure)};
    impl->pcm = alsa.pcm;
  }
  return {AudioOut(std::move(impl)), {}};
}

bool AudioOut::prepare(AudioHeader& header) {
  if (!impl_) return false;
  const int number = impl_->prepares++;
  if (number == impl_->simulation.refuse_prepare_of_block) return false;
  header.prepared = true;
  header.done = false;
  return true;
}

bool AudioOut::write(AudioHeader& header) {
  if (!impl_ || !header.prepared) return false;
  Impl& device = *impl_;
  // Pumped before the counts grow: on an idle ALSA device this renews last_progress, so the stall
  // limit runs from this write.
  device.pump();
  const int number = device.writes++;
  if (device.broken || number == device.simulation.refuse_write_of_block) return false;
  const std::uint64_t frames = device.block_frames(header);
  header.done = false;
  header.frames_sent = 0;
  device.frames_queued += frames;
  header.end_frame = device.frames_queued;
  if (device.simulation.captured != nullptr) {
    device.simulation.captured->insert(device.simulation.captured->end(), header.data,
                                       header.data + frames * static_cast<std::uint64_t>(device.format.channels));
  }
  // The null sink accepts a block whole. Its clock restarts only when it had run dry, so blocks
  // written in time follow without a gap and idle time is not counted as played.
  if (device.pcm == nullptr) {
    header.frames_sent = frames;
    device.frames_sent += frames;
    if (!device.running) {
      device.running = true;
      device.run_start = Clock::now();
      device.played_at_start = device.played;
    }
  }
  // The queue keeps the address, not a copy. The pump that follows sends the samples at once
  // instead of at the next poll.
  device.queue.push_back(&header);
  device.pump();
  return true;
}

bool AudioOut::done(AudioHeader& header) {
  if (impl_) impl_->pump();
  return header.done;
}

std::optional<AudioPosition> AudioOut::position() {
  if (!impl_) return std::nullopt;
  impl_->pump();
  const std::uint64_t played = impl_->played;
  const auto rate = static_cast<std::uint64_t>(impl_->format.sample_rate);
  // One second of stereo at 48000 Hz is 48000 frames or 192000 bytes; 24000 frames are 500 ms.
  switch (impl_->simulation.position_unit) {
    case AudioPositionUnit::samples:
      return AudioPosition{played, AudioPositionUnit::samples};
    case AudioPositionUnit::bytes:
      return AudioPosition{played * 2u * static_cast<std::uint64_t>(impl_->format.channels),
                           AudioPositionUnit::bytes};
    case AudioPositionUnit::milliseconds:
      return AudioPosition{static_cast<std::uint64_t>(static_cast<unsigned __int128>(played) * 1000u / rate),
                           AudioPositionUnit::milliseconds};
  }
  return std::nullopt;
}

void AudioOut::reset() {
  if (!impl_) return;
  Impl& device = *impl_;
  if (device.pcm != nullptr) {
    snd_pcm_drop(device.pcm);
    snd_pcm_prepare(device.pcm);
  }
  device.running = false;
  // Discarded frames leave the totals, so later blocks continue from what was heard: with 5000
  // queued and 2000 played, a following block of 1024 frames ends at 3024.
  device.frames_sent = device.played;
  device.frames_queued = device.played;
  device.finish_all();
}

void AudioOut::unprepare(AudioHeader& header) { header.prepared = false; }

void AudioOut::close() {
  // Nothing is left to do on a second call or in a moved-from object, so the destructor can call
  // this in either case.
  if (!impl_) return;
  if (impl_->pcm != nullptr) {
    snd_pcm_drop(impl_->pcm);
    snd_pcm_close(impl_->pcm);
    // ALSA keeps its parsed configuration for the process; a run opens one
    // device, so it is given back with it.
    snd_config_update_free_global();
  }
  impl_.reset();
}

bool AudioOut::failed() const { return impl_ && impl_->broken; }

ScopedAudioOutSimulation::ScopedAudioOutSimulation(const AudioOutSimulation& simulation)
    : previous_(active_simulation) {
  // Only the address is kept, so the caller's simulation must outlive this object; nested scopes
  // must end in reverse order for previous_ to be right.
  active_simulation = &simulation;
}

ScopedAudioOutSimulation::~ScopedAudioOutSimulation() { active_simulation = previous_; }

}  // namespace veltrane::platform
