/*
 * Turns the transport-stream settings into name and value pairs for FFmpeg's muxer, and the
 * service names into output metadata. transport_stream_mux_options starts from the identity list
 * and appends the optional settings, so both lists begin with the same six entries. A setting that
 * counts as not set is left out, which keeps the muxer's own default in force.
 */
#include "media/convert/mpegts_mux_options.h"

#include <cmath>

#include "core/json_text.h"
#include "media/convert/output_container.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace veltrane::media::convert {
namespace {

std::string decimal(std::int64_t value) {
  std::string text;
  core::append_json_integer(text, value);
  return text;
}

// Zero, negative values, infinities and NaN count as not set.
bool period_is_set(double seconds) { return std::isfinite(seconds) && seconds > 0; }

}  // namespace

bool m2ts_output(std::string_view output_path, const MpegTsMuxOptions& options) {
  return options.m2ts_mode || lower_extension(output_path) == ".m2ts";
}

int apply_transport_stream_metadata(AVFormatContext* output, const MpegTsMuxOptions& options) {
  if (output == nullptr) return AVERROR(EINVAL);
  if (const int status = av_dict_set(&output->metadata, "service_name", options.service_name.c_str(), 0); status < 0) {
    return status;
  }
  // If this second entry fails, the service name set above stays in the metadata.
  return av_dict_set(&output->metadata, "service_provider", options.service_provider.c_str(), 0);
}

MuxOptionList transport_stream_identity_options(std::string_view output_path, const MpegTsMuxOptions& options) {
  return {
      {"mpegts_transport_stream_id", decimal(options.transport_stream_id)},
      {"mpegts_original_network_id", decimal(options.original_network_id)},
      {"mpegts_service_id", decimal(options.service_id)},
      {"mpegts_pmt_start_pid", decimal(options.pmt_start_pid)},
      {"mpegts_start_pid", decimal(options.start_pid)},
      {"mpegts_m2ts_mode", m2ts_output(output_path, options) ? "1" : "0"},
  };
}

MuxOptionList transport_stream_mux_options(std::string_view output_path, const MpegTsMuxOptions& options) {
  MuxOptionList list = transport_stream_identity_options(output_path, options);
  if (options.mux_rate > 0) list.emplace_back("muxrate", decimal(options.mux_rate));
  // Zero is passed on here, unlike for the mux rate, because a negative value is the mark for not
  // set.
  if (options.pcr_period_ms >= 0) list.emplace_back("pcr_period", decimal(options.pcr_period_ms));
  if (period_is_set(options.pat_period)) list.emplace_back("pat_period", core::stream_number(options.pat_period));
  if (period_is_set(options.sdt_period)) list.emplace_back("sdt_period", core::stream_number(options.sdt_period));
  std::string flags;
  // The flags share one option, joined by '+': the first two enabled give
  // "resend_headers+system_b". With none enabled, the option is left out altogether.
  for (const auto& [enabled, word] : {std::pair{options.resend_headers, "resend_headers"},
                                      std::pair{options.system_b, "system_b"}, std::pair{options.emit_nit, "nit"}}) {
    if (!enabled) continue;
    if (!flags.empty()) flags += '+';
    flags += word;
  }
  if (!flags.empty()) list.emplace_back("mpegts_flags", flags);
  return list;
}

}  // namespace veltrane::media::convert
