#pragma once
// Scrubbing: one source kept open for a stream of single-picture requests, so
// that a request a little ahead of the last picture decodes on from where the
// decoder stands instead of seeking. Everything runs on the caller's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/preview_frame.h"

namespace veltrane::media::preview {

// When a request may decode on from the last examined picture: no pre-roll,
// no reopen, a target after `last_pts` and at most 2 s past it. The gap is
// taken from the two timestamps in long double, never from their 64-bit
// difference, which can overflow.
struct DecodeOnQuery {
  std::int32_t preroll_seconds = 0;
  bool reopen = false;
  std::optional<std::int64_t> target;
  std::optional<std::int64_t> last_pts;
  std::int32_t time_base_num = 0;
  std::int32_t time_base_den = 0;
};
bool decodes_on(const DecodeOnQuery& query);

class PreviewDecodeSession {
 public:
  using CancelTest = std::function<bool()>;
  using ProvisionalSink = std::function<void(std::shared_ptr<core::PreviewFrame>)>;

  // Opens nothing yet; `hardware` false never tries a hardware decoder.
  PreviewDecodeSession(std::string path, bool hardware);
  ~PreviewDecodeSession();
  PreviewDecodeSession(const PreviewDecodeSession&) = delete;
  PreviewDecodeSession& operator=(const PreviewDecodeSession&) = delete;

  // The picture of display frame `frame_index`, whose timestamp `pts` (the
  // video stream's time base) the caller gives when it knows it; without it
  // the frame is counted from the start of the file. Null when it could not
  // be decoded or `cancel_test` said yes (the session is then closed). With a
  // `provisional` sink, a seek that lands before the target hands it one
  // earlier picture, bearing the requested frame index and its own timestamp.
  // A failed request switches the session to software decoding for good.
  std::shared_ptr<core::PreviewFrame> decode(std::uint64_t frame_index, std::optional<std::int64_t> pts,
                                             const CancelTest& cancel_test, const ProvisionalSink& provisional);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::media::preview
