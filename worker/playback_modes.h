#pragma once
// Continuous playback for the editor's window (`--play-video-shared`) and the
// stream benchmarks (`--preview-stream-benchmark`, `--gpu-preview-benchmark`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/preview_frame.h"
#include "worker/dispatch.h"

namespace veltrane::worker {

// Writes one event line (the mode: standard output, flushed).
using PlaybackLineWriter = std::function<void(std::string_view line)>;

// The frame sink of a playback run, with the state both decoding passes share.
// Each picture waits for its presentation time (the steady clock from the
// first picture on, 1 ms sleeps), is announced under "PREFIX-frame_index" and waits at most
// 1000 x 1 ms for the window's answer. A GPU picture the window does not
// confirm asks for a second pass on shared memory from that picture.
class VideoPlaybackSink {
 public:
  VideoPlaybackSink(std::string prefix, std::filesystem::path cancel_file, PlaybackLineWriter write_line);

  bool operator()(std::shared_ptr<core::PreviewFrame> picture, std::uint64_t source_us);
  bool cancelled() const;

  struct Fallback {
    std::uint64_t frame_index = 0;
    std::int64_t pts = 0;
    bool requested = false;
  };

  std::uint64_t frames = 0;  // pictures presented and confirmed
  bool sink_failed = false;  // a picture was not converted, published or acknowledged
  Fallback fallback;

 private:
  bool present_on_gpu(const core::PreviewFrame& picture, const std::string& name, std::uint64_t source_us);
  bool present_in_memory(const std::shared_ptr<core::PreviewFrame>& picture, const std::string& name,
                         std::uint64_t source_us);
  void wait_until(std::chrono::steady_clock::time_point deadline) const;

  std::string prefix_;
  std::filesystem::path cancel_file_;
  PlaybackLineWriter write_line_;
  std::chrono::steady_clock::time_point start_;  // when the first picture came
  std::optional<std::uint64_t> first_source_us_;
};

// --play-video-shared --input PATH --start-frame F --start-pts P --mapping-prefix PREFIX --cancel-file FILE
int run_play_video_shared(const ModeOptions& options);

// --preview-stream-benchmark / --gpu-preview-benchmark --input PATH --start-frame F --start-pts P --frames COUNT
int run_preview_stream_benchmark(const ModeOptions& options);
int run_gpu_preview_benchmark(const ModeOptions& options);

}  // namespace veltrane::worker
