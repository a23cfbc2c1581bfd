#include "media/index/video_frame_index.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "core/json_text.h"
#include "core/paths.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/hardware_video_decoder.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/index/fnv_hash.h"
#include "media/index/frame_pts_payload.h"
#include "media/index/index_text.h"
#include "media/index/nal_inventory.h"
#include "media/index/video_packet_replay.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media::index {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t no_entry = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view invalidated_text = "{\"invalidated\":true}";

// An FNV-1a 64 over zero or more byte pieces; "absent" until a byte is added,
// so an empty input writes "" rather than the hash of nothing.
struct PieceHash {
  std::uint64_t value = fnv1a64_basis;
  bool present = false;

  void add(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return;
    value = fnv1a64(value, bytes, size);
    present = true;
  }
};

// Facts of one packet of the indexed stream, in read (decode) order.
struct PacketMetadata {
  std::uint64_t packet_number = 0;
  std::int64_t file_position = -1;
  std::int32_t size = 0;
  std::int64_t pts = AV_NOPTS_VALUE;
  std::int64_t dts = AV_NOPTS_VALUE;
  std::int64_t duration = 0;
  bool container_key = false;
  bool container_corrupt = false;
  bool picture_nal_seen = false;
  std::uint32_t first_picture_nal_type = 0;
  std::uint32_t random_access_type = 0;
  bool parameter_sets_in_band = false;
  std::uint64_t rpu_count = 0;
  PieceHash rpu_hash;
  PieceHash parameter_set_hash;  // the running in-band hash at this packet
  std::uint64_t gop_number = 0;
  bool closed_gop = false;
  bool dependency_safe = false;
  bool requires_leading_frames = false;
  bool discardable_leading = false;
  std::uint64_t decode_start_packet = 0;
};

// The packets not yet paired with a picture, by packet number (read order),
// with their numbers grouped by pts, each group in read order. A paired packet
// is dropped, so only the decoder's reorder window and packets that never gave
// a picture (field pairs, dropped pictures) are held, not the whole stream.
class UnmatchedPackets {
 public:
  void add(const PacketMetadata& meta) {
    packets_.emplace_hint(packets_.end(), meta.packet_number, meta);
    by_pts_.emplace(meta.pts, meta.packet_number);  // after the group's earlier packets
  }

  // The number of the first unmatched packet whose pts is `pts`, or no_entry.
  std::uint64_t first_with_pts(std::int64_t pts) const {
    const auto at = by_pts_.lower_bound(pts);  // equal keys keep their insertion order
    return at != by_pts_.end() && at->first == pts ? at->second : no_entry;
  }

  // The number of the first unmatched packet in read order, or no_entry.
  std::uint64_t first() const { return packets_.empty() ? no_entry : packets_.begin()->first; }

  // Takes the packet out of the unmatched ones.
  PacketMetadata take(std::uint64_t number) {
    auto node = packets_.extract(number);
    const auto [first, last] = by_pts_.equal_range(node.mapped().pts);
    for (auto at = first; at != last; ++at) {
      if (at->second == number) {
        by_pts_.erase(at);
        break;
      }
    }
    return std::move(node.mapped());
  }

 private:
  std::map<std::uint64_t, PacketMetadata> packets_;
  std::multimap<std::int64_t, std::uint64_t> by_pts_;
};

void append_hash(std::string& out, const PieceHash& hash) {
  if (hash.present) append_hex16(out, hash.value);
}

// hash_bytes of a side-data buffer: "" when absent or empty.
PieceHash side_data_hash(const AVFrameSideData* side_data) {
  PieceHash hash;
  if (side_data != nullptr && side_data->data != nullptr) hash.add(side_data->data, side_data->size);
  return hash;
}

std::string_view hevc_nal_word(std::uint32_t type) {
  static constexpr std::string_view words[] = {
      "TRAIL_N", "TRAIL_R", "TSA_N",  "TSA_R",  "STSA_N", "STSA_R", "RADL_N", "RADL_R", "RASL_N", "RASL_R"};
  if (type <= 9) return words[type];
  switch (type) {
    case 16: return "BLA_W_LP";
    case 17: return "BLA_W_RADL";
    case 18: return "BLA_N_LP";
    case 19: return "IDR_W_RADL";
    case 20: return "IDR_N_LP";
    case 21: return "CRA";
    case 22: return "RSV_IRAP_VCL22";
    case 23: return "RSV_IRAP_VCL23";
    default: return "OTHER_VCL";
  }
}

std::string error_object(std::string_view error) { return index_error_report("video-frame-index-v2", error); }

// "input open failed" and, beside it, which file and why: `fault` when
// given, else FFmpeg's `status` for the open.
std::string open_failure_object(const std::filesystem::path& source, const std::string& fault, int status = 0) {
  const std::string detail =
      !fault.empty() ? "input " + source.string() + " " + fault : ffmpeg::local_input_failure(source, status);
  return index_error_report("video-frame-index-v2", "input open failed", detail);
}

// Frames the stream probably holds, for reserving the text buffers; 0 when unknown.
std::uint64_t expected_frames(const AVFormatContext* input, const AVStream* stream) {
  if (stream->nb_frames > 0) return static_cast<std::uint64_t>(stream->nb_frames);
  const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return 0;
  double seconds = 0;
  if (stream->duration > 0) {
    seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (input->duration > 0) {
    seconds = static_cast<double>(input->duration) / AV_TIME_BASE;
  }
  const double frames = seconds * av_q2d(rate);
  return frames > 0 ? static_cast<std::uint64_t>(frames) + 1 : 0;
}

// One try of the build; `software_retry` asks the caller for a software build.
struct Attempt {
  DecodedIndexBuild build;
  bool software_retry = false;
};

Attempt failed(std::string error) { return {DecodedIndexBuild{std::nullopt, std::move(error)}}; }

class FrameIndexBuild {
 public:
  FrameIndexBuild(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware, std::uint64_t limit,
                  const FrameIndexProgress& progress, const SourceFingerprint& identity, VideoPacketReplay* replay,
                  bool slice_threads = false, bool resumable = false)
      : source_(source),
        ordinal_(ordinal),
        hardware_(hardware),
        limit_(limit),
        progress_(progress),
        identity_(identity),
        replay_(replay),
        slice_threads_(slice_threads),
        input_(replay != nullptr ? replay->input() : own_input_),
        keep_progress_text_(resumable) {}

  Attempt run();
  // A software sample built `resumable` goes on to the end of the stream as
  // the whole-stream build would have gone; empty when it cannot.
  std::optional<DecodedIndexBuild> resume(const FrameIndexProgress& progress);

 private:
  bool open_decoder();
  void open_annex_b_filter();
  void read_and_decode();
  void classify_packet(PacketMetadata& meta, AVPacket* packet);
  void classify_annex_b(PacketMetadata& meta, const AVPacket* packet, PieceHash& parameter_sets);
  void update_gop(PacketMetadata& meta);
  void note_decode_time(const PacketMetadata& meta);
  std::int64_t flushed_picture_time();
  void drain();
  void index_picture(AVFrame* frame);
  void write_record(const AVFrame* frame, std::int64_t timestamp, const PacketMetadata* meta, bool key);
  void report_progress();
  Attempt result();
  void record_error(std::string_view phase, int code) {
    if (error_code_ != 0) return;
    error_code_ = code;
    phase_ = phase;
  }
  bool limit_reached() const { return limit_ != 0 && frames_ >= limit_; }
  DecodedFrameIndex payload();
  std::string failure_text() const;

  const std::filesystem::path& source_;
  const std::uint64_t ordinal_;
  const bool hardware_;
  std::uint64_t limit_;
  FrameIndexProgress progress_;
  const SourceFingerprint& identity_;
  VideoPacketReplay* const replay_;  // null: the build opens the source itself
  const bool slice_threads_;

  ffmpeg::FormatInputHandle own_input_;
  const ffmpeg::FormatInputHandle& input_;
  // A resumable sample keeps the progress texts of its pictures, for the
  // whole-stream build it may become.
  bool keep_progress_text_;
  AVStream* stream_ = nullptr;
  bool is_h264_ = false;
  bool is_hevc_ = false;
  ffmpeg::HardwareVideoDecoder hardware_decoder_;
  ffmpeg::CodecContextHandle software_context_;
  AVCodecContext* context_ = nullptr;
  ffmpeg::BsfHandle filter_;
  ffmpeg::PacketHandle packet_;
  ffmpeg::PacketHandle filter_in_;
  ffmpeg::PacketHandle filter_out_;
  ffmpeg::FrameHandle frame_;
  NalInventory inventory_;

  int error_code_ = 0;
  std::string_view phase_ = "none";
  bool timestamp_missing_ = false;
  // The decode time the packet after the last one read would carry, and
  // whether the decoder is being drained at the end of the stream.
  std::int64_t next_decode_time_ = AV_NOPTS_VALUE;
  std::int64_t packet_step_ = 0;
  bool flushing_ = false;
  std::int64_t previous_timestamp_ = AV_NOPTS_VALUE;
  bool damage_pending_ = false;
  UnmatchedPackets unmatched_;
  std::uint64_t packets_read_ = 0;
  // Packets up to the last one that carried an indexed picture: unlike the
  // packets read, it leaves out those the decoder's frame threads still hold.
  std::uint64_t packets_shown_ = 0;
  std::uint64_t frames_ = 0;
  bool hardware_seen_ = false;
  bool hardware_active_ = false;
  PieceHash running_parameter_sets_;
  std::uint64_t gop_number_ = 0;
  bool gop_closed_ = false;
  std::uint64_t decode_start_ = 0;

  std::vector<std::uint64_t> keyframes_;
  DecodedFrameList records_;
  // Progress only.
  std::string pts_list_;
  std::string frame_types_;
  std::int64_t last_pts_ = std::numeric_limits<std::int64_t>::min();
  bool pts_order_valid_ = true;
  Clock::time_point last_report_;
  // Sample timing only.
  std::uint64_t warmup_ = 0;
  Clock::time_point timing_start_;
  Clock::time_point last_frame_time_;
};

bool FrameIndexBuild::open_decoder() {
  const AVCodec* decoder = ffmpeg::preferred_video_decoder(stream_->codecpar->codec_id);
  if (hardware_) {
    if (!hardware_decoder_.open(stream_->codecpar, stream_->codecpar->codec_id, decoder, true)) return false;
    context_ = hardware_decoder_.context;
  } else {
    if (decoder == nullptr) return false;
    software_context_.reset(avcodec_alloc_context3(decoder));
    if (!software_context_) return false;
    if (avcodec_parameters_to_context(software_context_.get(), stream_->codecpar) < 0) return false;
    if (slice_threads_) {
      software_context_->thread_count = ffmpeg::decoder_thread_count();
      software_context_->thread_type = FF_THREAD_SLICE;
    } else {
      // A decode through the stream keeps FFmpeg's own sizing (a frame
      // thread per core and one more): fewer leaves cores idle while each
      // frame thread waits on its references.
      software_context_->thread_count = 0;
    }
    software_context_->pkt_timebase = stream_->time_base;
    if (avcodec_open2(software_context_.get(), decoder, nullptr) < 0) return false;
    context_ = software_context_.get();
  }
  context_->pkt_timebase = stream_->time_base;
  return true;
}

void FrameIndexBuild::open_annex_b_filter() {
  if (!is_h264_ && !is_hevc_) return;
  const AVBitStreamFilter* kind = av_bsf_get_by_name(is_h264_ ? "h264_mp4toannexb" : "hevc_mp4toannexb");
  if (kind == nullptr) return;
  AVBSFContext* raw = nullptr;
  if (av_bsf_alloc(kind, &raw) < 0) return;
  ffmpeg::BsfHandle filter(raw);
  if (avcodec_parameters_copy(filter->par_in, stream_->codecpar) < 0) return;
  filter->time_base_in = stream_->time_base;
  if (av_bsf_init(filter.get()) < 0) return;  // index the packets as read
  filter_ = std::move(filter);
}

void FrameIndexBuild::classify_annex_b(PacketMetadata& meta, const AVPacket* packet, PieceHash& parameter_sets) {
  if (packet->data == nullptr || packet->size <= 0) return;
  const std::span<const std::uint8_t> bytes(packet->data, static_cast<std::size_t>(packet->size));
  inventory_annex_b_into(inventory_, is_hevc_ ? Codec::hevc : Codec::h264, bytes);
  const std::uint32_t last_picture_type = is_hevc_ ? 31u : 5u;
  for (const NalUnit& unit : inventory_.nal_units) {
    const std::uint8_t* unit_bytes = bytes.data() + unit.offset;
    if (unit.type <= last_picture_type && !meta.picture_nal_seen) {
      meta.picture_nal_seen = true;
      meta.first_picture_nal_type = unit.type;
    }
    if (unit.parameter_set) {
      meta.parameter_sets_in_band = true;
      parameter_sets.add(unit_bytes, unit.size);
    }
    if (unit.random_access && meta.random_access_type == 0) meta.random_access_type = unit.type;
    if (unit.dolby_vision_rpu) {
      ++meta.rpu_count;
      meta.rpu_hash.add(unit_bytes, unit.size);
    }
  }
}

void FrameIndexBuild::classify_packet(PacketMetadata& meta, AVPacket* packet) {
  PieceHash parameter_sets;
  if (!filter_) {
    classify_annex_b(meta, packet, parameter_sets);
  } else if (av_packet_ref(filter_in_.get(), packet) >= 0) {
    if (av_bsf_send_packet(filter_.get(), filter_in_.get()) >= 0) {
      while (av_bsf_receive_packet(filter_.get(), filter_out_.get()) >= 0) {
        classify_annex_b(meta, filter_out_.get(), parameter_sets);
        av_packet_unref(filter_out_.get());
      }
    }
    av_packet_unref(filter_in_.get());
  }
  if (parameter_sets.present) running_parameter_sets_ = parameter_sets;
  meta.parameter_set_hash = running_parameter_sets_;
}

void FrameIndexBuild::update_gop(PacketMetadata& meta) {
  if (is_h264_ || is_hevc_) {
    if (meta.random_access_type != 0) {
      const std::uint32_t type = meta.random_access_type;
      gop_closed_ = is_h264_ ? type == 5 : (type >= 16 && type <= 20);
      if (meta.packet_number == 0) {
        decode_start_ = 0;
      } else {
        ++gop_number_;
        if (gop_closed_) decode_start_ = meta.packet_number;
      }
    }
  } else if (meta.container_key) {
    gop_closed_ = true;
    decode_start_ = meta.packet_number;
    if (meta.packet_number != 0) ++gop_number_;
  }
  meta.gop_number = gop_number_;
  meta.closed_gop = gop_closed_;
  meta.decode_start_packet = decode_start_;
  const std::uint32_t nal = meta.first_picture_nal_type;
  if (is_hevc_ && meta.picture_nal_seen && nal >= 6 && nal <= 9) {
    meta.dependency_safe = false;
    meta.requires_leading_frames = true;
    meta.discardable_leading = nal >= 8;
  } else {
    meta.dependency_safe = gop_closed_;
  }
}

void FrameIndexBuild::read_and_decode() {
  const int chosen = stream_->index;
  std::uint64_t packet_number = packets_read_;
  while (error_code_ == 0 && !limit_reached()) {
    const int read =
        replay_ != nullptr ? replay_->read(packet_.get()) : ffmpeg::read_packet(input_.get(), packet_.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) {
      record_error("packet-read", read);
      break;
    }
    if (packet_->stream_index != chosen) {
      av_packet_unref(packet_.get());
      continue;
    }
    PacketMetadata meta;
    meta.packet_number = packet_number;
    meta.file_position = packet_->pos;
    meta.size = packet_->size;
    meta.pts = packet_->pts;
    meta.dts = packet_->dts;
    meta.duration = packet_->duration;
    meta.container_key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    meta.container_corrupt = (packet_->flags & AV_PKT_FLAG_CORRUPT) != 0;
    if (is_h264_ || is_hevc_) classify_packet(meta, packet_.get());
    update_gop(meta);
    unmatched_.add(meta);
    note_decode_time(meta);

    const int sent = avcodec_send_packet(context_, packet_.get());
    av_packet_unref(packet_.get());
    if (sent == AVERROR_INVALIDDATA) {
      // A damaged packet costs its picture, not the index: the next picture
      // out is marked as damaged and decoding goes on.
      damage_pending_ = true;
    } else if (sent < 0) {
      record_error("decoder-send", sent);
    } else {
      drain();
    }
    packets_read_ = ++packet_number;
  }
  if (error_code_ == 0 && !limit_reached()) {
    flushing_ = true;
    const int flushed = avcodec_send_packet(context_, nullptr);
    if (flushed < 0 && flushed != AVERROR_EOF) {
      record_error("decoder-flush", flushed);
    } else {
      drain();
    }
  }
}

void FrameIndexBuild::note_decode_time(const PacketMetadata& meta) {
  std::int64_t next = AV_NOPTS_VALUE;
  if (meta.dts != AV_NOPTS_VALUE && meta.duration > 0 && !__builtin_add_overflow(meta.dts, meta.duration, &next)) {
    next_decode_time_ = next;
    packet_step_ = meta.duration;
  } else {
    next_decode_time_ = AV_NOPTS_VALUE;
  }
}

// A decoder times a picture it holds back by the decode time of the packet
// that pushes it out. Where pictures carry no pts of their own (AVI keeps
// only decode times, so its reference pictures have none), the pictures still
// held at the end of the stream have no such packet: each takes the decode
// time the next packet would have carried, one packet duration apart. Any
// other picture without a time fails the index.
std::int64_t FrameIndexBuild::flushed_picture_time() {
  if (!flushing_ || next_decode_time_ == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  if (previous_timestamp_ != AV_NOPTS_VALUE && next_decode_time_ <= previous_timestamp_) return AV_NOPTS_VALUE;
  const std::int64_t time = next_decode_time_;
  if (__builtin_add_overflow(next_decode_time_, packet_step_, &next_decode_time_)) next_decode_time_ = AV_NOPTS_VALUE;
  return time;
}

void FrameIndexBuild::drain() {
  while (error_code_ == 0 && !limit_reached()) {
    const int received = avcodec_receive_frame(context_, frame_.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    if (received < 0) {
      record_error("decoder-receive", received);
      return;
    }
    index_picture(frame_.get());
    av_frame_unref(frame_.get());
  }
}

void FrameIndexBuild::index_picture(AVFrame* frame) {
  if (!hardware_seen_ && hardware_ && hardware_decoder_.is_hardware_frame(frame)) {
    hardware_seen_ = true;
    hardware_active_ = true;
  }
  std::int64_t timestamp = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  if (timestamp == AV_NOPTS_VALUE) timestamp = flushed_picture_time();
  if (timestamp == AV_NOPTS_VALUE) {
    timestamp_missing_ = true;
    record_error("frame-timestamp", AVERROR(EINVAL));
    return;
  }

  // Packets are in decode order, pictures in display order: take the first
  // unmatched packet of the pts the decoder carried over from the picture's
  // packet, else of the best-effort timestamp, else the first unmatched packet.
  // The two timestamps differ where the decoder guesses from decode times (an
  // MP4 edit list at a time scale such as 2^31-1), and only the carried pts
  // names the picture's own packet.
  std::uint64_t match = frame->pts != AV_NOPTS_VALUE ? unmatched_.first_with_pts(frame->pts) : no_entry;
  if (match == no_entry && frame->pts != timestamp) match = unmatched_.first_with_pts(timestamp);
  if (match == no_entry) match = unmatched_.first();
  std::optional<PacketMetadata> matched;
  if (match != no_entry) matched = unmatched_.take(match);
  const PacketMetadata* meta = matched ? &*matched : nullptr;

  bool key = false;
  if (meta != nullptr) {
    key = (is_h264_ || is_hevc_) ? meta->random_access_type != 0
                                 : meta->container_key || frame->pict_type == AV_PICTURE_TYPE_I;
  }
  if (key) {
    keyframes_.push_back(frames_);
  }
  if (meta != nullptr) packets_shown_ = std::max(packets_shown_, meta->packet_number + 1);
  write_record(frame, timestamp, meta, key);
  previous_timestamp_ = timestamp;

  const bool track_progress = progress_ && limit_ == 0;
  if (track_progress || keep_progress_text_) {
    if (pts_order_valid_ && (timestamp == AV_NOPTS_VALUE || (frames_ > 0 && timestamp <= last_pts_))) {
      pts_order_valid_ = false;
      if (track_progress) progress_(std::string(invalidated_text));
    }
    if (!pts_list_.empty()) pts_list_ += ',';
    core::append_json_integer(pts_list_, timestamp);
    last_pts_ = timestamp;
    const std::uint32_t access = meta != nullptr ? meta->random_access_type : 0;
    const bool idr = (is_h264_ && access == 5) || (is_hevc_ && (access == 19 || access == 20));
    frame_types_ += idr ? 'D' : av_get_picture_type_char(frame->pict_type);
  }

  ++frames_;

  if (track_progress && pts_order_valid_) {
    const auto now = Clock::now();
    if (frames_ == 32 || (frames_ % 120 == 0 && now - last_report_ > std::chrono::nanoseconds(999'999'999))) {
      report_progress();
      last_report_ = now;
    }
  } else if (limit_ != 0) {
    last_frame_time_ = Clock::now();
    if (frames_ == warmup_) timing_start_ = last_frame_time_;
  }
}

void FrameIndexBuild::report_progress() {
  std::string text;
  text.reserve(200 + identity_.source_uuid.size() + keyframes_.size() * 8 + pts_list_.size() + frame_types_.size());
  text += "{\"schema\":\"worker-navigation-v1\",\"partial\":true,\"source_uuid\":\"";
  text += identity_.source_uuid;
  text += "\",\"frame_count\":";
  core::append_json_unsigned(text, frames_);
  text += ",\"time_base_num\":";
  core::append_json_integer(text, stream_->time_base.num);
  text += ",\"time_base_den\":";
  core::append_json_integer(text, stream_->time_base.den);
  text += ",\"keyframes\":";
  append_json_list(text, keyframes_);
  text += ",\"frame_pts\":[";
  text += pts_list_;
  text += "],\"frame_types\":\"";
  text += frame_types_;
  text += "\"}";
  progress_(text);
}

// A hash of side data as written: 16 digits, or "" when absent.
std::string hash_word(const PieceHash& hash) {
  std::string out;
  append_hash(out, hash);
  return out;
}

void FrameIndexBuild::write_record(const AVFrame* frame, std::int64_t timestamp, const PacketMetadata* meta,
                                   bool key) {
  static const PacketMetadata unmatched{};
  const PacketMetadata& m = meta != nullptr ? *meta : unmatched;
  DecodedFrameRecord r;
  r.stream_index = stream_->index;
  r.packet_number = m.packet_number;
  r.file_position = m.file_position;
  r.packet_size = m.size;
  r.pts = timestamp;
  r.dts = m.dts;
  r.duration = m.duration;
  r.time_base_num = stream_->time_base.num;
  r.time_base_den = stream_->time_base.den;
  r.display_frame = frames_;
  r.frame_type = av_get_picture_type_char(frame->pict_type);
  r.container_key = m.container_key;
  r.vcl_nal_type = m.first_picture_nal_type;
  if (!is_h264_ && !is_hevc_) {
    r.vcl_type = "MPEG2_PICTURE";
  } else if (meta == nullptr || !m.picture_nal_seen) {
    r.vcl_type = "NONE";
  } else if (is_h264_) {
    r.vcl_type = m.first_picture_nal_type == 5 ? "H264_IDR" : "H264_NON_IDR";
  } else {
    r.vcl_type = hevc_nal_word(m.first_picture_nal_type);
  }
  if (is_h264_) {
    r.random_access_type = m.random_access_type == 5 ? "H264_IDR" : "NONE";
  } else if (is_hevc_) {
    r.random_access_type =
        m.random_access_type >= 16 && m.random_access_type <= 23 ? hevc_nal_word(m.random_access_type) : "NONE";
  } else {
    r.random_access_type = key ? "MPEG2_I" : "NONE";
  }
  r.parameter_sets_in_band = m.parameter_sets_in_band;
  r.parameter_set_hash = hash_word(m.parameter_set_hash);
  r.rpu_count = m.rpu_count;
  r.gop_number = m.gop_number;
  r.closed_gop = m.closed_gop;
  r.dependency_safe = m.dependency_safe;
  r.requires_leading_frames = m.requires_leading_frames;
  r.discardable_leading = m.discardable_leading;
  r.decode_start_packet = m.decode_start_packet;
  const bool hardware_picture = hardware_ && hardware_decoder_.is_hardware_frame(frame);
  r.pixel_format = hardware_picture ? context_->sw_pix_fmt : frame->format;
  r.width = frame->width;
  r.height = frame->height;
  r.color_range = frame->color_range;
  r.color_primaries = frame->color_primaries;
  r.color_transfer = frame->color_trc;
  r.color_matrix = frame->colorspace;
  r.sar_num = frame->sample_aspect_ratio.num;
  r.sar_den = frame->sample_aspect_ratio.den;
  r.interlaced = frame->interlaced_frame != 0;
  r.mastering_hash = hash_word(side_data_hash(av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)));
  r.cll_hash = hash_word(side_data_hash(av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)));
  r.hdr10_plus_hash = hash_word(side_data_hash(av_frame_get_side_data(frame, AV_FRAME_DATA_DYNAMIC_HDR_PLUS)));
  const PieceHash rpu = side_data_hash(av_frame_get_side_data(frame, AV_FRAME_DATA_DOVI_RPU_BUFFER));
  r.dovi_rpu_hash = hash_word(rpu.present ? rpu : m.rpu_hash);
  const AVFrameSideData* captions = av_frame_get_side_data(frame, AV_FRAME_DATA_A53_CC);
  const std::size_t caption_bytes = captions != nullptr && captions->data != nullptr ? captions->size : 0;
  r.a53_caption_hash = hash_word(side_data_hash(captions));
  r.a53_caption_bytes = caption_bytes;
  static constexpr char digits[] = "0123456789abcdef";
  r.a53_caption_data.reserve(caption_bytes * 2);
  for (std::size_t i = 0; i < caption_bytes; ++i) {
    r.a53_caption_data += digits[captions->data[i] >> 4];
    r.a53_caption_data += digits[captions->data[i] & 0xF];
  }
  r.decode_corrupt = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 ||
                     m.container_corrupt || damage_pending_;
  damage_pending_ = false;
  records_.push_back(r);
}

DecodedFrameIndex FrameIndexBuild::payload() {
  const bool sample = limit_ != 0;
  DecodedFrameIndex index;
  DecodedIndexHeader& h = index.header;
  h.sample = sample;
  h.source_uuid = identity_.source_uuid;
  h.video_stream = stream_->index;
  h.codec = avcodec_get_name(stream_->codecpar->codec_id);
  h.time_base_num = stream_->time_base.num;
  h.time_base_den = stream_->time_base.den;
  h.index_decoder = context_->codec != nullptr ? context_->codec->name : "unknown";
  h.index_backend = hardware_active_ ? hardware_decoder_.backend : std::string("software");
  h.hardware_active = hardware_active_;
  // A sample stops at its picture limit: how many packets were read by then
  // depends on the machine's decoder threads, how many carried its pictures
  // does not.
  h.packet_count = sample ? packets_shown_ : packets_read_;
  h.frame_count = frames_;
  if (sample) {
    const std::uint64_t warmup = std::min(warmup_, frames_);
    const auto nanoseconds =
        frames_ > warmup_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(last_frame_time_ - timing_start_).count()
                          : 0;
    h.timing = DecodedSampleTiming{warmup, frames_ - warmup, nanoseconds};
  }
  if (sample) {
    // A resumable sample goes on with its records.
    index.keyframes = keyframes_;
    index.frames = records_;
  } else {
    index.keyframes = std::move(keyframes_);
    index.frames = std::move(records_);
  }
  return index;
}

std::string FrameIndexBuild::failure_text() const {
  std::string out = "{\"schema\":\"video-frame-index-v2\",\"error\":\"source frame indexing failed\",\"phase\":\"";
  out += error_code_ != 0 ? phase_ : std::string_view("empty-video");
  out += "\",\"ffmpeg_error_code\":";
  core::append_json_integer(out, error_code_);
  if (error_code_ == 0) {
    out += ",\"detail\":" + core::json_quote("input " + source_.string() +
                                              " holds no video picture that decodes");
  }
  out += '}';
  return out;
}

Attempt FrameIndexBuild::run() {
  if (replay_ == nullptr) {
    int status = ffmpeg::open_local_input(own_input_, source_);
    if (status >= 0) status = avformat_find_stream_info(own_input_.get(), nullptr);
    if (status < 0) return failed(open_failure_object(source_, {}, status));
  }
  stream_ = ffmpeg::video_stream_with_ordinal(input_.get(), ordinal_);
  if (stream_ == nullptr) return failed(error_object("video stream not found"));
  // Only the chosen stream is read; the demuxer may skip the others.
  for (unsigned i = 0; i < input_->nb_streams; ++i) {
    if (input_->streams[i] != stream_) input_->streams[i]->discard = AVDISCARD_ALL;
  }
  is_h264_ = stream_->codecpar->codec_id == AV_CODEC_ID_H264;
  is_hevc_ = stream_->codecpar->codec_id == AV_CODEC_ID_HEVC;

  if (!open_decoder()) {
    if (hardware_) return {{}, true};
    return failed(error_object("decoder open failed"));
  }
  packet_.reset(av_packet_alloc());
  filter_in_.reset(av_packet_alloc());
  filter_out_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  if (!packet_ || !filter_in_ || !filter_out_ || !frame_) return failed(error_object("allocation failed"));
  open_annex_b_filter();

  // Records grow by blocks; only the short key frame list is reserved (capped
  // near three hours at 25 fps; longer streams grow it by doubling).
  const std::uint64_t expected = std::min<std::uint64_t>(expected_frames(input_.get(), stream_), 1u << 18);
  keyframes_.reserve(expected / 4 + 16);
  if (limit_ != 0) warmup_ = std::min<std::uint64_t>(limit_ / 4, 32);

  timing_start_ = Clock::now();
  last_frame_time_ = timing_start_;
  last_report_ = Clock::now();

  read_and_decode();
  return result();
}

Attempt FrameIndexBuild::result() {
  // The index of a file cut short, grown (a recording still being written) or
  // rewritten while it was read is of no one state of it: every build, sample
  // or whole, refuses it, so no mode answers with part of a growing file.
  if (!source_still_as_observed(identity_)) {
    if (progress_) progress_(std::string(invalidated_text));
    return failed(source_changed_index_report("video-frame-index-v2", identity_));
  }
  if (timestamp_missing_) {
    if (progress_) progress_(std::string(invalidated_text));
    return failed(error_object("video frame timestamp is unavailable"));
  }
  if (error_code_ != 0 || frames_ == 0) {
    if (progress_) progress_(std::string(invalidated_text));
    if (hardware_) return {{}, true};
    return failed(failure_text());
  }
  return {DecodedIndexBuild{payload(), {}}};
}

std::optional<DecodedIndexBuild> FrameIndexBuild::resume(const FrameIndexProgress& progress) {
  if (limit_ == 0 || hardware_ || !keep_progress_text_ || error_code_ != 0 || timestamp_missing_ || frames_ == 0) {
    return std::nullopt;
  }
  // The packets this sample read stay read: the replay goes on after them.
  if (replay_ != nullptr && !replay_->resume(packets_read_)) return std::nullopt;
  limit_ = 0;
  progress_ = progress;
  keep_progress_text_ = false;
  if (progress_) {
    // What a build from the first picture would have reported by now.
    if (!pts_order_valid_) {
      progress_(std::string(invalidated_text));
    } else if (frames_ >= 32) {
      report_progress();
    }
  }
  last_report_ = Clock::now();
  drain();  // the pictures the sample's limit left in the decoder
  read_and_decode();
  return result().build;
}

}  // namespace

struct ResumableSoftwareSample::Build {
  Build(const std::filesystem::path& source, std::uint64_t ordinal, std::uint64_t frame_limit,
        const SourceFingerprint& identity, VideoPacketReplay* replay)
      : source(source),
        identity(identity),
        build(this->source, ordinal, false, frame_limit, none, this->identity, replay, false, true) {}
  const std::filesystem::path source;
  const SourceFingerprint identity;
  const FrameIndexProgress none;
  FrameIndexBuild build;
};

ResumableSoftwareSample::ResumableSoftwareSample(const std::filesystem::path& source, std::uint64_t ordinal,
                                                 std::uint64_t frame_limit, const SourceFingerprint& identity,
                                                 VideoPacketReplay* replay) {
  VideoPacketReplay* shared = replay != nullptr && replay->restart(true) ? replay : nullptr;
  build_ = std::make_unique<Build>(source, ordinal, frame_limit, identity, shared);
  sample_ = build_->build.run().build;
}

ResumableSoftwareSample::~ResumableSoftwareSample() = default;

std::optional<DecodedIndexBuild> ResumableSoftwareSample::finish(const FrameIndexProgress& progress) {
  if (!build_) return std::nullopt;
  std::optional<DecodedIndexBuild> whole = build_->build.resume(progress);
  build_.reset();  // one resumption only
  return whole;
}

std::string DecodedIndexBuild::text() const { return index ? to_json(*index) : error; }

DecodedIndexBuild build_decoded_frame_index(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware,
                                            std::uint64_t frame_limit, const FrameIndexProgress& progress,
                                            const SourceFingerprint& identity, VideoPacketReplay* replay) {
  // A sample keeps what it reads for the next reading; a whole-stream build
  // takes the kept packets over, and its retry opens the source afresh.
  const auto attempt = [&](bool hardware_attempt) {
    VideoPacketReplay* shared = replay != nullptr && replay->restart(frame_limit != 0) ? replay : nullptr;
    return FrameIndexBuild(source, ordinal, hardware_attempt, frame_limit, progress, identity, shared).run();
  };
  Attempt first = attempt(hardware);
  if (!first.software_retry) return std::move(first.build);
  return attempt(false).build;
}

DecodedIndexBuild build_decoded_frame_check(const std::filesystem::path& source, std::uint64_t ordinal,
                                            std::uint64_t frames, const SourceFingerprint& identity,
                                            VideoPacketReplay* replay) {
  VideoPacketReplay* shared = replay != nullptr && replay->restart(true) ? replay : nullptr;
  return FrameIndexBuild(source, ordinal, false, frames, {}, identity, shared, true).run().build;
}

std::string build_video_frame_index_impl(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware,
                                         std::uint64_t frame_limit, const FrameIndexProgress& progress,
                                         const SourceFingerprint& identity) {
  return build_decoded_frame_index(source, ordinal, hardware, frame_limit, progress, identity).text();
}

std::string build_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware,
                                    const SourceFingerprint& identity) {
  return build_video_frame_index_impl(source, ordinal, hardware, 0, {}, identity);
}

std::string build_video_frame_index_impl(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware,
                                         std::uint64_t frame_limit, const FrameIndexProgress& progress,
                                         const SourceFingerprinter& fingerprint) {
  const auto identity = try_fingerprint(fingerprint, source);
  // A source that cannot be fingerprinted cannot be opened by the decoder either.
  if (!identity) return open_failure_object(source, core::regular_file_fault(source));
  return build_video_frame_index_impl(source, ordinal, hardware, frame_limit, progress, *identity);
}

std::string build_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware,
                                    const SourceFingerprinter& fingerprint) {
  return build_video_frame_index_impl(source, ordinal, hardware, 0, {}, fingerprint);
}

}  // namespace veltrane::media::index
