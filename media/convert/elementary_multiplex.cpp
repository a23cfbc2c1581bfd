/*
 * Merges the video, audio and subtitle streams of two or more files into one container by copying
 * packets, then reads the result back and publishes it only when it matches. Each input keeps one
 * packet pending; the main loop writes the earliest by decode time and refills that input.
 * MultiplexState is shared by these steps, and its packet counts are what the read-back is held
 * against. Order matters: streams are set up before the header, filters are flushed before the
 * trailer, and the file is closed before its movie box is moved.
 */
#include "media/convert/elementary_multiplex.h"

#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/paths.h"
#include "media/convert/hvc1_delivery.h"
#include "media/convert/multiplex_timing.h"
#include "media/convert/movie_in_front.h"
#include "media/convert/output_container.h"
#include "media/convert/followed_input.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/reordered_video_decode_clock.h"
#include "platform/files.h"
#include "media/foundation/ffmpeg/stream_side_data.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::convert {
namespace {

// Compared by address when a refusal looks for the system's words, so code reporting a write
// failure has to return this constant and not a literal with the same text.
constexpr const char* kWriteFailed = "packet interleave or trailer write failed";

// One entry per stream of an input, indexed by the input's own stream index. Streams that are not
// delivered have an entry too, so that a packet's stream_index can be used directly.
struct InputStreamPlan {
  int output_index = -1;  // -1: not delivered
  std::int64_t expected = 0;  // next timestamp, in the input stream's time base
  std::int64_t fallback_duration = 1;
  Hvc1Delivery delivery;
  // Set only together with delivery.filter; packets of other streams go straight to write_packet.
  Hvc1PacketWriter writer;
  // Video read from Matroska, which stores presentation times only: FFmpeg
  // leaves the first reordered pictures without decode times and guesses the
  // rest, so the decode times come from this clock (input time base).
  std::optional<ffmpeg::ReorderedVideoDecodeClock> clock;
};

// Two packets are needed because a clock may keep the packet just read and let an earlier one go:
// the one goes into the queue while the other lands in the pending slot.
struct MultiplexInput {
  // Held from before the first read, so a file cut short or replaced while it
  // is read fails the multiplex instead of ending it early.
  std::optional<copy::SourceGuard> source;
  ffmpeg::FormatInputHandle context;
  ffmpeg::PacketHandle packet;  // the pending packet
  ffmpeg::PacketHandle read;    // the packet being read
  bool pending = false;
  // Set once the file is read to its end and no clock holds a packet any more; the main loop then
  // stops asking this input.
  bool finished = false;
  bool read_to_end = false;     // only clocked packets are left
  std::int64_t pending_us = 0;  // the pending packet's decode time in microseconds
  std::vector<InputStreamPlan> streams;
};

// Entries are added in step with the muxer's streams, so an index here is also the output stream
// index. write_packet and the comparison after the read-back both rely on that.
struct OutputStreamPlan {
  AVMediaType expected_type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID expected_codec = AV_CODEC_ID_NONE;
  std::uint64_t written = 0;
  std::size_t input = 0;  // index into the input list
};

// Lives on the stack of multiplex_into for the whole run. The packet writers keep a pointer to it,
// so it must not be moved or copied once streams are set up.
struct MultiplexState {
  explicit MultiplexState(ConvertOutput& target) : output(target) {}
  std::vector<MultiplexInput> inputs;
  std::vector<OutputStreamPlan> outputs;
  std::uint64_t total_written = 0;
  ffmpeg::PacketHandle work;
  ConvertOutput& output;
  FollowedInput* followed = nullptr;  // the audit reading behind the writer, if any
};

// What the audit found in the written file.
struct WrittenStream {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  std::uint32_t tag = 0;
};
// When the audit follows the writer, this is filled on the reading thread, so its fields may be
// looked at only after that reading has been finished.
struct MultiplexReadBack {
  std::vector<WrittenStream> streams;
  std::vector<std::uint64_t> read;  // packets per stream
  std::uint64_t violations = 0;
  std::uint64_t in_band = 0;
  std::uint64_t parse_failures = 0;
};

// Rescales a timestamp; false when FFmpeg's answer shows an overflow.
bool rescale_checked(std::int64_t& value, AVRational from, AVRational to) {
  // AV_NOPTS_VALUE is the same number as INT64_MIN, the overflow answer tested below. Without this
  // early return a packet that merely lacks a timestamp would count as an overflow.
  if (value == AV_NOPTS_VALUE) return true;
  // For example, 1024 in a time base of 1/48000 becomes 1920 in 1/90000.
  const std::int64_t rescaled = av_rescale_q(value, from, to);
  if (rescaled == INT64_MIN) return false;
  value = rescaled;
  return true;
}

// Writes a packet whose times are in `from` to output stream `index`.
int write_packet(MultiplexState& state, AVPacket* packet, AVRational from, int index) {
  AVFormatContext* output = state.output.context();
  // Read for each packet and not remembered from the setup, because writing the header may replace
  // the time base that was asked for.
  const AVRational to = output->streams[index]->time_base;
  if (!rescale_checked(packet->pts, from, to) || !rescale_checked(packet->dts, from, to) ||
      !rescale_checked(packet->duration, from, to)) {
    av_packet_unref(packet);
    return AVERROR(ERANGE);
  }
  packet->stream_index = index;
  // The byte position belongs to the input file and means nothing in the output.
  packet->pos = -1;
  // The muxer takes over the packet's reference and leaves the packet blank, on failure too. It
  // may hold the packet back to sort it by decode time, so the counts below mean accepted, not yet
  // in the file.
  const int status = av_interleaved_write_frame(output, packet);
  if (status >= 0) {
    ++state.outputs[static_cast<std::size_t>(index)].written;
    ++state.total_written;
  }
  if (state.followed != nullptr) state.followed->wrote(output->pb);
  return status;
}

// Reads every packet of the written file without decoding: the packets per
// stream, decode times that step back, and for HEVC in MP4 or MOV the
// parameter sets in band and packets that do not parse.
bool read_multiplex_output(const ffmpeg::FormatInputHandle& file, bool apple, AVPacket* packet,
                           MultiplexReadBack& back) {
  AVFormatContext* written = file.get();
  for (unsigned i = 0; i < written->nb_streams; ++i) {
    const AVCodecParameters* parameters = written->streams[i]->codecpar;
    back.streams.push_back({parameters->codec_type, parameters->codec_id, parameters->codec_tag});
  }
  back.read.assign(written->nb_streams, 0);
  std::vector<std::int64_t> last_dts(written->nb_streams, AV_NOPTS_VALUE);
  // A read error ends this loop just as the end of the file does; packets lost that way show up
  // when the caller compares the counts.
  while (ffmpeg::read_packet(written, packet) >= 0) {
    const auto index = static_cast<std::size_t>(packet->stream_index);
    // Some demuxers add streams while packets are being read. Their packets lie outside the
    // vectors sized above and are passed over.
    if (index < back.read.size()) {
      ++back.read[index];
      if (packet->dts != AV_NOPTS_VALUE) {
        // Equal decode times are accepted, and the comparison is with the packet just before, not
        // with the highest so far: 0, 3600, 1800, 2700 counts one violation.
        if (last_dts[index] != AV_NOPTS_VALUE && packet->dts < last_dts[index]) ++back.violations;
        last_dts[index] = packet->dts;
      }
      const AVCodecParameters* parameters = written->streams[index]->codecpar;
      if (apple && parameters->codec_type == AVMEDIA_TYPE_VIDEO && parameters->codec_id == AV_CODEC_ID_HEVC) {
        const Hvc1PacketAudit audit = audit_hvc1_packet(packet, parameters);
        back.in_band += audit.parameter_sets;
        if (!audit.ok) ++back.parse_failures;
      }
    }
    av_packet_unref(packet);
  }
  return true;
}

// Times input's packet of stream `index`, now in its pending slot, and makes
// it pending. 0, or the refusal reason.
const char* make_pending(MultiplexInput& input, std::size_t index) {
  AVPacket* packet = input.packet.get();
  InputStreamPlan& plan = input.streams[index];
  // The times are worked out in a copy and reach the packet only after placing succeeded.
  // plan.expected carries the position from one packet of the stream to the next.
  PacketTiming timing{packet->pts, packet->dts, packet->duration};
  if (!place_read_packet(timing, plan.fallback_duration, plan.expected)) return kWriteFailed;
  packet->pts = timing.pts;
  packet->dts = timing.dts;
  packet->duration = timing.duration;
  // Inputs have different time bases, so their pending packets are compared in microseconds: 90000
  // in 1/90000 and 48000 in 1/48000 both give 1000000.
  const std::int64_t microseconds =
      av_rescale_q(timing.dts, input.context->streams[index]->time_base, AV_TIME_BASE_Q);
  if (microseconds == INT64_MIN) return kWriteFailed;
  input.pending_us = microseconds;
  input.pending = true;
  return nullptr;
}

// Reads input `i`'s next delivered packet into its pending slot, or marks it
// finished. 0, or the refusal reason of a read or timing failure.
const char* read_next(MultiplexInput& input) {
  // The pending slot has to be blank on entry: av_packet_move_ref overwrites its target without
  // releasing what it held. The main loop therefore unreferences the written packet before it
  // calls this.
  AVPacket* pending = input.packet.get();
  bool released = false;  // a clock let a packet go into the pending slot
  const auto release = [pending, &released](AVPacket* queued) {
    av_packet_move_ref(pending, queued);
    released = true;
    return 0;
  };
  // Runs until one packet is pending, since undelivered packets are dropped and a clock may take
  // in several before it releases one. Once read_to_end is set, later calls skip the loop and go
  // on emptying the clocks.
  while (!input.read_to_end) {
    AVPacket* packet = input.read.get();
    const int status = ffmpeg::read_packet(input.context.get(), packet);
    if (status < 0) {
      const AVIOContext* io = input.context->pb;
      // A demuxer can report a failed read as the end of the file. The byte stream's own error
      // tells the two apart, so that a broken read does not pass for a complete input.
      if (io != nullptr && io->error < 0 && io->error != AVERROR_EOF) return "input read failed";
      input.read_to_end = true;
      break;
    }
    const auto index = static_cast<std::size_t>(packet->stream_index);
    // Besides streams without an output, this drops packets of streams that appeared after the
    // plans were sized.
    if (index >= input.streams.size() || input.streams[index].output_index < 0) {
      av_packet_unref(packet);
      continue;
    }
    InputStreamPlan& plan = input.streams[index];
    if (!plan.clock) {
      av_packet_move_ref(pending, packet);
      return make_pending(input, index);
    }
    // The callback moves the released packet into the single pending slot, so this relies on a
    // push releasing no more than one.
    if (plan.clock->push(packet, plan.fallback_duration, release) < 0) {
      av_packet_unref(packet);
      return kWriteFailed;
    }
    if (released) return make_pending(input, static_cast<std::size_t>(pending->stream_index));
  }
  // At the end, what the clocks still hold, stream by stream.
  for (InputStreamPlan& plan : input.streams) {
    // One packet per call: the next call comes back here and takes the following one. A clock that
    // holds packets but releases none is a failure, because the pending slot would be blank.
    if (!plan.clock || plan.clock->empty()) continue;
    if (plan.clock->write_front(release) < 0 || !released) return kWriteFailed;
    return make_pending(input, static_cast<std::size_t>(pending->stream_index));
  }
  input.finished = true;
  input.pending = false;
  return nullptr;
}

// An output stream holding a Dolby Vision record: MP4 and MOV write its box
// only below strict compliance, and would drop it silently otherwise.
bool holds_dolby_vision(const AVFormatContext* output) {
  for (unsigned i = 0; i < output->nb_streams; ++i) {
    if (ffmpeg::dolby_vision_record(output->streams[i]) != nullptr) return true;
  }
  return false;
}

// Once an option fails to be set, the remaining ones and the header are skipped and that status is
// returned. avformat_write_header leaves the options it did not use in the dictionary, so it is
// freed on success as well.
int write_header(AVFormatContext* output, OutputContainer container, const std::string& path,
                 const MpegTsMuxOptions& options) {
  AVDictionary* settings = nullptr;
  int status = 0;
  if (is_transport_container(container)) {
    for (const auto& [key, value] : transport_stream_identity_options(path, options)) {
      if (status >= 0) status = av_dict_set(&settings, key.c_str(), value.c_str(), 0);
    }
  }
  if (status >= 0) status = avformat_write_header(output, &settings);
  av_dict_free(&settings);
  return status;
}

// Both public overloads end here and differ only in the ConvertOutput they bring. What stops the
// work comes back as a refusal with its reason; a file that was written but reads back wrong comes
// back as a full report with failed_validation and is not published.
ElementaryMultiplexReport multiplex_into(const std::vector<std::string>& inputs, const std::string& output,
                                         const MpegTsMuxOptions& options, ConvertOutput& target) {
  const OutputContainer container = output_container_for_path(output);
  if (muxer_name(container, false) == nullptr) {
    return refused_report<ElementaryMultiplexReport>(
        "unsupported output extension",
        unsupported_extension_detail(output, [](OutputContainer c) { return muxer_name(c, false) != nullptr; }));
  }
  if (inputs.size() < 2) return refused_report<ElementaryMultiplexReport>("at least two input streams are required");

  MultiplexState state(target);
  state.work.reset(av_packet_alloc());
  if (!state.work) return refused_report<ElementaryMultiplexReport>("packet allocation failed");

  const std::filesystem::path output_path(output);
  // Starts from the extension and turns true when an opened input requires it, which is why the
  // output context is created only after all inputs are open.
  bool mpeg2 = lower_extension(output) == ".vob";
  state.inputs.reserve(inputs.size());
  for (const std::string& input_text : inputs) {
    const std::filesystem::path input_path(input_text);
    if (core::same_file_path(input_path, output_path)) {
      return refused_report<ElementaryMultiplexReport>("an input and output path are identical");
    }
    MultiplexInput& input = state.inputs.emplace_back();
    input.source.emplace(input_path);
    input.packet.reset(av_packet_alloc());
    input.read.reset(av_packet_alloc());
    if (!input.packet || !input.read) return refused_report<ElementaryMultiplexReport>("input open failed");
    if (const int status = ffmpeg::open_local_input_with_streams(input.context, input_path); status < 0) {
      // An input named twice and changed between its opens fails the later
      // open; the change is the cause to name, not the bytes it left.
      for (const MultiplexInput& opened : state.inputs) {
        // The input that just failed is in this list too; its guard was set before the open, so
        // every entry can be asked.
        if (!opened.source->unchanged()) {
          return refused_report<ElementaryMultiplexReport>(opened.source->change_reason());
        }
      }
      // The size already includes this input, so it serves as a position counted from 1: the third
      // path given is reported as "input 3".
      return refused_report<ElementaryMultiplexReport>(
          "input open failed", "input " + std::to_string(state.inputs.size()) + " " + input_text + " " +
                                   ffmpeg::local_input_fault(status, input_path));
    }
    if (container == OutputContainer::mpeg_ps && requires_mpeg2_program_stream(input.context.get())) mpeg2 = true;
  }

  if (state.output.create(output_path, muxer_name(container, mpeg2)) < 0) {
    return refused_report<ElementaryMultiplexReport>("output context failed");
  }
  AVFormatContext* muxer = state.output.context();

  // Output streams follow the order of the inputs and, within each, of their streams. If the first
  // input holds video, data and audio and the second audio, the outputs are 0, 1 and 2, and the
  // data stream keeps output_index -1.
  for (std::size_t i = 0; i < state.inputs.size(); ++i) {
    MultiplexInput& input = state.inputs[i];
    AVFormatContext* source = input.context.get();
    input.streams.resize(source->nb_streams);
    for (unsigned s = 0; s < source->nb_streams; ++s) {
      AVStream* in = source->streams[s];
      const AVMediaType type = in->codecpar->codec_type;
      if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) continue;
      AVStream* out = avformat_new_stream(muxer, nullptr);
      if (out == nullptr || ffmpeg::copy_stream_parameters(out, in) < 0) {
        return refused_report<ElementaryMultiplexReport>("stream setup failed");
      }
      InputStreamPlan& plan = input.streams[s];
      if (const int status = configure_hvc1_delivery_filter(container, in, out, &plan.delivery.filter); status != 0) {
        return refused_report<ElementaryMultiplexReport>("Apple-compatible HEVC stream setup failed: " +
                                                         ffmpeg::error_text(status));
      }
      if (plan.delivery.filter) {
        out->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        // The clamp keeps a negative size from becoming a huge length in the cast to size_t.
        plan.delivery.header = hvc1_header_parameter_sets(
            std::span<const std::uint8_t>(out->codecpar->extradata,
                                          static_cast<std::size_t>(std::max(out->codecpar->extradata_size, 0))));
        const int index = out->index;
        // Packets leave the filter in the filter's output time base, so the writer has to rescale
        // from that one and not from the input stream's.
        const AVRational filtered = plan.delivery.filter->time_base_out;
        MultiplexState* shared = &state;
        plan.writer = [shared, index, filtered](AVPacket* packet) {
          return write_packet(*shared, packet, filtered, index);
        };
      } else {
        // A tag from the input's container may not be valid in this one; zero lets the muxer
        // choose its own.
        out->codecpar->codec_tag = 0;
      }
      out->time_base = in->time_base;
      container_detail::copy_stream_attributes(out, in);
      plan.output_index = out->index;
      plan.fallback_duration = fallback_packet_duration(type, in->codecpar->codec_id, in->codecpar->sample_rate,
                                                        av_guess_frame_rate(source, in, nullptr), in->time_base);
      // FFmpeg names this demuxer with a list, "matroska,webm", so the name is searched and not
      // compared as a whole.
      if (type == AVMEDIA_TYPE_VIDEO && source->iformat != nullptr &&
          std::strstr(source->iformat->name, "matroska") != nullptr) {
        plan.clock.emplace();
      }
      state.outputs.push_back({type, in->codecpar->codec_id, 0, i});
    }
  }
  // This counts delivered streams, not files: two inputs that together hold a single audio stream
  // are refused although the number of inputs was enough.
  if (state.outputs.size() < 2) {
    return refused_report<ElementaryMultiplexReport>("inputs did not expose at least two media streams");
  }

  const bool transport_stream = is_transport_container(container);
  if (transport_stream && apply_transport_stream_metadata(muxer, options) < 0) {
    return refused_report<ElementaryMultiplexReport>("output context failed");
  }
  if (!target.in_place() && !platform::is_replaceable_destination(output_path)) {
    return refused_report<ElementaryMultiplexReport>(
        "output open failed", core::unreplaceable_output_detail(output_path));
  }
  if (const int opened = state.output.open_file(); opened < 0) {
    return refused_report<ElementaryMultiplexReport>("output open failed",
                                                     ffmpeg::output_write_failure(output_path.string(), opened));
  }
  if (is_apple_container(container) && holds_dolby_vision(muxer)) {
    muxer->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  }
  // The byte stream is flushed when its buffer is full, not after every
  // packet: the same bytes in a few large writes.
  muxer->flush_packets = 0;
  if (write_header(muxer, container, output, options) < 0) {
    return refused_report<ElementaryMultiplexReport>(
        "header write failed; one or more streams are incompatible with the selected container");
  }
  // The mpegts muxer only appends: its file is read back behind the writer,
  // while the bytes are still in the page cache, instead of after it.
  MultiplexReadBack back;
  ffmpeg::PacketHandle audit_packet;
  bool audit_opened = false;
  FollowedInput following;  // declared after what its reading fills: joined first
  if (muxer->oformat != nullptr && std::strcmp(muxer->oformat->name, "mpegts") == 0) {
    audit_packet.reset(av_packet_alloc());
    // If the packet, the option or the start fails, nothing is refused here: state.followed stays
    // null and the file is audited after it has been closed.
    AVPacket* reading = audit_packet.get();
    AVDictionary* settings = nullptr;
    // Read by the mpegts demuxer, found by content as the audit after the write would.
    if (reading != nullptr && av_dict_set(&settings, "format_whitelist", "mpegts", 0) >= 0 &&
        following.start(state.output.written_path(), nullptr, settings,
                        [reading, &back, &audit_opened](ffmpeg::FormatInputHandle file) {
                          // Returning early leaves audit_opened false, which is refused once the
                          // reading has been joined.
                          if (avformat_find_stream_info(file.get(), nullptr) < 0) return;
                          audit_opened = read_multiplex_output(file, false, reading, back);
                        })) {
      state.followed = &following;
    }
    av_dict_free(&settings);
  }

  // Each input needs its first packet pending before the earliest can be chosen. An input with
  // nothing to deliver is finished at once and is never picked.
  for (MultiplexInput& input : state.inputs) {
    if (const char* failure = read_next(input)) return refused_report<ElementaryMultiplexReport>(failure);
  }
  // What a read of a changed input made the copy fail on is the change.
  // A write the byte stream failed names the system's words (a full disk).
  const auto write_detail = [&output_path, muxer]() {
    const int error = muxer->pb != nullptr ? muxer->pb->error : 0;
    return error < 0 ? ffmpeg::output_write_failure(output_path.string(), error) : std::string();
  };
  const auto refused_reading = [&state, &write_detail](const char* failure) {
    for (const MultiplexInput& input : state.inputs) {
      if (!input.source->unchanged()) return refused_report<ElementaryMultiplexReport>(input.source->change_reason());
    }
    return refused_report<ElementaryMultiplexReport>(failure, failure == kWriteFailed ? write_detail() : std::string());
  };
  // With input 1 pending at 40000 and input 2 at 21333 microseconds, input 2 is written and
  // refilled, say to 42667; then input 1 is the earliest and goes next.
  for (;;) {
    MultiplexInput* chosen = nullptr;
    for (MultiplexInput& input : state.inputs) {
      // The strict comparison lets the input named first win a tie, so the order is the same on
      // each run.
      if (input.pending && (chosen == nullptr || input.pending_us < chosen->pending_us)) chosen = &input;
    }
    // Every input that was not finished has been refilled by now, so no pending packet means that
    // all inputs are at their end.
    if (chosen == nullptr) break;
    AVPacket* packet = chosen->packet.get();
    const auto index = static_cast<std::size_t>(packet->stream_index);
    InputStreamPlan& plan = chosen->streams[index];
    int status = 0;
    if (plan.delivery.filter) {
      // The refresh looks at the packet before the filter consumes it, so it has to come before
      // the send.
      status = refresh_hvc1_delivery_filter(chosen->context->streams[index], packet, &plan.delivery.filter);
      if (status >= 0) status = av_bsf_send_packet(plan.delivery.filter.get(), packet);
      // Emptied after each send, because a bitstream filter accepts no new packet while output of
      // the last one is still waiting.
      if (status >= 0) status = drain_hvc1_delivery(plan.delivery, false, state.work.get(), plan.writer, nullptr);
    } else {
      status = write_packet(state, packet, chosen->context->streams[index]->time_base, plan.output_index);
    }
    // After a successful write or send the packet is blank already and this does nothing; after a
    // failure on the filter's path it releases what is left.
    av_packet_unref(packet);
    chosen->pending = false;
    if (status < 0) return refused_reading(kWriteFailed);
    if (!chosen->finished) {
      if (const char* failure = read_next(*chosen)) return refused_reading(failure);
    }
  }
  for (const MultiplexInput& input : state.inputs) {
    if (!input.source->unchanged()) return refused_report<ElementaryMultiplexReport>(input.source->change_reason());
  }

  for (MultiplexInput& input : state.inputs) {
    for (InputStreamPlan& plan : input.streams) {
      if (!plan.delivery.filter) continue;
      // A null packet tells the filter that the stream has ended, so it gives out what it still
      // holds. This has to happen before the trailer, after which no packet can be written.
      int status = av_bsf_send_packet(plan.delivery.filter.get(), nullptr);
      if (status == AVERROR_EOF) status = 0;
      if (status >= 0) status = drain_hvc1_delivery(plan.delivery, true, state.work.get(), plan.writer, nullptr);
      if (status < 0) return refused_report<ElementaryMultiplexReport>(kWriteFailed);
    }
  }
  // This also writes the packets that av_interleaved_write_frame was still holding for sorting, so
  // a full disk may show only here.
  const int trailer = av_write_trailer(muxer);
  // Taken before the close, while the byte stream that holds the error is still there. An error
  // found here is kept in preference to one from the close.
  std::string trailer_detail = write_detail();
  const int closed = state.output.close_file();
  if (trailer_detail.empty() && closed < 0) trailer_detail = ffmpeg::output_write_failure(output_path.string(), closed);
  if (trailer < 0 || closed < 0 || state.total_written == 0) {
    return refused_report<ElementaryMultiplexReport>(kWriteFailed, trailer_detail);
  }

  if (is_apple_container(container)) {
    // Done on the closed file and before the read-back, so that the audit sees the bytes in the
    // layout that gets published.
    const MovieInFront placed = put_movie_in_front(state.output.written_path());
    if (!placed.passed) {
      return refused_report<ElementaryMultiplexReport>(
          "movie box could not be put in front",
          "output " + output + ": its movie box could not be put in front of its media data (" + placed.failure + ")");
    }
  }

  // The audit reads the written file once, without decoding; a transport
  // stream's reading has followed the writer on its own thread.
  const std::size_t input_count = state.inputs.size();
  // The inputs go; their guards stay to be asked once more before the publish.
  std::vector<copy::SourceGuard> sources;
  sources.reserve(input_count);
  for (MultiplexInput& input : state.inputs) sources.push_back(std::move(*input.source));
  state.inputs.clear();
  const bool apple = is_apple_container(container);
  if (following.started()) {
    // Waiting for the reading to finish comes first: only then may audit_opened and the counts in
    // back be looked at from this thread.
    if (!following.finish(true) || !audit_opened) {
      return refused_report<ElementaryMultiplexReport>("output validation open failed");
    }
  } else {
    ffmpeg::FormatInputHandle written;
    if (ffmpeg::open_local_input(written, state.output.written_path()) < 0 ||
        avformat_find_stream_info(written.get(), nullptr) < 0) {
      return refused_report<ElementaryMultiplexReport>("output validation open failed");
    }
    // The work packet is free to be reused here, as the filters have been drained and the inputs
    // are gone.
    read_multiplex_output(written, apple, state.work.get(), back);
  }
  // The number of streams is compared first, which keeps the index into both lists valid below;
  // the loop then stops at the first stream that differs.
  bool structure = back.streams.size() == state.outputs.size();
  for (std::size_t i = 0; structure && i < back.streams.size(); ++i) {
    const WrittenStream& stream = back.streams[i];
    const OutputStreamPlan& expected = state.outputs[i];
    structure = read_back_codec_matches(container, expected.expected_type, expected.expected_codec, stream.type,
                                        stream.codec) &&
                !(apple && stream.type == AVMEDIA_TYPE_VIDEO && stream.codec == AV_CODEC_ID_HEVC &&
                  stream.tag != MKTAG('h', 'v', 'c', '1'));
  }
  const std::uint64_t violations = back.violations;
  const std::uint64_t in_band = back.in_band;
  const std::uint64_t parse_failures = back.parse_failures;
  // The packet counts are not part of this yet; they are compared below, and only if everything
  // here held.
  bool passed = structure && violations == 0 && in_band == 0 && parse_failures == 0;
  std::string detail;
  // Only the first cause is named, starting with the streams, because the other findings say
  // little when the streams themselves are wrong.
  if (!structure) {
    detail = "the written file reads back with other streams than were written (" +
             std::to_string(back.streams.size()) + " of " + std::to_string(state.outputs.size()) + ")";
  } else if (violations != 0) {
    detail = "the written file's decode times fall back " + std::to_string(violations) + " times";
  } else if (in_band != 0 || parse_failures != 0) {
    detail = "the written hvc1 stream holds parameter sets in its packets or packets that do not parse";
  }
  // Entered only when the structure matched, so back.read has an entry for each output. A stream
  // that got no packet fails although 0 equals 0, and 250 written with 249 read fails as well. The
  // first failing stream ends the loop and supplies the detail.
  for (std::size_t i = 0; passed && i < state.outputs.size(); ++i) {
    passed = state.outputs[i].written > 0 && back.read[i] == state.outputs[i].written;
    if (passed) continue;
    const OutputStreamPlan& plan = state.outputs[i];
    const std::string from = "input " + std::to_string(plan.input + 1) + " " + inputs[plan.input];
    detail = plan.written == 0 ? "output stream " + std::to_string(i) + " received no packet: " + from +
                                     " holds none that reads"
                               : "output stream " + std::to_string(i) + " (from " + from + "): " +
                                     std::to_string(back.read[i]) + " of the " + std::to_string(plan.written) +
                                     " packets written read back";
  }
  const auto streams = static_cast<unsigned>(back.streams.size());
  // Asked even when the validation failed, so a changed input is named as the reason in place of
  // the mismatch it may have caused.
  for (const copy::SourceGuard& source : sources) {
    if (!source.unchanged()) return refused_report<ElementaryMultiplexReport>(source.change_reason());
  }
  if (passed) {
    if (const int published = state.output.publish(); published < 0) {
      return refused_report<ElementaryMultiplexReport>("output open failed",
                                                       ffmpeg::output_write_failure(output_path.string(), published));
    }
  }
  ElementaryMultiplexReport report;
  report.status = passed ? core::StepStatus::passed : core::StepStatus::failed_validation;
  report.container = container;
  report.inputs = input_count;
  report.streams = streams;
  // This is the number written; in a passed report it is also the number read back, since the
  // counts agreed stream by stream.
  report.packets = state.total_written;
  report.timing_violations = violations;
  report.hvc1_in_band_parameter_sets = in_band;
  report.hvc1_packet_parse_failures = parse_failures;
  report.detail = std::move(detail);
  return report;
}

}  // namespace

ElementaryMultiplexReport multiplex_elementary_streams(const std::vector<std::string>& inputs,
                                                       const std::string& output, const MpegTsMuxOptions& options,
                                                       const platform::ReleaseReservation& release) {
  ConvertOutput target(release);
  return multiplex_into(inputs, output, options, target);
}

ElementaryMultiplexReport multiplex_elementary_streams(const std::vector<std::string>& inputs,
                                                       const ReservedOutputFile& output,
                                                       const MpegTsMuxOptions& options) {
  ConvertOutput target(output);
  // u8string holds char8_t, which does not convert to std::string, so the UTF-8 bytes are copied
  // over one by one.
  const std::u8string path = output.path.u8string();
  return multiplex_into(inputs, std::string(path.begin(), path.end()), options, target);
}

}  // namespace veltrane::media::convert
