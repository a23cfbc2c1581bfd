#pragma once
// The decoded frame index: one full decode of one video stream, one record per
// picture in display order, joined with the facts of the packet that carried it.
// The result is the "video-frame-index-v2" payload (or, with a frame limit, the
// timed "video-frame-index-sample-v1"), or an error object.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/index/decoded_frame_index.h"
#include "media/index/source_fingerprint.h"

struct AVFormatContext;

namespace veltrane::media::index {

class VideoPacketReplay;

// Receives partial navigation texts and "{\"invalidated\":true}".
using FrameIndexProgress = std::function<void(const std::string&)>;

// The index of one build, or the error object of a failed one.
struct DecodedIndexBuild {
  std::optional<DecodedFrameIndex> index;
  std::string error;
  std::string text() const;  // the index text or the error object
};

// `frame_limit` 0 indexes the whole stream; a limit gives the sample form with
// timing. A hardware build that fails in any way is repeated in software. With
// `replay` (its stream the one with `ordinal`) the build reads its packets
// instead of opening the source, while it can start from the first packet.
DecodedIndexBuild build_decoded_frame_index(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware,
                                            std::uint64_t frame_limit, const FrameIndexProgress& progress,
                                            const SourceFingerprint& identity, VideoPacketReplay* replay = nullptr);

// A software sample (as build_decoded_frame_index with `frame_limit` and no
// hardware) whose decode can go on to the end of the stream: a caller that
// settles on a software whole-stream build after timing samples continues this
// one instead of decoding the sampled pictures again.
class ResumableSoftwareSample {
 public:
  ResumableSoftwareSample(const std::filesystem::path& source, std::uint64_t ordinal, std::uint64_t frame_limit,
                          const SourceFingerprint& identity, VideoPacketReplay* replay = nullptr);
  ~ResumableSoftwareSample();
  ResumableSoftwareSample(const ResumableSoftwareSample&) = delete;
  ResumableSoftwareSample& operator=(const ResumableSoftwareSample&) = delete;

  const DecodedIndexBuild& sample() const { return sample_; }

  // Once: the index build_decoded_frame_index(source, ordinal, false, 0,
  // progress, identity) gives, reporting progress as it would from here on.
  // Empty when the sample failed or its packets can no longer be read on
  // (another whole-stream reading took the replay over): build afresh.
  std::optional<DecodedIndexBuild> finish(const FrameIndexProgress& progress);

 private:
  struct Build;
  std::unique_ptr<Build> build_;
  DecodedIndexBuild sample_;
};

// The pictures a timeline read without decoding is checked against.
constexpr std::uint64_t short_decode_frames = 32;

// The sample form of the first `frames` pictures (at most short_decode_frames),
// decoded in software to check timestamps read elsewhere. Frame threads would
// give each thread a decoder copy with pictures of its own, which so few
// pictures never repay: this decode uses slice threads (same pictures, same
// timestamps; only the packets read ahead differ). `replay` as above.
DecodedIndexBuild build_decoded_frame_check(const std::filesystem::path& source, std::uint64_t ordinal,
                                            std::uint64_t frames, const SourceFingerprint& identity,
                                            VideoPacketReplay* replay = nullptr);

// Whole stream, no progress. `ordinal` counts video streams only, in container
// order; `identity` is the source's fingerprint, taken by the caller.
std::string build_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware,
                                    const SourceFingerprint& identity);
// The same, fingerprinting the source first; a source that cannot be
// fingerprinted gives the "input open failed" error object.
std::string build_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware,
                                    const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// The text of build_decoded_frame_index.
std::string build_video_frame_index_impl(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware,
                                         std::uint64_t frame_limit, const FrameIndexProgress& progress,
                                         const SourceFingerprint& identity);
// The same, fingerprinting the source first; a source that cannot be
// fingerprinted gives the "input open failed" error object.
std::string build_video_frame_index_impl(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware,
                                         std::uint64_t frame_limit, const FrameIndexProgress& progress,
                                         const SourceFingerprinter& fingerprint = default_source_fingerprinter());

}  // namespace veltrane::media::index
