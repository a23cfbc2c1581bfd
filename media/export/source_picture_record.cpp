#include "media/export/source_picture_record.h"

#include "media/preview/frame_hash.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace veltrane::media::exporting {

boundary::SourcePictureSeen SourcePictureRecord::recorder() {
  return [this](int stream, std::uint64_t frame, const AVFrame& picture) { take(stream, frame, picture); };
}

void SourcePictureRecord::take(int stream, std::uint64_t frame, const AVFrame& picture) {
  // A concealed error depends on where the decode began: such a picture is
  // left to the audit's own decode.
  if (picture.decode_error_flags != 0 || (picture.flags & AV_FRAME_FLAG_CORRUPT) != 0) return;
  // Digested on the decoding thread; a picture with no readable planes is left out.
  const std::uint64_t digest = preview::picture_digest(&picture);
  if (digest == 0) return;
  const std::lock_guard lock(mutex_);
  digests_.emplace(std::pair{stream, frame}, digest);
}

std::optional<std::uint64_t> SourcePictureRecord::digest(int stream, std::uint64_t frame) const {
  const std::lock_guard lock(mutex_);
  const auto found = digests_.find({stream, frame});
  if (found == digests_.end()) return std::nullopt;
  return found->second;
}

void SourcePictureRecord::keep_audited(std::uint64_t first_frame, index::PlacedDecodeContexts read) {
  const std::lock_guard lock(mutex_);
  audited_[first_frame] = std::move(read);
}

}  // namespace veltrane::media::exporting
