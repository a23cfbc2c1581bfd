#pragma once
// The source pictures an edit export's decodes of its source placed by the
// source's index, each by its digest (preview::picture_digest): the audit of
// the delivered file takes them instead of decoding them again. Filled by
// ranges rendered side by side. Beside them, the placed decode contexts of
// each passed range file's picture audit: the delivered file's runs that
// decode as a range file's audited runs are taken as judged there.

#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "media/boundary/picture_check.h"
#include "media/index/decode_contexts.h"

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
  // The audited reading of a range file whose picture o shows source frame `first_frame` + o.
  void keep_audited(std::uint64_t first_frame, index::PlacedDecodeContexts read);
  // Those kept, by first frame; read once every range passed.
  const std::map<std::uint64_t, index::PlacedDecodeContexts>& audited() const { return audited_; }
  // A decode that fills the record beside other work; awaited by `settle`
  // before a reader takes what the record holds, and before the record goes.
  void fill_beside(std::future<void> filling) { filling_ = std::move(filling); }
  void settle() const {
    if (filling_.valid()) filling_.wait();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<int, std::uint64_t>, std::uint64_t> digests_;
  std::map<std::uint64_t, index::PlacedDecodeContexts> audited_;
  std::future<void> filling_;  // last: the decode ends before the digests go
};

}  // namespace veltrane::media::exporting
