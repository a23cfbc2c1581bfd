/*
 * Works out the exact time of each picture a copy delivers and puts a writer's packets on those
 * times. Display-order times come from a frame index or from the stream's own packets, are tried
 * against the grids of the stream's likely rates, and become one table with the removed stretches
 * closed up. The retiming object then owns such a table: inputs are added in order, each taking
 * the next stretch of it, and packets are placed afterwards, since an added input can still change
 * the decode delay they share. Where the table builders detect an overflow, a range outside the
 * source or times that do not rise, they return nothing instead of a partial table.
 */
#include "media/copy/delivered_picture_times.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>

#include "media/copy/copy_attributes.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/frame_pts_index.h"
#include "media/index/mp4_sample_table.h"
#include "media/index/source_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::copy {
namespace {

// Both parts are tested because FFmpeg gives an unknown rate as zero, and the tables here default
// to a clock of 0/1; neither may reach a division.
bool positive(AVRational value) { return value.num > 0 && value.den > 0; }

// False on overflow, and the output then holds the wrapped value, so callers must leave before
// using it.
bool add(std::int64_t a, std::int64_t b, std::int64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }
bool sub(std::int64_t a, std::int64_t b, std::int64_t& difference) {
  return !__builtin_sub_overflow(a, b, &difference);
}

// Ticks of a millisecond on `clock`, rounded up: the closest two pictures may
// lie for the Matroska work files to keep them apart.
std::int64_t millisecond_ticks(AVRational clock) {
  // Rounding up keeps the result at one tick or more: 90 on 1/90000, 16 on 1/15360 (from 15.36)
  // and 1 on 1/600 (from 0.6).
  return av_rescale_q_rnd(1, AVRational{1, 1000}, clock, AV_ROUND_UP);
}

// The finest clock a grid is put on: a nominal picture rate's clock stays
// well inside it (1/30000, 1/24000, 1/60000 and 1/120000 from milliseconds).
constexpr std::int64_t kFinestGrid = 240000;

// Rounds to nearest with halves away from zero, on both sides of zero. Plain division would cut
// towards zero: -5 over 3 gives -2 here, not -1. A grid's start can be negative, so this matters.
std::int64_t rounded_quotient(std::int64_t a, std::int64_t b) {  // b > 0
  return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

}  // namespace

// Fits one evenly spaced grid through all the times using integers alone. Worked case: 30000/1001
// in milliseconds gives divide 30, a 1/30000 clock and step 1001. Times 0, 33, 67, 100 become 0,
// 990, 2010, 3000 against grid points 0, 1001, 2002, 3003, so the residuals are 0, -11, 8, -3.
// Their spread of 19 is within 30 and the grid is accepted.
std::optional<RateGridTimes> rate_grid_times(std::span<const std::int64_t> pts,
                                             std::optional<std::int64_t> last_duration, AVRational clock,
                                             AVRational rate) {
  if (!positive(clock) || !positive(rate) || pts.empty()) return std::nullopt;
  av_reduce(&rate.num, &rate.den, rate.num, rate.den, std::numeric_limits<int>::max());
  // One picture is picture_num / picture_den ticks of the clock; dividing the
  // clock by `divide` makes it whole.
  const std::int64_t picture_num = std::int64_t{rate.den} * clock.den;
  const std::int64_t picture_den = std::int64_t{rate.num} * clock.num;
  // The smallest factor that makes a picture whole: 59.94 on 1/90000 lasts 1501.5 ticks, so the
  // factor is 2 and the step 3003.
  const std::int64_t divide = picture_den / std::gcd(picture_num, picture_den);
  // A factor of 1 means the clock already holds the picture whole (25 a second is 40 ms), so the
  // times need no grid.
  if (divide <= 1) return std::nullopt;
  std::int64_t grid_den = 0;
  if (__builtin_mul_overflow(std::int64_t{clock.den}, divide, &grid_den)) return std::nullopt;
  // The division leaves no remainder, because `divide` is picture_den with its common factor with
  // picture_num taken out.
  const std::int64_t step = picture_num * divide / picture_den;  // one picture in the divided clock
  // A picture must span more than two ticks for its grid point to be told
  // from its neighbour's after the rounding.
  if (step <= 2 * divide) return std::nullopt;
  // Picture i lies i pictures after the first: a picture left out (a rate
  // that drops or varies) keeps the stream on its own times.
  std::int64_t low = 0;
  std::int64_t high = 0;
  std::int64_t first = 0;
  // Residuals are taken from the first time, so a stream that starts far from zero does not
  // enlarge them.
  if (__builtin_mul_overflow(pts.front(), divide, &first)) return std::nullopt;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    std::int64_t at = 0;
    std::int64_t from_first = 0;
    std::int64_t on_grid = 0;
    if (__builtin_mul_overflow(pts[i], divide, &at) || !sub(at, first, from_first) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(i), step, &on_grid)) {
      return std::nullopt;
    }
    // Where the grid through this picture starts: the rounding of every time
    // must leave one start within half a tick of them all.
    const std::int64_t residual = from_first - on_grid;
    low = i == 0 ? residual : std::min(low, residual);
    high = i == 0 ? residual : std::max(high, residual);
    // `divide` is one whole source tick, the widest spread that leaves some start within half a
    // tick of every time. A missing picture shifts the later residuals by a full step, which is
    // over two ticks, and so always ends here.
    if (high - low > divide) return std::nullopt;
  }
  // The middle of the extreme residuals is the start that lies nearest to all the times; taking
  // the first time as it stands would carry that picture's own rounding into the whole grid.
  std::int64_t start = first + (low + high) / 2;
  std::int64_t grid_step = step;
  std::int64_t last_ticks = 0;
  // An absent, zero or negative duration leaves last_ticks at 0, and the grid is then returned
  // without a last duration.
  if (last_duration && *last_duration > 0 && __builtin_mul_overflow(*last_duration, divide, &last_ticks)) {
    return std::nullopt;
  }
  // The rate's own clock, one picture `rate.den` ticks (1001 of 1/60000 at
  // 59.94), where the divided clock is finer (1/180000 from 1/90000): the
  // start moves less than half a tick of the source's clock.
  if (clock.num == 1 && grid_den > rate.num && grid_den % rate.num == 0) {
    const std::int64_t coarser = grid_den / rate.num;
    start = rounded_quotient(start, coarser);
    // Exact: with a clock of 1/n the step is rate.den times `coarser`, so 3003 over 3 gives 1001.
    grid_step /= coarser;
    last_ticks = rounded_quotient(last_ticks, coarser);
    grid_den = rate.num;
  }
  // A grid tick lasts clock.num / grid_den seconds, so the limit is scaled by clock.num. The
  // second test guards the narrowing to AVRational's int below.
  if (grid_den > kFinestGrid * clock.num || grid_den > std::numeric_limits<int>::max()) return std::nullopt;
  RateGridTimes grid;
  grid.clock = AVRational{clock.num, static_cast<int>(grid_den)};
  grid.pts.reserve(pts.size());
  // Each time is computed from the start and its index, so no rounding builds up along the stream.
  for (std::size_t i = 0; i < pts.size(); ++i) grid.pts.push_back(start + static_cast<std::int64_t>(i) * grid_step);
  // Rounded to whole pictures but never to none: 33 ms at 29.97 is 990 ticks of 1/30000, which
  // becomes one picture of 1001.
  if (last_ticks > 0) grid.last_duration = std::max<std::int64_t>(rounded_quotient(last_ticks, grid_step), 1) * grid_step;
  return grid;
}

// The order of the result matters, because kept_picture_times takes the first rate whose grid
// fits, and a rate slightly off can fit a short stream as well as the true one.
std::vector<AVRational> stream_picture_rates(const AVStream* stream) {
  std::vector<AVRational> rates;
  if (stream == nullptr) return rates;
  const auto keep = [&rates](AVRational rate) {
    if (!positive(rate)) return;
    // Compared by value, so 60/2 and 30/1 count as one rate and the first one kept holds its
    // place.
    if (std::none_of(rates.begin(), rates.end(), [&](AVRational r) { return av_cmp_q(r, rate) == 0; })) {
      rates.push_back(rate);
    }
  };
  const AVRational read[] = {source_frame_rate(stream), stream->r_frame_rate};
  // A rate read back from rounded times (Matroska's default duration, 16683
  // microseconds for 59.94, reads 19001/317) lies beside the one the pictures
  // were made at, a whole rate or 1000/1001 of one: the nearest such rate
  // first, where it lies within a thousandth and a half of the rate read; a
  // grid fits the pictures of both. Where a rate read is such a rate itself,
  // that one is the pictures' own.
  const auto nominal = [](AVRational rate) {
    // Reduced on a by-value copy, so that an unreduced 60000/2002 is judged as 30000/1001; the
    // rates read stay as they were.
    av_reduce(&rate.num, &rate.den, rate.num, rate.den, std::numeric_limits<int>::max());
    return rate.den == 1 || (rate.den == 1001 && rate.num % 1000 == 0);
  };
  const bool read_nominal = std::any_of(std::begin(read), std::end(read),
                                        [&](AVRational rate) { return positive(rate) && nominal(rate); });
  for (const AVRational rate : read) {
    // One nominal rate among those read switches the guessing off for both of them.
    if (read_nominal || !positive(rate)) continue;
    const double value = av_q2d(rate);
    // Rates outside 1 to 1000 get no guess; the bound also keeps the rounded numerators within an
    // int.
    if (value < 1.0 || value > 1000.0) continue;
    const AVRational whole{static_cast<int>(std::llround(value)), 1};
    // For 19001/317, about 59.94, the whole candidate is 60 and this one 60000/1001. The second is
    // far nearer and is kept. A rate of 24.5 has 25000/1001 as its nearest, about 2 percent away,
    // and gets no guess.
    const AVRational ntsc{static_cast<int>(std::llround(value * 1.001)) * 1000, 1001};
    const AVRational nearest =
        std::fabs(av_q2d(whole) - value) <= std::fabs(av_q2d(ntsc) - value) ? whole : ntsc;
    if (std::fabs(av_q2d(nearest) - value) <= 0.0015 * value) keep(nearest);
  }
  for (const AVRational rate : read) keep(rate);
  return rates;
}

// Lays the kept ranges end to end with a running cursor. With times 0, 40, 80, 120, 160, a last
// duration of 40 and ranges [1,2) and [3,5), the first picture stays at 40, the cursor moves to
// 80, and pictures 3 and 4 land on 80 and 120. The table ends at 160.
std::optional<DeliveredPictureTimes> kept_picture_times(std::span<const std::int64_t> pts,
                                                        std::optional<std::int64_t> last_duration, AVRational clock,
                                                        const std::vector<KeptFrames>& kept,
                                                        std::span<const AVRational> rates) {
  for (const AVRational rate : rates) {
    if (const std::optional<RateGridTimes> grid = rate_grid_times(pts, last_duration, clock, rate)) {
      // The second call passes no rates, so it goes straight to building the table. Its answer is
      // final: a failure there does not try the next rate or the times as read.
      return kept_picture_times(grid->pts, grid->last_duration, grid->clock, kept);
    }
  }
  if (!positive(clock) || pts.empty() || kept.empty()) return std::nullopt;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    // Equal times are refused as well as falling ones, which is how shown_picture_times turns away
    // two pictures that share a time.
    if (pts[i] <= pts[i - 1]) return std::nullopt;
  }
  // The last picture lasts its own duration, else the step before it.
  std::int64_t tail = 0;
  if (last_duration && *last_duration > 0) {
    tail = *last_duration;
  } else if (pts.size() >= 2) {
    tail = pts[pts.size() - 1] - pts[pts.size() - 2];
  } else {
    // A lone picture without a duration has no step to borrow, so its end cannot be known.
    return std::nullopt;
  }
  std::int64_t source_end = 0;
  if (!add(pts.back(), tail, source_end)) return std::nullopt;
  DeliveredPictureTimes table;
  table.clock = clock;
  // The table starts at the first kept picture's own source time, not at zero. The index is tested
  // here because the ranges are not checked until the loop.
  std::int64_t cursor = pts[kept.front().first < pts.size() ? kept.front().first : 0];
  for (const KeptFrames& range : kept) {
    // An empty or reversed range fails the whole table instead of being skipped. That also ensures
    // `times` is not empty at the final check.
    if (range.first >= range.second || range.second > pts.size()) return std::nullopt;
    const std::int64_t start = pts[range.first];
    for (std::uint64_t frame = range.first; frame < range.second; ++frame) {
      std::int64_t offset = 0;
      std::int64_t placed = 0;
      if (!sub(pts[frame], start, offset) || !add(cursor, offset, placed)) return std::nullopt;
      if (!table.times.empty() && placed <= table.times.back()) return std::nullopt;
      table.times.push_back(placed);
    }
    // A range lasts up to the next source picture even when that one is removed, so the last kept
    // picture before a cut keeps its full length.
    const std::int64_t range_end = range.second < pts.size() ? pts[range.second] : source_end;
    std::int64_t span = 0;
    if (!sub(range_end, start, span) || !add(cursor, span, cursor)) return std::nullopt;
  }
  table.end = cursor;
  if (table.end <= table.times.back()) return std::nullopt;
  return table;
}

// A held session supplies both the path read and the index. Without one the file must first yield
// a fingerprint, which the index caches are asked with; no fingerprint means no table.
std::optional<DeliveredPictureTimes> indexed_picture_times(const index::SourceSession* session,
                                                           const std::string& source, const AVFormatContext* input,
                                                           int stream, const std::vector<KeptFrames>& kept) {
  if (input == nullptr || stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams) return std::nullopt;
  const std::string& path = session != nullptr ? session->read_path : source;
  const AVRational clock = input->streams[stream]->time_base;
  const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(input, stream);
  index::FramePtsBuild built;
  if (session != nullptr) {
    built = index::load_session_frame_pts(*session, ordinal);
  } else if (const auto identity = index::try_fingerprint(index::default_source_fingerprinter(), path)) {
    built = index::load_or_build_frame_pts_payload(std::filesystem::path(path), ordinal, true, *identity);
  }
  if (!built.payload) return std::nullopt;
  // The file's own record of its last picture's duration before the packet's as read.
  std::optional<std::int64_t> last_duration =
      recorded_last_picture_duration(path, input, stream, built.payload->pts.size());
  // The index's duration is second choice, used where the container records none or its sample
  // count differs from the index's picture count.
  if (!last_duration) last_duration = built.payload->last_duration;
  return kept_picture_times(built.payload->pts, last_duration, clock, kept, stream_picture_rates(input->streams[stream]));
}

// Listed streams are tried in the list's order, not the file's, passing over numbers out of range
// and attached pictures. A non-empty list without a plain video stream gives -1; the primary
// stream is taken for an empty list alone.
int delivered_video_stream(const AVFormatContext* input, std::span<const std::uint64_t> listed) {
  if (input == nullptr) return -1;
  if (listed.empty()) return ffmpeg::primary_video_stream(input);
  for (const std::uint64_t stream : listed) {
    if (stream < input->nb_streams && input->streams[stream]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !ffmpeg::is_attached_picture(input->streams[stream])) {
      return static_cast<int>(stream);
    }
  }
  return -1;
}

std::optional<DeliveredPictureTimes> indexed_picture_times(const index::SourceSession* session,
                                                           const std::string& source,
                                                           std::span<const std::uint64_t> listed,
                                                           const std::vector<KeptFrames>& kept, int* stream) {
  ffmpeg::FormatInputHandle input;
  const std::string& path = session != nullptr ? session->read_path : source;
  if (ffmpeg::open_local_input_with_streams(input, std::filesystem::path(path)) < 0) return std::nullopt;
  const int video = delivered_video_stream(input.get(), listed);
  // Written before the index is looked up, so the caller learns the stream even when no table
  // follows. It is left untouched if the file does not open.
  if (stream != nullptr) *stream = video;
  return indexed_picture_times(session, source, input.get(), video, kept);
}

std::optional<DeliveredPictureTimes> shown_picture_times(std::vector<std::int64_t> shown,
                                                        std::optional<std::int64_t> end, AVRational clock,
                                                        std::span<const AVRational> rates) {
  // Tested before sorting: AV_NOPTS_VALUE is the lowest 64-bit value, so it would sort to the
  // front and pass for a real time.
  if (shown.empty() || std::find(shown.begin(), shown.end(), AV_NOPTS_VALUE) != shown.end()) return std::nullopt;
  // Packets arrive in decode order, which differs from display order where pictures are reordered.
  std::sort(shown.begin(), shown.end());
  // The last picture lasts to where the reading found it ends, else the step before it.
  const std::optional<std::int64_t> last_duration =
      end && *end > shown.back() ? std::optional<std::int64_t>(*end - shown.back()) : std::nullopt;
  return kept_picture_times(shown, last_duration, clock, {{0, shown.size()}}, rates);
}

std::optional<DeliveredPictureTimes> packet_picture_times(const std::filesystem::path& path, AVFormatContext* input,
                                                          std::span<const std::uint64_t> listed) {
  const int stream = delivered_video_stream(input, listed);
  if (stream < 0) return std::nullopt;
  // The caller may have read from this input already. The flush drops packets buffered from the
  // old position; a failed seek is not an error, and reading goes on from where the input stands.
  if (av_seek_frame(input, -1, 0, AVSEEK_FLAG_BACKWARD) >= 0) avformat_flush(input);
  std::vector<std::int64_t> shown;
  std::optional<std::int64_t> end;
  if (!read_shown_times(input, stream, shown, end)) return std::nullopt;
  end = recorded_picture_end(path, input, stream, shown, end);
  return shown_picture_times(std::move(shown), end, input->streams[stream]->time_base,
                             stream_picture_rates(input->streams[stream]));
}

std::optional<std::int64_t> recorded_last_picture_duration(const std::filesystem::path& path,
                                                           const AVFormatContext* input, int stream,
                                                           std::size_t pictures) {
  // FFmpeg names its MP4 and MOV reader with a list of short names that includes "mov", hence the
  // search for a part of the name.
  if (input == nullptr || input->iformat == nullptr || stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams ||
      std::string_view(input->iformat->name).find("mov") == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<index::Mp4LastSample> table =
      index::read_mp4_last_sample(path, ffmpeg::video_stream_ordinal(input, stream));
  const AVRational clock = input->streams[stream]->time_base;
  // The same pictures as FFmpeg read, where the caller counted them.
  if (!table || table->timescale == 0 || !positive(clock) || (pictures != 0 && table->samples != pictures)) {
    return std::nullopt;
  }
  // Moves the duration from the track's timescale to the stream's clock: 1001 at timescale 30000
  // is 3003 on 1/90000. A result that rounds to zero counts as not recorded.
  const std::int64_t ticks = av_rescale_q(static_cast<std::int64_t>(table->last_duration),
                                          AVRational{1, static_cast<int>(table->timescale)}, clock);
  return ticks > 0 ? std::optional<std::int64_t>(ticks) : std::nullopt;
}

std::optional<std::int64_t> recorded_picture_end(const std::filesystem::path& path, const AVFormatContext* input,
                                                 int stream, std::span<const std::int64_t> shown,
                                                 std::optional<std::int64_t> read_end) {
  std::int64_t last = AV_NOPTS_VALUE;
  for (const std::int64_t t : shown) {
    // The latest shown time is searched for, since the last packet read need not be the last
    // picture shown.
    if (t != AV_NOPTS_VALUE && (last == AV_NOPTS_VALUE || t > last)) last = t;
  }
  // The count includes packets without a time, so it can be matched with the number of samples in
  // the file's table.
  const std::optional<std::int64_t> own = recorded_last_picture_duration(path, input, stream, shown.size());
  std::int64_t end = 0;
  if (last == AV_NOPTS_VALUE || !own || !add(last, *own, end)) return read_end;
  return end;
}

bool read_shown_times(AVFormatContext* input, int stream, std::vector<std::int64_t>& shown,
                      std::optional<std::int64_t>& end) {
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet || stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams) return false;
  // The discard settings belong to the caller's input, so they are saved here and put back after
  // the loop, also when reading fails.
  std::vector<AVDiscard> kept(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    kept[i] = input->streams[i]->discard;
    if (static_cast<int>(i) != stream) input->streams[i]->discard = AVDISCARD_ALL;
  }
  int read = 0;
  while ((read = ffmpeg::read_packet(input, packet.get())) >= 0) {
    // Still needed with the other streams set to discard, as streams that appear during the
    // reading were not set aside.
    if (packet->stream_index == stream) {
      // A missing time is stored too, so that the position in `shown` remains the packet's number
      // and the size remains the picture count.
      shown.push_back(packet->pts);
      std::int64_t packet_end = 0;
      if (packet->pts != AV_NOPTS_VALUE && add(packet->pts, std::max<std::int64_t>(packet->duration, 0), packet_end)) {
        // The greatest end so far is kept, because a packet read later may be shown earlier. A
        // negative duration counts as zero.
        end = end ? std::max(*end, packet_end) : packet_end;
      }
    }
    av_packet_unref(packet.get());
  }
  // A transport stream may add streams as it is read: restore only those set aside.
  for (std::size_t i = 0; i < kept.size(); ++i) input->streams[i]->discard = kept[i];
  // Any other error returns false with what was read so far still in `shown` and `end`, so callers
  // must test the result first.
  return read == AVERROR_EOF;
}

// Reads the whole stream to find its latest picture and to check that its picture count is the
// table's.
std::optional<LastPictureEnd> last_picture_end(AVFormatContext* input, int stream, const DeliveredPictureTimes& times) {
  if (input == nullptr || stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams || times.empty() ||
      !positive(times.clock)) {
    return std::nullopt;
  }
  if (av_seek_frame(input, -1, 0, AVSEEK_FLAG_BACKWARD) >= 0) avformat_flush(input);
  std::vector<std::int64_t> shown;
  std::optional<std::int64_t> read_end;
  if (!read_shown_times(input, stream, shown, read_end) || shown.size() != times.size() ||
      std::find(shown.begin(), shown.end(), AV_NOPTS_VALUE) != shown.end()) {
    return std::nullopt;
  }
  const AVRational clock = input->streams[stream]->time_base;
  const std::int64_t last = *std::max_element(shown.begin(), shown.end());
  // The true length is rounded to the copy's clock: 1001 ticks of 1/30000 become 33 ms. One that
  // rounds to zero is refused below.
  const std::int64_t duration = av_rescale_q(times.end - times.times.back(), times.clock, clock);
  std::int64_t end = 0;
  if (duration <= 0 || !add(last, duration, end)) return std::nullopt;
  return LastPictureEnd{stream, last, end};
}

void end_last_picture(AVPacket& packet, int source_stream, const LastPictureEnd* last) {
  // The time is matched exactly, so this has to run before the packet is rescaled. The stream is
  // matched by the source number passed in, not by the packet's own index.
  if (last == nullptr || source_stream != last->stream || packet.pts != last->pts) return;
  packet.duration = last->end - last->pts;
}

// Works in two passes: the first settles a common clock, the second scales each part onto it.
// Parts on 1/30000 and 1/24000 meet on 1/120000 with factors 4 and 5, so steps of 1001 become 4004
// and 5005.
std::optional<DeliveredPictureTimes> joined_picture_times(const std::vector<DeliveredPictureTimes>& parts) {
  if (parts.empty()) return std::nullopt;
  // The finest clock holding every part's ticks: 1/lcm of their denominators
  // where every clock is 1/n.
  AVRational clock = parts.front().clock;
  for (const DeliveredPictureTimes& part : parts) {
    if (part.empty() || !positive(part.clock)) return std::nullopt;
    if (av_cmp_q(part.clock, clock) == 0) continue;
    // The least common multiple of denominators holds both clocks' ticks only when both are 1/n.
    // Equal clocks of another form have already passed above.
    if (part.clock.num != 1 || clock.num != 1) return std::nullopt;
    const std::int64_t lcm = std::lcm<std::int64_t>(clock.den, part.clock.den);
    if (lcm > std::numeric_limits<int>::max()) return std::nullopt;
    clock.den = static_cast<int>(lcm);
  }
  DeliveredPictureTimes joined;
  joined.clock = clock;
  // The joined table starts at zero: each part's first time is subtracted, so a part's own
  // starting offset is dropped.
  std::int64_t cursor = 0;
  for (const DeliveredPictureTimes& part : parts) {
    const std::int64_t factor = av_rescale_q(1, part.clock, clock);  // exact by the choice above
    const std::int64_t first = part.times.front();
    for (const std::int64_t t : part.times) {
      std::int64_t offset = 0;
      std::int64_t placed = 0;
      if (!sub(t, first, offset) || __builtin_mul_overflow(offset, factor, &offset) || !add(cursor, offset, placed)) {
        return std::nullopt;
      }
      joined.times.push_back(placed);
    }
    std::int64_t span = 0;
    if (!sub(part.end, first, span) || __builtin_mul_overflow(span, factor, &span) || !add(cursor, span, cursor)) {
      return std::nullopt;
    }
  }
  joined.end = cursor;
  return joined;
}

bool keeps_one_rate(const DeliveredPictureTimes& times) {
  if (times.times.empty()) return true;
  // The last picture's duration counts as a step like the others, so a long or short final picture
  // alone can make the answer false.
  std::int64_t shortest = times.end - times.times.back();
  std::int64_t longest = shortest;
  for (std::size_t i = 1; i < times.times.size(); ++i) {
    const std::int64_t step = times.times[i] - times.times[i - 1];
    shortest = std::min(shortest, step);
    longest = std::max(longest, step);
  }
  // Steps of 33 and 34 in milliseconds differ by the one tick allowed. On 1/90000 the allowance is
  // 90, so a change from 3003 to 3600 gives false.
  return longest - shortest <= millisecond_ticks(times.clock);
}

std::optional<std::string> undeliverable_picture_times(const DeliveredPictureTimes& times, int stream,
                                                       std::string_view way_out,
                                                       const std::vector<KeptFrames>& kept) {
  // The source picture the i-th delivered one is.
  const auto source_picture = [&kept](std::size_t delivered) -> std::uint64_t {
    std::uint64_t before = 0;
    for (const KeptFrames& range : kept) {
      const std::uint64_t length = range.second > range.first ? range.second - range.first : 0;
      if (delivered - before < length) return range.first + (delivered - before);
      before += length;
    }
    return delivered;
  };
  const std::int64_t apart = millisecond_ticks(times.clock);
  for (std::size_t i = 1; i < times.times.size(); ++i) {
    const std::int64_t step = times.times[i] - times.times[i - 1];
    // Exactly a millisecond apart is accepted. The message names the first pair that is closer,
    // and the later pairs are not looked at.
    if (step >= apart) continue;
    return "video stream " + std::to_string(stream) + " shows pictures " + std::to_string(source_picture(i - 1)) +
           " and " + std::to_string(source_picture(i)) + " " + std::to_string(step) + " ticks of its " +
           std::to_string(times.clock.num) + "/" + std::to_string(times.clock.den) +
           " clock apart, closer than a millisecond, the finest step this route keeps: they cannot be delivered at "
           "their own times; " +
           std::string(way_out);
  }
  return std::nullopt;
}

DeliveredPictureRetiming::DeliveredPictureRetiming(DeliveredPictureTimes times) : times_(std::move(times)) {}

// Ranks the packets by shown time. Read order 0, 120, 40, 80 gets ranks 0, 3, 1, 2. On failure
// just the error text changes, so the inputs added before remain as they were.
bool DeliveredPictureRetiming::add_input(std::span<const std::int64_t> shown) {
  // The subtraction cannot wrap, because placed_ grows only by counts that passed this test.
  if (shown.size() > times_.times.size() - placed_) {
    error_ = "input " + std::to_string(inputs_.size() + 1) + " has more pictures than the delivered pictures' times";
    return false;
  }
  Input input;
  input.base = placed_;
  input.shown.assign(shown.begin(), shown.end());
  std::vector<std::size_t> order(shown.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return shown[a] < shown[b]; });
  input.rank.assign(shown.size(), 0);
  for (std::size_t r = 0; r < order.size(); ++r) {
    // After sorting, equal times are neighbours, so comparing each with the one before finds every
    // duplicate.
    if (r > 0 && shown[order[r]] == shown[order[r - 1]]) {
      error_ = "input " + std::to_string(inputs_.size() + 1) + " shows two pictures at one time";
      return false;
    }
    input.rank[order[r]] = r;
  }
  for (std::size_t k = 0; k < input.rank.size(); ++k) {
    // The delay is how many places later a packet is read than it is shown: in 0, 120, 40, 80 the
    // third and fourth packets are each one place late, giving 1. The maximum over all inputs is
    // kept.
    if (k > input.rank[k]) delay_ = std::max(delay_, k - input.rank[k]);
  }
  placed_ += shown.size();
  inputs_.push_back(std::move(input));
  return true;
}

std::int64_t DeliveredPictureRetiming::relative(std::size_t picture) const {
  // An index past the last picture stands for the table's end, which lets place() ask for picture
  // + 1 on the last one. The table must hold at least one picture, which usable() tells.
  if (picture >= times_.times.size()) return times_.end - times_.times.front();
  return times_.times[picture] - times_.times.front();
}

// With pictures at 0, 40, 80, 120 and a delay of 1, the decode times are -40, 0, 40, 80. The index
// runs over the whole table, so the negative lead-in comes once at the start and not at each join.
std::int64_t DeliveredPictureRetiming::decode_relative(std::size_t decode_index) const {
  // Before the first D pictures the decode times mirror the presentation
  // times after the first one: they rise into it.
  if (decode_index >= delay_) return relative(decode_index - delay_);
  return -relative(delay_ - decode_index);
}

std::optional<DeliveredPictureRetiming::Placed> DeliveredPictureRetiming::place(std::size_t input, std::size_t k,
                                                                                 std::int64_t shown,
                                                                                 AVRational to) const {
  // Comparing the shown time catches a reader whose packets come in another order than when the
  // input was added; they would otherwise take other pictures' times unnoticed.
  if (input >= inputs_.size() || k >= inputs_[input].shown.size() || inputs_[input].shown[k] != shown ||
      !positive(to)) {
    return std::nullopt;
  }
  const Input& from = inputs_[input];
  const std::size_t picture = from.base + from.rank[k];
  const std::size_t decode_index = from.base + k;
  Placed placed;
  placed.pts = av_rescale_q(relative(picture), times_.clock, to);
  placed.dts = av_rescale_q(decode_relative(decode_index), times_.clock, to);
  // Muxers refuse a decode time after the presentation time. The delay already prevents it, as k
  // minus rank never exceeds it; this line holds the rule at the point of output.
  if (placed.dts > placed.pts) placed.dts = placed.pts;
  // The next picture's time is rescaled from the origin and the difference taken, so durations
  // meet without gaps or drift: steps of 1001 on 1/30000 become 33, 34, 33 in milliseconds.
  placed.duration = av_rescale_q(relative(picture + 1), times_.clock, to) - placed.pts;
  return placed;
}

std::int64_t DeliveredPictureRetiming::input_start(std::size_t input) const {
  // An input number past those added gives the table's end.
  return input < inputs_.size() ? relative(inputs_[input].base) : relative(times_.times.size());
}

std::int64_t DeliveredPictureRetiming::input_end(std::size_t input) const {
  if (input >= inputs_.size()) return relative(times_.times.size());
  // One past the input's last picture is the next input's first, so this end equals the next
  // start, and for the final input of a complete table it is the table's end.
  return relative(inputs_[input].base + inputs_[input].shown.size());
}

}  // namespace veltrane::media::copy
