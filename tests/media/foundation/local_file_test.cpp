#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/ffmpeg/stream_info_memo.h"
#include "tests/media/foundation/ffmpeg_clips.h"
#include "tests/support/broadcast_streams.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media {
namespace {

using clips::make_clip;
using clips::ScratchFolder;
using clips::test_pattern;

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// FFmpeg's own opening with no restriction, to prove a fixture would be followed.
bool opens_unrestricted(const std::string& url) {
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, url.c_str(), nullptr, nullptr) < 0) return false;
  const bool read = avformat_find_stream_info(context, nullptr) >= 0 && context->nb_streams > 0;
  avformat_close_input(&context);
  return read;
}

// The packets of an opened input's first video stream, read to its end.
// Takes `bytes` from the declared size of a Matroska file's segment, which
// stays written in the same number of bytes.
bool shorten_segment_size(std::string& file, std::size_t bytes) {
  const std::size_t at = file.find("\x18\x53\x80\x67");
  if (at == std::string::npos || at + 12 > file.size()) return false;
  const auto first = static_cast<unsigned char>(file[at + 4]);
  std::size_t length = 1;
  while (length <= 8 && (first & (0x80u >> (length - 1))) == 0) ++length;
  if (length > 8) return false;
  std::uint64_t size = first & ((0x80u >> (length - 1)) - 1);
  for (std::size_t i = 1; i < length; ++i) size = (size << 8) | static_cast<unsigned char>(file[at + 4 + i]);
  if (size < bytes) return false;
  size -= bytes;
  for (std::size_t i = length - 1; i > 0; --i, size >>= 8) file[at + 4 + i] = static_cast<char>(size & 0xFF);
  file[at + 4] = static_cast<char>((0x80u >> (length - 1)) | size);
  return true;
}

// Where a Matroska file's first or last Cluster begins (both ahead of its Cues).
std::size_t cluster_start(const std::string& file, bool last) {
  const std::string cluster = "\x1F\x43\xB6\x75";
  return last ? file.rfind(cluster) : file.find(cluster);
}

// A byte inside a Matroska file's Tracks, past its element header (its ID
// found where no SeekHead entry names it).
std::size_t inside_tracks(const std::string& file) {
  const std::string tracks = "\x16\x54\xAE\x6B";
  std::size_t at = file.find(tracks);
  while (at != std::string::npos && at >= 3 && file.compare(at - 3, 3, "\x53\xAB\x84") == 0) {
    at = file.find(tracks, at + 1);
  }
  return at == std::string::npos ? at : at + 16;
}

int video_packets(AVFormatContext* input) {
  if (avformat_find_stream_info(input, nullptr) < 0) return -1;
  const int video = ffmpeg::primary_video_stream(input);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  int count = 0;
  while (av_read_frame(input, packet.get()) >= 0) {
    count += packet->stream_index == video ? 1 : 0;
    av_packet_unref(packet.get());
  }
  return count;
}

// The last video picture of a program stream cut on a pack boundary, broken
// off in one of the ways its bytes alone do not tell.
enum class LastPicture {
  any,
  // An open group's leading picture just after a key picture the demuxer
  // gives no time: only the decoder's order tells that it belongs before.
  leading,
  // A picture header whose slices the file lacks: the decoder gives nothing.
  header_only,
  // Its packet whole, an audio packet after it in its pack, its picture
  // going on in a video packet the file lacks.
  audio_after,
  // Not a picture: the last MPEG audio frame shorter than its header says,
  // which its decoder decodes without a word.
  audio_short,
};

// The first video stream's packets of a file, read by FFmpeg as the file
// is (broken off or not), in file order: key flag, time, size.
struct VideoPacket {
  bool key = false;
  std::int64_t pts = 0;
  int size = 0;
};
std::vector<VideoPacket> video_packet_list(const std::filesystem::path& path,
                                           AVMediaType type = AVMEDIA_TYPE_VIDEO) {
  std::vector<VideoPacket> packets;
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return packets;
  const ffmpeg::FormatInputHandle input(context);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(context, packet.get()) >= 0) {
    if (context->streams[packet->stream_index]->codecpar->codec_type == type) {
      packets.push_back({(packet->flags & AV_PKT_FLAG_KEY) != 0, packet->pts, packet->size});
    }
    av_packet_unref(packet.get());
  }
  return packets;
}

// The pack boundaries from 40% of `whole` on at which the file cut there
// ends in a broken-off last picture or audio frame of each kind, the first of
// each: found by scanning, since where an encoder's pictures fall depends on
// its release.
std::map<LastPicture, std::size_t> cuts_by_last_picture(const std::filesystem::path& whole,
                                                        const std::filesystem::path& scratch) {
  constexpr std::size_t kPack = 2048;
  const std::string bytes = test::read_file(whole);
  const std::vector<VideoPacket> source = video_packet_list(whole);
  const std::vector<VideoPacket> source_audio = video_packet_list(whole, AVMEDIA_TYPE_AUDIO);
  std::map<LastPicture, std::size_t> cuts;
  for (std::size_t kept = bytes.size() * 2 / 5 / kPack * kPack; kept < bytes.size(); kept += kPack) {
    write_text(scratch, bytes.substr(0, kept));
    const std::vector<VideoPacket> packets = video_packet_list(scratch);
    if (packets.size() < 2 || packets.size() > source.size()) continue;
    const std::size_t last = packets.size() - 1;
    if (packets[last].size >= source[last].size) {
      // Every picture whole: a cut inside an audio frame alone.
      const std::vector<VideoPacket> audio = video_packet_list(scratch, AVMEDIA_TYPE_AUDIO);
      const std::size_t frames = audio.size();
      if (frames > 0 && frames <= source_audio.size() && audio.back().size < source_audio[frames - 1].size) {
        cuts.emplace(LastPicture::audio_short, kept);
      }
      continue;
    }
    const std::string_view end = std::string_view(bytes).substr(kept - kPack, kPack);
    const std::size_t video_start = end.rfind(std::string_view("\0\0\1\xE0", 4));
    const std::size_t audio_start = end.rfind(std::string_view("\0\0\1\xC0", 4));
    const bool leading = !packets[last].key && packets[last - 1].key && packets[last - 1].pts == AV_NOPTS_VALUE;
    const bool header_only = packets[last].size <= 16;
    const bool audio_after = audio_start != std::string_view::npos &&
                             (video_start == std::string_view::npos || audio_start > video_start);
    for (const auto& [kind, found] : {std::pair{LastPicture::leading, leading},
                                      std::pair{LastPicture::header_only, header_only},
                                      std::pair{LastPicture::audio_after, audio_after}}) {
      if (found) cuts.emplace(kind, kept);
    }
    if (cuts.size() == 4) break;
  }
  return cuts;
}

TEST(OpenInput, OpensLocalFilesWithNonAsciiNames) {
  ScratchFolder folder;
  struct Case {
    const char* name;
    const char* format;  // first name of the demuxer FFmpeg probes
  };
  const Case cases[] = {
      {"clip ünïcode 片段.mkv", "matroska"},
      {"clip ünïcode 片段.mp4", "mov"},
      {"clip ünïcode 片段.ts", "mpegts"},
  };
  std::vector<clips::ClipOutput> outputs;
  for (const Case& c : cases) outputs.push_back({{"-c:v", "mpeg2video"}, folder / c.name});
  ASSERT_TRUE(clips::make_clips(test_pattern(64, 64, 5), outputs));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder / c.name;
    ffmpeg::FormatInputHandle input;
    ASSERT_EQ(ffmpeg::open_local_input(input, path), 0);
    EXPECT_EQ(input->url, ffmpeg::local_file_url(path));
    EXPECT_EQ(std::string(input->iformat->name).rfind(c.format, 0), 0u) << input->iformat->name;
    ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
    ASSERT_EQ(input->nb_streams, 1u);
    EXPECT_EQ(input->streams[0]->codecpar->codec_id, AV_CODEC_ID_MPEG2VIDEO);
  }
}

TEST(OpenInput, MissingFileGivesEmptyHandle) {
  ScratchFolder folder;
  ffmpeg::FormatInputHandle input;
  EXPECT_EQ(ffmpeg::open_local_input(input, folder / "missing.mkv"), AVERROR(ENOENT));
  EXPECT_FALSE(input);
}

// FFmpeg would wait for ever for a FIFO's writer and read a device without end:
// only regular files reach it, whatever a link points at.
TEST(OpenInput, RefusesWhatIsNotARegularFileBeforeFFmpegOpensIt) {
  ScratchFolder folder;
  const auto fifo = folder / "pipe.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, folder / "link-to-pipe.mkv");
  std::filesystem::create_directory(folder / "folder.mkv");
  const std::pair<std::filesystem::path, int> cases[] = {
      {fifo, AVERROR(EINVAL)},
      {folder / "link-to-pipe.mkv", AVERROR(EINVAL)},
      {"/dev/zero", AVERROR(EINVAL)},
      {folder / "folder.mkv", AVERROR(EISDIR)},
      {folder / "missing.mkv", AVERROR(ENOENT)},
  };
  for (const auto& [path, error] : cases) {
    ffmpeg::FormatInputHandle input;
    EXPECT_EQ(ffmpeg::open_local_input(input, path), error) << path;
    EXPECT_FALSE(input);
  }
}

// A file whose own index or header names more than it holds (a copy or a
// download broken off) is refused at the open, with what its index lists and
// where its data ends; every whole file of each kind opens, whatever the
// place of its index, and so do the kinds that promise no size.
TEST(OpenInput, RefusesFilesCutShortOfWhatTheirIndexLists) {
  ScratchFolder folder;
  std::vector<std::string> input = test_pattern(160, 90, 50);
  input.insert(input.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"});
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-threads", "1", "-g", "25", "-bf", "2",
                                         "-c:a", "aac", "-shortest"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> arguments = h264;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  };
  ASSERT_TRUE(clips::make_clips(
      input, {{h264, folder / "clip.mkv"},
              {h264, folder / "clip.mp4"},
              {with({"-movflags", "+faststart"}), folder / "faststart.mp4"},
              {with({"-movflags", "frag_keyframe+empty_moov"}), folder / "fragmented.mp4"},
              {with({"-movflags", "+faststart"}), folder / "faststart.mov"},
              {with({"-timecode", "01:00:00:00"}), folder / "timecode.mov"},
              {h264, folder / "clip.3gp"},
              {{"-c:v", "mpeg4", "-c:a", "mp3", "-shortest"}, folder / "clip.avi"},
              {h264, folder / "clip.ts"},
              // Null packets fill it past 8 MB: more than the bytes a check reads from its end.
              {with({"-muxrate", "40000000"}), folder / "big.ts"},
              {h264, folder / "clip.m2ts"},
              // One encoder thread (for H.264 too): the bitstream, and so what a
              // cut at a packet or pack boundary leaves, does not depend on the cores.
              {{"-c:v", "mpeg2video", "-threads", "1", "-g", "12", "-bf", "2", "-b:v", "500k", "-c:a", "mp2",
                "-shortest"},
               folder / "clip.mpg"},
              {{"-c:v", "mpeg2video", "-threads", "1", "-g", "12", "-bf", "2", "-b:v", "500k", "-c:a", "mp2",
                "-shortest", "-f", "vob"},
               folder / "clip.vob"},
              // Pictures 0..49 at varying distances, audio starting late: an edit list.
              {with({"-vf", "setpts='N*N/50/TB/25'", "-fps_mode", "vfr", "-af", "adelay=300"}),
               folder / "vfr.mp4"},
              // Matroska as recorded live (no duration, a segment of unknown
              // size), with its Cues in front, 29.97, audio alone, WebM.
              {with({"-live", "1"}), folder / "live.mkv"},
              {with({"-reserve_index_space", "4000"}), folder / "front.mkv"},
              {with({"-r", "30000/1001"}), folder / "ntsc.mkv"},
              {{"-vn", "-c:a", "aac", "-shortest"}, folder / "audio.mka"},
              {{"-c:v", "libvpx", "-deadline", "realtime", "-threads", "1", "-c:a", "libopus", "-shortest"},
               folder / "clip.webm"}}));
  // A subtitle shown on past the pictures' end, from an earlier Cluster.
  write_text(folder / "late.srt", "1\n00:00:00,500 --> 00:00:01,000\nFirst\n\n2\n00:00:01,200 --> 00:00:03,500\nLast\n");
  std::vector<std::string> subtitled = test_pattern(160, 90, 50);
  subtitled.insert(subtitled.end(), {"-i", (folder / "late.srt").string(), "-c:v", "libx264", "-threads", "1",
                                     "-g", "25", "-c:s", "srt"});
  ASSERT_TRUE(make_clip(subtitled, folder / "subtitled.mkv"));

  struct Case {
    const char* source;
    double kept;              // the share of the file kept, 1 for the whole file
    std::string cause;        // how the refusal begins after the path; empty: it opens
    std::size_t dropped = 0;  // bytes cut off its end, in place of a share
    double appended = 0;      // the share of its own end added after it
    std::size_t shortened = 0;  // bytes taken from a Matroska segment's declared size
    std::size_t grid = 0;       // the part kept ends on a multiple of it (a packet or pack boundary)
    enum class Last { as_written, filled, dropped } last = Last::as_written;  // change_last_transport_packet, PID 256
    // A Matroska segment's declared size shortened to end where its first or
    // last Cluster begins, or inside its Tracks.
    enum class EndAt { as_written, first_cluster, last_cluster, tracks } end_at = EndAt::as_written;
    LastPicture picture = LastPicture::any;  // the part kept is the first cut found whose last picture is so
    std::size_t into = 0;  // the segment ends this many bytes past where end_at says
    int cues_moved = 0;    // each CueClusterPosition moved this many bytes (with_cue_positions_moved)
    std::size_t cut_cluster = 0;  // cut where this Cluster begins, no Duration (cut_before_cluster)
    // The first track's sample table of a whole MP4 patched: chunk 26's
    // offset (stco) or picture 26's size (stsz) pointing past the file's end;
    // an AVI's idx1 entry 101 so.
    enum class Table { as_written, offset_past_end, size_past_end, avi_offset_past_end } table = Table::as_written;
  };
  using Table = Case::Table;
  // Sets entry `index` of the first `box` (stco: entries after 16 bytes of
  // box; stsz: after 20) to `value`.
  // idx1: 16-byte entries after its 8-byte header, the offset little-endian at 8.
  const auto patch_table = [](std::string& bytes, const char* box, std::size_t index, std::uint32_t value) {
    const std::size_t type = bytes.find(box);
    if (type == std::string::npos) return false;
    const std::string_view name(box);
    if (name == "idx1") {
      const std::size_t at = type + 8 + 16 * index + 8;
      for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
      return true;
    }
    const std::size_t at = type - 4 + (name == "stsz" ? 20 : 16) + 4 * index;
    for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<char>((value >> (24 - 8 * b)) & 0xFF);
    return true;
  };
  using Last = Case::Last;
  using EndAt = Case::EndAt;
  const std::string header = " is cut short: its header names ";
  const std::string broken_off = " breaks off inside a packet: its data ends after byte ";
  const Case cases[] = {
      {"clip.mkv", 1, ""},
      {"clip.mp4", 1, ""},
      {"faststart.mp4", 1, ""},
      {"fragmented.mp4", 1, ""},
      {"faststart.mov", 1, ""},
      {"clip.avi", 1, ""},
      {"clip.ts", 1, ""},
      {"vfr.mp4", 1, ""},
      {"timecode.mov", 1, ""},
      {"clip.3gp", 1, ""},
      {"faststart.mp4", 0.6, " is cut short: its index lists 50 video pictures, its data ends "},
      // Whole files whose sample table places a picture past their end: the
      // table is damaged, no byte is missing.
      {.source = "clip.mp4", .kept = 1, .cause = " has a damaged sample table, not a file cut short: its boxes all lie "
                                                 "whole in its ", .table = Table::offset_past_end},
      {.source = "faststart.mp4", .kept = 1, .cause = " has a damaged sample table, not a file cut short: its boxes "
                                                      "all lie whole in its ", .table = Table::size_past_end},
      {.source = "clip.avi", .kept = 1, .cause = " has a damaged sample table, not a file cut short: its RIFF header "
                                                 "names its ", .table = Table::avi_offset_past_end},
      // The moov at the end: cut inside its last track, which FFmpeg would
      // give as a stream without a codec; cut before it, so that FFmpeg finds
      // no moov at all.
      {"clip.mp4", 1, header, 600},
      {"timecode.mov", 1, header, 1000},
      {"clip.3gp", 0.99, header},
      {"clip.mp4", 0.5, header},
      // Bytes past the segment's declared end (here a copy of the whole file,
      // as a careless concatenation leaves it) are no part of it: its 50
      // pictures are read, not those the bytes after it repeat.
      {"clip.mkv", 1, "", 0, 1},
      {"faststart.mov", 0.6, " is cut short: its index lists 50 video pictures, its data ends "},
      {"clip.mkv", 0.5, " is cut short: its header names "},
      {"clip.avi", 0.5, " is cut short: its header names "},
      // Transport and program streams have no index: their packets tell a
      // cut inside one (a PES packet short of its declared length, one whose
      // end nothing marks, a transport packet in part).
      {"clip.ts", 1, ""},
      {"clip.m2ts", 1, ""},
      {"clip.mpg", 1, ""},
      {"clip.vob", 1, ""},
      {"clip.ts", 0.5, broken_off},
      {"clip.ts", 1, broken_off, 100},
      {"big.ts", 1, broken_off, 100},
      {"clip.m2ts", 0.7, broken_off},
      {"clip.mpg", 0.5, broken_off},
      {"clip.mpg", 0.8, broken_off},
      {"clip.vob", 0.6, broken_off},
      // Broken off on a packet or pack boundary, nothing marking where the
      // last picture ends: decoding it tells; and a whole file whose last
      // picture fills its transport packet without stuffing (as FFmpeg
      // writes clip.m2ts too).
      {"clip.ts", 0.5, broken_off, 0, 0, 0, 188},
      {"clip.m2ts", 0.6, broken_off, 0, 0, 0, 192},
      {"clip.vob", 0.6, broken_off, 0, 0, 0, 2048},
      {"clip.ts", 1, broken_off, 0, 0, 0, 0, Last::dropped},
      // A program stream's last packet is whole wherever a pack ends, and what
      // follows it marks no end of its picture: the decoder tells, the pictures
      // it refers to decoded first.
      {"clip.mpg", 1, broken_off, 0, 0, 0, 0, Last::as_written, EndAt::as_written, LastPicture::leading},
      {"clip.mpg", 1, broken_off, 0, 0, 0, 0, Last::as_written, EndAt::as_written, LastPicture::header_only},
      {"clip.mpg", 1, broken_off, 0, 0, 0, 0, Last::as_written, EndAt::as_written, LastPicture::audio_after},
      {"clip.mpg", 1, broken_off, 0, 0, 0, 0, Last::as_written, EndAt::as_written, LastPicture::audio_short},
      {"clip.ts", 1, "", 0, 0, 0, 0, Last::filled},
      // A segment whose declared size ends inside one of its clusters; the
      // one written whole with its own copy after it is the appended case above.
      {"clip.mkv", 1, " is cut short: its segment's declared size ends at byte ", 0, 0, 2000},
      // Ending on a Cluster's end: the Clusters after it are left out, which
      // only the duration its Info names tells; ending before every Cluster.
      {"clip.mkv", 1, " is cut short: its Info names 2.", 0, 0, 0, 0, Last::as_written, EndAt::last_cluster},
      {"front.mkv", 1, " is cut short: its Info names 2.", 0, 0, 0, 0, Last::as_written, EndAt::last_cluster},
      {"clip.mkv", 1, " is cut short: its segment's declared size ends at byte ", 0, 0, 0, 0, Last::as_written,
       EndAt::first_cluster},
      // Ending inside the last Cluster's header (its ID, then its size): the
      // demuxer reads the Clusters before it as if they were all.
      {"clip.mkv", 1, " is cut short: its segment's declared size ends at byte ", 0, 0, 0, 0, Last::as_written,
       EndAt::last_cluster, LastPicture::any, 2},
      {"clip.mkv", 1, " is cut short: its segment's declared size ends at byte ", 0, 0, 0, 0, Last::as_written,
       EndAt::last_cluster, LastPicture::any, 6},
      // Ending inside its Tracks, which the demuxer then fails to read.
      {"clip.mkv", 1, " is cut short: its segment's declared size ends at byte ", 0, 0, 0, 0, Last::as_written,
       EndAt::tracks},
      // Cut between Clusters with no Duration in its Info, its segment's size
      // ending where the file does: its Cues, in front, list the Clusters cut off.
      {"front.mkv", 1, " is cut short: its Cues list a Cluster at 1.", 0, 0, 0, 0, Last::as_written,
       EndAt::as_written, LastPicture::any, 0, 0, 1},
      // Cues whose every Cluster position is 3 bytes off, at the end and in
      // front: read by its blocks, a seek to the start finds the first picture.
      {"clip.mkv", 1, "", 0, 0, 0, 0, Last::as_written, EndAt::as_written, LastPicture::any, 0, 3},
      {"front.mkv", 1, "", 0, 0, 0, 0, Last::as_written, EndAt::as_written, LastPicture::any, 0, -3},
      // A live recording (its segment's size unknown) with a whole file after it.
      {"live.mkv", 1, "", 0, 1},
      // Whole files: their blocks reach the duration their Info names, or they name none.
      {"live.mkv", 1, ""},
      {"front.mkv", 1, ""},
      {"ntsc.mkv", 1, ""},
      {"audio.mka", 1, ""},
      {"clip.webm", 1, ""},
      {"subtitled.mkv", 1, ""},
  };
  const std::map<LastPicture, std::size_t> program_cuts = cuts_by_last_picture(folder / "clip.mpg", folder / "scan.mpg");
  for (const Case& c : cases) {
    const std::filesystem::path whole = folder / c.source;
    std::filesystem::path path = whole;
    if (c.kept < 1 || c.dropped > 0 || c.appended > 0 || c.shortened > 0 || c.last != Last::as_written ||
        c.end_at != EndAt::as_written || c.picture != LastPicture::any || c.cues_moved != 0 || c.cut_cluster > 0 ||
        c.table != Table::as_written) {
      std::string bytes = test::read_file(whole);
      if (c.cues_moved != 0) bytes = test::with_cue_positions_moved(bytes, c.cues_moved);
      if (c.cut_cluster > 0) {
        bytes = test::cut_before_cluster(bytes, c.cut_cluster);
        ASSERT_FALSE(bytes.empty());
      }
      std::size_t shortened = c.shortened;
      if (c.end_at != EndAt::as_written) {
        const std::size_t at = c.end_at == EndAt::tracks ? inside_tracks(bytes)
                                                         : cluster_start(bytes, c.end_at == EndAt::last_cluster);
        ASSERT_NE(at, std::string::npos);
        shortened = bytes.size() - at - c.into;
      }
      path = folder / ((c.appended > 0 ? "appended-" : shortened > 0 ? "short-segment-" : c.last == Last::filled ? "filled-" :
                        c.cues_moved != 0 ? "moved-cues-" : c.cut_cluster > 0 ? "between-clusters-" : c.table != Table::as_written ? "table-" : "cut-") +
                       std::string(c.end_at == EndAt::first_cluster ? "first-"
                                   : c.end_at == EndAt::tracks      ? "tracks-"
                                                                    : "") +
                       std::string(c.source));
      if (shortened > 0) {
        ASSERT_TRUE(shorten_segment_size(bytes, shortened));
      }
      if (c.table != Table::as_written) {
        const bool patched = c.table == Table::offset_past_end ? patch_table(bytes, "stco", 25, 11'000'000)
                             : c.table == Table::size_past_end ? patch_table(bytes, "stsz", 25, 12'000'000)
                                                               : patch_table(bytes, "idx1", 100, 11'000'000);
        ASSERT_TRUE(patched);
      }
      if (c.last != Last::as_written) {
        ASSERT_TRUE(test::change_last_transport_packet(bytes, 256, c.last == Last::filled));
      }
      auto kept = static_cast<std::size_t>(static_cast<double>(bytes.size()) * c.kept) - c.dropped;
      if (c.grid > 0) kept -= kept % c.grid;
      if (c.picture != LastPicture::any) {
        const auto found = program_cuts.find(c.picture);
        ASSERT_NE(found, program_cuts.end()) << "no cut of " << c.source << " ends so";
        kept = found->second;
      }
      const auto appended = static_cast<std::size_t>(static_cast<double>(bytes.size()) * c.appended);
      write_text(path, bytes.substr(0, kept) + bytes.substr(bytes.size() - appended));
    }
    SCOPED_TRACE(path.filename().string());
    ffmpeg::FormatInputHandle opened;
    const int status = ffmpeg::open_local_input(opened, path);
    if (c.cause.empty()) {
      EXPECT_EQ(status, 0) << ffmpeg::local_input_failure(path, status);
      if (status == 0 && (c.appended > 0 || c.last == Last::filled)) {
        EXPECT_EQ(video_packets(opened.get()), 50);
      }
      if (status == 0 && c.cues_moved != 0) {
        ASSERT_GE(av_seek_frame(opened.get(), -1, 0, AVSEEK_FLAG_BACKWARD), 0);
        EXPECT_EQ(video_packets(opened.get()), 50);
      }
      if (c.appended > 0) {
        // The second segment is noted as left out, whether the first's size is written or not.
        const auto left_out = ffmpeg::chained_segments_left_out();
        EXPECT_TRUE(std::any_of(left_out.begin(), left_out.end(), [&](const ffmpeg::ChainedSegment& chained) {
          return chained.input == path && chained.at == static_cast<std::int64_t>(std::filesystem::file_size(whole));
        }));
      }
      continue;
    }
    EXPECT_EQ(status, ffmpeg::kInputCutShort);
    EXPECT_FALSE(opened);
    const std::string sentence = ffmpeg::local_input_failure(path, status);
    EXPECT_EQ(sentence.rfind("input " + path.string() + c.cause, 0), 0u) << sentence;
    if (c.end_at == EndAt::tracks) {
      EXPECT_NE(sentence.find(", inside its Tracks from byte "), std::string::npos) << sentence;
    }
    if (c.into > 0) {
      EXPECT_NE(sentence.find(", inside the header of "), std::string::npos) << sentence;
    }
    if (c.table != Table::as_written) {
      // Where the table places it, and the way out.
      // The size names picture 26; an offset its chunk's first picture.
      const std::string place = c.table == Table::size_past_end ? "places picture 26 of stream 0 (12000000 bytes at "
                                                                : " places ";
      const std::string index = c.table == Table::avi_offset_past_end
                                    ? " bytes, yet its idx1 index"
                                    : " bytes, yet its index (stco/co64 chunk offsets, stsz sizes) ";
      EXPECT_NE(sentence.find(index), std::string::npos) << sentence;
      EXPECT_NE(sentence.find(place), std::string::npos) << sentence;
      EXPECT_NE(sentence.find(" of stream "), std::string::npos) << sentence;
      EXPECT_TRUE(sentence.ends_with(" outside its media data, where no copy can read it; take the file again "
                                     "from where it came from"))
          << sentence;
      continue;
    }
    if (c.cut_cluster > 0) {
      EXPECT_NE(sentence.find(", its data ends after " + std::to_string(std::filesystem::file_size(path)) + " bytes"),
                std::string::npos)
          << sentence;
    }
    if (c.shortened == 0 && c.end_at == EndAt::as_written && c.cut_cluster == 0 && c.cause != broken_off) {
      EXPECT_NE(sentence.find(std::to_string(std::filesystem::file_size(path)) + " of th"), std::string::npos)
          << sentence;
    }
    if (c.cause == broken_off) {
      EXPECT_NE(sentence.find(broken_off + std::to_string(std::filesystem::file_size(path)) + ", inside "),
                std::string::npos)
          << sentence;
      EXPECT_TRUE(sentence.ends_with("; copy the whole file again, or repair the recording (--raz-recover)"))
          << sentence;
      // The transport packet the file ends inside, counted from the file's start.
      const std::size_t packet_size = path.extension() == ".ts" ? 188 : path.extension() == ".m2ts" ? 192 : 0;
      if (const auto size = std::filesystem::file_size(path); packet_size > 0 && size % packet_size != 0) {
        EXPECT_NE(sentence.find(", inside transport packet " + std::to_string(size / packet_size + 1) + " ("),
                  std::string::npos)
            << sentence;
      }
      // The repair opens it: it keeps only the pictures that decode whole.
      ffmpeg::LocalInputOptions repair;
      repair.broken_off_packets = true;
      EXPECT_EQ(ffmpeg::open_local_input(opened, path, repair), 0);
    } else {
      EXPECT_TRUE(sentence.ends_with("; copy the whole file again")) << sentence;
    }
  }
}

// The read hook fails the reads it is asked to, of the input it names only.
TEST(OpenInput, ReadHookFailsTheChosenInputsNextRead) {
  ScratchFolder folder;
  // Larger than FFmpeg's read buffer, so reading it takes several reads.
  auto arguments = test_pattern(320, 240, 100);
  arguments.insert(arguments.end(), {"-c:v", "mpeg2video", "-q:v", "2"});
  ASSERT_TRUE(make_clip(arguments, folder / "failing.ts"));
  ASSERT_TRUE(make_clip(arguments, folder / "other.ts"));
  bool fail = false;
  ffmpeg::set_input_read_hook(
      [&](const std::filesystem::path& input) { return fail && input.filename() == "failing.ts"; });
  ffmpeg::FormatInputHandle failing;
  ffmpeg::FormatInputHandle other;
  ASSERT_EQ(ffmpeg::open_local_input(failing, folder / "failing.ts"), 0);
  ASSERT_EQ(ffmpeg::open_local_input(other, folder / "other.ts"), 0);
  ffmpeg::set_input_read_hook({});
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ASSERT_EQ(av_read_frame(failing.get(), packet.get()), 0);
  av_packet_unref(packet.get());

  fail = true;
  int status = 0;
  while ((status = av_read_frame(failing.get(), packet.get())) >= 0) av_packet_unref(packet.get());
  EXPECT_EQ(status, AVERROR_EXIT);
  int packets = 0;
  while (av_read_frame(other.get(), packet.get()) >= 0) {
    av_packet_unref(packet.get());
    ++packets;
  }
  EXPECT_EQ(packets, 100);
}

TEST(OpenInput, NetworkAndConcatNamesAreLocalFileNamesOnly) {
  ScratchFolder folder;
  const auto a = folder / "a.ts";
  const auto b = folder / "b.ts";
  auto arguments = test_pattern(64, 64, 3);
  arguments.insert(arguments.end(), {"-c:v", "mpeg2video"});
  ASSERT_TRUE(make_clip(arguments, a));
  ASSERT_TRUE(make_clip(arguments, b));
  const std::string concat = "concat:" + a.string() + "|" + b.string();
  ASSERT_TRUE(opens_unrestricted(concat));

  for (const std::string& name : {std::string("http://x"), std::string("https://127.0.0.1/x.ts"), concat,
                                 "subfile,,start,0,end,0,,:" + a.string()}) {
    SCOPED_TRACE(name);
    ffmpeg::FormatInputHandle input;
    EXPECT_LT(ffmpeg::open_local_input(input, name), 0);
    EXPECT_FALSE(input);
  }
}

TEST(OpenInput, RefusesFilesThatNameOtherFiles) {
  ScratchFolder folder;
  auto arguments = test_pattern(64, 64, 3);
  arguments.insert(arguments.end(), {"-c:v", "mpeg2video"});
  ASSERT_TRUE(make_clip(arguments, folder / "other.ts"));

  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"playlist.m3u8",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nother.ts\n#EXT-X-ENDLIST\n"},
      {"playlist-in-disguise.ts",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nother.ts\n#EXT-X-ENDLIST\n"},
      {"script.ffconcat", "ffconcat version 1.0\nfile other.ts\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder / c.name;
    write_text(path, c.text);
    EXPECT_TRUE(opens_unrestricted(path.string()));
    ffmpeg::FormatInputHandle input;
    EXPECT_LT(ffmpeg::open_local_input(input, path), 0);
    EXPECT_FALSE(input);
    // A forced playlist format is refused as well.
    ffmpeg::LocalInputOptions forced;
    forced.format = av_find_input_format(std::string(c.name).ends_with("ffconcat") ? "concat" : "hls");
    ASSERT_NE(forced.format, nullptr);
    EXPECT_LT(ffmpeg::open_local_input(input, path, forced), 0);
  }
}

// An image-sequence pattern names other files; only the input's own URL opens.
TEST(OpenInput, ReadsNoOtherFileThanItsOwn) {
  ScratchFolder folder;
  ASSERT_TRUE(make_clip(test_pattern(64, 64, 1), folder / "frame001.png"));
  ASSERT_TRUE(make_clip(test_pattern(64, 64, 1), folder / "frame002.png"));
  const auto pattern = folder / "frame%03d.png";

  AVFormatContext* unrestricted = nullptr;
  ASSERT_GE(avformat_open_input(&unrestricted, pattern.c_str(), nullptr, nullptr), 0);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  EXPECT_GE(av_read_frame(unrestricted, packet.get()), 0);
  av_packet_unref(packet.get());
  avformat_close_input(&unrestricted);

  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input(input, pattern) >= 0) {
    EXPECT_LT(av_read_frame(input.get(), packet.get()), 0);
  }
}

TEST(OpenInput, CallerOptionsCannotWidenTheWhitelist) {
  ScratchFolder folder;
  const auto a = folder / "a.ts";
  auto arguments = test_pattern(64, 64, 3);
  arguments.insert(arguments.end(), {"-c:v", "mpeg2video"});
  ASSERT_TRUE(make_clip(arguments, a));
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file,concat,http,tcp", 0);
  av_dict_set(&options, "probesize", "65536", 0);
  av_dict_set(&options, "no_such_option", "1", 0);
  ffmpeg::LocalInputOptions settings;
  settings.options = &options;
  ffmpeg::FormatInputHandle input;
  EXPECT_LT(ffmpeg::open_local_input(input, "concat:" + a.string() + "|" + a.string(), settings), 0);
  // Unused entries come back to the caller, as with avformat_open_input.
  ASSERT_EQ(ffmpeg::open_local_input(input, a, settings), 0);
  EXPECT_STREQ(input->protocol_whitelist, "file");
  ASSERT_NE(av_dict_get(options, "no_such_option", nullptr, 0), nullptr);
  EXPECT_EQ(av_dict_get(options, "probesize", nullptr, 0), nullptr);
  av_dict_free(&options);
}

// What a probed input tells of each stream and of itself, one line each:
// every public field the stream-information pass may set.
std::string stream_facts(const AVFormatContext& input) {
  std::ostringstream facts;
  const auto rational = [&](AVRational value) { facts << value.num << '/' << value.den << ' '; };
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVStream& stream = *input.streams[i];
    const AVCodecParameters& p = *stream.codecpar;
    const std::string extradata(reinterpret_cast<const char*>(p.extradata), std::max(p.extradata_size, 0));
    facts << "stream " << i << ": " << p.codec_type << ' ' << p.codec_id << ' ' << p.codec_tag << " extradata "
          << std::hash<std::string>{}(extradata) << " format " << p.format << " bit_rate " << p.bit_rate << " bits "
          << p.bits_per_coded_sample << '/' << p.bits_per_raw_sample << " profile " << p.profile << '/' << p.level
          << ' ' << p.width << 'x' << p.height << " sar ";
    rational(p.sample_aspect_ratio);
    facts << "field " << p.field_order << " color " << p.color_range << '/' << p.color_primaries << '/' << p.color_trc
          << '/' << p.color_space << '/' << p.chroma_location << " delay " << p.video_delay << " channels "
          << p.ch_layout.order << '/' << p.ch_layout.nb_channels << '/' << p.ch_layout.u.mask << " rate "
          << p.sample_rate << " block " << p.block_align << " frame " << p.frame_size << " padding "
          << p.initial_padding << '/' << p.trailing_padding << '/' << p.seek_preroll << " time base ";
    rational(stream.time_base);
    facts << "avg ";
    rational(stream.avg_frame_rate);
    facts << "r ";
    rational(stream.r_frame_rate);
    facts << "stream sar ";
    rational(stream.sample_aspect_ratio);
    facts << "start " << stream.start_time << " duration " << stream.duration << " frames " << stream.nb_frames
          << " disposition " << stream.disposition << " side data";
    for (int j = 0; j < stream.nb_side_data; ++j) {
      const AVPacketSideData& side = stream.side_data[j];
      facts << ' ' << side.type << ':'
            << std::hash<std::string>{}(std::string(reinterpret_cast<const char*>(side.data), side.size));
    }
    facts << '\n';
  }
  facts << "input: start " << input.start_time << " duration " << input.duration << " bit_rate " << input.bit_rate
        << " chapters " << input.nb_chapters << '\n';
  return facts.str();
}

// Every packet of an input in read order, with a hash of its payload.
struct PacketFacts {
  int stream = 0;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  int flags = 0;
  int size = 0;
  std::size_t payload = 0;
  bool operator==(const PacketFacts&) const = default;
};
std::vector<PacketFacts> packet_facts(AVFormatContext& input) {
  std::vector<PacketFacts> packets;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(&input, packet.get()) >= 0) {
    const std::string payload(reinterpret_cast<const char*>(packet->data), packet->size);
    packets.push_back({packet->stream_index, packet->pts, packet->dts, packet->duration, packet->flags, packet->size,
                       std::hash<std::string>{}(payload)});
    av_packet_unref(packet.get());
  }
  return packets;
}

// FFmpeg's own open and probe of a file, the reference a remembered probe must match.
ffmpeg::FormatInputHandle probed_by_ffmpeg(const std::filesystem::path& path) {
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return {};
  ffmpeg::FormatInputHandle input(context);
  if (avformat_find_stream_info(context, nullptr) < 0) return {};
  return input;
}

// An MP4 or MOV file opened again unchanged gets its first probe's stream
// information without a probe, through its name or a descriptor alike, and
// reads exactly as a freshly probed open does; a Matroska file, whose probe
// also sets how its reader derives decode times, is probed at every open.
TEST(OpenInput, UnchangedMp4AndMovFilesAreProbedOnce) {
  ScratchFolder folder;
  const std::vector<std::string> pictures = test_pattern(160, 120, 40);
  std::vector<std::string> with_audio = pictures;
  for (const char* argument : {"-f", "lavfi", "-i", "sine=f=440:d=1.6:r=44100"}) with_audio.push_back(argument);
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> encoder;
    bool remembered;
  };
  const Case cases[] = {
      {"h264-aac.mp4", with_audio, {"-c:v", "libx264", "-bf", "2", "-g", "12", "-c:a", "aac"}, true},
      {"hevc.mov",
       pictures,
       {"-c:v", "libx265", "-x265-params", "log-level=error:bframes=3:keyint=12", "-tag:v", "hvc1"},
       true},
      {"h264.mkv", pictures, {"-c:v", "libx264", "-bf", "2", "-g", "12"}, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto path = folder / row.name;
    std::vector<std::string> arguments = row.arguments;
    arguments.insert(arguments.end(), row.encoder.begin(), row.encoder.end());
    ASSERT_TRUE(make_clip(arguments, path));

    ffmpeg::FormatInputHandle first;
    const auto before = ffmpeg::stream_info_memo_counts();
    ASSERT_EQ(ffmpeg::open_local_input_with_streams(first, path), 0);
    const auto after_first = ffmpeg::stream_info_memo_counts();
    EXPECT_EQ(after_first.probed, before.probed + 1);
    EXPECT_EQ(after_first.restored, before.restored);

    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ffmpeg::FormatInputHandle second;
    ASSERT_EQ(ffmpeg::open_local_input_with_streams(second, ffmpeg::descriptor_read_path(descriptor)), 0);
    const auto after_second = ffmpeg::stream_info_memo_counts();
    EXPECT_EQ(after_second.probed, after_first.probed + (row.remembered ? 0 : 1));
    EXPECT_EQ(after_second.restored, after_first.restored + (row.remembered ? 1 : 0));

    ffmpeg::FormatInputHandle reference = probed_by_ffmpeg(path);
    ASSERT_TRUE(reference);
    EXPECT_EQ(stream_facts(*second), stream_facts(*reference));
    const std::vector<PacketFacts> packets = packet_facts(*second);
    EXPECT_EQ(packets, packet_facts(*reference));
    // Reading may update a parsed stream's parameters: still the same after.
    EXPECT_EQ(stream_facts(*second), stream_facts(*reference));
    ::close(descriptor);
    // The fixtures reorder pictures, as the rows mean them to.
    EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [](const PacketFacts& p) { return p.pts != p.dts; }));
  }
}

// A file replaced at its name by another, or written to in place, is probed
// afresh: its identity differs from the one its first probe was kept under.
TEST(OpenInput, ChangedMp4FilesAreProbedAfresh) {
  ScratchFolder folder;
  const auto path = folder / "source.mp4";
  const auto other = folder / "other.mp4";
  ASSERT_TRUE(make_clip({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25,trim=end_frame=10", "-c:v", "libx264"},
                        path));
  ASSERT_TRUE(make_clip({"-f", "lavfi", "-i", "testsrc2=size=96x80:rate=30,trim=end_frame=10", "-c:v", "libx264"},
                        other));
  ffmpeg::FormatInputHandle input;
  ASSERT_EQ(ffmpeg::open_local_input_with_streams(input, path), 0);
  ASSERT_EQ(input->streams[0]->codecpar->width, 64);

  std::filesystem::rename(other, path);
  const auto before = ffmpeg::stream_info_memo_counts();
  ASSERT_EQ(ffmpeg::open_local_input_with_streams(input, path), 0);
  EXPECT_EQ(ffmpeg::stream_info_memo_counts().probed, before.probed + 1);
  EXPECT_EQ(input->streams[0]->codecpar->width, 96);
  EXPECT_EQ(input->streams[0]->codecpar->height, 80);
  EXPECT_EQ(input->streams[0]->avg_frame_rate.num, 30);
  ffmpeg::FormatInputHandle reference = probed_by_ffmpeg(path);
  ASSERT_TRUE(reference);
  EXPECT_EQ(stream_facts(*input), stream_facts(*reference));

  // The same bytes written again in place: the change time tells.
  const std::string bytes = test::read_file(path);
  write_text(path, bytes);
  const auto rewritten = ffmpeg::stream_info_memo_counts();
  ASSERT_EQ(ffmpeg::open_local_input_with_streams(input, path), 0);
  EXPECT_EQ(ffmpeg::stream_info_memo_counts().probed, rewritten.probed + 1);
  EXPECT_EQ(stream_facts(*input), stream_facts(*reference));
}

TEST(OpenOutput, WritesOnlyTheNamedLocalFile) {
  ScratchFolder folder;
  const auto path = folder / "http:strange name.bin";
  AVIOContext* io = nullptr;
  ASSERT_EQ(ffmpeg::open_local_output(&io, path), 0);
  avio_write(io, reinterpret_cast<const unsigned char*>("abc"), 3);
  avio_closep(&io);
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(std::filesystem::file_size(path), 3u);

  EXPECT_LT(ffmpeg::open_local_output(&io, folder / "missing-folder" / "x.bin"), 0);
  EXPECT_EQ(io, nullptr);
}

// Five MPEG-2 pictures in folder/source.ts, opened with their stream
// information; empty when either step fails.
ffmpeg::FormatInputHandle open_five_mpeg2_pictures(const ScratchFolder& folder) {
  const auto source_path = folder / "source.ts";
  auto arguments = test_pattern(64, 64, 5);
  arguments.insert(arguments.end(), {"-c:v", "mpeg2video"});
  if (!make_clip(arguments, source_path)) return {};
  ffmpeg::FormatInputHandle source;
  ffmpeg::open_local_input_with_streams(source, source_path);
  return source;
}

TEST(OpenOutput, MuxerContextWritesReadableFile) {
  ScratchFolder folder;
  const ffmpeg::FormatInputHandle source = open_five_mpeg2_pictures(folder);
  ASSERT_TRUE(source);

  const auto path = folder / "concat:copy.mkv";
  AVFormatContext* output = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&output, nullptr, "matroska", nullptr), 0);
  AVStream* stream = avformat_new_stream(output, nullptr);
  ASSERT_GE(avcodec_parameters_copy(stream->codecpar, source->streams[0]->codecpar), 0);
  stream->codecpar->codec_tag = 0;
  ASSERT_EQ(ffmpeg::open_local_output(output, path), 0);
  EXPECT_STREQ(output->protocol_whitelist, "file");
  ASSERT_GE(avformat_write_header(output, nullptr), 0);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  int written = 0;
  while (av_read_frame(source.get(), packet.get()) >= 0) {
    av_packet_rescale_ts(packet.get(), source->streams[0]->time_base, stream->time_base);
    packet->stream_index = 0;
    ASSERT_GE(av_interleaved_write_frame(output, packet.get()), 0);
    ++written;
  }
  ASSERT_GE(av_write_trailer(output), 0);
  avio_closep(&output->pb);
  avformat_free_context(output);
  EXPECT_EQ(written, 5);

  ffmpeg::FormatInputHandle copy;
  ASSERT_EQ(ffmpeg::open_local_input(copy, path), 0);
  EXPECT_STREQ(copy->iformat->name, "matroska,webm");
  ASSERT_EQ(copy->nb_streams, 1u);
  EXPECT_EQ(copy->streams[0]->codecpar->codec_id, AV_CODEC_ID_MPEG2VIDEO);
}

// +faststart reads the finished file back through the muxer's URL to move
// the index before the media data.
TEST(MuxedOutput, MuxersThatReopenTheirOutputReachTheWorkFile) {
  ScratchFolder folder;
  const ffmpeg::FormatInputHandle source = open_five_mpeg2_pictures(folder);
  ASSERT_TRUE(source);

  const auto path = folder / "fast.mp4";
  ffmpeg::MuxedOutput output;
  ASSERT_EQ(output.create(path, "mp4"), 0);
  AVStream* stream = avformat_new_stream(output.context(), nullptr);
  ASSERT_GE(avcodec_parameters_copy(stream->codecpar, source->streams[0]->codecpar), 0);
  stream->codecpar->codec_tag = 0;
  ASSERT_EQ(output.open_file(), 0);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "+faststart", 0);
  ASSERT_GE(avformat_write_header(output.context(), &options), 0);
  av_dict_free(&options);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(source.get(), packet.get()) >= 0) {
    av_packet_rescale_ts(packet.get(), source->streams[0]->time_base, stream->time_base);
    packet->stream_index = 0;
    ASSERT_GE(av_interleaved_write_frame(output.context(), packet.get()), 0);
  }
  ASSERT_GE(av_write_trailer(output.context()), 0);
  ASSERT_EQ(output.publish(ffmpeg::MuxedOutput::Publish::no_replace), 0);

  const std::string bytes = veltrane::test::read_file(path);
  const std::size_t moov = bytes.find("moov");
  const std::size_t mdat = bytes.find("mdat");
  ASSERT_NE(moov, std::string::npos);
  ASSERT_NE(mdat, std::string::npos);
  EXPECT_LT(moov, mdat);
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"fast.mp4", "source.ts"}));
}

// A caller may name the work file or hand over one it reserved; where the
// file system has no unnamed files the name is taken exclusively, an existing
// one is refused untouched, and a discarded output removes only its own file.
TEST(MuxedOutput, WritesTheWorkFileItsCallerNames) {
  ScratchFolder folder;
  platform::simulate_file_system_limits({.no_unnamed_files = true});
  const auto taken = folder / "out.ts.taken";
  write_text(taken, "someone's");
  for (const bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "reserved by the caller" : "named by the caller");
    ffmpeg::MuxedOutput output;
    ASSERT_EQ(output.create(folder / "out.ts", "mpegts"), 0);
    if (reserved) {
      EXPECT_FALSE(platform::WorkFile::create(taken).has_value());
      auto work = platform::WorkFile::create(folder / "out.ts.mine");
      ASSERT_TRUE(work.has_value());
      ASSERT_EQ(output.open_file(std::move(*work)), 0);
    } else {
      EXPECT_EQ(output.open_file(taken), AVERROR(EEXIST));
      ASSERT_EQ(output.open_file(folder / "out.ts.mine"), 0);
    }
    EXPECT_EQ(output.work_path(), folder / "out.ts.mine");
    EXPECT_TRUE(std::filesystem::exists(folder / "out.ts.mine"));
    output.discard();
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"out.ts.taken"}));
  }
  platform::simulate_file_system_limits({});
  EXPECT_EQ(veltrane::test::read_file(taken), "someone's");
}

TEST(PreferredVideoDecoder, ChoosesExternalDecodersFirst) {
  struct Case {
    AVCodecID codec;
    const char* expected;
  };
  const Case cases[] = {
      {AV_CODEC_ID_AV1, "libdav1d"},
      {AV_CODEC_ID_VP9, "libvpx-vp9"},
      {AV_CODEC_ID_H264, "h264"},
      {AV_CODEC_ID_HEVC, "hevc"},
      {AV_CODEC_ID_MPEG2VIDEO, "mpeg2video"},
  };
  for (const Case& c : cases) {
    const AVCodec* decoder = ffmpeg::preferred_video_decoder(c.codec);
    ASSERT_NE(decoder, nullptr) << c.expected;
    EXPECT_STREQ(decoder->name, c.expected);
    EXPECT_TRUE(av_codec_is_decoder(decoder));
  }
  EXPECT_EQ(ffmpeg::preferred_video_decoder(AV_CODEC_ID_NONE), nullptr);
}

}  // namespace
}  // namespace veltrane::media
