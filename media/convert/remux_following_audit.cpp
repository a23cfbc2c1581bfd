/*
 * Reads the output back while the copy is still writing it: start() stores the plan and launches
 * the reading, and finish() waits for it and hands out its result.
 */
#include "media/convert/remux_following_audit.h"

#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace veltrane::media::convert {

bool FollowingRemuxAudit::start(const std::filesystem::path& written, RemuxAuditExpectations plan) {
  // A second start would overwrite the plan under a running reading.
  if (input_.started()) return false;
  plan_ = std::move(plan);
  AVDictionary* settings = nullptr;
  // The mpegts muxer's file is read by the mpegts demuxer, found by content as before.
  if (av_dict_set(&settings, "format_whitelist", "mpegts", 0) < 0) return false;
  const bool started = input_.start(written, nullptr, settings, [this](ffmpeg::FormatInputHandle file) {
    // Returning here leaves read_ false, so finish() gives null.
    if (avformat_find_stream_info(file.get(), nullptr) < 0) return;
    read_ = read_remux_output(std::move(file), plan_, back_);
  });
  av_dict_free(&settings);
  return started;
}

const RemuxReadBack* FollowingRemuxAudit::finish(bool complete) {
  // input_.finish() comes first because it waits for the callback that sets read_ and fills back_.
  return input_.finish(complete) && read_ ? &back_ : nullptr;
}

}  // namespace veltrane::media::convert
