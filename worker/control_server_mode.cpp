/*
 * Turns each control-pipe request text into one JSON reply and hands that function to the pipe
 * server as its callback. A request is parsed once, its schema is judged before its command, and
 * the first matching command builds the reply. All replies share one opening that echoes the
 * request's id, so a client can pair an answer with its question.
 */
#include "worker/control_server_mode.h"

#include <cstdint>
#include <exception>

#include "core/control_pipe.h"
#include "core/json_text.h"
#include "media/index/index_text.h"
#include "platform/process.h"
#include "worker/control_request.h"
#include "worker/dependency_versions.h"
#include "worker/mode_output.h"
#include "worker/navigation_info_modes.h"

namespace veltrane::worker {

namespace {

constexpr std::uint32_t client_wait_ms = 15000;

// Leaves the object open: the caller appends its own members and the closing brace.
std::string reply_head(std::int64_t id) {
  return "{\"schema\":\"control-response-v1\",\"id\":" + std::to_string(id);
}

std::string error_reply(std::int64_t id, std::string_view error) {
  return reply_head(id) + ",\"ok\":false,\"error\":" + core::json_quote(error) + "}";
}

}  // namespace

std::string answer_control_request(std::string_view text) {
  const ControlRequest request = read_control_request(text);
  const std::int64_t id = request.id;
  // The id is read before this test, so a refused schema is still answered under the client's own
  // id.
  if (!request.schema_accepted) return error_reply(id, "unsupported request schema");
  if (request.command == "ping") {
    return reply_head(id) + ",\"ok\":true,\"protocol_version\":1,\"worker_version\":" +
           core::json_quote(veltrane_version()) + ",\"pid\":" + std::to_string(platform::current_process_id()) + "}";
  }
  if (request.command == "navigation-info") {
    if (request.input.empty()) return error_reply(id, "input is missing");
    // The client waits while the navigation is built or loaded.
    std::string payload;
    try {
      payload = navigation_with_progress(request.input, request.progress_path);
    } catch (const std::exception&) {
      // A source that cannot be opened (missing, a folder) is this request's
      // failure, not the server's.
      payload = media::index::index_error_report("worker-navigation-v1", "input open failed");
    }
    // The payload is spliced in unquoted, so it has to be valid JSON itself. A failed navigation
    // still carries its report there, with "ok" false and no "error" member.
    const bool ok = service_text_passed(payload);
    return reply_head(id) + ",\"ok\":" + (ok ? "true" : "false") + ",\"payload\":" + payload + "}";
  }
  if (request.command == "shutdown") return reply_head(id) + ",\"ok\":true,\"shutdown\":true}";
  return error_reply(id, "unknown command");
}

int run_control_server(const ModeOptions& options) {
  // A bad limit ends the run through the outer handler, before the pipe exists.
  const std::uint64_t limit = options.has("--requests") ? options.count("--requests") : 0;
  return core::serve_control_pipe(options.text("--pipe"), answer_control_request, limit, client_wait_ms);
}

}  // namespace veltrane::worker
