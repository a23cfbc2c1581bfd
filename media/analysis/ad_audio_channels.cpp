/*
 * Decodes one audio stream packet by packet and notes a change whenever a frame's channel count
 * differs from the frame before it. The calls run in order: open, feed for each packet,
 * finish_input or finish_at_end_frame, then check_decoded; map_channel_changes afterwards turns
 * the noted times into marks on pictures. Errors go into the shared scan result, and once one is
 * set no further change is noted. Invalid data after a good frame is only held in damaged_ at
 * first: another packet turns it into an error, the end of the input into a warning.
 */
#include "media/analysis/ad_audio_channels.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/json_text.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media::analysis {

std::vector<AdFrameStatistics> map_channel_changes(const std::vector<AudioChannelChange>& changes,
                                                   const std::vector<AdFrameStatistics>& timeline,
                                                   std::uint64_t start_frame) {
  std::vector<AdFrameStatistics> marks;
  for (const AudioChannelChange& change : changes) {
    // Without this test lower_bound would put a change from before the first picture on that
    // picture.
    if (timeline.empty() || change.time < timeline.front().pts) continue;
    const auto shown = std::lower_bound(
        timeline.begin(), timeline.end(), change.time,
        [](const AdFrameStatistics& record, std::int64_t time) { return record.pts < time; });
    // With pictures at 100 and 200, a change at 150 lands on 200. The start is compared with the
    // picture found, not with the change's time, so a change just before the start frame is kept
    // when the start frame is the next picture.
    if (shown == timeline.end() || shown->frame < start_frame) continue;
    AdFrameStatistics mark = *shown;
    mark.channels_before = change.before;
    mark.channels_after = change.after;
    // Two changes between the same two pictures give two marks with the same frame number.
    marks.push_back(mark);
  }
  return marks;
}

bool AudioChannelScan::open(AVFormatContext* input, std::int32_t requested, AVRational video_time_base) {
  video_time_base_ = video_time_base;
  if (requested >= 0) {
    const std::array<std::uint64_t, 1> named = {static_cast<std::uint64_t>(requested)};
    stream_ = ffmpeg::first_listed_stream_of_type(input, AVMEDIA_TYPE_AUDIO, named);
  } else {
    stream_ = ffmpeg::nth_stream_of_type(input, AVMEDIA_TYPE_AUDIO, 0);
  }
  result_.audio_stream = stream_;
  if (stream_ < 0) {
    if (requested >= 0) {
      fail("selected audio stream missing");
      return false;
    }
    // The decoder stays null, so stream() answers -1 and finish_input and check_decoded do
    // nothing.
    result_.warning = "No audio track; no channel-change marks were added";
    return true;
  }
  const AVStream* stream = input->streams[stream_];
  audio_time_base_ = stream->time_base;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  // An unknown codec leaves the decoder null and ends in the same error as a failed allocation
  // below.
  if (codec != nullptr) decoder_.reset(avcodec_alloc_context3(codec));
  frame_.reset(av_frame_alloc());
  if (!decoder_ || !frame_ || avcodec_parameters_to_context(decoder_.get(), stream->codecpar) < 0) {
    // Dropping the half-made decoder makes stream() answer -1 again.
    decoder_.reset();
    fail("audio channel decoder failed");
    return false;
  }
  decoder_->pkt_timebase = stream->time_base;
  if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) {
    decoder_.reset();
    fail("audio channel decoder failed");
    return false;
  }
  return true;
}

void AudioChannelScan::feed(const AVPacket* packet) {
  if (damaged_) {
    fail("audio channel scan found damage before the end of the audio stream; exact marks unavailable");
    return;
  }
  // Tells drain that a decoding error belongs to a packet and may be tolerable damage; during the
  // final flush the flag is false and the same error is final.
  sending_ = true;
  int sent = avcodec_send_packet(decoder_.get(), packet);
  // The decoder took nothing because finished frames are waiting; they are drained first and the
  // same packet is then offered again.
  if (sent == AVERROR(EAGAIN)) {
    drain();
    // Damage met while making room comes from earlier packets, and this one follows it.
    if (damaged_ && result_.error.empty()) {
      fail("audio channel scan found damage before the end of the audio stream; exact marks unavailable");
    }
    if (result_.error.empty()) sent = avcodec_send_packet(decoder_.get(), packet);
  }
  if (result_.error.empty()) {
    if (sent < 0) {
      decoding_failed(sent);
    } else {
      drain();
    }
  }
  sending_ = false;
}

void AudioChannelScan::finish_input(const AVFormatContext* input) {
  if (!decoder_) return;
  if (damaged_) {
    result_.audio_tail_damaged = true;
    result_.audio_decoder_error = damage_code_;
    const std::int64_t start = input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time;
    // The time of the last decoded frame, in microseconds from the start of the input. For
    // example, 480000 in a 1/48000 time base is 10000000; with an input start of 1400000 the
    // result is 8600000, printed as 8.600000 seconds. last_time_ is set here, because damage is
    // accepted only after a decoded frame.
    result_.audio_scan_end_us = av_rescale_q(last_time_, audio_time_base_, AV_TIME_BASE_Q) - start;
    result_.warning = "Damaged audio at the end of the recording; channel marks before " +
                      core::fixed_number(static_cast<double>(result_.audio_scan_end_us) / 1000000.0, 6) +
                      " seconds were retained. The remaining audio was not scanned.";
    return;
  }
  if (!result_.error.empty()) return;
  // A null packet puts the decoder into draining mode, so that it hands out the frames it still
  // holds.
  avcodec_send_packet(decoder_.get(), nullptr);
  drain();
}

void AudioChannelScan::finish_at_end_frame() {
  if (damaged_ && result_.error.empty()) fail("audio channel scan ended before damaged-tail validation");
}

void AudioChannelScan::check_decoded() {
  // The count is still 0 when no frame came out of the decoder with a usable time and channel
  // count.
  if (decoder_ && last_count_ == 0 && result_.error.empty()) fail("no decoded audio channel data");
}

void AudioChannelScan::drain() {
  AVCodecContext* context = decoder_.get();
  AVFrame* frame = frame_.get();
  while (true) {
    const int received = avcodec_receive_frame(context, frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    if (received < 0) {
      if (sending_) {
        decoding_failed(received);
      } else {
        fail("audio channel decoder flush failed (" + std::to_string(received) + ")");
      }
      return;
    }
    // After a timing fault the decoder is still emptied, but nothing more is noted.
    if (result_.error.empty()) {
      const std::int64_t time =
          frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
      const std::int32_t count = frame->ch_layout.nb_channels;
      // Equal times are accepted: only a step back is discontinuous.
      if (time == AV_NOPTS_VALUE || count <= 0 || last_time_ > time) {
        fail("audio channel timing unavailable or discontinuous");
      } else {
        // The first frame only sets the count to compare with: counts of 2, 2, 6 note one change,
        // from 2 to 6.
        if (last_count_ > 0 && last_count_ != count) {
          changes_.push_back({av_rescale_q(time, audio_time_base_, video_time_base_), last_count_, count});
        }
        last_count_ = count;
        last_time_ = time;
      }
    }
    av_frame_unref(frame);
  }
}

void AudioChannelScan::decoding_failed(int code) {
  // Invalid data once the stream has decoded is accepted while no packet follows it.
  if (code == AVERROR_INVALIDDATA && last_count_ > 0) {
    damaged_ = true;
    damage_code_ = code;
    return;
  }
  fail("audio channel decoding failed (" + std::to_string(code) + ")");
}

void AudioChannelScan::fail(std::string text) {
  // The first error is kept, since later ones may merely follow from it.
  if (result_.error.empty()) result_.error = std::move(text);
}

}  // namespace veltrane::media::analysis
