#pragma once
// Splits a media file into raw elementary-stream files, one per supported
// audio or video stream, by copying packets without re-encoding. The
// requested output receives the first supported stream; each further stream
// goes to a sibling named after the output (film.h264, film-audio1.ac3,
// film-audio2.aac). Only the requested output is ever replaced: a file at a
// sibling's name, which nobody gave (a user's own, or an earlier run's), is
// refused before anything is written, and a sibling takes its name only while
// it is free. Every file is written into a work file under its staging
// name, read back, and only when all of them passed are they moved to their
// final paths together: a failure leaves every final path as it was. An
// output with a carrier extension (".s337m", ".dolbye") restores the Dolby E
// bridge instead.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "media/convert/elementary_demultiplex_report.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVFormatContext;

namespace veltrane::media::copy {
class SourceGuard;
}

namespace veltrane::media::convert {

// One written output: which input stream it takes, with which codec, where it
// is staged and where it is delivered, and how many packets went in.
struct ElementaryTarget {
  std::uint32_t input_stream = 0;
  AVCodecID codec = AV_CODEC_ID_NONE;
  std::filesystem::path staging_path;
  std::filesystem::path final_path;
  std::uint64_t packets_written = 0;
};

// For a caller that demultiplexes a copy of `source` (every audio and video
// stream, in order, or those `streams` lists when it is not empty), asked
// before it makes that copy: the refusal of a name
// beside `output` that the demultiplex would derive and that something
// already takes (core::derived_name_refusal). Empty when every one is free,
// and where the copy's names are not known from the source (an audio or video
// stream of a codec not written here, which the copy may turn into one that
// is): the demultiplex then asks itself. `written_codec`, where given, is the
// codec the copy holds for a source stream (its own, or the one a conversion
// writes: a converted stream's file is named by that codec).
using WrittenCodec = std::function<AVCodecID(unsigned index)>;
std::string taken_elementary_sibling(const AVFormatContext* source, const std::string& output,
                                     const std::vector<std::uint64_t>& streams = {},
                                     const WrittenCodec& written_codec = {});

// The demultiplex's report once outputs were written and read back (passed or
// refused by the read-back), the Dolby E bridge's for a carrier output, or
// the refusal.
// `original`, where given, is the file a staged input was made from: asked
// with the input itself right before anything is published.
ElementaryDemultiplexReport demultiplex_elementary_streams(const std::string& input, const std::string& output,
                                                           const copy::SourceGuard* original = nullptr);

}  // namespace veltrane::media::convert
