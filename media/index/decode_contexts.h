#pragma once
// What a decoder holds at each packet of an H.264 or HEVC stream, read from
// the packets alone: whether the packet refreshes the decoder (an IDR), the
// parameter sets in force after it, and a digest of its other units. A run
// of pictures that starts at such a refresh decodes to the same pictures in
// two files when both hold the same sets over the whole run and the same
// units, packet by packet in the same order: the proof that lets an audit
// take a copied run's pictures for the source's without decoding them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "media/foundation/ffmpeg/parameter_sets_in_force.h"
#include "media/index/picture_windows.h"

struct AVFormatContext;
struct AVPacket;

namespace veltrane::media::index {

struct DecodeContexts {
  static constexpr std::uint32_t kUnknownSets = UINT32_MAX;
  struct Packet {
    std::int64_t pts = 0;
    bool refreshes = false;
    std::uint32_t sets = kUnknownSets;  // index into `sets`
    // A digest of the packet's units but its parameter sets (held in `sets`)
    // and access unit delimiters, unit by unit.
    std::uint64_t units = 0;
  };
  std::vector<Packet> packets;  // the stream's, in file order
  std::vector<ffmpeg::ParameterSetsInForce::Sets> sets;
};

// The contexts of video stream `stream` from a reading in file order:
// `observe` every packet of the file (others are passed over).
class DecodeContextReading {
 public:
  void observe(const AVFormatContext& input, const AVPacket& packet, int stream);
  DecodeContexts finish() { return std::move(contexts_); }

 private:
  std::optional<ffmpeg::ParameterSetsInForce> sets_;
  std::uint64_t generation_ = 0;
  DecodeContexts contexts_;
};

// The contexts of video stream `stream` of an opened `input` not yet read,
// its packets read to the end (the other streams' passed over unread where
// the demuxer can); empty when the file does not read to its end.
std::optional<DecodeContexts> read_decode_contexts(AVFormatContext& input, int stream);

// Whether the run of pictures shown at `run_pts` holds one context from a
// refresh: its packets follow one another in file order from a packet that
// refreshes the decoder, all under the same parameter sets.
bool holds_one_context(const DecodeContexts& contexts, std::span<const std::int64_t> run_pts);

// Whether the run of pictures shown at `run_pts` in `one` decodes to what
// the run shown at `other_pts` decodes to in `other`:
// both runs are as many pictures, each run's packets follow one another in
// its file from a packet that refreshes the decoder, the same parameter sets
// hold at every one of them, and their other units are the same bytes,
// packet by packet. False wherever either file leaves that open.
bool same_decode_context(const DecodeContexts& one, std::span<const std::int64_t> run_pts,
                         const DecodeContexts& other, std::span<const std::int64_t> other_pts);

// A file's contexts beside its display timeline: picture f is shown at
// `pts[f]` (for a source, from its index).
struct PlacedDecodeContexts {
  DecodeContexts contexts;
  std::vector<std::int64_t> pts;
};

// What an audit's reading of a planned output takes part in: the source's
// contexts, against which the output's copied runs are proven (output picture
// o showing source frame `first_frame` + o), and where the reading's own
// placed contexts go for an audit of a later file made of the same packets.
struct ContextProof {
  const PlacedDecodeContexts* source = nullptr;
  std::uint64_t first_frame = 0;
  PlacedDecodeContexts* read = nullptr;
};

// A source's contexts read beside other work: awaited where used; null
// when they were not, or could not be, read.
using AwaitedSourceContexts = std::function<const PlacedDecodeContexts*()>;

// Given the placed contexts of an audited output whose picture o shows
// source frame `first_frame` + o.
using AuditedReading = std::function<void(std::uint64_t first_frame, PlacedDecodeContexts read)>;

// Those of video stream `stream` of `source` (frames [0, frames) placed by
// its index); empty for a file that does not open or read to its end, or
// without an index.
std::optional<PlacedDecodeContexts> read_source_decode_contexts(const std::filesystem::path& source, int stream,
                                                                std::uint64_t frames);

// The copied pieces of a planned output (output picture o copies source
// frame `planned[o]`) whose run in the output decodes as the source run it
// copies (`same_decode_context`; the output's run shown at `output_pts`);
// without the output's contexts, those whose source run alone holds one
// context from a refresh, as a copy that keeps its packets would.
std::vector<PlannedPiece> context_proven_pieces(const std::vector<PlannedPiece>& pieces,
                                                std::span<const std::uint64_t> planned,
                                                const PlacedDecodeContexts& source, const DecodeContexts* output,
                                                std::span<const std::int64_t> output_pts);

// `windows` without the pictures of `pieces` (both ascending), each part left
// a window of its own: a part decodes from the key picture before it.
std::vector<PictureWindow> without_pieces(const std::vector<PictureWindow>& windows,
                                          const std::vector<PlannedPiece>& pieces);

}  // namespace veltrane::media::index
