/*
 * Makes the second pass over the source and writes the repaired transport stream. Each packet is
 * read in step with the record made for it earlier, and that record decides whether it is kept and
 * at which time. Kept packets are copied with new times, LATM audio is rewrapped as ADTS, and
 * video goes through a decoder and encoder instead when the plan asks for it. Teletext is hashed
 * just before writing so that validation can compare it later. Setup, writing and taking the
 * result must happen in that order.
 */
#include "media/staging/recovery_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

#include "media/copy/packet_copy.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/packet_tag.h"
#include "media/foundation/ffmpeg/statistics_tags.h"

namespace veltrane::media::staging::recovery {
namespace {

constexpr AVRational microseconds{1, 1000000};
constexpr AVRational ticks_90k{1, 90000};

// Frees the options on each way out of open_encoder; avcodec_open2 leaves the entries it did not
// use in the dictionary.
struct DictionaryOwner {
  AVDictionary* dictionary = nullptr;
  ~DictionaryOwner() { av_dict_free(&dictionary); }
};

// Fixed byte order keeps the digest independent of the host: 258 becomes 02 01 and six zero bytes.
// The unsigned conversion makes negative values shift predictably, so -1 becomes eight FF bytes.
void append_le64(std::uint8_t* out, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// The pass's state; one object per run.
class Writer {
 public:
  // Keeps references to its arguments, which must outlive the object. The recording must already
  // have a video stream, because video_stream is used as an index here. The counters are sized by
  // input stream, not by output stream.
  Writer(const WriterInput& input, ffmpeg::MuxedOutput& output, copy::ExportProgressReporter& progress)
      : in_(input), output_(output), progress_(progress), input_context_(input.recording.input.get()) {
    const std::size_t streams = input_context_->nb_streams;
    result_.retained_packets.assign(streams, 0);
    result_.removed_packets.assign(streams, 0);
    last_dts_.assign(streams, unset_time);
    video_output_ = in_.recording.streams[static_cast<std::size_t>(in_.recording.video_stream)].output_index;
  }

  void set_up(const std::function<std::optional<platform::WorkFile>()>& reserve_work_file);
  void write_all();

  // Moves the result out, so it is called once, after write_all.
  WrittenRecovery take() { return std::move(result_); }

 private:
  void open_encoder();
  void add_streams();
  void packet(AVPacket* packet, const PacketInfo& record, std::uint64_t index);
  void rebuilt_frame(AVFrame* frame);
  void encode(AVFrame* frame);
  bool delivers(const PacketInfo& record) const {
    return delivered(record, in_.recording.video_stream, in_.groups, in_.plan);
  }
  std::int64_t output_us(std::int64_t t) const { return output_time_us(t, in_.plan); }
  const AVStream* input_stream(int index) const { return input_context_->streams[index]; }

  const WriterInput& in_;
  ffmpeg::MuxedOutput& output_;
  copy::ExportProgressReporter& progress_;
  AVFormatContext* input_context_;
  WrittenRecovery result_;
  std::vector<std::int64_t> last_dts_;  // by input stream, output time base
  int video_output_ = -1;
  // Set only when the plan re-encodes video. The other methods test this handle to choose between
  // copying and rebuilding.
  ffmpeg::CodecContextHandle encoder_;
  Decoder rebuild_;
  // Keyed by packet index, which is also the tag given to the decoder, so the first entry is the
  // oldest.
  std::map<std::uint64_t, PacketInfo> sent_video_;  // records of video packets in the rebuild decoder
  ffmpeg::PacketHandle encoded_;
};

// Must run before add_streams, which copies the opened encoder's parameters into the output
// stream.
void Writer::open_encoder() {
  const AVStream* video = input_stream(in_.recording.video_stream);
  const AVCodecParameters* parameters = video->codecpar;
  if (parameters->codec_id != AV_CODEC_ID_H264) {
    throw std::runtime_error(
        "This HEVC recording needs video rebuilding at an open-GOP join; recovery currently rebuilds H.264 only");
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  // An absent encoder and a failed allocation both leave the handle empty and meet in the one
  // check below.
  if (codec != nullptr) encoder_.reset(avcodec_alloc_context3(codec));
  if (!encoder_) throw std::runtime_error("Open-GOP recovery requires the H.264 encoder");
  AVCodecContext* encoder = encoder_.get();
  encoder->width = parameters->width;
  encoder->height = parameters->height;
  encoder->pix_fmt = static_cast<AVPixelFormat>(parameters->format);
  encoder->sample_aspect_ratio = parameters->sample_aspect_ratio;
  encoder->color_primaries = parameters->color_primaries;
  encoder->color_trc = parameters->color_trc;
  encoder->colorspace = parameters->color_space;
  encoder->color_range = parameters->color_range;
  encoder->chroma_sample_location = parameters->chroma_location;
  encoder->field_order = parameters->field_order;
  encoder->framerate = in_.recording.frame_rate;
  // Pictures are stamped in this base: an output time of 40000 us becomes 3600.
  encoder->time_base = ticks_90k;
  encoder->max_b_frames = 2;
  encoder->thread_count = 0;
  const AVRational rate = in_.recording.frame_rate;
  // About two seconds between key frames at most: 25/1 gives 50, and 30000/1001 gives 59.94, cut
  // to 59.
  encoder->gop_size = std::max(1, static_cast<int>(2.0 * rate.num / rate.den));
  // Unknown and progressive sort below the interlaced field orders, so both keep progressive
  // coding.
  if (parameters->field_order > AV_FIELD_PROGRESSIVE) {
    encoder->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
  }
  // Each output packet carries its parameter sets, so the rebuilt stream
  // starts cleanly wherever a later cut reads it. libx264's macroblock tree
  // reads memory it never wrote, so it stays off: one recording, one repair.
  DictionaryOwner options;
  av_dict_set(&options.dictionary, "preset", "veryfast", 0);
  av_dict_set(&options.dictionary, "crf", "18", 0);
  av_dict_set(&options.dictionary, "x264-params", "repeat-headers=1:mbtree=0", 0);
  if (avcodec_open2(encoder, codec, &options.dictionary) < 0) {
    throw std::runtime_error("Cannot initialise recovery video encoder");
  }
  encoded_.reset(av_packet_alloc());
  if (!encoded_) throw std::runtime_error("Cannot initialise recovery video encoder");
}

void Writer::add_streams() {
  AVFormatContext* out = output_.context();
  // Output streams are created in the order inspect_recording numbered them, skipping the same
  // ones. This is what makes streams[output_index] in the output context the right stream; another
  // order would send packets to the wrong one.
  for (unsigned i = 0; i < input_context_->nb_streams; ++i) {
    if (in_.recording.streams[i].output_index < 0) continue;
    const AVStream* source = input_stream(static_cast<int>(i));
    if (static_cast<int>(i) == in_.recording.video_stream && encoder_) {
      AVStream* stream = avformat_new_stream(out, nullptr);
      // The rebuilt pictures have their own parameter sets, so codec settings come from the
      // encoder, while rate, aspect ratio, disposition and tags still come from the source.
      if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, encoder_.get()) < 0) {
        throw std::runtime_error("Cannot initialise recovered video stream");
      }
      stream->time_base = encoder_->time_base;
      stream->avg_frame_rate = source->avg_frame_rate;
      stream->sample_aspect_ratio = source->sample_aspect_ratio;
      stream->disposition = source->disposition;
      ffmpeg::copy_metadata_without_statistics(&stream->metadata, source->metadata);
      continue;
    }
    AVStream* stream = copy::add_unchanged_stream(out, source);
    if (stream == nullptr) throw std::runtime_error("Cannot copy stream settings");
    if (source->codecpar->codec_id == AV_CODEC_ID_AAC_LATM) {
      // ADTS headers carry the configuration; the mpegts muxer takes AAC
      // without extradata only as ADTS frames.
      stream->codecpar->codec_id = AV_CODEC_ID_AAC;
      // The pointer and the size are cleared together, since FFmpeg expects them to agree.
      av_freep(&stream->codecpar->extradata);
      stream->codecpar->extradata_size = 0;
    }
  }
}

// The encoder comes before the streams, and the streams before the header, which fixes the layout.
// Writing the header may change a stream's time base, so the later methods read it from the output
// context at the time of use.
void Writer::set_up(const std::function<std::optional<platform::WorkFile>()>& reserve_work_file) {
  if (output_.create(in_.output_path, "mpegts") < 0 || output_.context() == nullptr) {
    throw std::runtime_error("Cannot create recovery output");
  }
  ffmpeg::copy_metadata_without_statistics(&output_.context()->metadata, input_context_->metadata);
  if (in_.plan.video_reencoded) open_encoder();
  add_streams();
  // Cleared so that a failed reservation cannot report an older error; if it sets none, EIO stands
  // in.
  errno = 0;
  std::optional<platform::WorkFile> work = reserve_work_file();
  int status = work ? output_.open_file(std::move(*work)) : AVERROR(errno != 0 ? errno : EIO);
  if (status >= 0) status = avformat_write_header(output_.context(), nullptr);
  if (status < 0) throw OutputWriteError("Cannot write recovery container header", status);
}

// Sends one picture, or null to begin the drain, then writes whatever packets are ready. With
// B-frames the encoder holds pictures back, so one call may write no packet or several.
void Writer::encode(AVFrame* frame) {
  if (avcodec_send_frame(encoder_.get(), frame) < 0) throw std::runtime_error("Recovery video encoding failed");
  const AVRational stream_base = output_.context()->streams[video_output_]->time_base;
  int code = 0;
  while ((code = avcodec_receive_packet(encoder_.get(), encoded_.get())) >= 0) {
    encoded_->stream_index = video_output_;
    av_packet_rescale_ts(encoded_.get(), encoder_->time_base, stream_base);
    // Taken before the write, because av_interleaved_write_frame takes over the packet's contents
    // and leaves it blank.
    if (result_.first_video_pts_90k == unset_time && encoded_->pts != AV_NOPTS_VALUE) {
      result_.first_video_pts_90k = av_rescale_q(encoded_->pts, stream_base, ticks_90k);
    }
    if (const int status = av_interleaved_write_frame(output_.context(), encoded_.get()); status < 0) {
      throw OutputWriteError("Recovery video packet write failed", status);
    }
    ++result_.retained_packets[static_cast<std::size_t>(in_.recording.video_stream)];
  }
  // EAGAIN means the encoder wants another picture and EOF that it is drained; other codes are
  // failures.
  if (code != AVERROR(EAGAIN) && code != AVERROR_EOF) throw std::runtime_error("Recovery video encoder drain failed");
}

// Called by the rebuild decoder for its pictures. The tag leads back to the source packet's
// record, which supplies the keep decision and the corrected time; the picture's own timestamp is
// not used.
void Writer::rebuilt_frame(AVFrame* frame) {
  const std::int64_t tag = ffmpeg::frame_packet_tag(frame);
  const auto found = tag < 0 ? sent_video_.end() : sent_video_.find(static_cast<std::uint64_t>(tag));
  if (found == sent_video_.end()) throw std::runtime_error("Cannot associate recovered picture with its source packet");
  const PacketInfo record = found->second;
  // Erased before the keep decision, so unwanted pictures leave the map too.
  sent_video_.erase(found);
  // Dropped pictures leave before the damage checks, so errors in a removed section do not stop
  // the recovery.
  if (!delivers(record)) return;
  if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    throw std::runtime_error("A retained picture failed decoding during video recovery at corrected time " +
                             std::to_string(record.time_us) + " us");
  }
  // The encoder was opened once with the stream's initial size and format and cannot follow a
  // change.
  if (frame->width != encoder_->width || frame->height != encoder_->height || frame->format != encoder_->pix_fmt) {
    throw std::runtime_error("Recovery cannot re-encode changing video dimensions or pixel formats");
  }
  frame->pts = av_rescale_q(output_us(record.time_us), microseconds, encoder_->time_base);
  // The encoder chooses the picture types of the rebuilt stream.
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  frame->key_frame = 0;
  encode(frame);
  // Counts pictures handed to the encoder; write_all compares the total with the plan.
  ++result_.rebuilt_frames;
}

// Handles one source packet by one of three routes: into the rebuild decoder, counted as removed,
// or retimed and written. The index must be the packet's position in the whole file, as it ties
// decoded pictures to their records.
void Writer::packet(AVPacket* packet, const PacketInfo& record, std::uint64_t index) {
  const auto stream_index = static_cast<std::size_t>(packet->stream_index);
  const RecoveryStream& entry = in_.recording.streams[stream_index];
  const bool video = packet->stream_index == in_.recording.video_stream;

  if (video && encoder_) {
    // Stored before the send, during which this packet's picture may already come back and look
    // for its record.
    sent_video_.emplace(index, record);
    // The decoder holds a few pictures at most; what it never returned
    // (dropped leading pictures) must not pile up.
    while (sent_video_.size() > 256) sent_video_.erase(sent_video_.begin());
    const bool deliver = delivers(record);
    // Damaged pictures from the undelivered packets before a kept section come
    // out during these sends; the rebuilt-frame step judges every delivered
    // picture, so only a refused delivered packet stops here.
    if (!rebuild_.send(packet, static_cast<std::int64_t>(index)).accepted && deliver) {
      throw std::runtime_error("An expected clean video section could not be decoded for recovery");
    }
    // Only removals are counted here; kept video is counted in encode, per packet written.
    if (!deliver) ++result_.removed_packets[stream_index];
    return;
  }
  if (entry.output_index < 0) {
    ++result_.removed_packets[stream_index];
    return;
  }
  const bool deliver = delivers(record);
  std::vector<std::uint8_t> adts;
  const AVStream* source = input_stream(packet->stream_index);
  if (source->codecpar->codec_id == AV_CODEC_ID_AAC_LATM) {
    // Every LATM packet goes through the parser, delivered or not, so its
    // state follows the stream.
    payload::LatmAac& state = in_.recording.streams[stream_index].latm;
    try {
      // Parsing works on a copy, so an exception midway cannot leave the running state half
      // updated. After a failure the parser starts afresh, and the error matters only if this
      // packet was to be kept.
      payload::LatmAac next = state;
      const auto payload = next.parse(std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)));
      adts = next.adts(payload);
      state = std::move(next);
    } catch (const std::exception&) {
      state = payload::LatmAac();
      if (deliver) throw std::runtime_error("Retained audio cannot be reconstructed safely");
    }
  }
  if (!deliver) {
    ++result_.removed_packets[stream_index];
    return;
  }
  if (!adts.empty()) {
    // The unref also wipes the packet's times and stream index. That does no harm, because the
    // stream was looked up above and the times below come from the record.
    av_packet_unref(packet);
    if (av_new_packet(packet, static_cast<int>(adts.size())) < 0) throw std::runtime_error("Audio packet allocation failed");
    std::copy(adts.begin(), adts.end(), packet->data);
  }
  AVStream* out_stream = output_.context()->streams[entry.output_index];
  const AVRational base = out_stream->time_base;
  // The decoding time moves by exactly what the presentation time moved:
  // after a removed span a reordered stream's first decoding time lies
  // before the span's end, and moving it by its own output time would put it
  // after its presentation time.
  const std::int64_t pts_us = output_us(record.time_us);
  // With a corrected time of 5000000, a decoding time of 4920000 and an output time of 3000000,
  // the shift is -2000000 and the new decoding time is 2920000. The gap of 80000 us is kept.
  const std::int64_t dts_us = record.dts_us == unset_time ? pts_us : record.dts_us + (pts_us - record.time_us);
  packet->pts = av_rescale_q(pts_us, microseconds, base);
  packet->dts = av_rescale_q(dts_us, microseconds, base);
  packet->duration = av_rescale_q(record.duration_us, microseconds, base);
  if (entry.decoder.is_open()) {
    // Compared after conversion, because rounding can merge close times: at 90 kHz, 100 us and 105
    // us both become 9 and are refused. Streams without an open decoder, such as subtitles, are
    // not held to this.
    if (last_dts_[stream_index] != unset_time && last_dts_[stream_index] >= packet->dts) {
      throw std::runtime_error("Cannot preserve stream timing across a recovery join");
    }
    last_dts_[stream_index] = packet->dts;
  }
  // The source offset means nothing in the new file.
  packet->pos = -1;
  packet->stream_index = entry.output_index;
  if (video && result_.first_video_pts_90k == unset_time) {
    result_.first_video_pts_90k = av_rescale_q(packet->pts, base, ticks_90k);
  }
  if (source->codecpar->codec_id == AV_CODEC_ID_DVB_TELETEXT) {
    // Audits are indexed by output stream, as validation expects, whereas the packet counters use
    // the input index.
    TeletextAudit& audit = result_.teletext[static_cast<std::size_t>(entry.output_index)];
    if (!valid_teletext(packet, audit.data_identifier)) {
      throw std::runtime_error("Retained DVB Teletext has invalid packet structure or missing timing");
    }
    // Hashes the payload with its new times while the packet still owns its data; the write below
    // takes it away.
    audit.add(std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)),
              av_rescale_q(packet->pts, base, ticks_90k), av_rescale_q(packet->dts, base, ticks_90k));
  }
  if (const int status = av_interleaved_write_frame(output_.context(), packet); status < 0) {
    throw OutputWriteError("Recovery output write failed", status);
  }
  ++result_.retained_packets[stream_index];
}

// Reads the source from the start through a new handle, then drains what is still buffered and
// closes the file. Returning normally means that each record met its packet and that the input's
// size and modification time still match the earlier state.
void Writer::write_all() {
  ffmpeg::FormatInputHandle second = open_recording(in_.input_path, false);
  // This pass begins at the start of the file, so state left in the shared recording by earlier
  // parsing must not carry over.
  for (auto& stream : in_.recording.streams) stream.latm = payload::LatmAac();
  result_.teletext.resize(output_.context()->nb_streams);
  if (encoder_) {
    result_.video_reencoded = true;
    rebuild_ = decoder_for(second->streams[in_.recording.video_stream]);
    // The callback captures this object, so it must not be moved while the decoder can still run
    // it.
    rebuild_.on_frame = [this](AVFrame* frame) { rebuilt_frame(frame); };
  }
  const std::uint64_t total = in_.records.size();
  const char* phase = encoder_ ? "Rebuilding video and preserving audio" : "Copying verified sections";
  PacketRecords::Reader reader(in_.records);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) throw std::runtime_error("Recovery output write failed");
  std::uint64_t index = 0;
  int code = 0;
  while ((code = ffmpeg::read_packet(second.get(), packet.get())) >= 0) {
    if (index % 256 == 0) check_cancel(in_.cancel_file);
    const PacketInfo* record = reader.next();
    // The records ran out first: the file now holds more packets than before. Fewer packets show
    // up as an index below the total after the loop.
    if (record == nullptr) throw std::runtime_error("Source changed during recovery");
    // A record's keep decision and times belong to one exact packet. If the two sequences slipped
    // by even one, later packets would get a neighbour's time, so a mismatch stops the run before
    // the packet is used.
    if (record->stream != static_cast<std::uint32_t>(packet->stream_index) ||
        record->size != static_cast<std::uint32_t>(packet->size) || record->pos != packet->pos ||
        record->pts != packet->pts || record->dts != packet->dts || packet->stream_index < 0 ||
        static_cast<std::size_t>(packet->stream_index) >= in_.recording.streams.size()) {
      throw std::runtime_error("Source packet identity changed during recovery");
    }
    this->packet(packet.get(), *record, index);
    av_packet_unref(packet.get());
    ++index;
    // This pass covers 0.5 to 0.65 of the whole: packet 500 of 1000 shows 0.575.
    progress_.update(phase, 0.5 + 0.15 * static_cast<double>(index) / static_cast<double>(total));
  }
  if (code != AVERROR_EOF || index != total || read_input_state(in_.input_path) != in_.input_state) {
    throw std::runtime_error("Source changed or could not be read completely");
  }
  if (encoder_) {
    // The order matters: flushing the decoder still delivers pictures to the encoder through
    // rebuilt_frame, and the encoder accepts none once encode has been given null.
    rebuild_.send(nullptr);
    encode(nullptr);
    if (result_.rebuilt_frames != in_.plan.retained_video_frames) {
      throw std::runtime_error("Rebuilt video frame count did not match the recovery plan (expected " +
                               std::to_string(in_.plan.retained_video_frames) + ", encoded " +
                               std::to_string(result_.rebuilt_frames) + ")");
    }
  }
  // The trailer also flushes packets held for interleaving, so it follows the encoder drain. The
  // close is checked as well, and its failure counts as a failed write.
  int status = av_write_trailer(output_.context());
  if (status >= 0) status = output_.close_file();
  if (status < 0) throw OutputWriteError("Recovery output finalisation failed", status);
}

}  // namespace

// Taken again after the pass and compared with the earlier state. Nanoseconds help to tell apart
// two writes within one second, even when the size is unchanged.
InputState read_input_state(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) throw std::runtime_error(error.message());
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw std::runtime_error(std::system_category().message(errno));
  InputState state;
  state.size = static_cast<std::uint64_t>(size);
  state.modified_seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  state.modified_nanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  return state;
}

// Allocates a SHA-256 context. The destructor does not run when a constructor throws, so a context
// that failed to initialise is freed here.
TeletextAudit::TeletextAudit() : sha_(av_sha_alloc()) {
  if (sha_ == nullptr || av_sha_init(sha_, 256) < 0) {
    av_freep(&sha_);
    throw std::runtime_error("Teletext audit allocation failed");
  }
}

TeletextAudit::~TeletextAudit() { av_freep(&sha_); }

TeletextAudit::TeletextAudit(TeletextAudit&& other) noexcept
    : packets(other.packets), origin_90k(other.origin_90k), data_identifier(other.data_identifier), sha_(other.sha_) {
  // Leaves the source without a context: it may be destroyed or assigned to, but add and finish
  // need one.
  other.sha_ = nullptr;
}

TeletextAudit& TeletextAudit::operator=(TeletextAudit&& other) noexcept {
  // Without this test, self-assignment would free the context it is about to keep.
  if (this != &other) {
    av_freep(&sha_);
    sha_ = other.sha_;
    other.sha_ = nullptr;
    packets = other.packets;
    origin_90k = other.origin_90k;
    data_identifier = other.data_identifier;
  }
  return *this;
}

// Hashes a 24-byte header of length and relative times before each payload. The length fixes the
// packet boundaries, so "AB" then "C" differs from "A" then "BC". Times count from the first PTS:
// with 90000 first, a packet at 93600 contributes 3600, and shifting the whole stream leaves the
// digest unchanged.
void TeletextAudit::add(std::span<const std::uint8_t> payload, std::int64_t pts_90k, std::int64_t dts_90k) {
  if (origin_90k == unset_time) origin_90k = pts_90k;
  std::uint8_t header[24];
  append_le64(header, static_cast<std::int64_t>(payload.size()));
  append_le64(header + 8, pts_90k - origin_90k);
  append_le64(header + 16, dts_90k - origin_90k);
  av_sha_update(sha_, header, sizeof header);
  av_sha_update(sha_, payload.data(), static_cast<unsigned>(payload.size()));
  ++packets;
}

// Closes the digest and returns its 32 bytes. Call it once, and do not add to the audit
// afterwards.
std::vector<std::uint8_t> TeletextAudit::finish() {
  std::vector<std::uint8_t> digest(32);
  av_sha_final(sha_, digest.data());
  return digest;
}

// Runs the stages in their required order. Failures leave as exceptions, with OutputWriteError
// carrying FFmpeg's status for errors on the output side; no partial result is returned.
WrittenRecovery write_recovery(const WriterInput& input, ffmpeg::MuxedOutput& output,
                               const std::function<std::optional<platform::WorkFile>()>& reserve_work_file,
                               copy::ExportProgressReporter& progress) {
  Writer writer(input, output, progress);
  writer.set_up(reserve_work_file);
  writer.write_all();
  return writer.take();
}

}  // namespace veltrane::media::staging::recovery
