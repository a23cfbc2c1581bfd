/*
 * Records what a decoder would hold at the packets of one video stream, and compares runs of
 * pictures on those records instead of decoding them. A reading collects the packets in file
 * order; a run, given by its display times, is then mapped back to places in that order and
 * accepted only when it is unbroken and starts at a refresh. The piece and window functions build
 * on this: proven pieces can be cut out of the windows that still have to be decoded.
 */
#include "media/index/decode_contexts.h"

#include <algorithm>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/fnv_hash.h"
#include "media/index/frame_pts_index.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::index {

void DecodeContextReading::observe(const AVFormatContext& input, const AVPacket& packet, int stream) {
  if (packet.stream_index != stream || stream < 0 || static_cast<unsigned>(stream) >= input.nb_streams) return;
  const AVCodecParameters& parameters = *input.streams[stream]->codecpar;
  // The tracker starts from the stream's codec parameters, at the first packet of the stream that
  // is seen.
  if (!sets_) sets_.emplace(parameters);
  // One walk of the packet's units: the sets to the tracker, the others
  // digested one by one (delimiters left out), folded in order.
  std::uint64_t units = fnv1a64_basis;
  sets_->take(packet, [&](std::span<const std::uint8_t> unit) {
    if (ffmpeg::is_access_unit_delimiter(parameters.codec_id, unit)) return;
    // Folding one fixed-size digest per unit keeps the unit boundaries in the result: units AB, C
    // and units A, BC hold the same bytes but fold differently. The bytes are laid out low first,
    // whatever the machine's own order.
    std::uint8_t unit_digest[8];
    const std::uint64_t value = wide_digest64(unit.data(), unit.size());
    for (int i = 0; i < 8; ++i) unit_digest[i] = static_cast<std::uint8_t>(value >> (8 * i));
    units = fnv1a64(units, unit_digest, sizeof unit_digest);
  });
  DecodeContexts::Packet taken{packet.pts, sets_->refreshed(), DecodeContexts::kUnknownSets, 0};
  if (sets_->known()) {
    // A new entry is stored only when the tracker's generation moves, so packets share an index:
    // generations 3, 3, 4 give indexes 0, 0, 1. The empty test covers the first entry, whose
    // generation may equal the initial 0. While the sets are unknown, the packet keeps
    // kUnknownSets and a zero digest.
    if (contexts_.sets.empty() || sets_->generation() != generation_) {
      contexts_.sets.push_back(sets_->sets());
      generation_ = sets_->generation();
    }
    taken.sets = static_cast<std::uint32_t>(contexts_.sets.size() - 1);
    taken.units = units;
  }
  contexts_.packets.push_back(taken);
}

std::optional<DecodeContexts> read_decode_contexts(AVFormatContext& input, int stream) {
  if (stream < 0 || static_cast<unsigned>(stream) >= input.nb_streams) return std::nullopt;
  // The discard settings stay on the input afterwards, so it is of no use for reading other
  // streams unless they are set back.
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (static_cast<int>(i) != stream) input.streams[i]->discard = AVDISCARD_ALL;
  }
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  DecodeContextReading reading;
  int status = 0;
  while ((status = ffmpeg::read_packet(&input, packet.get())) >= 0) {
    reading.observe(input, *packet, stream);
    av_packet_unref(packet.get());
  }
  // Any end but a regular end of file drops the whole reading, as the packets after the error
  // would be missing from it.
  if (status != AVERROR_EOF) return std::nullopt;
  return reading.finish();
}

namespace {

// The run's packets in file order, found by their times, when they follow
// one another from a refreshing packet, all under one set of parameter sets.
std::optional<std::vector<std::size_t>> run_packets(const DecodeContexts& contexts, std::span<const std::int64_t> pts) {
  if (pts.empty() || contexts.packets.empty()) return std::nullopt;
  // The times may come in display order while packets lie in decode order, hence the sorted copy
  // for searching.
  std::vector<std::int64_t> wanted(pts.begin(), pts.end());
  std::sort(wanted.begin(), wanted.end());
  std::vector<std::size_t> places;
  places.reserve(pts.size());
  for (std::size_t i = 0; i < contexts.packets.size(); ++i) {
    if (std::binary_search(wanted.begin(), wanted.end(), contexts.packets[i].pts)) places.push_back(i);
  }
  // Places 4, 5, 6 pass, as 6 - 4 + 1 is 3; places 4, 5, 7 span four packets and fail. A time that
  // no packet has leaves too few places. The size test also keeps front and back off an empty
  // list.
  if (places.size() != pts.size() || places.back() - places.front() + 1 != places.size()) return std::nullopt;
  const DecodeContexts::Packet& first = contexts.packets[places.front()];
  // The refreshing packet must also be the earliest shown: a picture displayed before it could
  // depend on packets ahead of the run.
  if (!first.refreshes || first.pts != wanted.front() || first.sets == DecodeContexts::kUnknownSets) {
    return std::nullopt;
  }
  for (const std::size_t place : places) {
    if (contexts.packets[place].sets != first.sets) return std::nullopt;
  }
  return places;
}

}  // namespace

bool holds_one_context(const DecodeContexts& contexts, std::span<const std::int64_t> run_pts) {
  return run_packets(contexts, run_pts).has_value();
}

bool same_decode_context(const DecodeContexts& one, std::span<const std::int64_t> run_pts, const DecodeContexts& other,
                         std::span<const std::int64_t> other_pts) {
  if (run_pts.size() != other_pts.size()) return false;
  const std::optional<std::vector<std::size_t>> mine = run_packets(one, run_pts);
  if (!mine) return false;
  const std::optional<std::vector<std::size_t>> theirs = run_packets(other, other_pts);
  if (!theirs) return false;
  // Set indexes count within one file, so the sets themselves are compared. The first packet's
  // entry stands for the run, since run_packets has checked that the others share it.
  if (one.sets[one.packets[mine->front()].sets] != other.sets[other.packets[theirs->front()].sets]) return false;
  // Packets are paired by file order and their times are not compared, so a run may sit at another
  // time in the other file.
  for (std::size_t i = 0; i < mine->size(); ++i) {
    if (one.packets[(*mine)[i]].units != other.packets[(*theirs)[i]].units) return false;
  }
  return true;
}

std::optional<PlacedDecodeContexts> read_source_decode_contexts(const std::filesystem::path& source, int stream,
                                                                std::uint64_t frames) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, source) < 0) return std::nullopt;
  if (stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams) return std::nullopt;
  const std::optional<IndexedFramePtsRange> placed =
      indexed_frame_pts_range(source, 0, frames, ffmpeg::video_stream_ordinal(input.get(), stream));
  // Fewer times than frames would leave some source frames without a place, so the count must
  // match exactly.
  if (!placed || placed->pts.size() != frames) return std::nullopt;
  std::optional<DecodeContexts> contexts = read_decode_contexts(*input, stream);
  if (!contexts) return std::nullopt;
  return PlacedDecodeContexts{std::move(*contexts), placed->pts};
}

std::vector<PlannedPiece> context_proven_pieces(const std::vector<PlannedPiece>& pieces,
                                                std::span<const std::uint64_t> planned,
                                                const PlacedDecodeContexts& source, const DecodeContexts* output,
                                                std::span<const std::int64_t> output_pts) {
  std::vector<PlannedPiece> proven;
  for (const PlannedPiece& piece : pieces) {
    if (!piece.copied || piece.end > planned.size()) continue;
    const std::uint64_t count = piece.end - piece.first;
    const std::uint64_t first = planned[piece.first];
    if (first + count > source.pts.size()) continue;
    // Only the piece's first planned frame is looked up; the rest are taken to follow one by one.
    // A piece [10, 14) with planned[10] = 100 reads source times 100 to 103.
    const std::span<const std::int64_t> source_run(source.pts.data() + first, count);
    const bool holds = output == nullptr ? holds_one_context(source.contexts, source_run)
                                         : piece.end <= output_pts.size() &&
                                               same_decode_context(*output, output_pts.subspan(piece.first, count),
                                                                   source.contexts, source_run);
    if (holds) proven.push_back(piece);
  }
  return proven;
}

std::vector<PictureWindow> without_pieces(const std::vector<PictureWindow>& windows,
                                          const std::vector<PlannedPiece>& pieces) {
  std::vector<PictureWindow> left;
  // The window is a copy that shrinks from the left as pieces are cut out. Window [0, 100) with
  // pieces [20, 30) and [90, 120) leaves [0, 20) and [30, 90). Pieces must ascend: one that lies
  // before the already advanced start is passed over.
  for (PictureWindow window : windows) {
    for (const PlannedPiece& piece : pieces) {
      if (piece.end <= window.first || piece.first >= window.end) continue;
      if (piece.first > window.first) left.push_back({window.first, piece.first});
      window.first = std::min(window.end, piece.end);
    }
    if (window.first < window.end) left.push_back(window);
  }
  return left;
}

}  // namespace veltrane::media::index
