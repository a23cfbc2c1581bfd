/*
 * Builds video files with awkward timing out of clips generated on the spot. The packing path
 * encodes a plain MPEG-4 AVI with the ffmpeg program, then remuxes it through libavformat, joining
 * each B picture to the reference held back before it and adding a not-coded picture to keep the
 * chunk count. The swap path makes an H.264 transport stream and exchanges its two largest PTS
 * values, either in a remux that edits packets or by patching bytes of the file. Both go through a
 * plain clip on disk, and the helpers report failure by throwing.
 */
#include "tests/support/legacy_sources.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <stdexcept>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "tests/support/media_copy.h"
#include "tests/support/output_context.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/common.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace veltrane::test {
namespace {

namespace ffmpeg = veltrane::media::ffmpeg;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("packed DivX fixture: " + text); }

// The VOP coding type of a packet (0 I, 1 P, 2 B, 3 S); -1 without a VOP.
int vop_type(const AVPacket& packet) {
  // The bound leaves room for the byte after the start code, whose top two bits are the type: 0x96
  // >> 6 is 2, a B picture. Only the first VOP of the packet counts.
  for (int i = 0; i + 4 < packet.size; ++i) {
    if (packet.data[i] == 0 && packet.data[i + 1] == 0 && packet.data[i + 2] == 1 && packet.data[i + 3] == 0xB6) {
      return packet.data[i + 4] >> 6;
    }
  }
  return -1;
}

// A not-coded P VOP: coding type, no modulo time base, the time increment
// (`increment_bits` zero bits) between markers, vop_coded 0, then stuffing.
Bytes not_coded_vop(int increment_bits) {
  // With 5 increment bits the header takes 4 + 5 + 3 = 12 bits and four ones fill it up, giving
  // the bytes 0x50 0x4F after the start code.
  std::vector<bool> bits = {false, true, false, true};
  bits.insert(bits.end(), static_cast<std::size_t>(increment_bits), false);
  bits.push_back(true);
  bits.push_back(false);
  bits.push_back(false);  // stuffing: a zero, then ones to the byte boundary
  while (bits.size() % 8 != 0) bits.push_back(true);
  Bytes out = {0x00, 0x00, 0x01, 0xB6};
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t byte = 0;
    for (std::size_t b = 0; b < 8; ++b) byte = static_cast<std::uint8_t>((byte << 1) | (bits[i + b] ? 1 : 0));
    out.push_back(byte);
  }
  return out;
}

// The extradata with user data placed before the video object layer's start code.
Bytes with_user_data(const std::uint8_t* data, int size, const std::string& text) {
  Bytes extradata(data, data + size);
  // The size stands for "not found", so empty extradata also ends in the failure below. The mask
  // accepts every layer start code from 0x20 to 0x2F.
  std::size_t at = extradata.size();
  for (std::size_t i = 0; i + 3 < extradata.size(); ++i) {
    if (extradata[i] == 0 && extradata[i + 1] == 0 && extradata[i + 2] == 1 && (extradata[i + 3] & 0xF0) == 0x20) {
      at = i;
      break;
    }
  }
  if (at == extradata.size()) fail("no video object layer in the extradata");
  Bytes user = {0x00, 0x00, 0x01, 0xB2};
  user.insert(user.end(), text.begin(), text.end());
  extradata.insert(extradata.begin() + static_cast<std::ptrdiff_t>(at), user.begin(), user.end());
  return extradata;
}

void set_extradata(AVCodecParameters* par, const Bytes& bytes) {
  // The parameters own their extradata and later release it with FFmpeg's allocator, so the old
  // buffer is freed and the new one taken from the same allocator. The zeroed padding is required
  // because FFmpeg's bit readers may read past the end.
  av_freep(&par->extradata);
  par->extradata = static_cast<std::uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) fail("extradata allocation");
  std::copy(bytes.begin(), bytes.end(), par->extradata);
  par->extradata_size = static_cast<int>(bytes.size());
}

// Expects pts and dts already in the output stream's time base. The muxer takes over the packet's
// data reference, so the handle has only the emptied packet left to free.
void write_packet(AVFormatContext* out, int stream, const Bytes& bytes, std::int64_t pts, std::int64_t dts, bool key) {
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet || av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) fail("packet allocation");
  std::copy(bytes.begin(), bytes.end(), packet->data);
  packet->stream_index = stream;
  packet->pts = pts;
  packet->dts = dts;
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  if (av_interleaved_write_frame(out, packet.get()) < 0) fail("chunk write");
}

}  // namespace

void make_mpeg4_avi(const std::filesystem::path& path, const PackedDivxOptions& options) {
  std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                      "-f", "lavfi", "-i",
                                      "testsrc2=size=" + std::to_string(options.width) + "x" +
                                          std::to_string(options.height) + ":rate=" +
                                          std::to_string(options.frame_rate)};
  if (options.audio) {
    command.insert(command.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  }
  // Both lavfi sources are endless: the frame count ends the video, and -shortest then ends the
  // audio with it.
  command.insert(command.end(), {"-frames:v", std::to_string(options.frames), "-map", "0:v"});
  if (options.audio) command.insert(command.end(), {"-map", "1:a", "-c:a", "mp2", "-b:a", "64k", "-shortest"});
  // The global header flag puts the video object layer into the extradata, where with_user_data
  // has to find it. One thread and the bitexact flags keep the output repeatable.
  command.insert(command.end(), {"-c:v", "mpeg4", "-bf", "1", "-g", std::to_string(options.gop), "-q:v", "4",
                                 "-flags", "+global_header+bitexact", "-fflags", "+bitexact", "-threads", "1",
                                 path.string()});
  const ProgramRun run = run_program(command);
  if (run.exit_code != 0) fail("ffmpeg: " + run.err);
}

void make_packed_divx(const std::filesystem::path& path, const PackedDivxOptions& options) {
  const std::filesystem::path unpacked = path.string() + ".unpacked.avi";
  make_mpeg4_avi(unpacked, options);
  // The unpacked clip lies beside the target and is removed only once packing has succeeded.
  pack_divx(unpacked, path, options);
  std::filesystem::remove(unpacked);
}

void pack_divx(const std::filesystem::path& unpacked, const std::filesystem::path& path,
               const PackedDivxOptions& options) {
  media::ffmpeg::FormatInputHandle input;
  if (media::ffmpeg::open_local_input_with_streams(input, unpacked) < 0) fail("cannot read the unpacked clip");
  const bool matroska = path.extension() == ".mkv";
  OutputContext out;
  if (avformat_alloc_output_context2(&out.context, nullptr, matroska ? "matroska" : "avi", nullptr) < 0) {
    fail("muxer");
  }
  const AVRational tick{1, options.frame_rate};
  int video = -1;
  // Output streams are created in input order, one for each, so a packet's stream_index holds for
  // both files.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* source = input->streams[i];
    AVStream* stream = avformat_new_stream(out.context, nullptr);
    if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, source->codecpar) < 0) fail("stream setup");
    // The source container's tag may not suit the new muxer; zero lets it choose its own. Only the
    // AVI video gets an explicit DX50 tag.
    stream->codecpar->codec_tag = 0;
    stream->time_base = source->time_base;
    if (source->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      video = static_cast<int>(i);
      if (!matroska) stream->codecpar->codec_tag = MKTAG('D', 'X', '5', '0');
      // This is only a request: avformat_write_header may pick another time base, so the
      // timestamps below are rescaled to the one the stream holds at the time of writing.
      stream->time_base = tick;
      stream->avg_frame_rate = stream->r_frame_rate = AVRational{options.frame_rate, 1};
      set_extradata(stream->codecpar,
                    with_user_data(source->codecpar->extradata, source->codecpar->extradata_size, options.user_data));
    }
  }
  if (video < 0) fail("no video stream");
  if (avio_open(&out.context->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 ||
      avformat_write_header(out.context, nullptr) < 0) {
    fail("header");
  }

  // AVI knows a chunk only by its tick. Matroska gets each chunk the display
  // time of the picture decoded from it (a joined pair shows its reference,
  // the not-coded chunk after it the B picture held back), decode times one
  // tick behind the chunk count.
  std::int64_t chunk = 0;
  std::int64_t shown = 0;  // display positions handed out
  const auto write = [&](const Bytes& bytes, std::int64_t display, bool key) {
    std::int64_t pts = chunk;
    std::int64_t dts = chunk;
    // With a gap before chunk 3, chunks 0, 1, 2, 3 get ticks 0, 1, 2, 4, leaving tick 3 empty.
    if (options.gap_before_chunk >= 0 && chunk >= options.gap_before_chunk) pts = dts = chunk + 1;
    if (matroska) {
      pts = display + (options.gap_before_chunk >= 0 && display >= options.gap_before_chunk ? 1 : 0);
      // A not-coded chunk shows one position below its own count: chunk 2 of I, P+B, not-coded
      // shows at 1. A decode time equal to the count would then lie after the display time.
      dts = chunk - 1;
    }
    chunk += 1;
    write_packet(out.context, video, bytes, av_rescale_q(pts, tick, out.context->streams[video]->time_base),
                 av_rescale_q(dts, tick, out.context->streams[video]->time_base), key);
  };
  // The field must be as wide as the decoder derives from the clip's time resolution, enough for
  // values up to frame_rate - 1: for 25, av_log2(24) + 1 = 5 bits. The rate in the options must
  // therefore match the clip's.
  const int increment_bits = options.frame_rate > 1 ? av_log2(static_cast<unsigned>(options.frame_rate - 1)) + 1 : 1;
  // A reference is held until the next video packet shows whether a B picture follows it. Decode
  // order I0 P2 B1 becomes I0 shown at 0, P2+B1 shown at 2 and a not-coded chunk shown at 1, after
  // which shown is 3.
  std::optional<std::pair<Bytes, bool>> pending;  // a reference packet and its key flag
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == video) {
      Bytes bytes(packet->data, packet->data + packet->size);
      // Without a held reference a B picture falls to the other branch and is held itself, so the
      // scheme relies on single B pictures between references.
      if (vop_type(*packet) == 2 && pending) {
        // The B picture shows before the reference it is joined to.
        Bytes joined = pending->first;
        joined.insert(joined.end(), bytes.begin(), bytes.end());
        write(joined, shown + 1, pending->second);
        write(not_coded_vop(increment_bits), shown, false);
        shown += 2;
        pending.reset();
      } else {
        if (pending) write(pending->first, shown++, pending->second);
        pending.emplace(std::move(bytes), (packet->flags & AV_PKT_FLAG_KEY) != 0);
      }
    } else {
      av_packet_rescale_ts(packet.get(), input->streams[packet->stream_index]->time_base,
                           out.context->streams[packet->stream_index]->time_base);
      // The byte position belonged to the source file and means nothing in the new one.
      packet->pos = -1;
      if (av_interleaved_write_frame(out.context, packet.get()) < 0) fail("audio write");
    }
    // Video data was copied into bytes, so the packet's own reference must be dropped before the
    // next read.
    av_packet_unref(packet.get());
  }
  // A clip that ends on a reference still has it waiting here; without this its last picture would
  // be lost.
  if (pending) write(pending->first, shown++, pending->second);
  // The trailer also flushes packets still queued for interleaving, so it must come after the last
  // write.
  if (av_write_trailer(out.context) < 0) fail("trailer");
}

void make_swapped_pair_h264_ts(const std::filesystem::path& path, const SwappedPairOptions& options,
                               const std::filesystem::path& kept) {
  const std::filesystem::path plain = kept.empty() ? std::filesystem::path(path.string() + ".plain.ts") : kept;
  ClipOptions clip;
  clip.video = VideoCodec::h264;
  clip.width = options.width;
  clip.height = options.height;
  clip.frames = options.frames;
  clip.gop = options.gop;
  clip.b_frames = options.b_frames;
  if (options.audio) {
    AudioTrack track;
    track.codec = AudioCodec::mp2;
    clip.audio = {track};
  }
  make_test_clip(plain, clip);
  if (options.in_pes_headers) {
    swap_largest_pes_pts(plain, path);
  } else {
    swap_largest_pts_pair(plain, path);
  }
  // Only the temporary clip is deleted; one the caller asked to keep stays.
  if (kept.empty()) std::filesystem::remove(plain);
}

void make_swapped_pair_h264_ts(const std::filesystem::path& path, int frames, int width, int height, bool audio,
                               const std::filesystem::path& kept) {
  SwappedPairOptions options;
  options.frames = frames;
  options.width = width;
  options.height = height;
  options.audio = audio;
  make_swapped_pair_h264_ts(path, options, kept);
}

void swap_largest_pts_pair(const std::filesystem::path& source, const std::filesystem::path& path) {
  // The video packets (file order) holding the two largest timestamps.
  std::vector<std::int64_t> pts;
  int video = -1;
  {
    // This block closes the input before the copy below opens the same file.
    media::ffmpeg::FormatInputHandle input;
    if (media::ffmpeg::open_local_input_with_streams(input, source) < 0) fail("cannot read the H.264 clip");
    media::ffmpeg::PacketHandle packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
      if (input->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (video < 0) video = packet->stream_index;
        if (packet->stream_index == video) pts.push_back(packet->pts);
      }
      av_packet_unref(packet.get());
    }
  }
  if (pts.size() < 2) fail("too few video packets");
  std::vector<std::size_t> order(pts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Positions are sorted rather than the timestamps, since the copy needs to know which packets to
  // change. For pts 0, 7200, 3600, 14400, 10800 the largest is packet 3 and the second packet 4. A
  // packet without a timestamp has the lowest possible value and sorts last.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pts[a] > pts[b]; });
  const std::size_t largest = order[0];
  const std::size_t second = order[1];

  MediaCopyChanges changes;
  // The index has to count the video packets from 0 in file order, as pts does. New values come
  // from the saved list, so the first change cannot disturb the second; dts is left alone.
  changes.timing = [&](int stream, std::size_t index, AVPacket& packet) {
    if (stream != video) return;
    if (index == largest) packet.pts = pts[second];
    if (index == second) packet.pts = pts[largest];
  };
  copy_media_file(source, path, changes);
}

void swap_largest_pes_pts(const std::filesystem::path& source, const std::filesystem::path& path) {
  constexpr std::size_t kPacket = 188;
  Bytes bytes = read_file_bytes(source);
  if (bytes.empty() || bytes.size() % kPacket != 0) fail("not a transport stream of 188-byte packets");
  // Byte offsets of the video PES headers' PTS fields, with the PTS each holds.
  std::vector<std::pair<std::size_t, std::int64_t>> fields;
  int video_pid = -1;
  for (std::size_t at = 0; at < bytes.size(); at += kPacket) {
    const std::uint8_t* packet = bytes.data() + at;
    if (packet[0] != 0x47) fail("transport stream sync lost");
    const bool unit_start = (packet[1] & 0x40) != 0;
    const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
    const int adaptation = (packet[3] >> 4) & 3;
    if (!unit_start || (adaptation & 1) == 0) continue;
    // The payload starts after the 4-byte header and, when bit 1 is set, after the adaptation
    // field's length byte and contents: a length of 7 gives 4 + 1 + 7 = 12.
    const std::size_t payload = 4 + ((adaptation & 2) != 0 ? 1 + std::size_t{packet[4]} : 0);
    // The PTS field ends 14 bytes into the PES header and must lie wholly in this packet, so 174
    // is the last payload offset accepted.
    if (payload + 14 > kPacket) continue;
    const std::uint8_t* pes = packet + payload;
    const bool video = pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[3] & 0xF0) == 0xE0;
    // The first video PID found is the only one followed, so another video stream cannot mix its
    // timestamps in.
    if (!video || (video_pid >= 0 && pid != video_pid)) continue;
    video_pid = pid;
    if ((pes[7] & 0x80) == 0) fail("a video PES header without a PTS");
    const std::uint8_t* field = pes + 9;
    // The 33 bits are spread over five bytes as 3, 15 and 15 with a marker bit after each group,
    // which the masks and the last shift drop. Final bytes 28 and 33 give 28 * 128 + 16 = 3600.
    const std::int64_t pts = (std::int64_t{field[0] & 0x0E} << 29) | (std::int64_t{field[1]} << 22) |
                             (std::int64_t{field[2] & 0xFE} << 14) | (std::int64_t{field[3]} << 7) | (field[4] >> 1);
    fields.emplace_back(at + payload + 9, pts);
  }
  if (fields.size() < 2) fail("too few video PES headers");
  std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // The marker nibble before each PTS says whether a DTS follows: it stays.
  std::uint8_t* first = bytes.data() + fields[0].first;
  std::uint8_t* second = bytes.data() + fields[1].first;
  // The four low bytes change places whole; the first byte is split, since its low nibble holds
  // the top three PTS bits and a marker. Fields starting 0x31 and 0x23 become 0x33 and 0x21. No
  // length changes, so the packet layout stays as it was.
  std::swap_ranges(first + 1, first + 5, second + 1);
  const std::uint8_t first_bits = first[0] & 0x0F;
  first[0] = static_cast<std::uint8_t>((first[0] & 0xF0) | (second[0] & 0x0F));
  second[0] = static_cast<std::uint8_t>((second[0] & 0xF0) | first_bits);
  write_file_bytes(path, bytes);
}

}  // namespace veltrane::test
