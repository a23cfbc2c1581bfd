#include "media/staging/legacy_timing_input.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "media/copy/copy_attributes.h"
#include "media/copy/packet_copy.h"
#include "media/copy/packet_read_ahead.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/output_chapters.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/index/frame_count_check.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_pts_index.h"
#include "media/index/source_fingerprint.h"
#include "media/staging/legacy_picture_scan.h"
#include "media/staging/legacy_records.h"
#include "media/staging/legacy_timeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::staging {
namespace {

constexpr const char* kRefusalPrefix = "Legacy video timing preparation failed: ";

// The caller's frame count is not the source's: a wrong request rather than a
// timing the staging could not repair, so it is reported without the prefix.
struct FrameCountMismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The digest of a packet's payload bytes (none for an empty packet).
Sha256 payload_digest(const AVPacket& packet) {
  return digest(packet.data, packet.data ? static_cast<std::size_t>(packet.size) : 0);
}

using Require = void (*)(bool, const char*);
constexpr Require require = &LegacyTimingInput::require;

// The steady clock's own ticks name the staging file.
std::int64_t steady_count() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The one video stream that is not a cover picture; -1 for none or several.
int only_video_stream(const AVFormatContext* input) {
  int found = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || ffmpeg::is_attached_picture(stream)) continue;
    if (found >= 0) return -1;
    found = static_cast<int>(i);
  }
  return found;
}

class LegacyStaging {
 public:
  // `probed`, when given, is the source as the caller opened it with its
  // stream information (null when that failed), which the qualification reads
  // instead of an opening of its own.
  LegacyStaging(const std::string& source, std::uint64_t frame_count, const LegacyTimingInput::Progress& progress,
                StagingFile& staging, std::optional<const AVFormatContext*> probed = std::nullopt)
      : source_(source), frame_count_(frame_count), progress_(progress), staging_(staging), probed_(probed) {}

  // The whole preparation: true when the verified copy is published, false
  // for a pass-through; refusals are thrown.
  bool run() {
    // Held from before the first read, so a source cut short or replaced at
    // any point of the preparation fails it.
    held_source_.emplace(std::filesystem::path(source_));
    if (!qualifies()) return false;
    if (!packed_ && !settle_timeline()) return false;
    fingerprint_source();
    if (packed_ && !settle_timeline()) return false;
    if (packed_) unpack_and_map();
    require(units_.size() == frame_count_, "unresolved video access unit count");
    require(std::none_of(units_.begin(), units_.end(), [](const Unit& unit) { return unit.pts == AV_NOPTS_VALUE; }),
            "unmapped video access unit");
    if (packed_) {
      assign_decode_timestamps();
    } else {
      bound_decode_timestamps();
    }
    write_copy();
    verify_copy();
    require(held_source_->unchanged(), "original changed during preparation");
    require(staging_.publish(muxed_) == 0, "staging close failed");
    return true;
  }

 private:
  void report(const char* phase) const {
    if (progress_) progress_(phase);
  }

  // The source opened by the staging itself with its stream information; null when it does not open.
  const AVFormatContext* open_own_input() {
    return ffmpeg::open_local_input_with_streams(input_, source_) < 0 ? nullptr : input_.get();
  }

  // Qualification: false passes the source through.
  bool qualifies() {
    // A FIFO or device must never reach FFmpeg, which would block on it.
    if (!core::is_regular_file_path(source_)) return false;
    const AVFormatContext* input = probed_ ? *probed_ : open_own_input();
    if (input == nullptr) return false;
    video_ = only_video_stream(input);
    if (video_ < 0) return false;
    const AVStream* video = input->streams[video_];
    const AVCodecID codec = video->codecpar->codec_id;
    if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_MPEG4) return false;
    time_base_ = video->time_base;
    rate_ = video->r_frame_rate;
    streams_ = input->nb_streams;
    if (codec == AV_CODEC_ID_MPEG4) {
      const auto* extradata = video->codecpar->extradata;
      const auto size = static_cast<std::size_t>(std::max(video->codecpar->extradata_size, 0));
      packed_ = extradata != nullptr && has_packed_divx_user_data({extradata, size});
      input_.reset();
      // A packed stream's timeline comes from this input's own first decode.
      return packed_;
    }
    const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(input, video_);
    input_.reset();
    // The guard's fingerprint: one observation of the file for the check and the caches.
    const std::optional<index::SourceFingerprint>& identity = held_source_->session().fingerprint;
    if (!identity) return false;
    const index::SourceFingerprinter same = [&identity](const std::filesystem::path&) { return *identity; };
    if (index::indexed_frame_pts_range(source_, 0, frame_count_, ordinal, same)) return false;
    const index::DecodedIndexBuild index = index::load_or_build_decoded_frame_index(source_, ordinal, *identity);
    if (!index.error.empty() || !index.index) return false;
    timeline_ = decoded_pts(index);
    return true;
  }

  // The timeline's count, the frame duration, the repair and the cadence;
  // false passes the source through.
  bool settle_timeline() {
    if (timeline_.size() != frame_count_) {
      throw FrameCountMismatch(index::frame_count_mismatch(frame_count_, timeline_.size()));
    }
    require(rate_.num > 0 && rate_.den > 0, "legacy frame duration unavailable");
    duration_ = av_rescale_q(1, av_inv_q(rate_), time_base_);
    require(duration_ >= 1 && duration_ <= kLargestFrameDuration, "legacy frame duration unavailable");
    bool sound = !timeline_.empty();
    for (std::size_t i = 0; sound && i < timeline_.size(); ++i) {
      sound = timeline_[i] != AV_NOPTS_VALUE && (i == 0 || timeline_[i] > timeline_[i - 1]);
    }
    if (!sound && !reconcile_legacy_timestamps(timeline_, AV_NOPTS_VALUE, duration_, packed_)) return false;
    if (sound && !packed_) return false;
    if (packed_) {
      for (std::size_t i = 1; i < timeline_.size(); ++i) {
        require(timestamp_step(timeline_[i - 1], timeline_[i]) == duration_, "packed Xvid cadence is not verified");
      }
    }
    return true;
  }

  // The timeline entry of display position `k` for the packet `ordinal`.
  void assign(std::uint64_t ordinal, std::size_t k) {
    constexpr const char* kNotOneToOne = "video access units do not map one-to-one after unpacking";
    require(ordinal < units_.size() && k < timeline_.size(), kNotOneToOne);
    Unit& unit = units_[ordinal];
    require(unit.pts == AV_NOPTS_VALUE, kNotOneToOne);
    unit.pts = timeline_[k];
    if (k + 1 < timeline_.size()) {
      const std::optional<std::int64_t> step = timestamp_step(timeline_[k], timeline_[k + 1]);
      require(step.has_value(), "legacy frame duration unavailable");
      unit.duration = *step;
    } else {
      unit.duration = duration_;
    }
  }

  void add_unit(const AVPacket& packet) {
    units_.push_back({payload_digest(packet), AV_NOPTS_VALUE,
                      0, packet.dts});
  }

  // The first decode: a record per packet and per picture; for H.264 every
  // picture names its packet's pts, for packed MPEG-4 the pictures' own
  // timestamps are the timeline.
  void fingerprint_source() {
    report("Verifying legacy video timing");
    scan(
        source_, video_, false, [this](const AVPacket& packet) { add_unit(packet); },
        [this](const AVFrame& picture, std::uint64_t ordinal, const Sha256& pixels) {
          if (!packed_) {
            assign(ordinal, pictures_.size());
          } else {
            timeline_.push_back(picture.best_effort_timestamp);
          }
          pictures_.push_back({pixels, picture.width, picture.height, picture.format});
        });
    require(pictures_.size() == frame_count_ || packed_, "original decoded frame count changed");
  }

  // The packed stream decoded again through the unpacker: every picture must
  // be the one the packed stream showed, each from a packet of its own.
  void unpack_and_map() {
    require(pictures_.size() == frame_count_, "original decoded frame count changed");
    units_.clear();
    std::size_t seen = 0;
    scan(
        source_, video_, true, [this](const AVPacket& packet) { add_unit(packet); },
        [this, &seen](const AVFrame&, std::uint64_t ordinal, const Sha256& pixels) {
          require(seen < pictures_.size() && pixels == pictures_[seen].pixels,
                  "unpacking changed a decoded picture");
          assign(ordinal, seen);
          seen += 1;
        });
    require(seen == pictures_.size(), "unpacking lost decoded pictures");
  }

  void assign_decode_timestamps() {
    std::vector<std::int64_t> pts;
    pts.reserve(units_.size());
    for (const Unit& unit : units_) pts.push_back(unit.pts);
    const auto dts = packed_decode_timestamps(pts, timeline_.front(), duration_);
    require(dts.has_value(), "packed Xvid cadence is not verified");
    for (std::size_t i = 0; i < units_.size(); ++i) units_[i].dts = (*dts)[i];
  }

  // The dts read for each H.264 packet, lowered where the repaired pts
  // passes it.
  void bound_decode_timestamps() {
    std::vector<std::int64_t> pts;
    std::vector<std::int64_t> dts;
    pts.reserve(units_.size());
    dts.reserve(units_.size());
    for (const Unit& unit : units_) {
      pts.push_back(unit.pts);
      dts.push_back(unit.dts);
    }
    const auto bounded = bounded_decode_timestamps(dts, pts, AV_NOPTS_VALUE);
    require(bounded.has_value(), "legacy decode timestamps leave 64 bits");
    for (std::size_t i = 0; i < units_.size(); ++i) units_[i].dts = (*bounded)[i];
  }

  // The copy, written into the muxer's work file.
  void write_copy() {
    report("Preparing verified video timestamps");
    require(ffmpeg::open_local_input_with_streams(input_, source_) >= 0 && input_->nb_streams == streams_, "source reopen failed");
    unpacker_ = unpack_filter(input_->streams[video_], packed_);
    require(muxed_.create(staging_.first_name(), "matroska") >= 0, "staging mux allocation failed");
    AVFormatContext* out = muxed_.context();
    out->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    ffmpeg::copy_metadata_without_statistics(&out->metadata, input_->metadata);
    for (unsigned i = 0; i < input_->nb_chapters; ++i) {
      const AVChapter* chapter = input_->chapters[i];
      require(ffmpeg::append_output_chapter(out, chapter->id, chapter->time_base, chapter->start, chapter->end,
                                            chapter->metadata) >= 0,
              "chapter allocation failed");
    }
    for (unsigned i = 0; i < streams_; ++i) add_stream(input_->streams[i]);
    require(muxed_.open_file() >= 0 && avformat_write_header(out, nullptr) >= 0, "staging header failed");
    packet_.reset(av_packet_alloc());
    unpacked_.reset(av_packet_alloc());
    require(packet_ && unpacked_, "staging packet allocation failed");
    ledger_.emplace(streams_);
    // The reader thread owns the input while it runs: the time bases are taken before.
    for (unsigned i = 0; i < streams_; ++i) source_time_bases_.push_back(input_->streams[i]->time_base);
    int status = 0;
    {
      copy::PacketReadAhead source(input_.get(), copy::kReadAheadBytes, &ffmpeg::read_packet);
      while ((status = source.read(packet_.get())) >= 0) {
        if (packet_->stream_index == video_ && unpacker_) {
          require(av_bsf_send_packet(unpacker_.get(), packet_.get()) >= 0, "staging unpack failed");
          receive_unpacked(false);
        } else {
          write(*packet_, payload_digest(*packet_));
        }
        av_packet_unref(packet_.get());
      }
    }
    require(status == AVERROR_EOF, "staging source read failed");
    if (unpacker_) {
      require(av_bsf_send_packet(unpacker_.get(), nullptr) >= 0, "staging unpack flush failed");
      receive_unpacked(true);
    }
    require(next_unit_ == units_.size(), "staging source incomplete");
    require(av_write_trailer(out) >= 0, "staging close failed");
    require(muxed_.close_file() >= 0, "staging close failed");
    unpacker_.reset();
    input_.reset();
  }

  void add_stream(const AVStream* source) {
    AVFormatContext* out = muxed_.context();
    AVStream* stream = nullptr;
    if (source->index == video_ && unpacker_) {
      // The unpacked video's parameters are the unpacker's output (its DivX mark no longer says packed).
      stream = avformat_new_stream(out, nullptr);
      require(stream != nullptr && avcodec_parameters_copy(stream->codecpar, unpacker_->par_out) >= 0 &&
                  ffmpeg::copy_stream_side_data(stream, source) >= 0,
              "staging stream setup failed");
      stream->codecpar->codec_tag = 0;
      stream->time_base = source->time_base;
      copy::copy_stream_attributes(stream, source);
    } else {
      stream = copy::add_unchanged_stream(out, source);
      require(stream != nullptr, "staging stream setup failed");
    }
    stream->r_frame_rate = source->r_frame_rate;
  }

  void receive_unpacked(bool flushing) {
    while (true) {
      const int status = av_bsf_receive_packet(unpacker_.get(), unpacked_.get());
      if (status == AVERROR_EOF || (status == AVERROR(EAGAIN) && !flushing)) return;
      require(status >= 0, flushing ? "staging unpack flush receive failed" : "staging unpack receive failed");
      unpacked_->stream_index = video_;
      write(*unpacked_, payload_digest(*unpacked_));
      av_packet_unref(unpacked_.get());
    }
  }

  // `payload` is the packet's digest as it is written.
  void write(AVPacket& packet, const Sha256& payload) {
    // A stream that appeared after the streams were read has no place in the copy.
    if (packet.stream_index < 0 || static_cast<unsigned>(packet.stream_index) >= streams_) return;
    const AVRational from = source_time_bases_[static_cast<std::size_t>(packet.stream_index)];
    const AVStream* to = muxed_.context()->streams[packet.stream_index];
    if (packet.stream_index == video_) {
      require(next_unit_ < units_.size() && units_[next_unit_].payload == payload, "source video changed while staging");
      const Unit& unit = units_[next_unit_++];
      packet.pts = unit.pts;
      packet.dts = unit.dts;
      packet.duration = unit.duration;
    }
    av_packet_rescale_ts(&packet, from, to->time_base);
    packet.pos = -1;
    if (packet.stream_index != video_) {
      ledger_->record(static_cast<std::size_t>(packet.stream_index), {payload, packet.pts});
    }
    require(av_interleaved_write_frame(muxed_.context(), &packet) >= 0, "staging packet write failed");
  }

  // The work file decoded and read back against every record. The read-back
  // of the other streams' packets is a second, independent read of the file:
  // it runs beside the decode, and its verdict counts only after the
  // decode's, as if it came after it.
  void verify_copy() {
    report("Checking every prepared picture and audio packet");
    const std::string copy = muxed_.work_path().string();
    ffmpeg::FormatInputHandle check;
    require(ffmpeg::open_local_input_with_streams(check, copy) >= 0, "staging validation open failed");
    require(check->nb_streams == streams_, "staging stream count changed");
    const AVRational staged_time_base = check->streams[video_]->time_base;
    std::exception_ptr read_back_error;
    {
      // Joined (after being told to stop) before anything it uses goes.
      std::jthread read_back([this, &check, &read_back_error](std::stop_token stop) {
        try {
          read_back_packets(check.get(), stop);
        } catch (...) {
          read_back_error = std::current_exception();
        }
      });
      decode_copy(copy, staged_time_base);
    }
    if (read_back_error) std::rethrow_exception(read_back_error);
    ledger_->finish();
  }

  void decode_copy(const std::string& copy, AVRational staged_time_base) {
    std::size_t seen = 0;
    scan(
        copy, video_, false, [](const AVPacket&) {},
        [&](const AVFrame& picture, std::uint64_t, const Sha256& pixels) {
          require(seen < pictures_.size(), "staging added decoded pictures");
          const Picture& expected = pictures_[seen];
          require(picture.width == expected.width && picture.height == expected.height &&
                      picture.format == expected.format && pixels == expected.pixels,
                  "staging changed decoded pictures");
          require(picture.best_effort_timestamp == av_rescale_q(timeline_[seen], time_base_, staged_time_base),
                  "staging presentation timeline differs");
          seen += 1;
        });
    require(seen == pictures_.size(), "staging lost decoded pictures");
  }

  // Every packet of the copy but the video's against the ledger; returns
  // early, unchecked, when told to stop.
  void read_back_packets(AVFormatContext* check, const std::stop_token& stop) {
    ffmpeg::PacketHandle packet(av_packet_alloc());
    require(packet != nullptr, "staging validation read failed");
    int status = 0;
    while (!stop.stop_requested() && (status = ffmpeg::read_packet(check, packet.get())) >= 0) {
      if (packet->stream_index != video_) {
        ledger_->check(static_cast<std::size_t>(packet->stream_index),
                       payload_digest(*packet), packet->pts);
      }
      av_packet_unref(packet.get());
    }
    require(stop.stop_requested() || status == AVERROR_EOF, "staging validation read failed");
  }

  const std::string& source_;
  std::uint64_t frame_count_;
  const LegacyTimingInput::Progress& progress_;
  StagingFile& staging_;

  int video_ = -1;
  unsigned streams_ = 0;
  bool packed_ = false;
  AVRational time_base_{0, 1};
  AVRational rate_{0, 1};
  std::int64_t duration_ = 0;
  std::vector<std::int64_t> timeline_;  // display order, the video's time base
  std::vector<Unit> units_;
  std::vector<Picture> pictures_;
  std::size_t next_unit_ = 0;
  std::optional<copy::SourceGuard> held_source_;
  std::optional<const AVFormatContext*> probed_;
  std::optional<StreamPacketLedger> ledger_;
  std::vector<AVRational> source_time_bases_;

  // Released in reverse order on every exit: the muxer discards its work file unless published.
  ffmpeg::MuxedOutput muxed_;
  ffmpeg::FormatInputHandle input_;
  ffmpeg::BsfHandle unpacker_;
  ffmpeg::PacketHandle packet_;
  ffmpeg::PacketHandle unpacked_;
};

// Runs `staging` for `self`: once it passed, `self` reads the copy `file` published.
void stage_input(LegacyStaging& staging, const StagingFile& file, LegacyTimingInput& self) {
  try {
    if (!staging.run()) return;
  } catch (const FrameCountMismatch& e) {
    self.error = e.what();
    return;
  } catch (const std::exception& e) {
    self.error = std::string(kRefusalPrefix) + e.what();
    return;
  }
  self.staging_path = file.path();
  self.effective_path = self.staging_path;
}

}  // namespace

void LegacyTimingInput::require(bool condition, const char* text) {
  if (!condition) throw std::runtime_error(text);
}

LegacyTimingInput::LegacyTimingInput(const std::string& source, const std::string& output,
                                     std::uint64_t frame_count, const Progress& progress)
    : effective_path(source), staging_file_(output, "legacy-timing", ".mkv", steady_count, source) {
  LegacyStaging staging(source, frame_count, progress, staging_file_);
  stage_input(staging, staging_file_, *this);
}

LegacyTimingInput::LegacyTimingInput(const std::string& source, const std::string& output,
                                     std::uint64_t frame_count, const Progress& progress,
                                     const AVFormatContext* probed)
    : effective_path(source), staging_file_(output, "legacy-timing", ".mkv", steady_count, source) {
  LegacyStaging staging(source, frame_count, progress, staging_file_, probed);
  stage_input(staging, staging_file_, *this);
}

bool has_packed_divx_user_data(std::span<const std::uint8_t> extradata) {
  const std::size_t n = extradata.size();
  if (n <= 8) return false;
  static constexpr std::uint8_t kMark[] = {0x00, 0x00, 0x01, 0xB2, 'D', 'i', 'v', 'X'};
  for (std::size_t at = 0; at + 9 <= n; ++at) {
    if (std::memcmp(extradata.data() + at, kMark, sizeof kMark) != 0) continue;
    // The text from the 'D': a 'p' directly before the zero byte that ends it.
    const std::size_t text = at + 4;
    for (std::size_t i = 0; i < 255 && text + i + 1 < n; ++i) {
      const std::uint8_t c = extradata[text + i];
      if (c == 0) break;
      if (c == 'p' && extradata[text + i + 1] == 0) return true;
    }
  }
  return false;
}

}  // namespace veltrane::media::staging
