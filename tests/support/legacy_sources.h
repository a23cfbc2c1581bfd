#pragma once
// Sources with legacy timing for tests and benches: MPEG-4 Part 2 in AVI with
// DivX packed B-frames (each reference picture and the B picture after it in
// decode order in one chunk, then a not-coded picture as the next chunk), and
// an H.264 transport stream whose last two presentation timestamps are
// exchanged.

#include <cstdint>
#include <filesystem>
#include <string>

namespace veltrane::test {

struct PackedDivxOptions {
  int frames = 24;
  int width = 64;
  int height = 48;
  int frame_rate = 25;  // frames per second, the AVI's tick
  int gop = 12;
  bool audio = true;  // an MP2 track beside the video
  // The user data placed in the extradata before the video object layer; the
  // start code that follows gives the text its terminating zero byte.
  std::string user_data = "DivX503b1393p";
  // When not negative, the timeline skips one frame: in AVI every chunk from
  // this one on is written a tick later (an empty tick), in Matroska every
  // picture shown from this position on a frame later.
  int gap_before_chunk = -1;
};

// The unpacked clip FFmpeg's mpeg4 encoder makes (one B picture between
// references, one picture per AVI chunk, the same audio): the pictures the
// packed file must decode to.
void make_mpeg4_avi(const std::filesystem::path& path, const PackedDivxOptions& options);

// The packed form of make_mpeg4_avi's clip: AVI, or Matroska for a ".mkv"
// path (there every chunk carries the display time of the picture decoded
// from it, so even the last picture has a timestamp). Throws std::runtime_error.
void make_packed_divx(const std::filesystem::path& path, const PackedDivxOptions& options);

// Packs an MPEG-4 AVI made as make_mpeg4_avi makes it (one B picture between
// references) into `path`; the frame rate, gap and user data of `options`
// apply. Throws std::runtime_error.
void pack_divx(const std::filesystem::path& unpacked, const std::filesystem::path& path,
               const PackedDivxOptions& options);

struct SwappedPairOptions {
  int frames = 24;
  int width = 64;
  int height = 48;
  int gop = 12;
  int b_frames = 1;
  bool audio = true;  // an MP2 track beside the video
  // The exchange is made in the PES headers' PTS fields and leaves their DTS
  // fields alone, so a header with a PTS only (every header, without B
  // pictures) is read with its dts equal to the exchanged pts.
  bool in_pes_headers = false;
};

// An H.264 transport stream (MP2 audio when `audio`) at 25 pictures per
// second whose two largest presentation timestamps are exchanged between
// their packets; the clip as it was before the exchange is kept at `plain`
// when that is not empty. Throws std::runtime_error.
void make_swapped_pair_h264_ts(const std::filesystem::path& path, const SwappedPairOptions& options,
                               const std::filesystem::path& plain = {});
// The same with one B picture between references and GOP 12.
void make_swapped_pair_h264_ts(const std::filesystem::path& path, int frames, int width = 64, int height = 48,
                               bool audio = true, const std::filesystem::path& plain = {});

// Copies a transport stream whose video is its first stream into `path` with
// the timestamps of the two video packets of largest pts exchanged. Throws
// std::runtime_error.
void swap_largest_pts_pair(const std::filesystem::path& source, const std::filesystem::path& path);

// The same exchange made in the PTS fields of the video PES headers of a
// transport stream (the first video PID), every other byte copied unchanged.
// Throws std::runtime_error.
void swap_largest_pes_pts(const std::filesystem::path& source, const std::filesystem::path& path);

}  // namespace veltrane::test
