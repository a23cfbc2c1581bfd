#pragma once
// The source pictures an edit export's decodes of its source placed by the
// source's index, each by its digest (preview::picture_digest): the audit of
// the delivered file takes them instead of decoding them again. Filled by
// ranges rendered side by side.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "media/boundary/picture_check.h"

struct AVFrame;

namespace veltrane::media::exporting {

class SourcePictureRecord {
 public:
  // What a decode of the run's source shows its pictures to.
  boundary::SourcePictureSeen recorder();
  // Display frame `frame` of video stream `stream`, decoded from a key
  // picture shown at or before it.
  void take(int stream, std::uint64_t frame, const AVFrame& picture);
  std::optional<std::uint64_t> digest(int stream, std::uint64_t frame) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<int, std::uint64_t>, std::uint64_t> digests_;
};

}  // namespace veltrane::media::exporting
