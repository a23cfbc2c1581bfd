#pragma once
// A control-pipe request read as one JSON object: only its own (top-level)
// members count, so a member nested in another value never steers it.

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::worker {

struct ControlRequest {
  // "schema" is "control-request-v1" and the whole text is one well-formed object.
  bool schema_accepted = false;
  // "id" when it is an integer, else 0; read even when the schema is refused.
  std::int64_t id = 0;
  std::string command;
  std::string input;
  std::string progress_path;
};

// White space may stand between tokens, but "schema", "command", "input" and
// "progress_path" count only when their string follows the colon directly
// (clients write them so); a repeated member refuses the schema.
ControlRequest read_control_request(std::string_view text);

}  // namespace veltrane::worker
