/*
 * Produces transport streams for tests in two ways: by remuxing through FFmpeg, and by editing
 * packets in memory. The remuxing functions copy a source packet by packet and add or shift
 * timestamps on the way. The editing functions load a whole stream, find packets through the PID
 * and flag helpers, change headers or payload in place and write the result out. No state is kept
 * between calls, and most failures surface as std::runtime_error, while
 * change_last_transport_packet edits its caller's string and answers false.
 */
#include "tests/support/broadcast_streams.h"

#include <cstring>
#include <map>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "tests/support/media_copy.h"
#include "tests/support/output_context.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace veltrane::test {
namespace {

constexpr std::size_t ts_size = 188;

// FFmpeg reports errors as negative values; zero and positive results pass. The step name goes
// into the exception text to tell the calls apart.
void check(int status, const char* step) {
  if (status < 0) throw std::runtime_error(std::string("broadcast stream: ") + step);
}

// The PID is 13 bits wide: the low five of byte 1, then all of byte 2. Bytes 0x41 0x00 give 0x100,
// the unit start flag being masked off.
int pid_of(const std::uint8_t* packet) { return ((packet[1] & 0x1F) << 8) | packet[2]; }
bool unit_start(const std::uint8_t* packet) { return (packet[1] & 0x40) != 0; }
bool has_payload(const std::uint8_t* packet) { return (packet[3] & 0x10) != 0; }

// Callers step through the result in strides of ts_size and read headers without further bounds
// checks, which relies on the size and sync checks made here.
std::vector<std::uint8_t> read_ts(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes = read_file_bytes(path);
  if (bytes.empty() || bytes.size() % ts_size != 0) throw std::runtime_error("broadcast stream: not a 188-byte TS");
  for (std::size_t i = 0; i < bytes.size(); i += ts_size) {
    if (bytes[i] != 0x47) throw std::runtime_error("broadcast stream: lost sync");
  }
  return bytes;
}

// The MPEG-TS demuxer stores the PID in the stream's id, so a stream index is turned into a PID by
// opening the file. Stream info is read first because streams may only turn up while packets are
// probed.
int stream_pid(const std::filesystem::path& path, int stream_index) {
  media::ffmpeg::FormatInputHandle input;
  check(media::ffmpeg::open_local_input(input, path), "open");
  check(avformat_find_stream_info(input.get(), nullptr), "stream info");
  if (stream_index < 0 || static_cast<unsigned>(stream_index) >= input->nb_streams) {
    throw std::runtime_error("broadcast stream: no such stream");
  }
  return input->streams[stream_index]->id;
}

// The first byte of the payload after the TS header, adaptation field and,
// in a packet that starts a PES, the PES header.
std::size_t payload_start(const std::uint8_t* packet) {
  // Four bytes of TS header, then the adaptation field's length byte and the bytes it counts, then
  // nine fixed PES bytes and the optional part whose length is in the ninth. Without an adaptation
  // field and with 5 optional bytes this gives 4 + 9 + 5 = 18. The result can exceed ts_size, so
  // the caller has to compare.
  std::size_t start = 4;
  if ((packet[3] & 0x20) != 0) start += 1 + packet[4];
  if (unit_start(packet) && start + 9 <= ts_size) start += 9 + packet[start + 8];
  return start;
}

}  // namespace

std::vector<std::uint8_t> teletext_payload(int units, int data_identifier, int index) {
  std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(data_identifier)};
  for (int unit = 0; unit < units; ++unit) {
    payload.push_back(unit == 0 ? 0x02 : 0x03);
    // 0x2C is 44: the line byte, the framing code and the 42 data bytes that follow.
    payload.push_back(0x2C);
    payload.push_back(static_cast<std::uint8_t>(0xE0 | (7 + unit)));  // field parity, line 7 + unit
    payload.push_back(0xE4);
    // The values depend on packet, unit and position, so neighbouring packets differ: index 2,
    // unit 1 starts at 14 + 13 = 27.
    for (int i = 0; i < 42; ++i) payload.push_back(static_cast<std::uint8_t>((index * 7 + unit * 13 + i) & 0xFF));
  }
  return payload;
}

void add_teletext_streams(const std::filesystem::path& source, const std::filesystem::path& output,
                          const std::vector<TeletextTrack>& tracks, int period_ms) {
  media::ffmpeg::FormatInputHandle input;
  check(media::ffmpeg::open_local_input(input, source), "open");
  check(avformat_find_stream_info(input.get(), nullptr), "stream info");
  OutputContext out;
  check(avformat_alloc_output_context2(&out.context, nullptr, "mpegts", nullptr), "output context");
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = avformat_new_stream(out.context, nullptr);
    if (stream == nullptr) check(AVERROR(ENOMEM), "stream");
    check(avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar), "parameters");
    // A tag taken from the source container may not suit the muxer; zero lets it choose its own.
    stream->codecpar->codec_tag = 0;
    stream->time_base = input->streams[i]->time_base;
    check(av_dict_copy(&stream->metadata, input->streams[i]->metadata, 0), "stream tags");
  }
  // Source streams keep their index in the output, so track t is stream first_teletext + t.
  const int first_teletext = static_cast<int>(out.context->nb_streams);
  for (const TeletextTrack& track : tracks) {
    AVStream* stream = avformat_new_stream(out.context, nullptr);
    if (stream == nullptr) check(AVERROR(ENOMEM), "stream");
    stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    stream->codecpar->codec_id = AV_CODEC_ID_DVB_TELETEXT;
    stream->time_base = {1, 90000};
    // One descriptor entry: teletext type 1 (initial page), magazine 1.
    stream->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    if (stream->codecpar->extradata == nullptr) check(AVERROR(ENOMEM), "extradata");
    stream->codecpar->extradata[0] = 0x09;
    stream->codecpar->extradata[1] = track.page;
    // The size leaves out the zeroed padding that FFmpeg requires behind extradata.
    stream->codecpar->extradata_size = 2;
    if (!track.language.empty()) av_dict_set(&stream->metadata, "language", track.language.c_str(), 0);
  }
  check(media::ffmpeg::open_local_output(out.context, output), "output file");
  // Writing the header may change the streams' time bases, so packets are rescaled to the values
  // read from the output streams after this call.
  check(avformat_write_header(out.context, nullptr), "header");

  // 90 ticks of the 90 kHz clock per millisecond: 200 ms is 18000. The period must be above zero,
  // or the loop that advances next_teletext would not end.
  const std::int64_t period = std::int64_t{period_ms} * 90;
  std::int64_t next_teletext = AV_NOPTS_VALUE;
  int written = 0;
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  media::ffmpeg::PacketHandle teletext(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const int index = packet->stream_index;
    // Decoding time is preferred because it follows file order, while presentation time can step
    // back where pictures are reordered.
    const std::int64_t time = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (time != AV_NOPTS_VALUE) {
      const std::int64_t now = av_rescale_q(time, input->streams[index]->time_base, {1, 90000});
      if (next_teletext == AV_NOPTS_VALUE) next_teletext = now;
      // Catches up to the current packet before that packet is written. With a period of 18000,
      // next_teletext 0 and now 40000, it writes at 0, 18000 and 36000 and leaves 54000 for later.
      for (; next_teletext <= now; next_teletext += period, ++written) {
        for (std::size_t t = 0; t < tracks.size(); ++t) {
          const auto payload = teletext_payload(tracks[t].units, tracks[t].data_identifier, written);
          check(av_new_packet(teletext.get(), static_cast<int>(payload.size())), "teletext packet");
          std::memcpy(teletext->data, payload.data(), payload.size());
          teletext->stream_index = first_teletext + static_cast<int>(t);
          const AVRational time_base = out.context->streams[teletext->stream_index]->time_base;
          teletext->pts = teletext->dts = av_rescale_q(next_teletext, {1, 90000}, time_base);
          teletext->duration = av_rescale_q(period, {1, 90000}, time_base);
          teletext->flags = AV_PKT_FLAG_KEY;
          // The muxer takes over the packet's data and leaves the packet blank, so the same handle
          // serves the next round.
          check(av_interleaved_write_frame(out.context, teletext.get()), "teletext write");
        }
      }
    }
    av_packet_rescale_ts(packet.get(), input->streams[index]->time_base, out.context->streams[index]->time_base);
    // The byte position belongs to the source file and means nothing in the output.
    packet->pos = -1;
    check(av_interleaved_write_frame(out.context, packet.get()), "packet write");
  }
  check(av_write_trailer(out.context), "trailer");
}

void make_teletext_recording(const std::filesystem::path& output, const ClipOptions& clip, int period_ms) {
  // The name is fixed, so outputs in the same directory share one plain clip, and the output
  // itself must have another name.
  const std::filesystem::path plain = output.parent_path() / "plain.ts";
  make_test_clip(plain, clip);
  add_teletext_streams(plain, output, {TeletextTrack{}}, period_ms);
}

// Removals and zero runs are only recorded while the damages are applied, and the result is
// assembled at the end. Packet positions therefore stay those of the source, and one damage does
// not shift the place another one names.
void damage_transport_stream(const std::filesystem::path& source, const std::filesystem::path& output,
                             const std::vector<TsDamageSpec>& damages) {
  std::vector<std::uint8_t> bytes = read_ts(source);
  const std::size_t packets = bytes.size() / ts_size;
  std::vector<bool> removed(packets, false);
  std::map<std::size_t, std::size_t> zero_runs;  // packet -> bytes of zeros in its place
  for (const TsDamageSpec& damage : damages) {
    const int pid = stream_pid(source, damage.stream_index);
    std::size_t target = packets;
    // Starts at -1 so that the first PES start becomes number 0; payload packets ahead of it
    // belong to no countable PES.
    int pes = -1;
    int inside = 0;
    for (std::size_t i = 0; i < packets && target == packets; ++i) {
      const std::uint8_t* packet = &bytes[i * ts_size];
      // Packets carrying only an adaptation field are passed over and do not count towards
      // damage.packet.
      if (pid_of(packet) != pid || !has_payload(packet)) continue;
      if (unit_start(packet)) {
        ++pes;
        inside = 0;
      } else {
        ++inside;
      }
      if (pes == damage.pes && inside == damage.packet) target = i;
    }
    if (target == packets) throw std::runtime_error("broadcast stream: no such place to damage");
    std::uint8_t* packet = &bytes[target * ts_size];
    switch (damage.kind) {
      case TsDamage::cut_packets: {
        int cut = 0;
        for (std::size_t i = target; i < packets && cut < damage.count; ++i) {
          // Packets of other PIDs in between stay. The cut may run into the next PES, and ends
          // early if the file does.
          if (pid_of(&bytes[i * ts_size]) == pid) {
            removed[i] = true;
            ++cut;
          }
        }
        break;
      }
      case TsDamage::zero_run:
        removed[target] = true;
        // A length that is no multiple of 188 moves all later packets off the grid: 100 zeros in
        // place of 188 bytes bring them forward by 88.
        zero_runs[target] = damage.zero_bytes;
        break;
      case TsDamage::continuity_error:
        // One jump: every counter of the PID from here on moves by 8.
        for (std::size_t i = target; i < packets; ++i) {
          std::uint8_t* later = &bytes[i * ts_size];
          if (pid_of(later) == pid && has_payload(later)) {
            // Only the low four bits change, modulo 16: 5 becomes 13 and 12 becomes 4. The flags
            // in the upper half are kept.
            later[3] = static_cast<std::uint8_t>((later[3] & 0xF0) | ((later[3] + 8) & 0x0F));
          }
        }
        break;
      case TsDamage::lost_pes_start:
        if (!unit_start(packet)) throw std::runtime_error("broadcast stream: not a PES start");
        removed[target] = true;
        break;
      case TsDamage::payload_flips: {
        const std::size_t start = payload_start(packet);
        const std::size_t count = static_cast<std::size_t>(damage.count);
        if (start + count > ts_size) throw std::runtime_error("broadcast stream: payload too short to flip");
        // Centres the flipped bytes in the payload: start 18 and count 10 give 18 + 160 / 2 = 98,
        // so bytes 98 to 107 are inverted. The check above keeps the unsigned subtraction from
        // wrapping.
        const std::size_t first = start + (ts_size - start - count) / 2;
        for (std::size_t i = first; i < first + count; ++i) packet[i] = static_cast<std::uint8_t>(~packet[i]);
        break;
      }
    }
  }
  std::vector<std::uint8_t> result;
  result.reserve(bytes.size());
  for (std::size_t i = 0; i < packets; ++i) {
    // Zeros are written whether or not another damage also removed this packet.
    if (auto zeros = zero_runs.find(i); zeros != zero_runs.end()) result.insert(result.end(), zeros->second, 0);
    if (!removed[i]) result.insert(result.end(), bytes.begin() + i * ts_size, bytes.begin() + (i + 1) * ts_size);
  }
  write_file_bytes(output, result);
}

bool change_last_transport_packet(std::string& file, int pid, bool fill) {
  if (file.empty()) return false;
  // Packets of 192 bytes carry four bytes ahead of the sync byte, which lead skips; the third one
  // has its sync at 2 * 192 + 4 = 388.
  const std::size_t size = file.size() % 188 == 0 && file[0] == 0x47 ? 188 : 192;
  const std::size_t lead = size - 188;
  std::size_t at = std::string::npos;
  for (std::size_t k = 0; (k + 1) * size <= file.size(); ++k) {
    const std::size_t sync = k * size + lead;
    const int found = ((static_cast<unsigned char>(file[sync + 1]) & 0x1F) << 8) |
                      static_cast<unsigned char>(file[sync + 2]);
    // Later matches overwrite earlier ones, leaving the last. The position includes the lead, so
    // erasing takes those bytes too.
    if (file[sync] == 0x47 && found == pid) at = k * size;
  }
  if (at == std::string::npos) return false;
  if (!fill) {
    file.erase(at, size);
    return true;
  }
  const std::string packet = file.substr(at + lead, 188);
  if ((packet[3] & 0x20) == 0 || static_cast<unsigned char>(packet[4]) < 2) return false;
  const auto flags = static_cast<unsigned char>(packet[5]);
  const std::size_t used = 1 + ((flags & 0x10) ? 6 : 0);  // the flags and a PCR
  const std::size_t length = static_cast<unsigned char>(packet[4]);
  // Any of the low four flags announces further fields after the PCR, so the bytes behind it would
  // not be pure stuffing. A length no greater than used means there is no stuffing at all.
  if ((flags & 0x0F) != 0 || length <= used) return false;
  // Shrinks the adaptation field to its flags and PCR and moves the payload up. With length 50 and
  // used 1 the packet drops to 139 bytes, leaving 49 to fill.
  std::string filled = packet.substr(0, 4) + static_cast<char>(used) + packet.substr(5, used) + packet.substr(5 + length);
  // An H.264 filler data unit in the stuffing's place: start code, type 12,
  // 0xFF bytes, the stop bit.
  if (filled.size() + 6 > 188) return false;
  // Five bytes go to start code, type and stop bit; in that example 188 - 139 - 5 = 44 are 0xFF.
  const std::size_t ones = 188 - filled.size() - 5;
  // The explicit length 4 is needed because the literal begins with zero bytes, where a plain
  // conversion would end the string.
  filled += std::string("\0\0\1\x0C", 4) + std::string(ones, '\xFF') + '\x80';
  file.replace(at + lead, 188, filled);
  return true;
}

void join_transport_streams(const std::filesystem::path& first, const std::filesystem::path& second,
                            const std::filesystem::path& output) {
  std::vector<std::uint8_t> joined = read_ts(first);
  std::map<int, int> next_counter;
  for (std::size_t i = 0; i < joined.size(); i += ts_size) {
    // Keeps the value due after the last payload packet of each PID, wrapping from 15 to 0.
    if (has_payload(&joined[i])) next_counter[pid_of(&joined[i])] = (joined[i + 3] + 1) & 0x0F;
  }
  std::vector<std::uint8_t> tail = read_ts(second);
  for (std::size_t i = 0; i < tail.size(); i += ts_size) {
    std::uint8_t* packet = &tail[i];
    if (!has_payload(packet)) continue;
    const int pid = pid_of(packet);
    const auto found = next_counter.find(pid);
    // A PID that the first stream lacks starts from its own counter; from then on its payload
    // packets are numbered consecutively like the others.
    const int counter = found == next_counter.end() ? (packet[3] & 0x0F) : found->second;
    packet[3] = static_cast<std::uint8_t>((packet[3] & 0xF0) | counter);
    next_counter[pid] = (counter + 1) & 0x0F;
  }
  joined.insert(joined.end(), tail.begin(), tail.end());
  write_file_bytes(output, joined);
}

void write_picture_size_runs(const std::filesystem::path& output, const std::vector<PictureSizeRun>& runs) {
  std::vector<std::uint8_t> joined;
  std::int64_t offset = 0;  // the transport stream's 90 kHz clock
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ClipOptions options;
    options.width = runs[i].width;
    options.height = runs[i].height;
    options.frames = runs[i].frames;
    options.gop = runs[i].frames;
    const std::filesystem::path plain = output.string() + ".run" + std::to_string(i) + ".ts";
    const std::filesystem::path moved = output.string() + ".moved" + std::to_string(i) + ".ts";
    make_test_clip(plain, options);
    MediaCopyChanges changes;
    // The lambda holds this run's offset by value and adds it to packets of whatever stream, so
    // their relative timing is kept.
    changes.timing = [offset](int, std::size_t, AVPacket& packet) {
      packet.pts += offset;
      packet.dts += offset;
    };
    copy_media_file(plain, moved, changes);
    const std::vector<std::uint8_t> bytes = read_file_bytes(moved);
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    // The content is already in memory, so the intermediate files beside the output can go before
    // the next run.
    std::filesystem::remove(plain);
    std::filesystem::remove(moved);
    // At 25 fps a frame lasts 90000 / 25 = 3600 ticks; a run of 50 frames moves the next one by
    // 180000, two seconds.
    offset += static_cast<std::int64_t>(runs[i].frames) * 3600;
  }
  write_file_bytes(output, joined);
}

}  // namespace veltrane::test
