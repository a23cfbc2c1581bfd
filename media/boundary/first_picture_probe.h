#pragma once
// What the first pictures of a source's video tell once decoded: HDR10
// metadata and how they are coded (progressive or interlaced, which field
// first). Containers often mislabel field order, so decoded pictures decide.

#include <functional>
#include <string>

extern "C" {
#include <libavcodec/codec_par.h>
}

struct AVFrame;

namespace veltrane::media::boundary {

// Decodes up to `count` pictures from the start of the source's video and
// hands each to `look`. False when the source cannot be opened or decodes to
// no picture.
bool probe_first_video_pictures(const std::string& source, int count,
                                const std::function<void(const AVFrame&)>& look);

// Progressive, or interlaced with the top (AV_FIELD_TT) or bottom field
// (AV_FIELD_BB) first, as the decoder flagged the picture.
AVFieldOrder picture_field_order(const AVFrame& picture);

// "progressive", "tt", "bb", or "unknown" for anything else.
const char* field_order_name(AVFieldOrder order);

// How the source's pictures are coded, from its first few: the field order
// of the first interlaced one (progressive when none is), and whether they
// all agree. Broadcast encoders mix progressive and interlaced pictures in
// one stream; such a source is not uniform. AV_FIELD_UNKNOWN when nothing decodes.
struct SourceFieldCoding {
  AVFieldOrder order = AV_FIELD_UNKNOWN;
  bool uniform = true;
  bool interlaced() const { return order == AV_FIELD_TT || order == AV_FIELD_BB; }
};
SourceFieldCoding probe_source_field_coding(const std::string& source);

// The field order a source's pictures are coded with, for the codecs that code
// fields (H.264, MPEG-2, HEVC): what a copy of them is labelled with.
// AV_FIELD_UNKNOWN for other codecs or when nothing decodes.
AVFieldOrder coded_field_order(const std::string& source, AVCodecID codec);
// The same from the source's coding as probe_source_field_coding found it.
AVFieldOrder coded_field_order(const SourceFieldCoding& coding, AVCodecID codec);

// A picture coded otherwise than the source's pictures: interlaced with the
// other field order, or, for a uniform source, interlaced where the source is
// progressive or the other way round.
bool field_coding_differs(const SourceFieldCoding& source, const AVFrame& picture);

}  // namespace veltrane::media::boundary
