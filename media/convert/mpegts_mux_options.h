#pragma once
// The settings of every MPEG transport stream the engine writes, and how a
// transport-stream writer hands them to FFmpeg's "mpegts" muxer. Ranges are
// FFmpeg's to enforce: an out-of-range value fails the header write.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct AVFormatContext;

namespace veltrane::media::convert {

struct MpegTsMuxOptions {
  std::int32_t transport_stream_id = 1;
  std::int32_t original_network_id = 0xFF01;
  std::int32_t service_id = 1;
  std::int32_t pmt_start_pid = 0x1000;
  std::int32_t start_pid = 0x100;
  std::int32_t mux_rate = 0;         // bit/s; 0 = not set
  std::int32_t pcr_period_ms = -1;   // -1 = not set
  double pat_period = 0.1;           // seconds
  double sdt_period = 0.5;           // seconds
  bool m2ts_mode = false;
  bool resend_headers = true;
  bool system_b = false;
  bool emit_nit = false;
  std::string service_name = "Veltranium";
  std::string service_provider = "Veltranium";
};

// 192-byte M2TS packets: asked for, or an output named ".m2ts" in any letter case.
bool m2ts_output(std::string_view output_path, const MpegTsMuxOptions& options);

// Sets "service_name" and "service_provider" in the output's metadata,
// replacing entries of those keys. Returns 0 or a negative FFmpeg error.
int apply_transport_stream_metadata(AVFormatContext* output, const MpegTsMuxOptions& options);

using MuxOptionList = std::vector<std::pair<std::string, std::string>>;

// The muxer options in the order they are set: the identifiers, the two
// start PIDs, the M2TS mode (always), then the mux rate, PCR period, table
// periods and flags where they are set. Periods in six significant digits.
MuxOptionList transport_stream_mux_options(std::string_view output_path, const MpegTsMuxOptions& options);

// The first six of those: what a writer that keeps FFmpeg's rate, period and
// flag defaults applies.
MuxOptionList transport_stream_identity_options(std::string_view output_path, const MpegTsMuxOptions& options);

}  // namespace veltrane::media::convert
