/*
 * Feeds decoded frames through an FFmpeg filter graph and remembers the latest loudness values
 * found on its output. open() must succeed before push() or finish(), which use the filter
 * contexts it creates. push() drains the sink after each frame, and finish() signals the end of
 * input before a last drain; value() then reads what the drains stored. The layout fixed in open()
 * is shared state that push() stamps on each frame.
 */
#include "media/analysis/loudness_meter.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace veltrane::media::analysis {
namespace {

// A value the filter wrote with "%.3f" into a block's metadata; NaN when absent.
double metadata_value(const AVFrame* frame, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(frame->metadata, key, nullptr, 0);
  if (entry == nullptr || entry->value == nullptr) return std::numeric_limits<double>::quiet_NaN();
  const char* text = entry->value;
  const char* end = text + std::strlen(text);
  double value = 0.0;
  // std::from_chars ignores the locale, so a decimal comma setting cannot break the parse.
  const auto result = std::from_chars(text, end, value);
  // Text must be consumed to its end: "-23.000x" gives NaN, not -23.
  if (result.ec != std::errc{} || result.ptr != end) return std::numeric_limits<double>::quiet_NaN();
  return value;
}

}  // namespace

Meter::~Meter() { av_channel_layout_uninit(&layout_); }

bool Meter::open(const AVFrame* first, bool dual_mono) {
  graph_.reset(avfilter_graph_alloc());
  if (!graph_) return false;
  // Set before filters are added, because FFmpeg reads the thread count as they are created.
  graph_->nb_threads = 1;
  const AVFilter* source = avfilter_get_by_name("abuffer");
  const AVFilter* meter = avfilter_get_by_name("ebur128");
  const AVFilter* sink = avfilter_get_by_name("abuffersink");
  if (source == nullptr || meter == nullptr || sink == nullptr) return false;

  // Releases the layout of an earlier open() before it is replaced.
  av_channel_layout_uninit(&layout_);
  if (first->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&layout_, first->ch_layout.nb_channels);
  } else if (av_channel_layout_copy(&layout_, &first->ch_layout) < 0) {
    return false;
  }
  char layout_text[256];
  if (av_channel_layout_describe(&layout_, layout_text, sizeof layout_text) < 0) return false;
  const char* format_name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(first->format));
  if (format_name == nullptr) return false;

  const std::string rate = std::to_string(first->sample_rate);
  // At 48000 Hz this begins time_base=1/48000:sample_rate=48000, so one pts tick is one sample and
  // the caller must count pts in samples.
  const std::string source_arguments = "time_base=1/" + rate + ":sample_rate=" + rate +
                                       ":sample_fmt=" + format_name + ":channel_layout=" + layout_text;
  // Peaks are the scan's own; the per-block metadata carries I and LRA, and the
  // filter's log lines stay below FFmpeg's "error" level.
  const std::string meter_arguments =
      std::string("peak=none:framelog=verbose:metadata=1:dualmono=") + (dual_mono ? "1" : "0");
  AVFilterContext* meter_context = nullptr;
  // The graph owns the contexts it creates, so source_ and sink_ are plain pointers that are valid
  // only while graph_ lives.
  if (avfilter_graph_create_filter(&source_, source, "scan_input", source_arguments.c_str(), nullptr,
                                   graph_.get()) < 0 ||
      avfilter_graph_create_filter(&meter_context, meter, "scan_meter", meter_arguments.c_str(), nullptr,
                                   graph_.get()) < 0 ||
      avfilter_graph_create_filter(&sink_, sink, "scan_output", nullptr, nullptr, graph_.get()) < 0) {
    return false;
  }
  if (avfilter_link(source_, 0, meter_context, 0) < 0 || avfilter_link(meter_context, 0, sink_, 0) < 0) {
    return false;
  }
  // Formats are negotiated here, and FFmpeg may insert a conversion where the meter does not take
  // the source's sample format.
  if (avfilter_graph_config(graph_.get(), nullptr) < 0) return false;
  output_.reset(av_frame_alloc());
  return output_ != nullptr;
}

bool Meter::push(AVFrame* frame) {
  // The source was configured with layout_; a frame still marked as unspecified order would not
  // match it.
  av_channel_layout_uninit(&frame->ch_layout);
  if (av_channel_layout_copy(&frame->ch_layout, &layout_) < 0) return false;
  // KEEP_REF leaves the caller's references in place; without it the source would take them and
  // reset the frame.
  if (av_buffersrc_add_frame_flags(source_, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
  return drain_sink();
}

bool Meter::finish() {
  // A null frame marks the end of input, which lets the filter release what it still holds.
  if (av_buffersrc_add_frame_flags(source_, nullptr, 0) < 0) return false;
  return drain_sink();
}

bool Meter::drain_sink() {
  for (;;) {
    const int status = av_buffersink_get_frame(sink_, output_.get());
    // EAGAIN means the graph needs more input and EOF that it has ended; both finish the drain
    // successfully.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) return false;
    // Only complete 100 ms blocks carry the values; a final partial one does not.
    const double integrated = metadata_value(output_.get(), "lavfi.r128.I");
    const double range = metadata_value(output_.get(), "lavfi.r128.LRA");
    // One present value replaces both, so the stored pair comes from the same block. A frame with
    // neither keeps the earlier pair.
    if (!std::isnan(integrated) || !std::isnan(range)) {
      integrated_ = integrated;
      range_ = range;
    }
    // The same frame receives the next output, so its buffers must be released first or they would
    // leak.
    av_frame_unref(output_.get());
  }
}

double Meter::value(std::string_view name) const {
  if (name == "integrated") return integrated_;
  if (name == "range") return range_;
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace veltrane::media::analysis
