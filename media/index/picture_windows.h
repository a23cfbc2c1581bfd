#pragma once
// Display pictures of one video stream decoded only in windows. Each window
// is decoded from the last key picture at or before its first picture (a
// seek), the decoder running on through every picture up to the window's
// end, so a window that begins a little before a join decodes the join as
// a player does; only the pictures shown before the window that no picture
// refers to (H.264 non-reference pictures, MPEG-1/2 B pictures) are skipped. Pictures are named by their place in the stream's display
// timeline (its presentation times, strictly increasing).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "media/foundation/ffmpeg/packet_watch.h"

struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace veltrane::media::index {

// Display pictures [first, end).
struct PictureWindow {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// One video stream's packets read whole without decoding: its display
// timeline and the display places of its key pictures.
struct DisplayTimeline {
  std::string error;  // the file could not be opened or read to its end: why
  int stream = -1;
  std::vector<std::int64_t> pts;            // sorted
  std::vector<std::uint64_t> key_pictures;  // display places, ascending
  // Every packet has a presentation time of its own: one picture each.
  bool one_picture_per_packet = true;
  // The stream's clock, that of `pts`.
  int time_base_num = 0;
  int time_base_den = 1;
};

// The timeline built from a reading of the file in file order: `observe`
// each packet, then `finish` with what the last read gave (AVERROR_EOF: the
// file was read to its end). The stream is the file's first video stream
// that is not cover art.
class DisplayTimelineReading {
 public:
  void observe(const AVFormatContext& input, const AVPacket& packet);
  DisplayTimeline finish(const AVFormatContext& input, int status);

 private:
  static constexpr int kUnchosen = -2;
  int stream_ = kUnchosen;
  std::vector<std::int64_t> pts_;
  std::vector<std::int64_t> keys_;
  bool one_picture_per_packet_ = true;
};

// The timeline of `path`'s first video stream that is not cover art;
// `watch` sees every packet of the file in file order, and the reading's end.
DisplayTimeline read_display_timeline(const std::filesystem::path& path, const ffmpeg::PacketWatch& watch = {});

// A run of consecutive pictures of a planned output: packet copies of the
// source, or pictures encoded anew.
struct PlannedPiece {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  bool copied = true;
};

// Pictures decoded on either side of a seam at least, whatever the groups:
// the reorder delay of the pictures before it and after it lies well inside.
inline constexpr std::uint64_t kSeamPictures = 16;
// Windows closer than this are decoded as one: the gap costs less than a
// seek and the group that starts the next window.
inline constexpr std::uint64_t kWindowGap = 64;

// The windows where decoder state changes in an output of `pieces` (in
// order, covering [0, pictures)): every re-encoded piece whole; at each
// piece's start (a seam) `seam_pictures` before it and the first group after
// it, up to the second key picture at or after the seam and at least
// `seam_pictures`; the last `seam_pictures` of the output. Merged as below.
std::vector<PictureWindow> seam_windows(const std::vector<PlannedPiece>& pieces,
                                        const std::vector<std::uint64_t>& key_pictures, std::uint64_t pictures,
                                        std::uint64_t seam_pictures, std::uint64_t gap);

// Sorted, and joined where they overlap or lie closer than `gap` pictures
// apart (decoding the gap costs less than a seek and a new group); empty
// windows and pictures past `pictures` are left out.
std::vector<PictureWindow> merge_picture_windows(std::vector<PictureWindow> windows, std::uint64_t pictures,
                                                 std::uint64_t gap);

// Called once for each picture of a window, in display order within it.
using WindowPictureVisitor = std::function<void(std::uint64_t picture, const AVFrame& decoded)>;

struct PictureWindowDecode {
  std::string error;          // the file could not be opened or decoded at all: why
  std::uint64_t decoded = 0;  // pictures of the windows visited
  // Pictures of windows the seek could not place: it failed, or the first
  // packet it gave was not a key picture at or before the window's first.
  std::uint64_t unplaced = 0;
  // Pictures of placed windows that never came out of the decoder.
  std::uint64_t missing = 0;
};

// Decodes video stream `stream` of `path` in `windows` (merged, see above),
// `timeline` being that stream's display timeline in its own time base, with
// `threads` decoder threads (0: the decoders' usual count).
PictureWindowDecode decode_picture_windows(const std::filesystem::path& path, int stream,
                                           std::span<const std::int64_t> timeline,
                                           const std::vector<PictureWindow>& windows,
                                           const WindowPictureVisitor& visit, int threads = 0);
// The same decode on `input`, opened with its streams found, wherever it was
// read to: a reading that went through the file once serves its windows.
PictureWindowDecode decode_picture_windows(AVFormatContext& input, int stream, std::span<const std::int64_t> timeline,
                                           const std::vector<PictureWindow>& windows,
                                           const WindowPictureVisitor& visit, int threads = 0);

// The same decode spread over up to `groups` readings of the file side by
// side, each taking a run of neighbouring windows on a decoder of one thread:
// short windows keep a decoder's frame threads waiting at every window's end,
// while groups keep the cores busy. `visit` is called from the groups' threads
// at the same time and must be safe so. The pictures and counts are those of
// the one-reading decode (a decoder's output does not depend on its threads);
// the error is the first group's that failed.
PictureWindowDecode decode_picture_windows_side_by_side(const std::filesystem::path& path, int stream,
                                                        std::span<const std::int64_t> timeline,
                                                        const std::vector<PictureWindow>& windows,
                                                        const WindowPictureVisitor& visit, int groups);

}  // namespace veltrane::media::index
