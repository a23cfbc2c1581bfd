#include "worker/control_request.h"

#include <optional>

#include "core/json_reader.h"

namespace veltrane::worker {

namespace {

// Deeper values refuse the request: a sender's nesting must not exhaust the stack.
constexpr int nesting_limit = 32;

// One object's members, white space allowed between its tokens: `read` gets
// each member's name with the cursor at its value and reads that value.
template <typename MemberReader>
bool read_spaced_object(core::JsonReader& reader, const MemberReader& read) {
  reader.skip_white_space();
  if (!reader.consume('{')) return false;
  reader.skip_white_space();
  if (reader.consume('}')) return true;
  do {
    reader.skip_white_space();
    const std::optional<std::string> name = reader.string();
    if (!name) return false;
    reader.skip_white_space();
    if (!reader.consume(':') || !read(*name)) return false;
    reader.skip_white_space();
  } while (reader.consume(','));
  return reader.consume('}');
}

// Any one value, white space allowed between its tokens.
bool skip_spaced_value(core::JsonReader& reader, int depth = 0) {
  if (depth > nesting_limit) return false;
  reader.skip_white_space();
  if (reader.peek('"')) return reader.skip_value();
  if (reader.peek('{')) {
    return read_spaced_object(reader, [&](std::string_view) { return skip_spaced_value(reader, depth + 1); });
  }
  if (reader.consume('[')) {
    reader.skip_white_space();
    if (reader.consume(']')) return true;
    do {
      if (!skip_spaced_value(reader, depth + 1)) return false;
      reader.skip_white_space();
    } while (reader.consume(','));
    return reader.consume(']');
  }
  return reader.null() || reader.boolean() || reader.number();
}

// A string member written right after its colon; any other value, and a
// string with an escape that does not decode, is skipped and leaves the member
// unread. False only when the text is malformed.
bool read_compact_string(core::JsonReader& reader, std::optional<std::string>& target, bool& seen) {
  if (seen) return false;
  seen = true;
  if (reader.peek('"')) {
    target = reader.string();
    return target.has_value() || reader.skip_value();
  }
  return skip_spaced_value(reader);
}

struct Members {
  std::optional<std::string> schema, command, input, progress_path;
  std::optional<std::int64_t> id;
  bool schema_seen = false, command_seen = false, input_seen = false, progress_seen = false, id_seen = false;
};

bool read_member(core::JsonReader& reader, std::string_view name, Members& members) {
  if (name == "schema") return read_compact_string(reader, members.schema, members.schema_seen);
  if (name == "command") return read_compact_string(reader, members.command, members.command_seen);
  if (name == "input") return read_compact_string(reader, members.input, members.input_seen);
  if (name == "progress_path") return read_compact_string(reader, members.progress_path, members.progress_seen);
  if (name == "id") {
    if (members.id_seen) return false;
    members.id_seen = true;
    reader.skip_white_space();
    members.id = reader.integer();
    return members.id || skip_spaced_value(reader);
  }
  return skip_spaced_value(reader);
}

}  // namespace

ControlRequest read_control_request(std::string_view text) {
  core::JsonReader reader(text);
  Members members;
  bool well_formed =
      read_spaced_object(reader, [&](std::string_view name) { return read_member(reader, name, members); });
  reader.skip_white_space();
  well_formed = well_formed && reader.finished();

  ControlRequest request;
  // The id is answered even when the rest of the text is refused.
  request.id = members.id.value_or(0);
  if (!well_formed) return request;
  request.schema_accepted = members.schema == "control-request-v1";
  request.command = members.command.value_or("");
  request.input = members.input.value_or("");
  request.progress_path = members.progress_path.value_or("");
  return request;
}

}  // namespace veltrane::worker
