/*
 * Gathers packet times, stream ends and picture digests while another step reads a file, and hands
 * them out only while that file is unchanged. Packets fill current_; the end of the reading moves
 * it to read_ and sets times_ and state_; pictures decoded after that add their digests to times_.
 * Both getters pass through holds, which compares the recorded state with the file's present one.
 */
#include "media/export/delivered_read_back.h"

#include "media/preview/frame_hash.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::exporting {

namespace {

std::optional<platform::OpenFileState> state_of(const std::filesystem::path& file) {
  const std::optional<platform::ReadOnlyFile> opened = platform::ReadOnlyFile::open(file);
  return opened ? opened->state() : std::nullopt;
}

}  // namespace

// The callbacks capture this, so the object must outlive the watch and stay at its address.
ffmpeg::PacketWatch DeliveredReadBack::watch() {
  return {[this](const AVFormatContext& input, const AVPacket& packet) {
            if (!current_) current_ = std::make_unique<Reading>();
            current_->times.observe(input, packet);
            current_->ends.observe(input, packet);
          },
          [this](const AVFormatContext& input, const std::filesystem::path& path, int status) {
            std::unique_ptr<Reading> finished = std::move(current_);
            // Earlier results go before the checks below, so a reading that fails them leaves
            // nothing to hand out.
            read_.reset();
            times_.reset();
            state_.reset();
            // Generated presentation times are the reader's own: the audits read such a file themselves.
            if (!finished || status != AVERROR_EOF || (input.flags & AVFMT_FLAG_GENPTS) != 0) return;
            times_ = finished->times.finish(input, status);
            finished->ends.finish(input, status);
            read_ = std::move(finished);
            state_ = state_of(path);
          },
          [this](std::int64_t pts, const AVFrame& picture) {
            if (times_) times_->decoded.emplace(pts, preview::picture_digest(&picture));
          }};
}

bool DeliveredReadBack::holds(const std::filesystem::path& file) const {
  if (!read_ || !state_) return false;
  // Read as a work file and asked about once named: the link moved its change time.
  const auto now = state_of(file);
  return now && platform::same_written_content(*state_, *now);
}

const DeliveredPacketTimes* DeliveredReadBack::packet_times(const std::filesystem::path& file) const {
  // read_ is set only after times_, so times_ has a value whenever holds passes. The pointer lasts
  // until the next reading ends.
  return holds(file) ? &*times_ : nullptr;
}

const DeliveredStreamEndsReading* DeliveredReadBack::stream_ends(const std::filesystem::path& file) const {
  return holds(file) ? &read_->ends : nullptr;
}

}  // namespace veltrane::media::exporting
