#include "worker/option_lists.h"

#include <stdexcept>
#include <utility>

#include "core/comma_pieces.h"
#include "core/strict_numbers.h"
#include "media/range/range_export.h"

namespace veltrane::worker {

void append_unsigned_list(std::string_view value, std::vector<std::uint64_t>& list) {
  core::for_each_comma_piece(value, [&](std::string_view piece) {
    list.push_back(core::checked_stoull(piece));
    return true;
  });
}

void append_cut_list(std::string_view value, std::vector<media::exporting::FrameRange>& ranges) {
  core::for_each_comma_piece(value, [&](std::string_view piece) {
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) throw std::invalid_argument("cut range expected");
    ranges.emplace_back(core::checked_stoull(piece.substr(0, colon)), core::checked_stoull(piece.substr(colon + 1)));
    return true;
  });
}

void refuse_empty_cuts(const std::vector<media::exporting::FrameRange>& ranges) {
  for (const auto& [first, end] : ranges) {
    if (const auto refusal = media::range::empty_frame_range_refusal(first, end, "cut")) {
      throw std::invalid_argument(*refusal);
    }
  }
}

bool parse_switch(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  throw std::invalid_argument("true or false expected");
}

namespace {

bool ts_switch(std::string_view value) { return value == "1" || value == "true"; }

}  // namespace

bool parse_transport_stream_option(std::string_view name, const char* value,
                                   media::convert::MpegTsMuxOptions& options) {
  const std::string_view text = value != nullptr ? value : "";
  const std::pair<std::string_view, std::int32_t media::convert::MpegTsMuxOptions::*> integers[] = {
      {"--ts-transport-stream-id", &media::convert::MpegTsMuxOptions::transport_stream_id},
      {"--ts-original-network-id", &media::convert::MpegTsMuxOptions::original_network_id},
      {"--ts-service-id", &media::convert::MpegTsMuxOptions::service_id},
      {"--ts-pmt-start-pid", &media::convert::MpegTsMuxOptions::pmt_start_pid},
      {"--ts-start-pid", &media::convert::MpegTsMuxOptions::start_pid},
      {"--ts-mux-rate", &media::convert::MpegTsMuxOptions::mux_rate},
      {"--ts-pcr-period-ms", &media::convert::MpegTsMuxOptions::pcr_period_ms},
  };
  for (const auto& [word, field] : integers) {
    if (name != word) continue;
    options.*field = core::checked_int(text);
    return true;
  }
  const std::pair<std::string_view, double media::convert::MpegTsMuxOptions::*> periods[] = {
      {"--ts-pat-period", &media::convert::MpegTsMuxOptions::pat_period},
      {"--ts-sdt-period", &media::convert::MpegTsMuxOptions::sdt_period},
  };
  for (const auto& [word, field] : periods) {
    if (name != word) continue;
    options.*field = core::checked_double(text);
    return true;
  }
  const std::pair<std::string_view, bool media::convert::MpegTsMuxOptions::*> switches[] = {
      {"--ts-m2ts-mode", &media::convert::MpegTsMuxOptions::m2ts_mode},
      {"--ts-resend-headers", &media::convert::MpegTsMuxOptions::resend_headers},
      {"--ts-system-b", &media::convert::MpegTsMuxOptions::system_b},
      {"--ts-emit-nit", &media::convert::MpegTsMuxOptions::emit_nit},
  };
  for (const auto& [word, field] : switches) {
    if (name != word) continue;
    options.*field = ts_switch(text);
    return true;
  }
  if (name == "--ts-service-name") {
    options.service_name = text;
    return true;
  }
  if (name == "--ts-service-provider") {
    options.service_provider = text;
    return true;
  }
  return false;
}

bool transport_stream_options_valid(const media::convert::MpegTsMuxOptions& options) {
  const auto pid_in_range = [](std::int32_t pid) { return pid >= 32 && pid <= 8190; };
  return pid_in_range(options.pmt_start_pid) && pid_in_range(options.start_pid) && options.mux_rate >= 0;
}

}  // namespace veltrane::worker
