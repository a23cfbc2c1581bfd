#pragma once
// Which codecs a container written by the remux carries: held so that the
// written file reads back as the same codec. The rule follows what the remux
// itself meets (the muxer's set-up refusing a codec, or its read-back finding
// a private stream in its place), so a caller that refuses such a stream
// before it renders anything refuses exactly what the remux would refuse after.

#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

#include "media/convert/output_container.h"

struct AVStream;

namespace veltrane::media::convert {

// Whether `container` carries a video, audio or subtitle stream written as
// `codec` (`m2ts`: a transport stream in the Blu-ray form). Other stream types
// are the remux's own business and always true here. WTV is judged as the
// exports write it, from their Matroska copy.
bool container_carries(OutputContainer container, bool m2ts, AVMediaType type, AVCodecID codec);

// The codec the remux writes for `stream` when it is copied into `container`:
// text subtitles become timed text in MP4 and MOV, timed text becomes ASS in
// Matroska, a Blu-ray LPCM record PCM_BLURAY again in the Blu-ray form and a
// SMPTE 302M record S302M again; anything else keeps its codec.
AVCodecID remux_written_codec(OutputContainer container, bool m2ts, const AVStream& stream);

// The codec a Matroska working copy holds for a source stream, as a remux of
// that copy into `container` then writes it: LATM audio staged as plain AAC,
// Blu-ray LPCM as PCM marked with its origin (PCM_BLURAY again only in the
// Blu-ray form); anything else as remux_written_codec.
AVCodecID working_copy_codec(OutputContainer container, bool m2ts, const AVStream& stream);

// Whether the remux carries `stream` of its input into `container` as it
// writes it (remux_written_codec); artwork, which has a delivery of its own,
// always.
bool remux_carries(OutputContainer container, bool m2ts, const AVStream& stream);

// How a refused stream can be left behind: out of the selected streams
// (--streams); by exporting the others (--export-selected, for an export of
// every stream); or not at all (the first video of an edit or a range,
// delivered whatever --streams lists), but by another container.
enum class UncarriedWayOut { streams, export_selected, container };

// The sentence refusing stream `index` (of `type`, coded as `codec`) of an
// export into `container`, which cannot carry it, with the way out.
std::string uncarried_stream_sentence(OutputContainer container, bool m2ts, unsigned index, AVMediaType type,
                                      AVCodecID codec, UncarriedWayOut way_out = UncarriedWayOut::streams);

}  // namespace veltrane::media::convert
