#pragma once
// `--control-server`: serves "control-request-v1" requests on the control pipe
// and answers each with one "control-response-v1" object.

#include <string>
#include <string_view>

#include "worker/dispatch.h"

namespace veltrane::worker {

// The reply to one request text, read by read_control_request: only the
// object's own members count; every protocol error is a reply, never an
// exception.
std::string answer_control_request(std::string_view request);

// `--control-server --pipe NAME [--requests N]`: exit code is the server's
// result code; nothing is written to standard output.
int run_control_server(const ModeOptions& options);

}  // namespace veltrane::worker
