#pragma once
// Every delivered picture at its own time. The Matroska work files between a
// source and a delivered file keep milliseconds; a source on a finer clock
// (1/90000, 1/600, 1/15360) would come back from them moved. The source's
// frame index holds every picture's exact time: the table below carries those
// times, in the source's own ticks, to the writer of the delivered file, which
// gives the k-th picture of its input (in presentation order) the k-th time.
//
// One place builds the table (`kept_picture_times`, from the source's
// display-order times: its index, or a file's own packets); the writers (the
// container remux, the joiner) place packets by `DeliveredPictureRetiming`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace veltrane::media::index {
struct SourceSession;
}

namespace veltrane::media::copy {

// The delivered pictures of one video stream, in presentation order: each
// one's time in ticks of `clock` (its source picture's own time less the
// removed time before it), and where the last one ends (its own duration
// after it: the next source picture's time, or at the source's end its own
// duration). `times` rise strictly and `end` lies after the last.
struct DeliveredPictureTimes {
  AVRational clock{0, 1};
  std::vector<std::int64_t> times;
  std::int64_t end = 0;
  // Where the copied audio of the file these pictures are written from
  // begins, where its caller found it among its source's packets: by that
  // file's stream index, the first packet's own time in the source, on the
  // scale of `times` (its own clock: a picture's may be coarser). A writer
  // keeps each one's distance from the first picture, which a millisecond
  // clock rounded. Empty: none known.
  struct AudioStart {
    std::int64_t time = 0;
    AVRational clock{0, 1};
  };
  std::vector<std::optional<AudioStart>> audio_starts;

  bool empty() const { return times.empty(); }
  std::size_t size() const { return times.size(); }
};

using KeptFrames = std::pair<std::uint64_t, std::uint64_t>;  // display frames [first, end)

// A stream's display-order times on its constant rate's exact grid. A clock
// that holds no whole number of its ticks a picture rounds the pictures
// (29.97 in milliseconds: 33 or 34; 59.94 in 1/90000: 1501 or 1502). Where the
// k-th time lies within half a tick of the k-th point of one grid of `rate`
// for every k, that grid is the stream's own clock: each time goes to its
// grid point on the rate's own clock where a picture is whole on it (1001 of
// 1/30000 or 1/60000), else on the clock divided until a picture is whole,
// and the last picture's own duration to a whole number of pictures. Empty
// where the clock holds the rate already, the grid's clock would be finer
// than 1/240000, or a time lies off the grid or a grid point has no picture
// (a rate that varies or drops pictures keeps its own times).
struct RateGridTimes {
  AVRational clock{0, 1};
  std::vector<std::int64_t> pts;
  std::optional<std::int64_t> last_duration;
};
std::optional<RateGridTimes> rate_grid_times(std::span<const std::int64_t> pts,
                                             std::optional<std::int64_t> last_duration, AVRational clock,
                                             AVRational rate);

// The constant rates a video stream's pictures may keep, most trusted first:
// the whole or 1000/1001 rate that its frame rate (source_frame_rate: as
// tagged, else its average, which Matroska takes from its default duration)
// or its base rate were read from by rounding (59.94 for 19001/317), then
// those two as read.
std::vector<AVRational> stream_picture_rates(const AVStream* stream);

// The table of the pictures that `kept` keeps of a stream whose display-order
// times are `pts` (strictly rising, ticks of `clock`), the last one lasting
// `last_duration` where the stream ends (none: the step before it), the times
// first put on the grid of the first of `rates` whose grid they fit
// (rate_grid_times). Each kept range lasts from its first picture to the
// picture after it. Empty when a range lies outside `pts` or a time is not
// usable.
std::optional<DeliveredPictureTimes> kept_picture_times(std::span<const std::int64_t> pts,
                                                        std::optional<std::int64_t> last_duration, AVRational clock,
                                                        const std::vector<KeptFrames>& kept,
                                                        std::span<const AVRational> rates = {});

// The same from the frame index of video stream `stream` of `source`, whose
// clock and rates `input` (the source opened with its stream information)
// gives, read
// through `session` when given (its held index), else from the index caches
// (built when missing). Empty without an index.
std::optional<DeliveredPictureTimes> indexed_picture_times(const index::SourceSession* session,
                                                           const std::string& source, const AVFormatContext* input,
                                                           int stream, const std::vector<KeptFrames>& kept);

// The same for the video stream a delivery of the `listed` streams (empty:
// every stream) shows: the first listed plain video stream, else the primary
// (its number in `stream` when given).
std::optional<DeliveredPictureTimes> indexed_picture_times(const index::SourceSession* session,
                                                           const std::string& source,
                                                           std::span<const std::uint64_t> listed,
                                                           const std::vector<KeptFrames>& kept, int* stream = nullptr);

// That video stream of `input` (-1: none).
int delivered_video_stream(const AVFormatContext* input, std::span<const std::uint64_t> listed);

// The table of every picture of a stream whose shown times were read as
// `shown` (any order, ticks of `clock`), the last one lasting to `end` where
// that lies after it, else the step before it; on the grid of one of `rates`
// where they fit it. Empty when a picture has no shown time or two share one.
std::optional<DeliveredPictureTimes> shown_picture_times(std::vector<std::int64_t> shown,
                                                        std::optional<std::int64_t> end, AVRational clock,
                                                        std::span<const AVRational> rates = {});

// The table of every picture of that video stream of `input` (the file at
// `path`, opened with its stream information; read once from its start),
// from its packets' own presentation times, on its rate's grid where they
// fit it, the last one lasting what its file records
// (`recorded_last_picture_duration`) where it records it: what a whole-file
// copy delivers. Empty when a picture has no presentation time or two share
// one.
std::optional<DeliveredPictureTimes> packet_picture_times(const std::filesystem::path& path, AVFormatContext* input,
                                                          std::span<const std::uint64_t> listed);

// The duration the file at `path` (opened as `input`) records for the last
// picture of video stream `stream`, in ticks of the stream's clock: in MP4 and
// MOV the step of the track's last sample in its sample table, which FFmpeg's
// reader can give as one tick. Empty for other containers, a fragmented file,
// an unreadable table, or one that does not hold `pictures` samples (when
// the caller counted them: not 0).
std::optional<std::int64_t> recorded_last_picture_duration(const std::filesystem::path& path,
                                                           const AVFormatContext* input, int stream,
                                                           std::size_t pictures = 0);

// Where the last picture of the pictures shown at `shown` (ticks of the
// stream's clock) ends: after the duration its file records, else at `read_end`
// (where the reading found it ends).
std::optional<std::int64_t> recorded_picture_end(const std::filesystem::path& path, const AVFormatContext* input,
                                                 int stream, std::span<const std::int64_t> shown,
                                                 std::optional<std::int64_t> read_end);

// Where the last picture of a Matroska copy's video stream ends, in ticks of
// that stream's clock in the copy's source: the picture shown at `pts` lasts
// to `end`. Matroska keeps that end only as the track's and the segment's
// duration, which the muxer takes from the last picture's packet duration.
struct LastPictureEnd {
  int stream = -1;
  std::int64_t pts = 0;
  std::int64_t end = 0;
};

// The end `times` gives its last picture, put on the last picture of video
// stream `stream` of `input` (opened; read from its start), whose pictures
// are the table's (on its own clock: a work file's milliseconds). Empty when
// the stream holds another number of pictures, a picture without a time, or
// the duration is not a tick of its clock.
std::optional<LastPictureEnd> last_picture_end(AVFormatContext* input, int stream, const DeliveredPictureTimes& times);

// Gives the packet, still on its source stream's clock, the duration to that
// end where it is that last picture; any other packet, or a null `last`, is
// left alone.
void end_last_picture(AVPacket& packet, int source_stream, const LastPictureEnd* last);

// The presentation times of video stream `stream` of `input` (opened, read
// from its start) in file order, as read (AV_NOPTS_VALUE where a packet has
// none), and where its latest picture ends by its packet's duration. False
// when the input could not be read to its end.
bool read_shown_times(AVFormatContext* input, int stream, std::vector<std::int64_t>& shown,
                      std::optional<std::int64_t>& end);

// Several tables laid end to end on one clock (each next one starting where
// the one before ends): the clock of them all when they share it, else the
// finest clock that holds each one's ticks exactly. Empty when none does.
std::optional<DeliveredPictureTimes> joined_picture_times(const std::vector<DeliveredPictureTimes>& parts);

// Whether the pictures keep one rate: every step, and the last picture's own
// duration, within a millisecond of each other (the Matroska work files'
// resolution). A range writer's nominal picture duration is then the last
// picture's own; where the rate changes, only the table knows it.
bool keeps_one_rate(const DeliveredPictureTimes& times);

// The refusal, before anything is written, of pictures a millisecond clock
// (the Matroska work files, a Matroska output) cannot keep apart (two
// delivered pictures less than a millisecond apart): the sentence, for a
// refusal's detail under `kUndeliverablePicturesReason`, names stream
// `stream`, its clock, the two pictures by their numbers in the source (the
// table keeps the source pictures of `kept`; empty: every picture) and
// `way_out`, the route's own (what the caller's user can run instead). None
// when every picture can be delivered at its own time.
inline constexpr const char* kUndeliverablePicturesReason = "delivered pictures cannot keep their own times";
std::optional<std::string> undeliverable_picture_times(const DeliveredPictureTimes& times, int stream,
                                                       std::string_view way_out,
                                                       const std::vector<KeptFrames>& kept = {});
// The way out of a route whose copy passes a Matroska file: the remux into a
// container with a finer clock keeps every picture's own time.
inline constexpr const char* kFinerClockWayOut = "--remux-media into .mp4, .mov or .ts keeps them";
// The way out where only new pictures help: the edit export re-encodes at one rate.
inline constexpr const char* kConstantRateWayOut =
    "deliver them at a constant rate instead (--export-edits --mode full with --video-frame-rate)";

// The placing of a writer's video packets by the table. The writer reads its
// inputs (one, or a join's several in order) and their video packets in file
// order; each input's pictures, ranked by their shown times, take the table's
// next times in presentation order. Decode times follow from the table too:
// the i-th packet in decode order takes the time of the picture D places
// before it (D: the deepest reordering met), so they rise and never pass a
// packet's own presentation time.
class DeliveredPictureRetiming {
 public:
  DeliveredPictureRetiming() = default;
  explicit DeliveredPictureRetiming(DeliveredPictureTimes times);

  // The next input's video packets' shown times in read order (any one clock).
  // False, with `error()`, when they do not fit: more pictures than the table
  // has left, or two at one time.
  bool add_input(std::span<const std::int64_t> shown);
  // Every picture of the table taken by the inputs added.
  bool complete() const { return placed_ == times_.times.size(); }
  bool usable() const { return !times_.times.empty(); }
  const std::string& error() const { return error_; }
  const DeliveredPictureTimes& times() const { return times_; }
  std::size_t inputs() const { return inputs_.size(); }

  struct Placed {
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    std::int64_t duration = 0;
  };
  // Packet `k` (read order) of input `input`, in ticks of `to` from the first
  // delivered picture; `shown` is its own shown time, which must be the one
  // the input was added with. Empty when it is not (a reader that does not
  // give the packets added).
  std::optional<Placed> place(std::size_t input, std::size_t k, std::int64_t shown, AVRational to) const;
  // Where input `input`'s first picture starts and its last one ends, in
  // ticks of the clock from the first delivered picture.
  std::int64_t input_start(std::size_t input) const;
  std::int64_t input_end(std::size_t input) const;

 private:
  struct Input {
    std::size_t base = 0;              // its first picture's index in the table
    std::vector<std::int64_t> shown;   // read order
    std::vector<std::size_t> rank;     // read order -> presentation order within the input
  };
  std::int64_t relative(std::size_t picture) const;  // ticks from the first picture
  std::int64_t decode_relative(std::size_t decode_index) const;

  DeliveredPictureTimes times_;
  std::vector<Input> inputs_;
  std::size_t placed_ = 0;
  std::size_t delay_ = 0;  // the deepest reordering of the inputs added
  std::string error_;
};

}  // namespace veltrane::media::copy
