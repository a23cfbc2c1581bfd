#pragma once
// Re-encoded pictures against the source pictures they stand for. Flipped
// bytes in a re-encoded packet still decode, to a damaged picture, and a
// picture placed one frame off still has every count right; only the
// pictures tell. A re-encoded picture passes when the decoder made it without
// concealing an error, its luma plane is close to its own source picture
// (kReencodedPictureMinPsnr), it is not clearly closer to a source picture
// next to it and it is not far worse than the re-encoded pictures around it
// (pictures_below_their_run).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct AVFrame;

namespace veltrane::media::boundary {

// `count` output pictures from output picture `output_first` on (display
// order) were re-encoded from source display frames `source_first` on.
struct ReencodedPictures {
  std::uint64_t output_first = 0;
  std::uint64_t source_first = 0;
  std::uint64_t count = 0;
};

// Below this a re-encoded picture is not its source picture. H.264 and HEVC
// edges are encoded at constant quality (CRF 12) and keep above 40 dB; the
// other encoders (MPEG-2, VP9, AV1) are given the source's rate, at which a
// small low-rate source's edge reaches as little as 22 dB, about what a
// picture one frame off scores. The floor is set for those: it catches gross
// damage, the decoder's error flags and the neighbours the rest.
inline constexpr double kReencodedPictureMinPsnr = 20.0;

// A re-encoded picture this far below the pictures on both sides of it is
// damaged: payload bytes changed in a picture no other picture refers to
// decode to a picture some 16 dB worse than its neighbours, while one
// encode's pictures stay within a few dB of each other once its rate control
// has settled, at any rate (the second picture of a run may fall 9 dB). Scores
// above the ceiling count as the ceiling: near-lossless pictures differ by
// more without a visible fault, and equal planes score infinity.
inline constexpr double kReencodedPictureRunDrop = 12.0;
inline constexpr double kReencodedPictureRunCeiling = 50.0;
// Pictures on each side of a picture that it is weighed against.
inline constexpr std::size_t kReencodedPictureRunSide = 4;

// Positions in `psnr`, the scores of one run of re-encoded pictures against
// their own source pictures in display order, of the pictures that score
// kReencodedPictureRunDrop below the median of the pictures before them and
// below that of the pictures after them (up to kReencodedPictureRunSide on a
// side). Both sides, since a change of scene moves the quality of every
// picture after it: only a picture alone in its fall fails. A picture with
// fewer than two pictures on a side is not weighed: one neighbour tells no
// fall from the encoder's first pictures settling.
std::vector<std::size_t> pictures_below_their_run(std::span<const double> psnr);

// Luma samples of one picture, widened to 16 bits.
struct LumaPlane {
  int width = 0;
  int height = 0;
  int depth = 0;
  std::vector<std::uint16_t> samples;
};

// False for a picture whose format has no luma component read sample by
// sample (hardware, palette or bitstream formats).
bool copy_luma(const AVFrame& picture, LumaPlane& luma);

// PSNR in dB of `b` against `a`: infinity for equal planes, NaN when their
// sizes or depths differ.
double luma_psnr(const LumaPlane& a, const LumaPlane& b);

// Shown each source picture a comparison decoded and placed by the source's
// index: display frame `frame` of video stream `stream`, decoded without a
// concealed error from a key picture shown at or before it, so that any
// decode of the source from a key picture gives it alike.
using SourcePictureSeen = std::function<void(int stream, std::uint64_t frame, const AVFrame& picture)>;

// Takes the decoded output pictures in display order and compares the
// re-encoded ones with the source. With `reencoded` the source frames are
// found through the source's frame index, decoding only the re-encoded
// pictures' groups; without it every picture is taken as re-encoded and the
// source frame of the first is found by decoding the source from its start
// until a picture that stands out as its own, else the closest of the whole
// source (an output of unknown origin). `seen` is shown the source pictures
// the index places on the way, those decoded before a span's first included.
class ReencodedPictureCheck {
 public:
  ReencodedPictureCheck(const std::string& source, std::optional<std::vector<ReencodedPictures>> reencoded,
                        std::uint64_t pictures_to_compare, int decoder_threads, SourcePictureSeen seen = {});
  ~ReencodedPictureCheck();
  ReencodedPictureCheck(const ReencodedPictureCheck&) = delete;
  ReencodedPictureCheck& operator=(const ReencodedPictureCheck&) = delete;

  // Output picture `index` (its place in display order) decoded.
  void take(std::uint64_t index, const AVFrame& picture);

  std::uint64_t compared() const { return compared_; }
  // Output indices of the pictures that are not their source picture, in
  // order, as far as the pictures taken so far tell (a picture is weighed
  // against its run with the pictures after it).
  std::vector<std::uint64_t> mismatched() const;

 private:
  class SourceWalk;
  struct Held {
    std::uint64_t frame = 0;
    LumaPlane luma;
  };
  // The pictures of one span that showed their source picture, with their scores.
  struct Run {
    std::vector<std::uint64_t> index;
    std::vector<double> psnr;
  };

  bool locate(const LumaPlane& first);
  // A plane whose memory an earlier picture used: a fresh picture's worth of
  // memory costs more in page faults than the comparison itself.
  LumaPlane spare_plane();
  // Source frames frame - 1 to frame + 1 held, as far as the source has them.
  bool hold_around(std::uint64_t frame);
  const LumaPlane* held(std::uint64_t frame) const;
  void judge(std::size_t span, std::uint64_t index, std::uint64_t frame, const LumaPlane& output);

  const std::string source_;
  std::optional<std::vector<ReencodedPictures>> reencoded_;
  std::uint64_t limit_;
  int threads_;
  SourcePictureSeen seen_;
  std::unique_ptr<SourceWalk> walk_;
  std::vector<Held> window_;
  std::vector<LumaPlane> spare_;
  LumaPlane output_;
  std::size_t walked_span_ = static_cast<std::size_t>(-1);
  bool located_ = false;
  bool lost_ = false;  // the output's first picture matched no source picture
  std::uint64_t located_first_ = 0;
  std::uint64_t compared_ = 0;
  std::vector<std::uint64_t> mismatched_;
  std::map<std::size_t, Run> runs_;  // by span
};

}  // namespace veltrane::media::boundary
