/*
 * Writes the text of a video filter chain from the transform options and builds the FFmpeg graph
 * that runs it. configure_filters creates the two endpoints, gathers sizes, rates and formats from
 * the codec contexts, asks transcode_filter_description for the chain, then parses it between the
 * endpoints and configures the result. The encoder context must already carry its size, frame rate
 * and sample aspect ratio, because the chain is made to match them.
 */
#include "media/transcode/transcode_filter_graph.h"

#include <algorithm>
#include <cerrno>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "media/foundation/ffmpeg/filter_text.h"
#include "media/foundation/ffmpeg/error_text.h"

namespace veltrane::media::transcode {

namespace {

using ffmpeg::filter_seconds_text;

std::string rational_text(AVRational value) { return std::to_string(value.num) + "/" + std::to_string(value.den); }

// Keeps later divisions by the rate away from zero: an unknown rate such as 0/1 becomes 25/1.
AVRational usable_rate(AVRational rate) { return rate.num > 0 && rate.den > 0 ? rate : AVRational{25, 1}; }

// An empty text and the "unchanged" word both mean that no filter is added.
bool requested(const std::string& text, const char* unchanged) { return !text.empty() && text != unchanged; }

// The fades of the range placed on the output timeline: a fade-in from 0 and
// a fade-out ending at the start of the timeline's last picture, shortened to
// meet when they would overlap. The range's length is counted in input
// pictures, so it is measured at the stream's rate; the last picture is one
// output period before its end.
void append_fades(std::vector<std::string>& entries, const VideoTransformOptions& options,
                  const FilterDescriptionInput& input) {
  const double output_rate = av_q2d(usable_rate(input.output_frame_rate));
  // A given timeline length wins over the range's own, so a range that is one part of a longer
  // timeline fades against the whole.
  const double duration = options.timeline_duration_seconds > 0.0
                              ? options.timeline_duration_seconds
                              : static_cast<double>(input.frame_count) / av_q2d(usable_rate(input.stream_frame_rate));
  // 100 pictures at 25/s last 4 s, so with an output rate of 25 the last picture starts at 3.96.
  const double last = std::max(duration - 1.0 / output_rate, 0.0);
  double fade_in = std::min(last, options.fade_in_seconds);
  double fade_out = std::min(last, options.fade_out_seconds);
  // With last at 3.96 and two fades of 3 s, the scale is 3.96 / 6 = 0.66: both shrink to 1.98 s,
  // and the fade-out starts at 1.98, just where the fade-in ends.
  if (fade_in + fade_out > last && last > 0.0) {
    const double scale = last / (fade_in + fade_out);
    fade_in *= scale;
    fade_out *= scale;
  }
  if (fade_in > 0.0 || fade_out > 0.0) {
    const std::string offset = filter_seconds_text(options.timeline_offset_seconds);
    // The fade times below count from the timeline's start, so the pictures' stamps are moved
    // there first; dividing by TB turns seconds into time-base ticks. The matching setpts after
    // the fades moves them back, so the filters that follow see the original stamps.
    entries.push_back("setpts=PTS+" + offset + "/TB");
    if (fade_in > 0.0) entries.push_back("fade=t=in:st=0:d=" + filter_seconds_text(fade_in));
    if (fade_out > 0.0)
      entries.push_back("fade=t=out:st=" + filter_seconds_text(last - fade_out) + ":d=" +
                        filter_seconds_text(fade_out));
    entries.push_back("setpts=PTS-" + offset + "/TB");
  } else if (input.frame_count == 1 && (options.fade_in_seconds > 0.0 || options.fade_out_seconds > 0.0)) {
    // A range of one picture has no time to fade in: it is shown black.
    entries.push_back("fade=t=in:s=0:n=1");
  }
}

// Null stands for both "no deinterlacing" and an unknown word; video_deinterlace_text_valid tells
// the two apart. "Bob" emits one picture per field and so doubles the picture rate, while "Auto"
// touches only pictures flagged as interlaced.
const char* deinterlace_entry(const std::string& deinterlace) {
  if (deinterlace == "Bob") return "bwdif=mode=send_field:parity=auto:deint=all";
  if (deinterlace == "Auto") return "bwdif=mode=send_frame:parity=auto:deint=interlaced";
  if (deinterlace == "Motion Adaptive") return "bwdif=mode=send_frame:parity=auto:deint=all";
  return nullptr;
}

// FFmpeg 5.1's "buffer" source knows no colour-space or range options; the
// pictures carry both themselves.
std::string buffer_arguments(const AVCodecContext& decoder, int picture_format, AVRational time_base) {
  // An unknown sample aspect ratio has a numerator of 0 and is passed on as square pixels.
  const AVRational aspect = decoder.sample_aspect_ratio.num > 0 ? decoder.sample_aspect_ratio : AVRational{1, 1};
  return "video_size=" + std::to_string(decoder.width) + "x" + std::to_string(decoder.height) +
         ":pix_fmt=" + std::to_string(picture_format) + ":time_base=" + rational_text(time_base) +
         ":pixel_aspect=" + rational_text(aspect);
}

}  // namespace

// The order of the entries is the order of processing. Deinterlacing comes before scaling because
// resizing would blend the lines of the two fields, and the pixel format comes last so that the
// sink delivers what the encoder takes.
FilterDescription transcode_filter_description(const VideoTransformOptions& options,
                                               const FilterDescriptionInput& input) {
  std::vector<std::string> entries;
  append_fades(entries, options, input);
  if (const char* deinterlace = deinterlace_entry(options.deinterlace)) entries.emplace_back(deinterlace);
  if (output_needs_scaling(input.decoded, input.output, options))
    entries.push_back("scale=" + std::to_string(input.output.width) + ":" + std::to_string(input.output.height) +
                      ":flags=lanczos");
  if (requested(options.frame_rate, "No Change")) {
    const auto rate = requested_frame_rate(options.frame_rate);
    if (!rate) return {{}, "video filter graph failed: " + ffmpeg::error_text(AVERROR(EINVAL))};
    // The rate stays a fraction, so 30000/1001 reaches the filter without decimal rounding.
    entries.push_back("fps=fps=" + rational_text(*rate) + ":round=near");
  }
  if (requested(options.aspect, "No Change"))
    entries.push_back("setsar=" + (input.output_aspect.num > 0 ? rational_text(input.output_aspect) : "1/1"));
  // FFmpeg has no name for AV_PIX_FMT_NONE, the input's default, so a format left unset is refused
  // here.
  const char* format_name = av_get_pix_fmt_name(input.pixel_format);
  if (format_name == nullptr) return {{}, "encoder pixel format is unavailable"};
  entries.push_back(std::string("format=pix_fmts=") + format_name);

  FilterDescription description;
  for (const std::string& entry : entries) {
    if (!description.text.empty()) description.text += ',';
    description.text += entry;
  }
  if (description.text.empty()) description.text = "null";
  return description;
}

bool configure_filters(FilterGraph& graph, const AVCodecContext& decoder, const AVCodecContext& encoder,
                       AVPixelFormat software_format, AVRational stream_time_base, AVRational stream_frame_rate,
                       const VideoTransformOptions& options, std::string& error, int first_picture_format,
                       std::uint64_t frame_count) {
  // The graph comes first because both endpoint contexts are created inside it and live only as
  // long as it does.
  graph.graph.reset(avfilter_graph_alloc());
  const AVFilter* buffer = avfilter_get_by_name("buffer");
  const AVFilter* buffersink = avfilter_get_by_name("buffersink");
  if (!graph.graph || buffer == nullptr || buffersink == nullptr) {
    error = "required FFmpeg video filters are unavailable";
    return false;
  }
  // With hardware decoding the decoder's pix_fmt can name a hardware surface, while the pictures
  // fed in are in system memory; the first picture's own format then describes them.
  const int picture_format = first_picture_format >= 0 ? first_picture_format : decoder.pix_fmt;
  int status = avfilter_graph_create_filter(&graph.source, buffer, "in",
                                            buffer_arguments(decoder, picture_format, stream_time_base).c_str(),
                                            nullptr, graph.graph.get());
  if (status >= 0)
    status = avfilter_graph_create_filter(&graph.sink, buffersink, "out", nullptr, nullptr, graph.graph.get());
  if (status < 0) {
    error = "filter endpoint setup failed: " + ffmpeg::error_text(status);
    return false;
  }

  FilterDescriptionInput input;
  input.decoded = {decoder.width, decoder.height};
  input.output = {encoder.width, encoder.height};
  input.output_frame_rate = encoder.framerate;
  input.output_aspect = encoder.sample_aspect_ratio;
  input.stream_frame_rate = stream_frame_rate;
  input.pixel_format = software_format;
  input.frame_count = frame_count;
  const FilterDescription description = transcode_filter_description(options, input);
  if (!description.error.empty()) {
    error = description.error;
    return false;
  }

  ffmpeg::FilterInOutList outputs;
  ffmpeg::FilterInOutList inputs;
  if (outputs.list == nullptr || inputs.list == nullptr) {
    error = "filter route allocation failed";
    return false;
  }
  // The names are seen from the endpoints: "outputs" is the open output of the source, which feeds
  // the chain's start, and "inputs" is the open input of the sink, which takes its end.
  outputs.list->name = av_strdup("in");
  outputs.list->filter_ctx = graph.source;
  outputs.list->pad_idx = 0;
  inputs.list->name = av_strdup("out");
  inputs.list->filter_ctx = graph.sink;
  inputs.list->pad_idx = 0;
  // The lists own their names and free them, hence the av_strdup copies, which can fail.
  if (outputs.list->name == nullptr || inputs.list->name == nullptr) {
    error = "filter route allocation failed";
    return false;
  }
  // The parser takes the lists by address and may change them, so the handles free whatever
  // remains.
  status = avfilter_graph_parse_ptr(graph.graph.get(), description.text.c_str(), &inputs.list, &outputs.list,
                                    nullptr);
  // Links and formats are settled only here, so a chain that parses can still fail at this step.
  if (status >= 0) status = avfilter_graph_config(graph.graph.get(), nullptr);
  if (status < 0) {
    error = "video filter graph failed: " + ffmpeg::error_text(status);
    return false;
  }
  return true;
}

// Accepts exactly the words that deinterlace_entry maps, plus the empty text and "None", so a new
// mode needs adding only there.
bool video_deinterlace_text_valid(std::string_view text) {
  return text.empty() || text == "None" || deinterlace_entry(std::string(text)) != nullptr;
}

}  // namespace veltrane::media::transcode
