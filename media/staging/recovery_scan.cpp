/*
 * Reads the recording once and turns its packets into records, video sections and timeline epochs.
 * Each packet passes through Scan::packet, which fills a record, lets the video, audio or Teletext
 * branch mark it bad, and appends it last. Video packets also correct the timeline, open a section
 * at a random-access picture, and feed two decoders: one replaced per section and one running
 * throughout. Closing a section compares its decoded pictures with its packets, so finish has to
 * close the last section and drain the continuous decoder before handing over the result.
 */
#include "media/staging/recovery_scan.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/packet_tag.h"

namespace veltrane::media::staging::recovery {
namespace {

constexpr AVRational microseconds{1, 1000000};
// Two seconds: the largest forward step in decoding time, and the largest distance between pts and
// dts, still accepted as genuine.
constexpr std::int64_t jump_limit_us = 2000000;

// A missing timestamp stays unset instead of being scaled into a number that looks real. On a
// 1/90000 time base, 3600 ticks become 40000 microseconds.
std::int64_t to_us(std::int64_t value, AVRational time_base) {
  return value == AV_NOPTS_VALUE ? unset_time : av_rescale_q(value, time_base, microseconds);
}

// The pass's state: the current section, the timeline and the decoders.
class Scan {
 public:
  Scan(Recording& recording, PacketRecords& records)
      : recording_(recording), records_(records), video_(recording.input->streams[recording.video_stream]) {
    audit_ = decoder_for(video_);
    // A picture's tag names the section its packet was sent in, so damage
    // reordered out during a later section's send lands where it belongs.
    audit_.on_frame = [this](AVFrame* frame) {
      // The tag is the section index given to audit_.send. One that matches no section stops the
      // scan, since the damage could not be charged to anything.
      const std::int64_t section = ffmpeg::frame_packet_tag(frame);
      if (section < 0 || static_cast<std::uint64_t>(section) >= result_.groups.size()) {
        throw std::runtime_error("Cannot associate an audited picture with its video section");
      }
      if ((frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0) {
        result_.groups[static_cast<std::size_t>(section)].damaged = true;
      }
    };
  }

  void packet(AVPacket* packet);
  DamageScan finish();

 private:
  void video_packet(AVPacket* packet, PacketInfo& record);
  void audio_packet(AVPacket* packet, RecoveryStream& stream, PacketInfo& record);
  void open_section(const AVPacket* packet, std::int64_t t, bool closed);
  void close_section();
  Group* current() { return result_.groups.empty() ? nullptr : &result_.groups.back(); }
  // The section decoder lives in the caller's Recording, in the video stream's entry, so the scan
  // replaces the decoder that inspection left there.
  Decoder& section_decoder() { return recording_.streams[static_cast<std::size_t>(recording_.video_stream)].decoder; }

  Recording& recording_;
  PacketRecords& records_;
  const AVStream* video_;
  Decoder audit_;
  DamageScan result_;
  index::NalInventory inventory_;
  // Raw time minus offset_ is corrected time; last_dts_ is already corrected, and its unset value
  // marks that no video packet has come yet.
  std::int64_t offset_ = 0;
  std::int64_t last_dts_ = unset_time;
  std::int64_t video_clock_ = 0;
  bool previous_video_flagged_ = false;
};

// The old section has to be closed first: closing drains and counts the decoder that is replaced
// below. Its end then becomes the new start, so the two sections meet without a gap.
void Scan::open_section(const AVPacket* packet, std::int64_t t, bool closed) {
  if (Group* section = current()) {
    close_section();
    section->end_us = t;
  }
  Decoder fresh = decoder_for(video_);
  // Pictures with an earlier pts are counted apart, as they may refer to pictures before this
  // section.
  fresh.threshold_pts = packet->pts;
  section_decoder() = std::move(fresh);
  Group group;
  group.start_us = t;
  group.end_us = t;
  group.closed = closed;
  result_.groups.push_back(group);
}

void Scan::close_section() {
  Group& section = result_.groups.back();
  Decoder& decoder = section_decoder();
  if (!decoder.send(nullptr).clean()) section.damaged = true;
  section.decoded_frames = decoder.frames;
  section.leading_decoded_frames = decoder.frames_before_threshold;
  // Leading pictures are left out on both sides, so losing them does not fail this count. With 12
  // packets, 2 of them leading, 11 decoded frames with 1 before the threshold still match: 10 and
  // 10.
  if (!decoder.threshold_key_seen ||
      decoder.frames - decoder.frames_before_threshold != section.packets - section.leading_packets) {
    section.damaged = true;
  }
}

void Scan::video_packet(AVPacket* packet, PacketInfo& record) {
  if (packet->pts == AV_NOPTS_VALUE || packet->dts == AV_NOPTS_VALUE) {
    throw std::runtime_error("Video timestamps are missing; cannot recover this source safely");
  }
  const std::int64_t pts_us = to_us(packet->pts, video_->time_base);
  const std::int64_t dts_us = to_us(packet->dts, video_->time_base);
  const std::int64_t frame_us = recording_.frame_duration_us;
  if (last_dts_ == unset_time) {
    // packet() appends the record after this method returns, so records_.size() is the index this
    // packet will get.
    result_.epochs.push_back({records_.size(), dts_us});
    offset_ = dts_us;
    last_dts_ = 0;
  } else {
    const std::int64_t d = dts_us - offset_;
    // Decoding time has to rise, and by no more than the limit; otherwise the packet is placed one
    // frame after the last. With last_dts_ 1000000, a 40000 frame, offset_ 500000 and a raw dts of
    // 9000000, d is 8500000, so offset_ becomes 7960000 and the corrected time 1040000.
    if (d <= last_dts_ || d - last_dts_ > jump_limit_us) {
      offset_ = dts_us - (last_dts_ + frame_us);
      result_.epochs.push_back({records_.size(), offset_});
      last_dts_ += frame_us;
      ++result_.counters.timestamp_discontinuities;
      // This is the section open before the packet. If the packet opens a new one, its own bad
      // mark damages that one too.
      if (Group* section = current()) section->damaged = true;
      record.bad = true;
    } else {
      last_dts_ = d;
    }
  }
  std::int64_t t = pts_us - offset_;
  // A pts this far from its dts is not believed, so the corrected decoding time stands in for it.
  if (std::llabs(pts_us - dts_us) > jump_limit_us) {
    record.bad = true;
    t = last_dts_;
  }
  // The demuxer's parser hands out an access unit once the next one starts, so
  // a corrupt flag raised in the PES holding one picture lands on the picture
  // before it: both are taken as damaged.
  const bool flagged = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
  // packet() has already set bad from this packet's own flag. The raw flag is what gets
  // remembered, not record.bad, so the mark spreads by one packet and no further.
  if (previous_video_flagged_) record.bad = true;
  previous_video_flagged_ = flagged;
  record.time_us = t;
  record.dts_us = last_dts_;
  video_clock_ = t;

  if ((packet->flags & AV_PKT_FLAG_KEY) != 0) {
    const index::Codec codec = video_->codecpar->codec_id == AV_CODEC_ID_HEVC ? index::Codec::hevc : index::Codec::h264;
    index::inventory_annex_b_into(inventory_, codec,
                                  std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)));
    const RandomAccess access = classify_random_access(inventory_);
    // Opened before the counting below, so that the random-access packet belongs to its own
    // section.
    if (access.random_access) open_section(packet, t, access.closed);
  }
  if (current() == nullptr) {
    // Pictures before the first random-access picture cannot be decoded on
    // their own: one damaged section, decoded by the inspection's decoder.
    Group group;
    group.start_us = t;
    group.end_us = t;
    group.damaged = true;
    result_.groups.push_back(group);
  }
  Group& section = *current();
  ++section.packets;
  section.earliest_us = std::min(section.earliest_us, t);
  // With a section starting at 1000000, a packet at 960000 counts as leading.
  if (t < section.start_us) ++section.leading_packets;
  section.end_us = std::max(section.end_us, t + frame_us);
  // A bad packet is kept from the section's decoder but still goes to the continuous one below.
  if (record.bad) {
    section.damaged = true;
  } else if (!section_decoder().send(packet).clean()) {
    section.damaged = true;
  }
  const std::uint64_t section_index = result_.groups.size() - 1;
  // Damaged pictures are charged through their tags; only a refused packet or
  // a failure outside any picture falls on the section being sent.
  if (!audit_.send(packet, static_cast<std::int64_t>(section_index)).accepted) {
    result_.groups.back().damaged = true;
  }
  record.group = section_index;
}

void Scan::audio_packet(AVPacket* packet, RecoveryStream& stream, PacketInfo& record) {
  bool bad = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
  const AVStream* av_stream = recording_.input->streams[packet->stream_index];
  if (av_stream->codecpar->codec_id == AV_CODEC_ID_AAC_LATM) {
    // Parsed on a copy, so the stream's state changes only on success; a failure resets it, and
    // nothing from before the fault is used for later packets.
    payload::LatmAac next = stream.latm;
    try {
      next.parse(std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)));
      stream.latm = std::move(next);
    } catch (const std::exception&) {
      stream.latm = payload::LatmAac();
      bad = true;
    }
  }
  // A packet already found bad is not sent to the decoder.
  if (!bad && stream.decoder.is_open() && !stream.decoder.send(packet).clean()) bad = true;
  if (bad) {
    ++result_.counters.bad_audio_packets;
    // Drops what the decoder has buffered, so that the next packet does not build on the failed
    // one.
    if (stream.decoder.is_open()) avcodec_flush_buffers(stream.decoder.context.get());
    record.bad = true;
  }
}

void Scan::packet(AVPacket* packet) {
  if (packet->stream_index < 0 || static_cast<std::size_t>(packet->stream_index) >= recording_.streams.size()) {
    throw std::runtime_error("Streams changed after inspection; recovery stopped");
  }
  const AVStream* stream = recording_.input->streams[packet->stream_index];
  RecoveryStream& entry = recording_.streams[static_cast<std::size_t>(packet->stream_index)];
  PacketInfo record;
  record.stream = static_cast<std::uint32_t>(packet->stream_index);
  record.size = static_cast<std::uint32_t>(packet->size);
  record.pts = packet->pts;
  record.dts = packet->dts;
  record.pos = packet->pos;
  // Raw times; for video packets, video_packet replaces them with corrected ones.
  record.time_us = to_us(packet->pts, stream->time_base);
  record.dts_us = to_us(packet->dts, stream->time_base);
  // A missing duration, or one that scales to zero, becomes 1, so a record always covers some
  // time.
  record.duration_us = packet->duration > 0 ? std::max<std::int64_t>(1, to_us(packet->duration, stream->time_base)) : 1;
  record.bad = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;

  if (packet->stream_index == recording_.video_stream) {
    video_packet(packet, record);
  } else if (entry.output_index >= 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
    audio_packet(packet, entry, record);
  } else if (entry.output_index >= 0 && stream->codecpar->codec_id == AV_CODEC_ID_DVB_TELETEXT) {
    if (!valid_teletext(packet, entry.teletext_data_identifier)) record.bad = true;
    // Counts packets with a corrupt flag as well as those that fail the structure check, each
    // once.
    if (record.bad) ++result_.counters.bad_teletext_packets;
  }
  // Set after video_packet has run, so a video packet carries its own time; packets before the
  // first video packet carry 0.
  record.video_clock_us = video_clock_;
  records_.append(record);
}

DamageScan Scan::finish() {
  if (result_.groups.empty()) throw std::runtime_error("No recoverable video sections");
  close_section();
  // Draining can still deliver pictures, whose tags charge damage to any section, so the result is
  // moved out only afterwards.
  if (!audit_.send(nullptr).accepted) result_.groups.back().damaged = true;
  return std::move(result_);
}

}  // namespace

// The answers combine over all units of the packet: for H.264, a type 1 slice alone gives random
// access without closed, and a type 5 slice gives both.
RandomAccess classify_random_access(const index::NalInventory& inventory) {
  RandomAccess access;
  for (const index::NalUnit& unit : inventory.nal_units) {
    if (inventory.codec == index::Codec::hevc) {
      // Types 16 to 21 are the BLA, IDR and CRA pictures; only IDR, 19 and 20, counts as closed.
      if (unit.type >= 16 && unit.type <= 21) access.random_access = true;
      if (unit.type == 19 || unit.type == 20) access.closed = true;
    } else {
      if (unit.type == 1 || unit.type == 5) access.random_access = true;
      if (unit.type == 5) access.closed = true;
    }
  }
  return access;
}

DamageScan scan_recording(Recording& recording, std::uint64_t input_size, PacketRecords& records,
                          const std::filesystem::path& cancel_file, copy::ExportProgressReporter& progress) {
  Scan scan(recording, records);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) throw std::runtime_error("Input read failed before end of file");
  int code = 0;
  while ((code = ffmpeg::read_packet(recording.input.get(), packet.get())) >= 0) {
    // One record is appended per packet, so this checks before the first packet and then after
    // every 256.
    if (records.size() % 256 == 0) check_cancel(cancel_file);
    // Copied now because av_packet_unref resets the packet's fields.
    const std::int64_t position = packet->pos;
    scan.packet(packet.get());
    av_packet_unref(packet.get());
    if (position >= 0 && input_size > 0) {
      // The scan fills the first half of the progress: a quarter of the way through the input
      // gives 0.125.
      progress.update("Scanning frames and audio for damage",
                      0.5 * static_cast<double>(position) / static_cast<double>(input_size));
    }
  }
  // The loop ends on any negative code, and only end of file means the whole recording was read.
  if (code != AVERROR_EOF) throw std::runtime_error("Input read failed before end of file");
  return scan.finish();
}

}  // namespace veltrane::media::staging::recovery
