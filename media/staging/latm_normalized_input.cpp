/*
 * Rewrites a recording with LATM-framed AAC audio into a private NUT file that carries the same
 * audio as raw AAC, and points the caller at that file. The source is read twice: a scan settles
 * the one AAC configuration of each LATM stream and the video bit rates, which the header needs
 * before any packet; a second pass from a fresh open converts and writes. The result is then read
 * back and compared with hashes taken while writing, and only then published. Failures end as the
 * object's error text; without kept LATM the source itself remains the input.
 */
#include "media/staging/latm_normalized_input.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>

#include "core/paths.h"
#include "media/copy/packet_copy.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/payload/aac_latm.h"
#include "media/index/frame_pts_index.h"
#include "media/index/navigation_export.h"
#include "media/index/source_fingerprint.h"
#include "media/staging/h264_field_pairs.h"
#include "media/staging/latm_windows.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <openssl/evp.h>

namespace veltrane::media::staging {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr const char* kReadOrUnretained = "Retained LATM configuration unavailable or source read failed";

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
// libcrypto's SHA-256 uses the processor's SHA instructions: the same digest as
// FFmpeg's portable one, several times faster over the two passes that hash
// every byte of the staging.
using ShaHandle = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// What one side of the read-back audit saw of a staging stream.
struct PacketAudit {
  // Must be initialised by make_audits before the first add.
  ShaHandle sha;
  std::uint64_t count = 0;
  std::int64_t first = AV_NOPTS_VALUE;  // microseconds
  std::int64_t last = AV_NOPTS_VALUE;

  // Hashes size, payload and pts in microseconds. Each side passes the time base of its own file,
  // so equal instants hash alike even when the two time bases differ. A missing pts goes in as the
  // no-timestamp value itself and leaves first and last alone.
  void add(const AVPacket& packet, AVRational time_base) {
    const auto put_le = [this](std::int64_t value) {
      std::array<std::uint8_t, 8> le{};
      for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
      update(le.data(), le.size());
    };
    put_le(packet.size);
    if (packet.size > 0) update(packet.data, static_cast<std::size_t>(packet.size));
    const std::int64_t pts =
        packet.pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(packet.pts, time_base, kMicroseconds);
    put_le(pts);
    count += 1;
    if (packet.pts != AV_NOPTS_VALUE) {
      // First and last follow packet order, not value: pts 0, 80000, 40000 give first 0 and last
      // 40000.
      if (first == AV_NOPTS_VALUE) first = pts;
      last = pts;
    }
  }

  // Finalises the hash context, so it can be asked for once per audit and nothing may be added
  // afterwards.
  std::array<std::uint8_t, 32> digest() {
    std::array<std::uint8_t, 32> out{};
    if (EVP_DigestFinal_ex(sha.get(), out.data(), nullptr) != 1) refuse("LATM audit hash failed");
    return out;
  }

 private:
  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(sha.get(), data, size) != 1) refuse("LATM audit hash failed");
  }
};

std::vector<PacketAudit> make_audits(std::size_t streams) {
  std::vector<PacketAudit> audits(streams);
  for (PacketAudit& audit : audits) {
    audit.sha.reset(EVP_MD_CTX_new());
    if (!audit.sha || EVP_DigestInit_ex(audit.sha.get(), EVP_sha256(), nullptr) != 1) {
      refuse("LATM audit allocation failed");
    }
  }
  return audits;
}

// Which source streams the staging file keeps, and at which index.
struct StreamPlan {
  std::vector<int> map;     // staging index, -1 when left out
  std::vector<bool> latm;   // kept and AAC LATM
  // Recorded instead of thrown, because it only matters if staging turns out to be needed; a
  // source without kept LATM passes through regardless of it.
  std::optional<std::string> refusal;
  int kept = 0;
};

bool deliverable(AVMediaType type) {
  return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE ||
         type == AVMEDIA_TYPE_ATTACHMENT;
}

// With an empty selection each identified video, audio, subtitle or attachment stream is kept;
// otherwise the selected ones plus all video. For streams video, LATM, data, subtitle and
// selection {1}, the map becomes 0, 1, -1, -1. A selected index beyond the last stream is not
// noticed here; run() refuses it.
StreamPlan classify_streams(const AVFormatContext* input, const std::vector<std::uint64_t>& selection) {
  StreamPlan plan;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* par = input->streams[i]->codecpar;
    bool keep = false;
    if (selection.empty()) {
      keep = par->codec_id != AV_CODEC_ID_NONE && deliverable(par->codec_type);
    } else if (std::find(selection.begin(), selection.end(), i) != selection.end()) {
      keep = par->codec_id != AV_CODEC_ID_NONE && deliverable(par->codec_type);
      if (!keep && !plan.refusal) {
        plan.refusal = "Selected source stream " + std::to_string(i) +
                       " is an unidentified or broadcast data stream and cannot be included in LATM conversion; "
                       "deselect it";
      }
    } else {
      // Every video stream goes along: the export cuts by it.
      keep = par->codec_type == AVMEDIA_TYPE_VIDEO;
    }
    // Kept streams are numbered densely in source order. add_staging_streams creates them in that
    // same order, which is what makes these numbers valid stream indexes in the staging file.
    plan.map.push_back(keep ? plan.kept++ : -1);
    plan.latm.push_back(keep && par->codec_id == AV_CODEC_ID_AAC_LATM);
  }
  return plan;
}

// The source time of the retained ranges (step by step as the export's frame
// numbers name them), in microseconds.
// `held` is the source's guard, whose fingerprint keys both frame-timestamp
// lookups: one observation of the file for the check and the caches.
LatmWindows retained_windows(const std::string& source, AVFormatContext* input,
                             const std::vector<std::pair<std::uint64_t, std::uint64_t>>& retained,
                             std::uint64_t frame_count, const copy::SourceGuard& held) {
  const int best = ffmpeg::best_video_stream(input);
  if (best < 0 || frame_count == 0) refuse("Cannot resolve LATM cut timestamps");
  AVStream* video = input->streams[best];
  const AVRational time_base = video->time_base;
  const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(input, best);
  const std::optional<index::SourceFingerprint>& taken = held.session().fingerprint;
  if (!taken) refuse("Exact LATM cut timestamps unavailable");
  const index::SourceFingerprinter fingerprint = [&taken](const std::filesystem::path&) { return *taken; };
  // The cached timestamps are tried first and the frame index second. Either answer must cover
  // exactly frame_count frames, because the retained ranges index straight into it.
  auto range = index::cached_navigation_frame_pts_range(source, 0, frame_count, ordinal, time_base.num, time_base.den,
                                                        fingerprint);
  if (!range) range = index::indexed_frame_pts_range(source, 0, frame_count, ordinal, fingerprint);
  if (!range || range->pts.size() != frame_count) refuse("Exact LATM cut timestamps unavailable");

  __int128 frame_duration = 1;
  const AVRational rate = av_guess_frame_rate(input, video, nullptr);
  // One frame in stream ticks: 25 fps at 1/90000 gives 3600. Without a usable rate the distance
  // between the last two frames stands in, and a lone frame gets 1. The floor of 1 keeps the last
  // frame from having no length.
  if (rate.num > 0 && rate.den > 0) {
    frame_duration = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), time_base));
  } else if (range->pts.size() >= 2) {
    const std::size_t n = range->pts.size();
    frame_duration = std::max<__int128>(1, static_cast<__int128>(range->pts[n - 1]) - range->pts[n - 2]);
  }
  // Ranges are half-open and may end at frame_count, so the loop below can ask for the entry after
  // the last frame. With 100 frames, the range [40, 100) reads entries 40 and 100.
  const auto pts = extend_by_last_frame(std::move(range->pts), frame_duration);
  if (!pts) refuse("Exact LATM cut timestamps unavailable");

  std::vector<LatmWindow> windows;
  for (const auto& [first, end] : retained) {
    // Checked before the lookups, since both numbers are used as indexes unchecked.
    if (first >= end || end > frame_count) refuse("Invalid LATM retained range");
    const auto start_us = microseconds_128((*pts)[first], time_base);
    const auto end_us = microseconds_128((*pts)[end], time_base);
    if (!start_us || !end_us) refuse("Cannot resolve LATM cut timestamps");
    windows.push_back({*start_us, *end_us});
  }
  return LatmWindows(std::move(windows));
}

// Byte count and pts span of a kept video stream, for its average bit rate.
struct VideoStatistics {
  std::uint64_t bytes = 0;
  std::optional<__int128> first;
  std::optional<__int128> end;
};

void set_average_bit_rate(AVStream* stream, const VideoStatistics& stats, AVRational time_base) {
  // Without bytes or a positive span there is no rate to state, so the tag is left unset; it is
  // informative and not worth a refusal.
  if (stats.bytes == 0 || !stats.first || !stats.end || *stats.end <= *stats.first) return;
  if (time_base.num <= 0 || time_base.den <= 0) return;
  // The span in microseconds, exact in 128 bits.
  const __int128 span_us = (*stats.end - *stats.first) * time_base.num * 1000000 / time_base.den;
  if (span_us <= 0) return;
  // 8000000 is 8 bits per byte times a million microseconds per second: 500000 bytes over 90000
  // ticks of 1/90000 is a span of 1000000 and gives 4000000 bits per second.
  const __int128 bps = static_cast<__int128>(stats.bytes) * 8000000 / span_us;
  if (bps > std::numeric_limits<std::uint64_t>::max()) return;
  av_dict_set(&stream->metadata, "BPS", std::to_string(static_cast<std::uint64_t>(bps)).c_str(), 0);
}

// Carries one staging from probe to published file. Call needs_staging first, with the result of
// open_source or a caller's own probe, and run only when it answered true; plan and published are
// meaningful after run returned. Source path, selection, ranges and staging file are held by
// reference and must outlive the object.
class LatmStaging {
 public:
  LatmStaging(const std::string& source, const std::vector<std::uint64_t>& selection,
              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& retained, std::uint64_t frame_count,
              StagingFile& staging)
      : source_(source), selection_(selection), retained_ranges_(retained), frame_count_(frame_count),
        staging_(staging) {}

  // Step 1: the source opened with its stream information, which the staging
  // then reads from; null when it cannot be (a pass-through).
  const AVFormatContext* open_source() {
    if (!core::is_regular_file_path(source_)) return nullptr;  // a FIFO or device must never reach FFmpeg
    if (ffmpeg::open_local_input_with_streams(input_, source_) < 0) return nullptr;
    return input_.get();
  }

  // Step 2 over the source's streams (`probed`: the source opened with its
  // stream information, null when that failed); true when the source holds
  // kept LATM and needs staging.
  bool needs_staging(const AVFormatContext* probed) {
    // Whether this allocation worked is checked in run(), so a source that needs no staging is not
    // refused for it.
    packet_.reset(av_packet_alloc());
    if (probed == nullptr || probed->nb_streams == 0) return false;
    source_streams_ = probed->nb_streams;
    plan_ = classify_streams(probed, selection_);
    return std::find(plan_.latm.begin(), plan_.latm.end(), true) != plan_.latm.end();
  }

  // Steps 3 to 12: the published staging path, or a thrown refusal.
  void run() {
    if (plan_.refusal) refuse(*plan_.refusal);
    if (!packet_) refuse("LATM packet allocation failed");
    // Held from before the staging's passes over the packets; the probe
    // before them read the header alone, and its caller holds the source
    // from before that.
    held_source_.emplace(std::filesystem::path(source_));
    // A caller's probe decided: the staging reads from an open of its own.
    if (!input_) reopen();
    // A selection index past the last stream would otherwise go unnoticed until stage_input uses
    // it to index the map.
    for (std::uint64_t index : selection_) {
      if (index >= source_streams_) refuse("Invalid selected source stream");
    }
    // Without ranges the windows stay empty, which convert() takes as the whole recording being
    // retained.
    if (!retained_ranges_.empty()) windows_ = retained_windows(source_, input_.get(), retained_ranges_, frame_count_, *held_source_);
    // The scan leaves the input at its end and the parsers in their final state; reopening gives
    // the writing pass a fresh start on both.
    scan();
    reopen();
    write_staging();
    // The source's last read is done: cut short or replaced meanwhile, the
    // staging file would pass as a shorter recording.
    if (!held_source_->unchanged()) refuse(held_source_->change_reason());
    // Comes before publishing, so a file that reads back differently never gets its published
    // name.
    audit_read_back();
    if (staging_.publish(muxed_) < 0) refuse("Cannot create private LATM staging file");
  }

  const StreamPlan& plan() const { return plan_; }
  const std::string& published() const { return staging_.path(); }

 private:
  // A retained result is also a converted one, because convert() refuses a retained packet it
  // cannot parse. Callers therefore need to look at retained alone before using the payload.
  struct Conversion {
    bool retained = true;
    bool converted = false;
    std::vector<std::uint8_t> payload;
  };

  // One parser for each source stream, LATM or not, so that source stream indexes can be used
  // directly.
  void reset_parsers() { parsers_.assign(source_streams_, payload::LatmAac(true)); }

  // Step 11: the raw AAC payload of one LATM packet.
  Conversion convert(const AVPacket& packet) {
    const auto s = static_cast<std::size_t>(packet.stream_index);
    const AVRational time_base = input_->streams[s]->time_base;
    Conversion result;
    // Only a cut needs to place packets in time, so a missing pts is refused here and accepted
    // when the whole recording is kept. A packet without a duration is tested with length zero.
    if (!windows_.empty()) {
      if (packet.pts == AV_NOPTS_VALUE) refuse("LATM cut requires valid audio timestamps");
      const auto t = microseconds_128(packet.pts, time_base);
      const auto d = packet.duration > 0 ? microseconds_128(packet.duration, time_base) : Microseconds128{0};
      result.retained = t && d && windows_.contains(*t, *d);
    }
    std::string reason;
    if (packet.flags & AV_PKT_FLAG_CORRUPT) {
      reason = "Damaged transport packet";
    } else {
      // Packets outside the windows are parsed as well: a LATM frame may reuse the configuration
      // sent in an earlier one, so the parser has to see the stream in sequence, including what
      // precedes a retained range.
      try {
        result.payload = parsers_[s].parse(
            std::span<const std::uint8_t>(packet.data, packet.data ? static_cast<std::size_t>(packet.size) : 0));
        result.converted = true;
        return result;
      } catch (const std::runtime_error& e) {
        reason = e.what();
      }
    }
    // A failed or skipped packet may leave the parser out of step with the stream, so it starts
    // over. Damage outside the retained ranges then ends here without an error, which is why
    // cutting out a damaged section helps.
    parsers_[s] = payload::LatmAac(true);
    if (!result.retained) return result;
    std::string time = "unknown time";
    if (packet.pts != AV_NOPTS_VALUE) {
      const __int128 start = input_->start_time != AV_NOPTS_VALUE ? input_->start_time : 0;
      const auto t = microseconds_128(packet.pts, time_base);
      char seconds[64];
      // Both values are in microseconds: pts 900000 at 1/90000 is 10000000, and with a source
      // start of 4000000 the message says 6.000000 seconds.
      std::snprintf(seconds, sizeof seconds, "%f", static_cast<double>(t.value_or(0) - start) / 1000000.0);
      time = std::string(seconds) + " seconds from source start";
    }
    refuse("Damaged or unsupported LATM audio in retained stream " + std::to_string(s) + " at " + time +
           " (source byte " + std::to_string(packet.pos) + "): " + reason +
           ". Cut out the damaged section or repair a separate copy of the recording before exporting. The original "
           "recording is unchanged.");
  }

  // Step 5: video statistics and the retained configuration of every LATM stream.
  void scan() {
    reset_parsers();
    retained_config_.assign(source_streams_, std::nullopt);
    video_stats_.assign(source_streams_, {});
    int status = 0;
    while ((status = ffmpeg::read_packet(input_.get(), packet_.get())) >= 0) {
      const auto s = static_cast<std::size_t>(packet_->stream_index);
      // A negative stream index becomes a huge unsigned number and fails the first test. Streams
      // that appeared after the probe fail it too, as the plan has no entry for them.
      if (s < source_streams_ && plan_.map[s] >= 0) {
        const AVStream* stream = input_->streams[s];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && packet_->pts != AV_NOPTS_VALUE &&
            packet_->size > 0) {
          VideoStatistics& stats = video_stats_[s];
          stats.bytes += static_cast<std::uint64_t>(packet_->size);
          const __int128 pts = packet_->pts;
          // Packets arrive in decode order, so pts can go back and forth and the span needs
          // minimum and maximum. With duration 3600, pts 0, 10800, 3600 give the span 0 to 14400.
          // A missing duration counts as one tick.
          const __int128 end = pts + (packet_->duration > 0 ? packet_->duration : 1);
          if (!stats.first || pts < *stats.first) stats.first = pts;
          if (!stats.end || end > *stats.end) stats.end = end;
        }
        if (plan_.latm[s]) {
          const Conversion conversion = convert(*packet_);
          if (conversion.retained) {
            // The first retained packet fixes the configuration. The whole parser is copied,
            // because sample rate and channel configuration are read from it when the output
            // stream is set up. Later retained packets must match it, as the staging stream has a
            // single configuration in its header.
            if (!retained_config_[s]) {
              retained_config_[s] = parsers_[s];
            } else if (parsers_[s].config != retained_config_[s]->config) {
              refuse(
                  "AAC configuration changes inside the retained audio. Cut to a single channel configuration; "
                  "lossless conversion cannot flatten stereo/5.1 transitions.");
            }
          }
        }
      }
      av_packet_unref(packet_.get());
    }
    // The loop also ends on a read error; accepting that would let a partial scan pass for the
    // whole recording.
    if (status != AVERROR_EOF) refuse(kReadOrUnretained);
    for (std::size_t s = 0; s < source_streams_; ++s) {
      // A LATM stream with no retained packet has no configuration to write, and
      // add_staging_streams dereferences this entry.
      if (plan_.latm[s] && !retained_config_[s]) refuse(kReadOrUnretained);
    }
  }

  // Step 6.
  void reopen() {
    // Closed before opening anew. The stream count must still match, because plan, statistics and
    // configurations are all indexed by source stream.
    input_.reset();
    if (ffmpeg::open_local_input_with_streams(input_, source_) < 0) refuse("Cannot reopen LATM recording");
    if (input_->nb_streams != source_streams_) refuse("LATM source stream layout changed");
    reset_parsers();
  }

  void add_staging_streams() {
    AVFormatContext* out = muxed_.context();
    for (unsigned i = 0; i < source_streams_; ++i) {
      if (plan_.map[i] < 0) continue;
      const AVStream* source = input_->streams[i];
      AVStream* stream = copy::add_unchanged_stream(out, source);
      if (stream == nullptr) refuse("LATM stream setup failed");
      if (source->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        set_average_bit_rate(stream, video_stats_[i], source->time_base);
      }
      if (!plan_.latm[i]) continue;
      const payload::LatmAac& config = *retained_config_[i];
      AVCodecParameters* par = stream->codecpar;
      // The copied parameters still describe LATM. From here they are rewritten as raw AAC, with
      // the configuration moved out of the packets into extradata, where a decoder of raw AAC
      // expects it.
      par->codec_id = AV_CODEC_ID_AAC;
      av_freep(&par->extradata);
      par->extradata_size = 0;
      // FFmpeg requires zeroed padding behind extradata, since its bit readers may read past the
      // end; the padding is not counted in extradata_size.
      par->extradata = static_cast<std::uint8_t*>(av_mallocz(config.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par->extradata == nullptr) refuse("AAC configuration allocation failed");
      if (!config.config.empty()) std::memcpy(par->extradata, config.config.data(), config.config.size());
      par->extradata_size = static_cast<int>(config.config.size());
      par->sample_rate = static_cast<int>(config.output_sample_rate);
      // Frees whatever the copied layout owns before the default layout overwrites it.
      av_channel_layout_uninit(&par->ch_layout);
      // Channel configuration 7 is 7.1: eight channels.
      const int channels = config.channel_configuration == 7 ? 8 : static_cast<int>(config.channel_configuration);
      av_channel_layout_default(&par->ch_layout, channels);
    }
  }

  // Step 7 and the copy pass of step 8.
  void write_staging() {
    // Refused before the staging file's name, and with it the run's work directory, is taken.
    if (input_->nb_chapters > 0) refuse("LATM conversion of chaptered input is not yet supported");
    if (muxed_.create(staging_.first_name(), "nut") < 0) refuse("LATM staging muxer unavailable");
    AVFormatContext* out = muxed_.context();
    // The muxer must not move timestamps: a shift applied while writing would separate the file
    // from the source's times and from the audit, which records them before the muxer sees them.
    out->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    ffmpeg::copy_metadata_without_statistics(&out->metadata, input_->metadata);
    add_staging_streams();
    if (muxed_.open_file() < 0) refuse("Cannot create private LATM staging file");
    // Streams have to be complete before this call. The muxer may also change their time bases
    // here, so packets are rescaled only to the time bases read afterwards.
    if (avformat_write_header(out, nullptr) < 0) refuse("LATM staging header failed; unsupported source stream");
    written_ = make_audits(static_cast<std::size_t>(plan_.kept));
    read_ = make_audits(static_cast<std::size_t>(plan_.kept));

    std::vector<bool> kept(source_streams_);
    std::vector<bool> h264(source_streams_);
    for (unsigned i = 0; i < source_streams_; ++i) {
      kept[i] = plan_.map[i] >= 0;
      h264[i] = input_->streams[i]->codecpar->codec_id == AV_CODEC_ID_H264;
    }
    H264FieldPairs pairs(kept, h264);
    // Parameter sets may exist only in the extradata, so they are given to the pairing before the
    // first packet, whose field header cannot be read without them.
    for (unsigned i = 0; i < source_streams_; ++i) {
      const AVCodecParameters* par = input_->streams[i]->codecpar;
      if (h264[i] && par->extradata_size > 0) {
        pairs.seed(i, std::span<const std::uint8_t>(par->extradata, static_cast<std::size_t>(par->extradata_size)));
      }
    }
    const StagedPacketWriter writer = [this](AVPacket& packet) { write_packet(packet); };
    int status = 0;
    while ((status = ffmpeg::read_packet(input_.get(), packet_.get())) >= 0) {
      pairs.stage(*packet_, writer);
      av_packet_unref(packet_.get());
    }
    if (status != AVERROR_EOF) refuse("Recording read failed during LATM conversion");
    // Held packets still have to go through the muxer, so this precedes the trailer. The file is
    // then closed before audit_read_back opens it.
    pairs.flush(writer);
    if (av_write_trailer(out) < 0) refuse("LATM staging trailer failed");
    if (muxed_.close_file() < 0) refuse("LATM staging close failed");
  }

  // Step 9: one packet into the staging file.
  void write_packet(AVPacket& packet) {
    const auto s = static_cast<std::size_t>(packet.stream_index);
    if (packet.stream_index < 0 || s >= source_streams_ || plan_.map[s] < 0) return;
    AVPacket* out_packet = &packet;
    ffmpeg::PacketHandle aac;
    if (plan_.latm[s]) {
      // Repeats the conversion of the scan with parsers reset by reopen(), fed from the same first
      // packet. Only LATM packets are dropped by the windows; packets of the other kept streams
      // are all written.
      Conversion conversion = convert(packet);
      if (!conversion.retained) return;
      if (parsers_[s].config != retained_config_[s]->config) refuse("Retained LATM configuration changed during export");
      // The payload differs in length from the LATM packet, so it gets a buffer of its own. The
      // copied properties bring over timestamps, duration and flags.
      aac.reset(av_packet_alloc());
      if (!aac) refuse("AAC packet allocation failed");
      if (av_new_packet(aac.get(), static_cast<int>(conversion.payload.size())) < 0 ||
          av_packet_copy_props(aac.get(), &packet) < 0) {
        refuse("AAC packet setup failed");
      }
      if (!conversion.payload.empty()) {
        std::memcpy(aac->data, conversion.payload.data(), conversion.payload.size());
      }
      out_packet = aac.get();
    }
    const int index = plan_.map[s];
    const AVStream* target = muxed_.context()->streams[index];
    out_packet->stream_index = index;
    // The source time base is looked up with s, because the packet's own stream index already
    // names the staging stream.
    av_packet_rescale_ts(out_packet, input_->streams[s]->time_base, target->time_base);
    // Audited after rescaling, so that it sees the times being stored, and before the write, which
    // takes over the packet's reference and leaves it blank.
    written_[static_cast<std::size_t>(index)].add(*out_packet, target->time_base);
    // The byte offset belongs to the source file and means nothing in the new one.
    out_packet->pos = -1;
    if (av_interleaved_write_frame(muxed_.context(), out_packet) < 0) refuse("LATM staging packet write failed");
  }

  // Step 10: the work file read back and compared with what was written.
  void audit_read_back() {
    ffmpeg::FormatInputHandle check;
    if (ffmpeg::open_local_input_with_streams(check, muxed_.work_path().string()) < 0) {
      refuse("Cannot reopen LATM staging file for validation");
    }
    const AVFormatContext* out = muxed_.context();
    if (check->nb_streams != out->nb_streams) refuse("LATM stream-count validation failed");
    for (unsigned i = 0; i < out->nb_streams; ++i) {
      // Indexes line up between both files, so a codec that is recognised differently on reading
      // is caught before any packets are compared.
      if (check->streams[i]->codecpar->codec_id != out->streams[i]->codecpar->codec_id) {
        refuse("LATM output codec validation failed");
      }
    }
    int status = 0;
    while ((status = ffmpeg::read_packet(check.get(), packet_.get())) >= 0) {
      if (packet_->stream_index < 0 || static_cast<unsigned>(packet_->stream_index) >= out->nb_streams) {
        refuse("Invalid validation stream index");
      }
      read_[static_cast<std::size_t>(packet_->stream_index)].add(*packet_,
                                                                  check->streams[packet_->stream_index]->time_base);
      av_packet_unref(packet_.get());
    }
    if (status != AVERROR_EOF) refuse("LATM validation read failed");
    for (std::size_t i = 0; i < written_.size(); ++i) {
      PacketAudit& a = written_[i];
      PacketAudit& b = read_[i];
      // Digests are finalised only when the counts agree, and once for each side. The result is
      // kept in a variable because the message below needs it again.
      const bool payload = a.count == b.count && a.digest() == b.digest();
      if (!payload || a.first != b.first || a.last != b.last) {
        refuse("LATM packet/timestamp audit failed: stream=" + std::to_string(i) + " payload=" +
               (payload ? "1" : "0") + " first=" + std::to_string(a.first) + "/" + std::to_string(b.first) +
               " last=" + std::to_string(a.last) + "/" + std::to_string(b.last));
      }
    }
  }

  const std::string& source_;
  const std::vector<std::uint64_t>& selection_;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& retained_ranges_;
  std::uint64_t frame_count_;
  StagingFile& staging_;
  std::optional<copy::SourceGuard> held_source_;  // from the start of the staging's reads

 public:
  // False until run() has taken the guard. source_change_reason dereferences that guard, so it may
  // be called only after this answered true.
  bool source_changed() const { return held_source_ && !held_source_->unchanged(); }
  std::string source_change_reason() const { return held_source_->change_reason(); }

 private:

  // Released on every exit in reverse order: audits, muxer and its work file, input, packet.
  ffmpeg::PacketHandle packet_;
  ffmpeg::FormatInputHandle input_;
  ffmpeg::MuxedOutput muxed_;
  std::vector<PacketAudit> written_;
  std::vector<PacketAudit> read_;
  unsigned source_streams_ = 0;
  StreamPlan plan_;
  LatmWindows windows_;
  std::vector<payload::LatmAac> parsers_;
  // The parser as it stood after the first retained packet of each LATM stream; empty for other
  // streams.
  std::vector<std::optional<payload::LatmAac>> retained_config_;
  std::vector<VideoStatistics> video_stats_;
};

// Steps 2 to 12 for `self` once step 1 gave `probed`.
void stage_input(LatmStaging& staging, const AVFormatContext* probed, LatmNormalizedInput& self) {
  try {
    // Returning here leaves the object as constructed: the source as effective path, the selection
    // unchanged and no error. A refusal likewise leaves path and selection alone and sets only the
    // error.
    if (!staging.needs_staging(probed)) return;
    staging.run();
  } catch (const std::exception& e) {
    // What a read of a changed source made the staging refuse is the change.
    self.error = staging.source_changed() ? staging.source_change_reason() : std::string(e.what());
    return;
  }
  self.staging_path = staging.published();
  self.effective_path = self.staging_path;
  // With the map 0, -1, 1 a selection of {2} becomes {1}. No entry can be -1 or out of range,
  // since run() has refused such selections. This comes last because the staging reads this same
  // vector as its selection.
  for (std::uint64_t& index : self.streams) index = static_cast<std::uint64_t>(staging.plan().map[index]);
}

}  // namespace

LatmNormalizedInput::LatmNormalizedInput(const std::string& source, const std::string& output,
                                         std::vector<std::uint64_t> selection,
                                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& retained,
                                         std::uint64_t frame_count)
    : effective_path(source), streams(std::move(selection)), staging_file_(output, "latm", ".nut", {}, source) {
  // Takes the member streams, not the parameter, which has been moved from. The staging object
  // ends with the constructor, while staging_file_ stays with this object.
  LatmStaging staging(source, streams, retained, frame_count, staging_file_);
  stage_input(staging, staging.open_source(), *this);
}

LatmNormalizedInput::LatmNormalizedInput(const std::string& source, const std::string& output,
                                         std::vector<std::uint64_t> selection,
                                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& retained,
                                         std::uint64_t frame_count, const AVFormatContext* probed)
    : effective_path(source), streams(std::move(selection)), staging_file_(output, "latm", ".nut", {}, source) {
  // The staging opens nothing for the decision; if LATM is found, run() opens the source itself
  // and the caller's probe is not read from.
  LatmStaging staging(source, streams, retained, frame_count, staging_file_);
  stage_input(staging, probed, *this);
}

}  // namespace veltrane::media::staging
