#pragma once
// Whether hardware help makes this machine faster on one source: decoding for
// preview, the decoded indexing sample and a short transcode with validation
// into five codecs, each timed in software and with hardware help, the
// hardware paths checked against the software ones. Changes no setting.

#include <cstdint>
#include <functional>
#include <string>

#include "media/transcode/hardware_self_test_report.h"

namespace veltrane::media::transcode {

// Every benchmark and the self-test's decisions, or the early reason
// ("video dimensions unavailable", "temporary directory unavailable").
// `progress`, when set, hears each stage's text before it runs. The encode
// samples live in a new private folder of the system temporary folder,
// removed with them on every way out of the run.
HardwareSelfTestReport run_hardware_self_test(const std::string& input, std::uint64_t start_frame,
                                              std::int64_t start_pts, std::uint64_t frames,
                                              const std::function<void(const std::string&)>& progress);

}  // namespace veltrane::media::transcode
