#include "media/boundary/picture_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/frame_pts_index.h"

namespace veltrane::media::boundary {

bool copy_luma(const AVFrame& picture, LumaPlane& luma) {
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
  if (format == nullptr || format->nb_components == 0 ||
      (format->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)) != 0 ||
      picture.width <= 0 || picture.height <= 0)
    return false;
  const AVComponentDescriptor& y = format->comp[0];
  const bool wide = y.depth > 8;
  const bool big_endian = (format->flags & AV_PIX_FMT_FLAG_BE) != 0;
  luma.width = picture.width;
  luma.height = picture.height;
  luma.depth = y.depth;
  luma.samples.resize(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height));
  const unsigned mask = (1u << y.depth) - 1u;
  std::uint16_t* out = luma.samples.data();
  if (y.depth == 8 && y.step == 1 && y.shift == 0 && y.offset == 0) {
    // Planar 8-bit luma, nearly every source: rows widened as they stand.
    for (int row = 0; row < picture.height; ++row) {
      const std::uint8_t* line = picture.data[y.plane] + static_cast<std::ptrdiff_t>(row) * picture.linesize[y.plane];
      out = std::copy(line, line + picture.width, out);
    }
    return true;
  }
  for (int row = 0; row < picture.height; ++row) {
    const std::uint8_t* line = picture.data[y.plane] + static_cast<std::ptrdiff_t>(row) * picture.linesize[y.plane];
    for (int column = 0; column < picture.width; ++column) {
      const std::uint8_t* at = line + static_cast<std::ptrdiff_t>(column) * y.step + y.offset;
      unsigned value = at[0];
      if (wide) value = big_endian ? (unsigned{at[0]} << 8) | at[1] : (unsigned{at[1]} << 8) | at[0];
      *out++ = static_cast<std::uint16_t>((value >> y.shift) & mask);
    }
  }
  return true;
}

double luma_psnr(const LumaPlane& a, const LumaPlane& b) {
  if (a.width != b.width || a.height != b.height || a.depth != b.depth || a.samples.empty())
    return std::numeric_limits<double>::quiet_NaN();
  std::uint64_t squared = 0;
  const std::uint16_t* first = a.samples.data();
  const std::uint16_t* second = b.samples.data();
  const std::size_t samples = a.samples.size();
  std::size_t i = 0;
  // Up to 12 bits a chunk's squares add up within 32 bits (4095^2 * 256 <
  // 2^32): 32-bit lanes the compiler turns into vector code, summed wide per chunk.
  constexpr std::size_t kChunk = 256;
  if (a.depth <= 12) {
    for (; i + kChunk <= samples; i += kChunk) {
      std::uint32_t chunk = 0;
      for (std::size_t k = 0; k < kChunk; ++k) {
        // The difference's square is the same modulo 2^32 whatever its sign.
        const auto difference = static_cast<std::uint32_t>(static_cast<std::int32_t>(first[i + k]) - second[i + k]);
        chunk += difference * difference;
      }
      squared += chunk;
    }
  }
  for (; i < samples; ++i) {
    const std::uint64_t difference = first[i] > second[i] ? first[i] - second[i] : second[i] - first[i];
    squared += difference * difference;
  }
  if (squared == 0) return std::numeric_limits<double>::infinity();
  const double peak = static_cast<double>((1u << a.depth) - 1u);
  const double mean = static_cast<double>(squared) / static_cast<double>(a.samples.size());
  return 10.0 * std::log10(peak * peak / mean);
}

std::vector<std::size_t> pictures_below_their_run(std::span<const double> psnr) {
  const auto median = [](std::vector<double> scores) {
    std::sort(scores.begin(), scores.end());
    const std::size_t middle = scores.size() / 2;
    return scores.size() % 2 != 0 ? scores[middle] : (scores[middle - 1] + scores[middle]) / 2.0;
  };
  const auto capped = [](double score) { return std::min(score, kReencodedPictureRunCeiling); };
  std::vector<std::size_t> below;
  for (std::size_t at = 0; at < psnr.size(); ++at) {
    const double own = capped(psnr[at]);
    const std::size_t first = at > kReencodedPictureRunSide ? at - kReencodedPictureRunSide : 0;
    const std::size_t end = std::min(psnr.size(), at + 1 + kReencodedPictureRunSide);
    if (at - first < 2 || end - (at + 1) < 2) continue;
    bool fallen = true;
    for (const auto& [from, to] : {std::pair{first, at}, std::pair{at + 1, end}}) {
      std::vector<double> side;
      for (std::size_t i = from; i < to; ++i) side.push_back(capped(psnr[i]));
      fallen = fallen && own < median(std::move(side)) - kReencodedPictureRunDrop;
    }
    if (fallen) below.push_back(at);
  }
  return below;
}

// The source's primary video decoded forward in display order, each picture
// numbered: by the frame index after a seek to a frame, else by counting the
// pictures from the start.
class ReencodedPictureCheck::SourceWalk {
 public:
  bool open(const std::string& source, int threads, const SourcePictureSeen& seen) {
    path_ = source;
    seen_ = &seen;
    packet_.reset(av_packet_alloc());
    picture_.reset(av_frame_alloc());
    if (!packet_ || !picture_ || ffmpeg::open_local_input_with_streams(input_, source) < 0) return false;
    stream_ = ffmpeg::primary_video_stream(input_.get());
    if (stream_ < 0) return false;
    const AVStream* stream = input_->streams[stream_];
    const AVCodec* codec = ffmpeg::preferred_video_decoder(stream->codecpar->codec_id);
    decoder_.reset(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream->codecpar) < 0) return false;
    decoder_->thread_count = threads;
    decoder_->pkt_timebase = stream->time_base;
    return avcodec_open2(decoder_.get(), codec, nullptr) >= 0;
  }

  // Pictures of display frames [first, end) on, as far as the index holds
  // them; from the start by count when the source has no index.
  void start_at(std::uint64_t first, std::uint64_t end) {
    frames_.clear();
    counting_ = false;
    ended_ = false;
    lead_.clear();
    const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(input_.get(), stream_);
    std::optional<index::IndexedFramePtsRange> range = index::indexed_frame_pts_range(path_, first, first + 1, ordinal);
    // The pictures shown before `first` that the decode passes anyway are
    // named too when someone is shown them.
    const std::uint64_t lead = *seen_ ? std::min(first, kNamedLead) : 0;
    if (range && (end > first + 1 || lead > 0))
      range = index::indexed_frame_pts_range(path_, first - lead, std::min(end, range->frame_count), ordinal);
    if (!range || range->pts.size() <= lead ||
        av_seek_frame(input_.get(), stream_, range->pts[lead], AVSEEK_FLAG_BACKWARD) < 0) {
      rewind_to_count();
      return;
    }
    moved_ = true;
    for (std::size_t i = 0; i < range->pts.size(); ++i) {
      (i < lead ? lead_ : frames_).emplace(range->pts[i], first - lead + i);
    }
    restart_decoder();
    start_key_.reset();
    awaiting_start_ = true;
  }

  // Numbers the pictures by count from the stream's start; false when the
  // stream cannot be sought back to it.
  bool rewind_to_count() {
    frames_.clear();
    lead_.clear();
    awaiting_start_ = false;
    start_key_.reset();
    counting_ = true;
    counted_ = 0;
    ended_ = false;
    if (moved_) {
      const std::int64_t start = input_->start_time != AV_NOPTS_VALUE ? input_->start_time : 0;
      constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
      constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
      ended_ = avformat_seek_file(input_.get(), -1, kLowest, start, kHighest, 0) < 0;
    }
    restart_decoder();
    return !ended_;
  }

  // The next numbered picture; false at the end of what was asked or of the stream.
  bool next(std::uint64_t& frame, LumaPlane& luma) {
    while (!ended_) {
      const int received = avcodec_receive_frame(decoder_.get(), picture_.get());
      if (received >= 0) {
        const bool numbered = number(frame);
        const bool copied = numbered && copy_luma(*picture_, luma);
        av_frame_unref(picture_.get());
        if (numbered) return copied;
        continue;
      }
      if (received != AVERROR(EAGAIN) || flushed_) break;
      feed();
    }
    ended_ = true;
    return false;
  }

 private:
  void restart_decoder() {
    avcodec_flush_buffers(decoder_.get());
    flushed_ = false;
  }

  void feed() {
    moved_ = true;
    for (;;) {
      if (ffmpeg::read_packet(input_.get(), packet_.get()) < 0) {
        avcodec_send_packet(decoder_.get(), nullptr);
        flushed_ = true;
        return;
      }
      const bool ours = packet_->stream_index == stream_;
      if (ours && awaiting_start_) {
        // Where the decode after a seek starts: pictures shown from a key
        // picture on decode as from any earlier one.
        awaiting_start_ = false;
        if ((packet_->flags & AV_PKT_FLAG_KEY) != 0 && packet_->pts != AV_NOPTS_VALUE) start_key_ = packet_->pts;
      }
      // A damaged source packet leaves its picture out; the comparison then misses it.
      if (ours) avcodec_send_packet(decoder_.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (ours) return;
    }
  }

  bool number(std::uint64_t& frame) {
    if (counting_) {
      frame = counted_++;
      return true;
    }
    const std::int64_t pts = picture_->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE && !frames_.empty() && pts > frames_.rbegin()->first) ended_ = true;
    const auto found = frames_.find(pts);
    if (found != frames_.end()) {
      frame = found->second;
      show(frame, pts);
      return true;
    }
    if (const auto before = lead_.find(pts); before != lead_.end()) show(before->second, pts);
    return false;
  }

  // A placed picture shown from the key picture the decode started at on,
  // decoded without a concealed error.
  void show(std::uint64_t frame, std::int64_t pts) const {
    if (!*seen_ || !start_key_ || pts < *start_key_ || picture_->decode_error_flags != 0 ||
        (picture_->flags & AV_FRAME_FLAG_CORRUPT) != 0)
      return;
    (*seen_)(stream_, frame, *picture_);
  }

  // Pictures before a span's first that may be named: about a long group.
  static constexpr std::uint64_t kNamedLead = 300;

  std::string path_;
  ffmpeg::FormatInputHandle input_;
  ffmpeg::CodecContextHandle decoder_;
  ffmpeg::PacketHandle packet_;
  ffmpeg::FrameHandle picture_;
  int stream_ = -1;
  std::map<std::int64_t, std::uint64_t> frames_;
  std::map<std::int64_t, std::uint64_t> lead_;  // named, not taken
  const SourcePictureSeen* seen_ = nullptr;
  std::optional<std::int64_t> start_key_;  // the presentation time of the key picture the decode started at
  bool awaiting_start_ = false;
  bool counting_ = false;
  std::uint64_t counted_ = 0;
  bool flushed_ = false;
  bool ended_ = false;
  bool moved_ = false;  // read or sought since it was opened
};

ReencodedPictureCheck::ReencodedPictureCheck(const std::string& source,
                                             std::optional<std::vector<ReencodedPictures>> reencoded,
                                             std::uint64_t pictures_to_compare, int decoder_threads,
                                             SourcePictureSeen seen)
    : source_(source),
      reencoded_(std::move(reencoded)),
      limit_(pictures_to_compare),
      threads_(decoder_threads),
      seen_(std::move(seen)) {}

ReencodedPictureCheck::~ReencodedPictureCheck() = default;

void ReencodedPictureCheck::take(std::uint64_t index, const AVFrame& picture) {
  if (lost_ || index >= limit_) return;
  if (!walk_) {
    walk_ = std::make_unique<SourceWalk>();
    const bool opened = walk_->open(source_, threads_, seen_);
    if (!reencoded_) {
      // The first picture places the output in the source.
      lost_ = !opened || !copy_luma(picture, output_) || !locate(output_);
      if (lost_) {
        ++compared_;
        mismatched_.push_back(index);
        return;
      }
      reencoded_ = std::vector<ReencodedPictures>{{index, located_first_, limit_ - index}};
      located_ = true;
    } else if (!opened) {
      walk_.reset();
    }
  }
  const auto span = std::find_if(reencoded_->begin(), reencoded_->end(), [index](const ReencodedPictures& r) {
    return index >= r.output_first && index - r.output_first < r.count;
  });
  if (span == reencoded_->end()) return;
  const std::uint64_t frame = span->source_first + (index - span->output_first);
  // Each span of its own is walked from the frame before it; output pictures
  // come in display order, so within a span the walk only goes forward.
  const auto span_number = static_cast<std::size_t>(span - reencoded_->begin());
  if (walk_ && !located_ && span_number != walked_span_) {
    walked_span_ = span_number;
    for (Held& held : window_) spare_.push_back(std::move(held.luma));
    window_.clear();
    walk_->start_at(frame > 0 ? frame - 1 : 0, span->source_first + span->count + 1);
  }
  // A picture the decoder had to conceal is damaged whatever it looks like.
  const bool concealed = picture.decode_error_flags != 0 || (picture.flags & AV_FRAME_FLAG_CORRUPT) != 0;
  // Only a picture that is compared is copied out of the decoder's frame.
  if (concealed || !copy_luma(picture, output_)) {
    ++compared_;
    mismatched_.push_back(index);
    return;
  }
  // A source picture the walk cannot tie to its frame (no index, timestamps
  // the decoder guesses otherwise) leaves the picture uncompared.
  if (walk_ && hold_around(frame)) judge(span_number, index, frame, output_);
}

std::vector<std::uint64_t> ReencodedPictureCheck::mismatched() const {
  std::vector<std::uint64_t> all = mismatched_;
  for (const auto& [span, run] : runs_) {
    for (const std::size_t at : pictures_below_their_run(run.psnr)) all.push_back(run.index[at]);
  }
  std::sort(all.begin(), all.end());
  return all;
}

bool ReencodedPictureCheck::locate(const LumaPlane& first) {
  walk_->rewind_to_count();
  // Unrelated pictures of one source can score well above the floor against
  // each other (a test pattern's fixed bars, a still background), so the
  // closest picture so far is no proof. A re-encoded picture is closer to
  // its own source picture than that picture is to the ones next to it; the
  // first picture that stands out so, once the next scores no better, ends
  // the search. Without one (a still scene, a slow fade, a coarse re-encode)
  // the closest picture of the whole source is taken.
  struct Scored {
    Held held;
    double psnr = 0.0;
  };
  std::vector<Scored> recent;  // the last three source pictures read
  const auto stands_out = [&recent](std::size_t at) {
    const Scored& candidate = recent[at];
    const auto closer_than = [&](std::size_t neighbour) {
      return candidate.psnr > luma_psnr(candidate.held.luma, recent[neighbour].held.luma);
    };
    return (at == 0 || closer_than(at - 1)) && (at + 1 == recent.size() || closer_than(at + 1));
  };
  bool found = false;
  double best = 0.0;
  Held next;
  for (;;) {
    const bool more = walk_->next(next.frame, next.luma);
    if (more) {
      const double psnr = luma_psnr(first, next.luma);
      recent.push_back({std::move(next), psnr});
      if (recent.size() > 3) recent.erase(recent.begin());
      if (recent.size() < 2) continue;
    } else if (recent.empty()) {
      break;
    }
    // The picture before the last one read, its neighbours both read; the
    // last one itself at the stream's end.
    const std::size_t at = more ? recent.size() - 2 : recent.size() - 1;
    const Scored& candidate = recent[at];
    if (candidate.psnr >= kReencodedPictureMinPsnr && (!found || candidate.psnr > best)) {
      found = true;
      best = candidate.psnr;
      located_first_ = candidate.held.frame;
      if (stands_out(at) && !(more && recent.back().psnr > best)) {
        for (Scored& held : recent) window_.push_back(std::move(held.held));
        return true;
      }
    }
    if (!more) break;
  }
  if (!found) return false;
  // The walk has passed the picture: it starts again, and the comparison
  // takes up the pictures from the one before it on.
  return walk_->rewind_to_count();
}

bool ReencodedPictureCheck::hold_around(std::uint64_t frame) {
  const auto passed = std::stable_partition(window_.begin(), window_.end(),
                                            [frame](const Held& held) { return held.frame + 1 >= frame; });
  for (auto at = passed; at != window_.end(); ++at) spare_.push_back(std::move(at->luma));
  window_.erase(passed, window_.end());
  Held next{0, spare_plane()};
  while ((window_.empty() || window_.back().frame < frame + 1) && walk_->next(next.frame, next.luma)) {
    if (next.frame + 1 >= frame) {
      window_.push_back(std::move(next));
      next.luma = spare_plane();
    }
  }
  spare_.push_back(std::move(next.luma));
  return held(frame) != nullptr;
}

LumaPlane ReencodedPictureCheck::spare_plane() {
  if (spare_.empty()) return {};
  LumaPlane plane = std::move(spare_.back());
  spare_.pop_back();
  return plane;
}

const LumaPlane* ReencodedPictureCheck::held(std::uint64_t frame) const {
  for (const Held& held : window_)
    if (held.frame == frame) return &held.luma;
  return nullptr;
}

void ReencodedPictureCheck::judge(std::size_t span, std::uint64_t index, std::uint64_t frame,
                                  const LumaPlane& output) {
  ++compared_;
  const LumaPlane& own_picture = *held(frame);
  const double own = luma_psnr(own_picture, output);
  // A neighbour wins when the output is closer to it than to its own source
  // picture and than the two source pictures are to each other: where
  // neighbours differ less than the coding error (a still scene, a slow
  // fade) either may come out closer, and nothing is out of place.
  const auto closer = [&](const LumaPlane* neighbour) {
    if (neighbour == nullptr) return false;
    const double near = luma_psnr(*neighbour, output);
    return near > own && near > luma_psnr(own_picture, *neighbour);
  };
  const bool placed = own >= kReencodedPictureMinPsnr && !(frame > 0 && closer(held(frame - 1))) &&
                      !closer(held(frame + 1));
  if (!placed) {
    mismatched_.push_back(index);
    return;
  }
  Run& run = runs_[span];
  run.index.push_back(index);
  run.psnr.push_back(own);
}

}  // namespace veltrane::media::boundary
